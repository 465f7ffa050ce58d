#include "launcher/zip_format.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <utility>

namespace vnk::zip {
namespace {

class byte_reader {
public:
    explicit byte_reader(std::span<const unsigned char> bytes) : m_bytes(bytes) {}

    bool has(std::uint64_t at, std::uint64_t n) const {
        return at <= m_bytes.size() && n <= m_bytes.size() - at;
    }

    // Little-endian integer of `n` bytes at `at`; the caller checked `has`.
    std::uint64_t le(std::uint64_t at, int n) const {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | m_bytes[at + static_cast<std::uint64_t>(i)];
        return v;
    }

    std::span<const unsigned char> slice(std::uint64_t at, std::uint64_t n) const {
        return m_bytes.subspan(at, n);
    }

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
std::optional<std::vector<raw_entry>> read_central(std::ifstream& in, std::uint64_t file_size,
                                                   std::uint64_t offset, std::uint64_t size,
                                                   std::uint64_t count) {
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

}  // namespace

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

}  // namespace vnk::zip
