vnk_test(NAME platform_registry_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
    LIBS vnk::platform)
