# The extraction benchmark's program (bench/unzip.py times it beside bsdtar and unzip).
add_executable(vnk_unzip_bench ${CMAKE_CURRENT_LIST_DIR}/unzip_bench.cpp)
target_link_libraries(vnk_unzip_bench PRIVATE vnk::launcher)
vnk_warnings(vnk_unzip_bench)
