#include "launcher/zip_entry.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

namespace vnk::zip {
namespace {

// Deflated data is inflated from 64 KiB of input at a time; libzip would hand over 8 KiB
// per call.
constexpr std::size_t input_size = 64 * 1024;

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
    std::vector<unsigned char> in(input_size);
    std::vector<unsigned char> out(input_size);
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

}  // namespace

inflater::inflater() = default;
inflater::~inflater() = default;

bool inflater::start() {
    if (!m_state) m_state.reset(new (std::nothrow) inflate_state);
    if (!m_input) m_input.reset(new (std::nothrow) unsigned char[input_size]);
    if (!m_state || !m_input) return false;
    isal_inflate_init(m_state.get());  // what the last entry left unread is not this one's
    m_state->crc_flag = ISAL_DEFLATE;
    return true;
}

// Every entry is read raw and checked here, since libzip's zlib inflate and checksum take
// more than twice the time of ISA-L's. Stored data is read from the archive file
// directly: libzip computes a checksum of it with zlib even when asked for the raw data.
result<entry_reader> entry_reader::open(zip_t* archive, zip_uint64_t index, const raw_entry& raw,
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

zip_int64_t entry_reader::read(unsigned char* out, std::size_t n) {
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

// As libzip's, a read that meets the end of the file early hands over what it got and
// fails on the next call, and the checksum is tested on the read after the data ended.
zip_int64_t entry_reader::copy_into(unsigned char* out, std::size_t n) {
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
zip_int64_t entry_reader::inflate_into(unsigned char* out, std::size_t n) {
    inflate_state& s = *m_inflater->m_state;
    s.next_out = out;
    s.avail_out =
        static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t asked = s.avail_out;
    bool rejected = false;
    while (s.avail_out > 0) {
        if (s.avail_in == 0 && !m_input_done) {
            const zip_int64_t got = zip_fread(m_entry.get(), m_inflater->m_input.get(), input_size);
            if (got < 0) {
                m_error = zip_file_strerror(m_entry.get());
                break;
            }
            m_input_done = got == 0;
            s.next_in = m_inflater->m_input.get();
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

}  // namespace vnk::zip
