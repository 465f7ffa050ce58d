target_sources(vnk_launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/update.cpp)
