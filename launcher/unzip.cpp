#include "launcher/unzip.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/memory.hpp"

namespace vnk {
namespace {

namespace fs = std::filesystem;

struct zip_closer {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using zip_handle = std::unique_ptr<zip_t, zip_closer>;

struct entry_closer {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using entry_handle = std::unique_ptr<zip_file_t, entry_closer>;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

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

class byte_reader {
public:
    explicit byte_reader(std::span<const unsigned char> bytes) : m_bytes(bytes) {}

    bool has(std::uint64_t at, std::uint64_t n) const { return at <= m_bytes.size() && n <= m_bytes.size() - at; }

    // Little-endian integer of `n` bytes at `at`; the caller checked `has`.
    std::uint64_t le(std::uint64_t at, int n) const {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | m_bytes[at + static_cast<std::uint64_t>(i)];
        return v;
    }

    std::span<const unsigned char> slice(std::uint64_t at, std::uint64_t n) const { return m_bytes.subspan(at, n); }

private:
    std::span<const unsigned char> m_bytes;
};

constexpr std::uint32_t sig_local = 0x04034b50;
constexpr std::uint32_t sig_central = 0x02014b50;
constexpr std::uint32_t sig_end = 0x06054b50;
constexpr std::uint32_t sig_end64 = 0x06064b50;
constexpr std::uint32_t sig_locator64 = 0x07064b50;

// Up to `n` bytes at `at`: fewer where the file ends first.
std::vector<unsigned char> read_up_to(std::ifstream& in, std::uint64_t at, std::uint64_t n) {
    std::vector<unsigned char> bytes(n);
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    bytes.resize(in ? n : static_cast<std::uint64_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::optional<std::vector<unsigned char>> read_at(std::ifstream& in, std::uint64_t at, std::uint64_t n) {
    auto bytes = read_up_to(in, at, n);
    if (bytes.size() != n) return std::nullopt;
    return bytes;
}

constexpr std::uint64_t zip64_marker = 0xffffffff;

// Takes the real values of the fields that hold the ZIP64 marker from the ZIP64 extra
// field, which lists them in the record's order; fails when one is missing.
bool read_zip64(const byte_reader& r, std::uint64_t extra_at, std::uint64_t extra_end,
                std::initializer_list<std::uint64_t*> fields) {
    std::uint64_t wanted = 0;
    for (const auto* f : fields) wanted += *f == zip64_marker;
    if (wanted == 0) return true;
    for (std::uint64_t e = extra_at; e + 4 <= extra_end;) {
        const std::uint64_t id = r.le(e, 2);
        const std::uint64_t len = r.le(e + 2, 2);
        std::uint64_t data = e + 4;
        if (data + len > extra_end) break;
        if (id == 0x0001) {
            if (len < wanted * 8) return false;
            for (auto* f : fields) {
                if (*f != zip64_marker) continue;
                *f = r.le(data, 8);
                data += 8;
            }
            return true;
        }
        e = e + 4 + len;
    }
    return false;
}

// Walks `count` central headers; fails when one is out of place.
std::optional<std::vector<raw_entry>> read_central(std::ifstream& in, std::uint64_t file_size, std::uint64_t offset,
                                                   std::uint64_t size, std::uint64_t count) {
    if (offset > file_size || size > file_size - offset || count > size / 46 + 1) return std::nullopt;
    auto bytes = read_at(in, offset, size);
    if (!bytes) return std::nullopt;
    const byte_reader cd(*bytes);
    std::vector<raw_entry> entries;
    entries.reserve(count);
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!cd.has(at, 46) || cd.le(at, 4) != sig_central) return std::nullopt;
        const std::uint64_t name_len = cd.le(at + 28, 2);
        const std::uint64_t extra_len = cd.le(at + 30, 2);
        const std::uint64_t comment_len = cd.le(at + 32, 2);
        if (!cd.has(at + 46, name_len + extra_len + comment_len)) return std::nullopt;

        raw_entry entry;
        const auto name = cd.slice(at + 46, name_len);
        entry.name.assign(name.begin(), name.end());
        entry.flags = cd.le(at + 8, 2);
        entry.method = cd.le(at + 10, 2);
        entry.crc = cd.le(at + 16, 4);
        entry.compressed_size = cd.le(at + 20, 4);
        entry.uncompressed_size = cd.le(at + 24, 4);
        entry.local_offset = cd.le(at + 42, 4);
        const std::uint64_t extra_end = at + 46 + name_len + extra_len;
        if (!read_zip64(cd, at + 46 + name_len, extra_end,
                        {&entry.uncompressed_size, &entry.compressed_size, &entry.local_offset}))
            return std::nullopt;
        entries.push_back(std::move(entry));
        at = extra_end + comment_len;
    }
    return entries;
}

// Finds the end record as libzip does, trying candidates from the end of the file,
// and keeps the first whose directory holds `count` well-formed headers.
result<std::vector<raw_entry>> read_raw_directory(std::ifstream& in, std::uint64_t count) {
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 22) return make_error("archive too short");
    const auto file_size = static_cast<std::uint64_t>(end);
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 0xffff + 20);
    const std::uint64_t tail_at = file_size - tail_size;
    auto tail_bytes = read_at(in, tail_at, tail_size);
    if (!tail_bytes) return make_error("cannot read the archive's end record");
    const byte_reader tail(*tail_bytes);

