vnk_test(NAME runtime_test LABEL unit TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
    LIBS vnk::launcher)
