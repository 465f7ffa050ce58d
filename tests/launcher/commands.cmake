add_executable(vnk_restart_helper ${CMAKE_CURRENT_LIST_DIR}/restart_helper.cpp)
target_link_libraries(vnk_restart_helper PRIVATE vnk::launcher)
vnk_warnings(vnk_restart_helper)

vnk_test(NAME launcher_commands_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
    LIBS vnk::launcher)
target_compile_definitions(launcher_commands_tests PRIVATE
    VNK_RESTART_HELPER="$<TARGET_FILE:vnk_restart_helper>")
add_dependencies(launcher_commands_tests vnk_restart_helper)