    for (std::uint64_t at = tail_size - 22 + 1; at-- > 0;) {
        if (tail.le(at, 4) != sig_end) continue;
        std::uint64_t cd_count = tail.le(at + 10, 2);
        std::uint64_t cd_size = tail.le(at + 12, 4);
        std::uint64_t cd_offset = tail.le(at + 16, 4);
        if (at >= 20 && tail.le(at - 20, 4) == sig_locator64) {
            const std::uint64_t end64_at = tail.le(at - 20 + 8, 8);
            if (auto end64 = read_at(in, end64_at, 56)) {
                const byte_reader r(*end64);
                if (r.le(0, 4) == sig_end64) {
                    cd_count = r.le(32, 8);
                    cd_size = r.le(40, 8);
                    cd_offset = r.le(48, 8);
                }
            }
        }
        if (cd_count != count) continue;
        if (auto entries = read_central(in, file_size, cd_offset, cd_size, count)) return std::move(*entries);
    }
    return make_error("cannot read the archive's central directory");
}

// What makes a local header disagree with its central record, or nothing. libzip reads
// the data by the local header and we write by the central record, so a contradiction
// between them is a damaged archive. With a data descriptor (flag bit 3) the writer did
// not know the checksum and the sizes when it wrote the local header, so whatever it
// left there carries nothing, as Info-ZIP, Python's zipfile and libzip read it.
// Records where the entry's data starts.
std::optional<std::string> local_header_problem(std::ifstream& in, raw_entry& central) {
    // One read serves the header, its name and the usual extra fields.
    std::vector<unsigned char> bytes = read_up_to(in, central.local_offset, 30 + central.name.size() + 256);
    if (bytes.size() < 30 || byte_reader(bytes).le(0, 4) != sig_local) return "damaged local header";
    const std::uint64_t name_len = byte_reader(bytes).le(26, 2);
    const std::uint64_t extra_len = byte_reader(bytes).le(28, 2);
    if (bytes.size() < 30 + name_len + extra_len) {
        auto whole = read_at(in, central.local_offset, 30 + name_len + extra_len);
        if (!whole) return "damaged local header";
        bytes = std::move(*whole);
    }
    const byte_reader head(bytes);
    const byte_reader tail(head.slice(30, name_len + extra_len));

    if (head.le(8, 2) != central.method) return "local header names another compression method";
    const auto name = tail.slice(0, name_len);
    if (std::string(name.begin(), name.end()) != central.name) return "local header names another file";

    const bool descriptor = (head.le(6, 2) & 0x8) != 0;
    if (!descriptor) {
        std::uint64_t compressed = head.le(18, 4);
        std::uint64_t uncompressed = head.le(22, 4);
        if (!read_zip64(tail, name_len, name_len + extra_len, {&uncompressed, &compressed}))
            return "local header lacks its ZIP64 sizes";
        if (head.le(14, 4) != central.crc) return "local header holds another checksum";
        if (compressed != central.compressed_size || uncompressed != central.uncompressed_size)
            return "local header holds other sizes";
    }
    central.data_offset = central.local_offset + 30 + name_len + extra_len;
    return std::nullopt;
}

// The name as the entry's flag says it is written: UTF-8 with bit 11, else code page 437.
std::string decoded_name(const raw_entry& entry) {
    if (entry.flags & 0x800) return entry.name;
    static constexpr char16_t cp437_high[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
        0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
        0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
        0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
        0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
        0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
        0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
        0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
        0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
        0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
    };
    std::string out;
    out.reserve(entry.name.size());
    for (const char byte : entry.name) {
        const auto b = static_cast<unsigned char>(byte);
        if (b < 0x80) {
            out += byte;
            continue;
        }
        const char16_t c = cp437_high[b - 0x80];
        if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Windows rules: both separators, drive and share prefixes, and no climbing above the
// level the name starts at.
bool name_usable(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (!name.empty() && is_separator(name.front())) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return false;
    std::uint64_t depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t stop = start;
        while (stop < name.size() && !is_separator(name[stop])) ++stop;
        const std::string_view part = name.substr(start, stop - start);
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = stop + 1;
    }
    return true;
}

// The name as a path under the destination. Backslashes separate as they do on
// Windows, and ".." is resolved by the text as Windows does, so a checked name
// needs no folder of its own to exist.
fs::path local_path(std::string_view name) {
    std::u8string text(name.begin(), name.end());
    std::replace(text.begin(), text.end(), u8'\\', u8'/');
    return fs::path(text).lexically_normal();
}

// The piece by which the copy buffer is filled and written, chosen by measurement: small
// enough to stay in the CPU's caches from inflating to checksum to write, large enough to
// keep the calls few. Writes of 256 KiB and more made the kernel's page-cache copy several
// times slower in some runs.
constexpr std::size_t copy_piece_size = 128 * 1024;

std::uint32_t percentage(std::uint64_t done, std::uint64_t total) {
    const double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    if (std::isnan(pct) || pct < 0.0) return 0;
    if (pct > 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(pct);
}

std::string entry_error(zip_uint64_t index, const std::string& what) {
    return "entry " + std::to_string(index) + ": " + what;
}

// libzip reads through stdio. Its buffer serves the many small header reads of an
// archive of small files from memory instead of one system call each. It is kept smaller
// than the reads of entry data, which glibc then hands straight to read(2) rather than
// copying them through the buffer once more. glibc takes a size only with a buffer of
// the caller's, which must outlive the stream.
struct open_zip {
    std::unique_ptr<char[]> stdio_buffer;
    zip_handle archive;  // declared last: closed first
};

constexpr std::size_t stdio_buffer_size = 32 * 1024;

result<open_zip> open_archive(const fs::path& path) {
    open_zip out{std::make_unique<char[]>(stdio_buffer_size), nullptr};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return make_error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::setvbuf(file, out.stdio_buffer.get(), _IOFBF, stdio_buffer_size);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &err);
    if (!source) std::fclose(file);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &err) : nullptr;
    if (!archive) {
        if (source) zip_source_free(source);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return make_error("cannot open " + path.string() + ": " + text);
    }
    zip_error_fini(&err);
    out.archive.reset(archive);
    return out;
}

// The decoder's state and the input it inflates from, made once for an extraction and
// set up afresh for each deflated entry.
class inflater {
public:
    static constexpr std::size_t input_size = 64 * 1024;

