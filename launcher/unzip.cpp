#include "launcher/unzip.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <zip.h>
#include <zlib.h>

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

// What libzip does not tell about an entry. It replaces a NUL inside a name by a
// space and does not look at a local header's signature, so both come from the
// raw directory.
struct raw_entry {
    bool name_has_nul = false;
    std::uint64_t local_offset = 0;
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

std::optional<std::vector<unsigned char>> read_at(std::ifstream& in, std::uint64_t at, std::uint64_t n) {
    std::vector<unsigned char> bytes(n);
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    if (!in || static_cast<std::uint64_t>(in.gcount()) != n) return std::nullopt;
    return bytes;
}

bool has_nul(std::span<const unsigned char> bytes) {
    return std::find(bytes.begin(), bytes.end(), 0) != bytes.end();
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
        entry.name_has_nul = has_nul(cd.slice(at + 46, name_len));
        entry.local_offset = cd.le(at + 42, 4);
        const bool usize64 = cd.le(at + 24, 4) == 0xffffffff;
        const bool csize64 = cd.le(at + 20, 4) == 0xffffffff;
        const bool offset64 = entry.local_offset == 0xffffffff;
        bool offset_found = !offset64;

        const std::uint64_t extra_end = at + 46 + name_len + extra_len;
        for (std::uint64_t e = at + 46 + name_len; e + 4 <= extra_end;) {
            const std::uint64_t id = cd.le(e, 2);
            const std::uint64_t len = cd.le(e + 2, 2);
            const std::uint64_t data = e + 4;
            if (data + len > extra_end) break;
            if (id == 0x0001 && offset64) {
                const std::uint64_t skip = (usize64 ? 8 : 0) + (csize64 ? 8 : 0);
                if (skip + 8 <= len) {
                    entry.local_offset = cd.le(data + skip, 8);
                    offset_found = true;
                }
            } else if (id == 0x7075 && len >= 5 && has_nul(cd.slice(data + 5, len - 5))) {
                // The Unicode path field, which libzip prefers to the name when it matches.
                entry.name_has_nul = true;
            }
            e = data + len;
        }
        if (!offset_found) return std::nullopt;
        entries.push_back(entry);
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

bool local_header_ok(std::ifstream& in, std::uint64_t offset) {
    auto bytes = read_at(in, offset, 4);
    return bytes && byte_reader(*bytes).le(0, 4) == sig_local;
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

// zlib's state and the input it inflates from, made once for an extraction and reset for
// each deflated entry.
class inflater {
public:
    static constexpr std::size_t input_size = 64 * 1024;

    inflater() = default;
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;
    ~inflater() {
        if (m_ready) inflateEnd(&m_stream);
    }

    // A raw deflate stream from its start; false without the memory for it.
    bool start() {
        m_stream.next_in = nullptr;  // what the last entry left unread is not this one's
        m_stream.avail_in = 0;
        if (m_ready) return inflateReset(&m_stream) == Z_OK;
        if (!m_input) m_input = std::make_unique<unsigned char[]>(input_size);
        m_ready = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
        return m_ready;
    }

    z_stream& stream() { return m_stream; }
    unsigned char* input() { return m_input.get(); }

private:
    z_stream m_stream{};
    bool m_ready = false;
    std::unique_ptr<unsigned char[]> m_input;
};

// Reads one entry's uncompressed data, with the contract of zip_fread: the bytes delivered,
// 0 at the end, -1 on failure. Stored entries are read through libzip. Deflated ones are
// inflated here from the raw data: libzip hands zlib 8 KiB of input per call, and that many
// short calls, each also copying its output into zlib's window, cost about a tenth more
// time than inflating from larger pieces of input.
class entry_reader {
public:
    static result<entry_reader> open(zip_t* archive, zip_uint64_t index, inflater& z) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, index, 0, &st) != 0) return make_error(zip_strerror(archive));
        const bool deflated = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE;
        entry_reader reader;
        reader.m_entry.reset(zip_fopen_index(archive, index, deflated ? ZIP_FL_COMPRESSED : 0));
        if (!reader.m_entry) return make_error(zip_strerror(archive));
        if (deflated) {
            if (!(st.valid & ZIP_STAT_CRC)) return make_error("no checksum recorded");
            if (!z.start()) return make_error("no memory to inflate");
            reader.m_inflater = &z;
            reader.m_expected_crc = st.crc;
        }
        return reader;
    }

