// Prints the SHA-256 of a file as the update pipeline computes it, then the seconds taken.
// Usage: vnk_sha256_bench FILE [BLOCK_BYTES]

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/sha256.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::size_t block = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : vnk::sha256_block_size;
    auto start = std::chrono::steady_clock::now();
    auto digest = vnk::sha256_file(argv[1], block);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().text.c_str());
        return 1;
    }
    std::printf("%s %.3f\n", digest->c_str(), took.count());
    return 0;
}
