# Version request and retry.
target_sources(vnk_launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server.cpp)
