# Large zero-filled blocks for bulk copies (the extraction buffer).
target_sources(vnk_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/memory.cpp)
