vnk_test(NAME platform_sha256_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sha256_test.cpp
    LIBS vnk::platform)