    // A raw deflate stream from its start; false without the memory for it.
    bool start() {
        if (!m_state) m_state.reset(new (std::nothrow) inflate_state);
        if (!m_input) m_input.reset(new (std::nothrow) unsigned char[input_size]);
        if (!m_state || !m_input) return false;
        isal_inflate_init(m_state.get());  // what the last entry left unread is not this one's
        m_state->crc_flag = ISAL_DEFLATE;
        return true;
    }

    inflate_state& state() { return *m_state; }
    unsigned char* input() { return m_input.get(); }

private:
    std::unique_ptr<inflate_state> m_state;  // tens of KiB: kept off the stack
    std::unique_ptr<unsigned char[]> m_input;
};

// The zip checksum (zlib's crc32 and its conventions), several times faster than zlib's
// on the CPUs that carry-less multiply.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        const auto step =
            static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
        crc = crc32_gzip_refl(crc, data, step);
        data += step;
        n -= step;
    }
    return crc;
}

// How many bytes zlib inflates from an entry's raw data before it stops. ISA-L may write
// some bytes of the very symbol it then rejects, where zlib stops before it, so a damaged
// entry leaves the bytes zlib would have left.
std::uint64_t zlib_inflatable(zip_t* archive, zip_uint64_t index) {
    const entry_handle entry{zip_fopen_index(archive, index, ZIP_FL_COMPRESSED)};
    z_stream s{};
    if (!entry || inflateInit2(&s, -MAX_WBITS) != Z_OK) return 0;
    std::vector<unsigned char> in(inflater::input_size);
    std::vector<unsigned char> out(inflater::input_size);
    for (int ret = Z_OK; ret == Z_OK;) {
        if (s.avail_in == 0) {
            const zip_int64_t got = zip_fread(entry.get(), in.data(), in.size());
            if (got <= 0) break;
            s.next_in = in.data();
            s.avail_in = static_cast<uInt>(got);
        }
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        ret = ::inflate(&s, Z_NO_FLUSH);
    }
    const std::uint64_t total = s.total_out;
    inflateEnd(&s);
    return total;
}

