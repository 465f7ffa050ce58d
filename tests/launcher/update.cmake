# The update pipeline against a loopback server, real archives and a real installer.
vnk_test(NAME launcher_update_tests LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
    LIBS vnk::launcher vnk::test_server
    TIMEOUT 120)
