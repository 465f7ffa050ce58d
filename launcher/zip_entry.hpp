#pragma once

// The uncompressed data of one entry: deflated data inflated by ISA-L, stored data copied
// from the archive file, and the checksum of either checked at the entry's end.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "launcher/zip_format.hpp"
#include "model/result.hpp"

struct inflate_state;  // ISA-L's decoder

namespace vnk::zip {

struct entry_closer {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using entry_handle = std::unique_ptr<zip_file_t, entry_closer>;

// The decoder's state and the input it inflates from, made once for an extraction and
// set up afresh for each deflated entry.
class inflater {
public:
    inflater();
    ~inflater();

private:
    friend class entry_reader;

    // A raw deflate stream from its start; false without the memory for it.
    bool start();

    std::unique_ptr<inflate_state> m_state;  // tens of KiB: kept off the stack
    std::unique_ptr<unsigned char[]> m_input;
};

// Reads one entry's uncompressed data, with the contract of zip_fread: the bytes delivered,
// 0 at the end, -1 on failure, and `error` then says why.
class entry_reader {
public:
    // Stored data is read from `file` at the entry's data offset, deflated data through
    // libzip into `z`, which serves one entry at a time.
    static result<entry_reader> open(zip_t* archive, zip_uint64_t index, const raw_entry& raw,
                                     std::ifstream& file, inflater& z);

    zip_int64_t read(unsigned char* out, std::size_t n);

    const std::string& error() const { return m_error; }

private:
    zip_int64_t copy_into(unsigned char* out, std::size_t n);
    zip_int64_t inflate_into(unsigned char* out, std::size_t n);

    entry_handle m_entry;             // deflated entries
    std::ifstream* m_file = nullptr;  // stored entries
    std::uint64_t m_left = 0;         // of a stored entry's data
    inflater* m_inflater = nullptr;   // null for a stored entry
    zip_t* m_archive = nullptr;
    zip_uint64_t m_index = 0;
    std::uint64_t m_delivered = 0;
    bool m_input_done = false;
    bool m_data_end = false;
    bool m_failed = false;
    bool m_check_crc = true;
    std::uint32_t m_crc = 0;
    std::uint32_t m_expected_crc = 0;
    std::string m_error;
};

}  // namespace vnk::zip
