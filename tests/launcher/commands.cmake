vnk_test(NAME launcher_commands_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp
    LIBS vnk::launcher)
