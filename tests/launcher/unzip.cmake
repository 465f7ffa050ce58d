# Extraction and installation against real archives in temporary folders.
vnk_test(NAME unzip_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/unzip_test.cpp ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp
    LIBS vnk::launcher)
