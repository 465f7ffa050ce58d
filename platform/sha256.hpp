#pragma once

// SHA-256 (FIPS 180-4) of a whole file.

#include <cstddef>
#include <filesystem>
#include <string>

#include "model/result.hpp"

namespace vnk {

// Reads of this size measured fastest: larger ones fall out of the CPU caches.
inline constexpr std::size_t sha256_block_size = 1024 * 1024;

// The digest of the file's whole content as 64 lowercase hexadecimal digits, read in
// blocks of `block_size` bytes.
result<std::string> sha256_file(const std::filesystem::path& path,
                                std::size_t block_size = sha256_block_size);

}  // namespace vnk