std::string inflate_problem(int ret) {
    switch (ret) {
        case ISAL_INVALID_BLOCK:
            return "invalid deflate block";
        case ISAL_INVALID_SYMBOL:
            return "invalid deflate symbol";
        case ISAL_INVALID_LOOKBACK:
            return "invalid distance too far back";
        default:
            return "inflate failed";
    }
}

// Reads one entry's uncompressed data, with the contract of zip_fread: the bytes delivered,
// 0 at the end, -1 on failure. Every entry is read raw and checked here, since libzip's
// zlib inflate and checksum take more than twice the time of ISA-L's. Deflated data is
// inflated from 64 KiB of input at a time; libzip would hand over 8 KiB per call. Stored
// data is read from the archive file directly: libzip computes a checksum of it with zlib
// even when asked for the raw data.
class entry_reader {
public:
    static result<entry_reader> open(zip_t* archive, zip_uint64_t index, const raw_entry& raw,
                                     std::ifstream& file, inflater& z) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, index, 0, &st) != 0) return make_error(zip_strerror(archive));
        const bool deflated = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE;
        entry_reader reader;
        if (!deflated) {
            file.clear();
            if (!file.seekg(static_cast<std::streamoff>(raw.data_offset))) return make_error("Seek error");
            reader.m_file = &file;
            reader.m_left = raw.compressed_size;
        } else {
            reader.m_entry.reset(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
            if (!reader.m_entry) return make_error(zip_strerror(archive));
            if (!(st.valid & ZIP_STAT_CRC)) return make_error("no checksum recorded");
            if (!z.start()) return make_error("no memory to inflate");
            reader.m_inflater = &z;
            reader.m_archive = archive;
            reader.m_index = index;
        }
        // As libzip does, a stored entry without a recorded checksum is not checked.
        reader.m_check_crc = (st.valid & ZIP_STAT_CRC) != 0;
        reader.m_expected_crc = st.crc;
        return reader;
    }

    zip_int64_t read(unsigned char* out, std::size_t n) {
        if (m_failed) return -1;
        if (m_data_end) {
            if (!m_check_crc || m_crc == m_expected_crc) return 0;
            m_failed = true;
            m_error = "CRC error";
            return -1;
        }
        const zip_int64_t got = m_inflater ? inflate_into(out, n) : copy_into(out, n);
        if (got > 0) m_crc = crc32_update(m_crc, out, static_cast<std::size_t>(got));
        return got;
    }

    const std::string& error() const { return m_error; }

