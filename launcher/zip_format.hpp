#pragma once

// Reading of the ZIP format by our own code: the end record, the central directory with
// its ZIP64 fields, the check of each local header against its central record, and the
// decoding of entry names.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"

namespace vnk::zip {

// An entry as the central directory records it, read by us: libzip takes a name from
// the Unicode path extra field when there is one, replaces a NUL inside a name by a
// space, and does not compare a local header with its central record.
struct raw_entry {
    std::string name;  // the raw bytes
    std::uint64_t flags = 0;
    std::uint64_t method = 0;
    std::uint64_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_offset = 0;
    std::uint64_t data_offset = 0;  // found from the local header
};

// The central directory's `count` entries in order; fails when the archive holds no
// directory of that many well-formed headers.
result<std::vector<raw_entry>> read_raw_directory(std::ifstream& in, std::uint64_t count);

// What makes the entry's local header disagree with its central record, or nothing;
// records in `central` where the entry's data starts.
std::optional<std::string> local_header_problem(std::ifstream& in, raw_entry& central);

// The entry's name in UTF-8, read as its flags say it is written.
std::string decoded_name(const raw_entry& entry);

}  // namespace vnk::zip
