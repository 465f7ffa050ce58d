vnk_test(NAME launcher_server_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
    LIBS vnk::launcher vnk::test_server
    TIMEOUT 120)
