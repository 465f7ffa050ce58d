add_executable(vnk_http_fetch_helper ${CMAKE_CURRENT_LIST_DIR}/http_fetch_helper.cpp)
target_link_libraries(vnk_http_fetch_helper PRIVATE vnk::platform)
vnk_warnings(vnk_http_fetch_helper)

vnk_test(NAME platform_http_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
    LIBS vnk::platform vnk::test_server
    TIMEOUT 120)
target_compile_definitions(platform_http_test PRIVATE
    VNK_HTTP_FETCH_HELPER="$<TARGET_FILE:vnk_http_fetch_helper>")
add_dependencies(platform_http_test vnk_http_fetch_helper)
