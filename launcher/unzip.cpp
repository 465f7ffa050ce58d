#include "launcher/unzip.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/zip_entry.hpp"
#include "launcher/zip_format.hpp"
#include "platform/file.hpp"
#include "platform/memory.hpp"

namespace vnk {
namespace {

namespace fs = std::filesystem;

struct zip_closer {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using zip_handle = std::unique_ptr<zip_t, zip_closer>;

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

}  // namespace

result<void> unzip(const fs::path& archive_path, const fs::path& dest_path, const event_sink& window) {
    const open_zip opened = VNK_TRY(open_archive(archive_path));
    zip_t* const archive = opened.archive.get();
    const auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(archive, 0), 0));

    std::ifstream raw(archive_path, std::ios::binary);
    if (!raw) return make_error("cannot open " + archive_path.string());
    std::vector<zip::raw_entry> raw_entries = VNK_TRY(zip::read_raw_directory(raw, count));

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
        zip::entry_handle entry{zip_fopen_index(archive, i, 0)};
        if (!entry) return make_error(entry_error(i, zip_strerror(archive)));
        if (auto problem = zip::local_header_problem(raw, raw_entries[i]))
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
    zip::inflater inflate_work;
    fs::path known_parent;  // the last parent seen to exist, to spare a lookup per file

    for (zip_uint64_t i = 0; i < count; ++i) {
        auto opened_entry = zip::entry_reader::open(archive, i, raw_entries[i], raw, inflate_work);
        if (!opened_entry) return make_error(entry_error(i, opened_entry.error().text));
        zip::entry_reader& entry = *opened_entry;
        const std::string name = zip::decoded_name(raw_entries[i]);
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