    zip_int64_t read(unsigned char* out, std::size_t n) {
        if (m_inflater) return inflate_into(out, n);
        const zip_int64_t got = zip_fread(m_entry.get(), out, n);
        if (got < 0) m_error = zip_file_strerror(m_entry.get());
        return got;
    }

    const std::string& error() const { return m_error; }

private:
    // As libzip does, hands over what was inflated before a failure and reports the failure
    // on the next call; the checksum is tested once the data has ended.
    zip_int64_t inflate_into(unsigned char* out, std::size_t n) {
        if (m_failed) return -1;
        if (m_stream_end) {
            if (m_crc == m_expected_crc) return 0;
            m_failed = true;
            m_error = "CRC error";
            return -1;
        }
        z_stream& s = m_inflater->stream();
        s.next_out = out;
        s.avail_out = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
        const uInt asked = s.avail_out;
        while (s.avail_out > 0) {
            if (s.avail_in == 0 && !m_input_done) {
                const zip_int64_t got = zip_fread(m_entry.get(), m_inflater->input(), inflater::input_size);
                if (got < 0) {
                    m_error = zip_file_strerror(m_entry.get());
                    break;
                }
                m_input_done = got == 0;
                s.next_in = m_inflater->input();
                s.avail_in = static_cast<uInt>(got);
            }
            const int ret = ::inflate(&s, Z_NO_FLUSH);
            if (ret == Z_STREAM_END) {
                m_stream_end = true;
                break;
            }
            if (ret == Z_OK || (ret == Z_BUF_ERROR && !m_input_done)) continue;
            m_error = ret == Z_BUF_ERROR ? "compressed data ends early" : (s.msg ? s.msg : "inflate failed");
            break;
        }
        const std::size_t delivered = asked - s.avail_out;
        m_crc = crc32_z(m_crc, out, delivered);
        if (!m_error.empty()) {
            m_failed = true;
            if (delivered == 0) return -1;
        }
        return static_cast<zip_int64_t>(delivered);
    }

    entry_handle m_entry;
    inflater* m_inflater = nullptr;  // null for a stored entry
    bool m_input_done = false;
    bool m_stream_end = false;
    bool m_failed = false;
    uLong m_crc = crc32_z(0, nullptr, 0);
    uLong m_expected_crc = 0;
    std::string m_error;
};

}  // namespace

result<void> unzip(const fs::path& archive_path, const fs::path& dest_path, const event_sink& window) {
    const open_zip opened = VNK_TRY(open_archive(archive_path));
    zip_t* const archive = opened.archive.get();
    const auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(archive, 0), 0));

    std::ifstream raw(archive_path, std::ios::binary);
    if (!raw) return make_error("cannot open " + archive_path.string());
    const std::vector<raw_entry> raw_entries = VNK_TRY(read_raw_directory(raw, count));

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
        if (!local_header_ok(raw, raw_entries[i].local_offset)) return make_error(entry_error(i, "damaged local header"));
        const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        uncompressed_total = size > std::numeric_limits<std::uint64_t>::max() - uncompressed_total
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : uncompressed_total + size;
    }
    raw.close();

    const bulk_memory buffer = make_bulk_memory(unzip_buffer_size);
    if (!buffer) return make_error("no memory for the copy buffer");
    std::uint64_t extracted_bytes = 0;
    inflater inflate_work;
    fs::path known_parent;  // the last parent seen to exist, to spare a lookup per file

    for (zip_uint64_t i = 0; i < count; ++i) {
        auto opened_entry = entry_reader::open(archive, i, inflate_work);
        if (!opened_entry) return make_error(entry_error(i, opened_entry.error().text));
        entry_reader& entry = *opened_entry;
        const char* name_text = zip_get_name(archive, i, ZIP_FL_ENC_STRICT);
        if (!name_text) return make_error(entry_error(i, zip_strerror(archive)));
        const std::string_view name(name_text);
        if (raw_entries[i].name_has_nul || !name_usable(name)) continue;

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
                if (ec) return make_error(entry_error(i, "cannot create " + parent.string() + ": " + ec.message()));
            }
            known_parent = parent;
        }
        file_handle file{std::fopen(out.c_str(), "wb")};
        if (!file) return make_error(entry_error(i, "cannot create " + out.string() + ": " + std::strerror(errno)));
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
                    return make_error(entry_error(i, "cannot write " + out.string() + ": " + std::strerror(errno)));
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