private:
    // As libzip's, a read that meets the end of the file early hands over what it got and
    // fails on the next call, and the checksum is tested on the read after the data ended.
    zip_int64_t copy_into(unsigned char* out, std::size_t n) {
        if (m_left == 0) {
            m_data_end = true;
            return read(out, n);
        }
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(n, m_left));
        m_file->read(reinterpret_cast<char*>(out), want);
        const std::streamsize got = m_file->gcount();
        m_left -= static_cast<std::uint64_t>(got);
        if (got < want) {
            m_failed = true;
            m_error = "Premature end of file";
            if (got == 0) return -1;
        }
        return got;
    }

    // As libzip does, hands over what was inflated before a failure and reports the failure
    // on the next call.
    zip_int64_t inflate_into(unsigned char* out, std::size_t n) {
        inflate_state& s = m_inflater->state();
        s.next_out = out;
        s.avail_out =
            static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
        const std::uint32_t asked = s.avail_out;
        bool rejected = false;
        while (s.avail_out > 0) {
            if (s.avail_in == 0 && !m_input_done) {
                const zip_int64_t got = zip_fread(m_entry.get(), m_inflater->input(), inflater::input_size);
                if (got < 0) {
                    m_error = zip_file_strerror(m_entry.get());
                    break;
                }
                m_input_done = got == 0;
                s.next_in = m_inflater->input();
                s.avail_in = static_cast<std::uint32_t>(got);
            }
            const int ret = isal_inflate(&s);
            if (ret < 0) {
                rejected = true;
                m_error = inflate_problem(ret);
                break;
            }
            if (s.block_state == ISAL_BLOCK_FINISH) {
                m_data_end = true;
                break;
            }
            // Room for output left and no input to fill it from: the stream was cut short.
            if (s.avail_out > 0 && s.avail_in == 0 && m_input_done) {
                m_error = "compressed data ends early";
                break;
            }
        }
        std::size_t delivered = asked - s.avail_out;
        if (rejected) {
            const std::uint64_t good = zlib_inflatable(m_archive, m_index);
            delivered = good <= m_delivered ? 0 : std::min<std::uint64_t>(delivered, good - m_delivered);
        }
        m_delivered += delivered;
        if (!m_error.empty()) {
            m_failed = true;
            if (delivered == 0) return -1;
        }
        if (delivered == 0 && m_data_end) return read(out, n);
        return static_cast<zip_int64_t>(delivered);
    }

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

}  // namespace

