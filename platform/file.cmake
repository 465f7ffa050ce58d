# Whole-file reads, removal and all-or-nothing replacement.
target_sources(vnk_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/file.cpp)
