# The download routine without a page, for the download benchmarks.
add_executable(vnk_download_nopage ${CMAKE_CURRENT_LIST_DIR}/download_nopage.cpp)
target_link_libraries(vnk_download_nopage PRIVATE vnk::launcher)
vnk_warnings(vnk_download_nopage)
