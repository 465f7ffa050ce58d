add_executable(vnk_process_helper ${CMAKE_CURRENT_LIST_DIR}/process_helper.cpp)
target_include_directories(vnk_process_helper PRIVATE ${PROJECT_SOURCE_DIR})
vnk_warnings(vnk_process_helper)

vnk_test(NAME platform_process_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
    LIBS vnk::platform)
target_compile_definitions(platform_process_tests PRIVATE
    VNK_PROCESS_HELPER="$<TARGET_FILE:vnk_process_helper>")
add_dependencies(platform_process_tests vnk_process_helper)
