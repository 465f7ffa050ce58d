vnk_test(NAME platform_http_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
    LIBS vnk::platform vnk::test_server
    TIMEOUT 120)
