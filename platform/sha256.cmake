# SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA extensions.
find_package(OpenSSL REQUIRED)
target_sources(vnk_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/sha256_openssl.cpp)
target_link_libraries(vnk_platform PRIVATE OpenSSL::Crypto)
