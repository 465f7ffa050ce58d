vnk_test(NAME conf_test LABEL unit TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/conf_test.cpp
    LIBS vnk::launcher)
