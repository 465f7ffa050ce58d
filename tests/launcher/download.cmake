vnk_test(NAME launcher_download_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
    LIBS vnk::launcher vnk::test_server
    TIMEOUT 120)