result<void> unzip(const fs::path& archive_path, const fs::path& dest_path, const event_sink& window) {
    const open_zip opened = VNK_TRY(open_archive(archive_path));
    zip_t* const archive = opened.archive.get();
    const auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(archive, 0), 0));

    std::ifstream raw(archive_path, std::ios::binary);
    if (!raw) return make_error("cannot open " + archive_path.string());
    std::vector<raw_entry> raw_entries = VNK_TRY(read_raw_directory(raw, count));

    // Every entry is opened once before anything is written, so a bad one stops the
    // extraction while the destination is still untouched.
    std::uint64_t uncompressed_total = 0;
    for (zip_uint64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, 0, &st) != 0) return make_error(entry_error(i, zip_strerror(archive)));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return make_error(entry_error(i, "encrypted"));
        if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
            (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
            return make_error(entry_error(i, "compression method " + std::to_string(st.comp_method) + " not supported"));
        entry_handle entry{zip_fopen_index(archive, i, 0)};
        if (!entry) return make_error(entry_error(i, zip_strerror(archive)));
        if (auto problem = local_header_problem(raw, raw_entries[i]))
            return make_error(entry_error(i, *problem));
        const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        uncompressed_total = size > std::numeric_limits<std::uint64_t>::max() - uncompressed_total
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : uncompressed_total + size;
    }
    raw.clear();

    const bulk_memory buffer = make_bulk_memory(unzip_buffer_size);
    if (!buffer) return make_error("no memory for the copy buffer");
    std::uint64_t extracted_bytes = 0;
    inflater inflate_work;
    fs::path known_parent;  // the last parent seen to exist, to spare a lookup per file

    for (zip_uint64_t i = 0; i < count; ++i) {
        auto opened_entry = entry_reader::open(archive, i, raw_entries[i], raw, inflate_work);
        if (!opened_entry) return make_error(entry_error(i, opened_entry.error().text));
        entry_reader& entry = *opened_entry;
        const std::string name = decoded_name(raw_entries[i]);
        if (!name_usable(name)) continue;

        const fs::path out = dest_path / local_path(name);
        std::error_code ec;
        if (name.ends_with('/')) {
            fs::create_directories(out, ec);
            if (ec) return make_error(entry_error(i, "cannot create " + out.string() + ": " + ec.message()));
            continue;
        }

        const fs::path parent = out.parent_path();
        if (!parent.empty() && parent != known_parent) {
            if (!fs::exists(parent, ec)) {
                fs::create_directories(parent, ec);
                if (ec)
                    return make_error(
                        entry_error(i, "cannot create " + parent.string() + ": " + ec.message()));
            }
            known_parent = parent;
        }
        file_handle file{std::fopen(out.c_str(), "wb")};
        if (!file)
            return make_error(entry_error(i, "cannot create " + out.string() + ": " + std::strerror(errno)));
        // The buffer is large already; stdio's own would only add a copy.
        std::setvbuf(file.get(), nullptr, _IONBF, 0);

        // One read fills the buffer or ends the entry, and is followed by one `prog`. It is
        // carried out in pieces into consecutive stretches of the buffer, each written at
        // once: a piece then goes from the archive through the checksum into the file while
        // it is still in the CPU's caches, where a whole buffer would have left them and been
        // fetched from memory once for the checksum and once more for the write.
        for (bool entry_left = true; entry_left;) {
            std::size_t filled = 0;
            while (filled < unzip_buffer_size) {
                unsigned char* const piece = buffer.get() + filled;
                const std::size_t want = std::min(copy_piece_size, unzip_buffer_size - filled);
                const zip_int64_t n = entry.read(piece, want);
                if (n < 0) {
                    // libzip hands over what it had before the error, so the read that
                    // met the error still counts what it delivered.
                    if (filled > 0) {
                        extracted_bytes += filled;
                        emit(window, "prog", percentage(extracted_bytes, uncompressed_total));
                    }
                    return make_error(entry_error(i, entry.error()));
                }
                if (n == 0) {
                    entry_left = false;
                    break;
                }
                const auto bytes = static_cast<std::size_t>(n);
                if (std::fwrite(piece, 1, bytes, file.get()) != bytes)
                    return make_error(
                        entry_error(i, "cannot write " + out.string() + ": " + std::strerror(errno)));
                filled += bytes;
            }
            if (filled == 0) break;
            extracted_bytes += filled;
            emit(window, "prog", percentage(extracted_bytes, uncompressed_total));
        }
        if (std::fclose(file.release()) != 0)
            return make_error(entry_error(i, "cannot write " + out.string() + ": " + std::strerror(errno)));
    }
    return {};
}

}  // namespace vnk
