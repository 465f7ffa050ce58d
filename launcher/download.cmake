# Download with progress.
target_sources(vnk_launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/download.cpp)
