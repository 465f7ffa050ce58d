# SHA-256 of a large file (bench/run.d/45-sha256.sh times it beside openssl and sha256sum).
add_executable(vnk_sha256_bench ${CMAKE_CURRENT_LIST_DIR}/sha256_bench.cpp)
target_link_libraries(vnk_sha256_bench PRIVATE vnk::platform)
vnk_warnings(vnk_sha256_bench)
