/*
 * Tests the launcher's zip extractor, mostly by comparing it with a plain libzip copy loop.
 * reference_unzip reads each entry one whole buffer at a time and records a percentage after each
 * read. expect_like_plain_loop runs both on the same archive into sibling trees and compares
 * success, progress lists, written paths and file bytes. Archives come from the archive_maker
 * helpers, from Python scripts built on raw_zip_writer that set raw data and checksums directly,
 * or from common command-line writers. Further tests check that names leaving the destination are
 * skipped, that bad archives fail before anything is written, and that local headers must agree
 * with the central directory.
 */
#include "launcher/unzip.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "tests/launcher/archive_maker.hpp"

namespace vnk {
namespace {

namespace fs = std::filesystem;
using namespace vnk::testing;

// Sizes are given in MiB so that single entries can span several copy buffers.
constexpr std::size_t mib = 1024 * 1024;

// Two full buffers give 40 and 80, and the remainder gives 100. The event count of three shows
// there is exactly one event per buffer read and none in between.
TEST(unzip_test, one_prog_per_full_buffer_read) {
    temp_dir tmp;
    const std::string data = pattern(40 * mib);
    make_zip(tmp.path() / "a.zip", {{"big.bin", data, method::store}});
    event_log log;
    ASSERT_TRUE(unzip(tmp.path() / "a.zip", tmp.path() / "out", log.sink()));
    EXPECT_EQ(log.progress(), (std::vector<unsigned>{40, 80, 100}));
    EXPECT_EQ(log.events.size(), 3u);
    EXPECT_TRUE(read_file(tmp.path() / "out" / "big.bin") == data);
}

// The comparable result of one extraction: the success flag, the percentages in the order they
// were sent, and the paths found under the destination.
struct outcome {
    bool ok = false;
    std::vector<unsigned> progress;
    std::vector<std::string> paths;
};

// A failure can come before the destination is created, so a missing destination gives an empty
// path list instead of a call to tree on a path that does not exist.
outcome outcome_of(bool ok, std::vector<unsigned> progress, const fs::path& dest) {
    return {ok, std::move(progress), fs::exists(dest) ? tree(dest) : std::vector<std::string>{}};
}

// The plain copy loop: one zip_fread of a whole buffer per read, one `prog` after each.
// unzip fills its buffer otherwise, and must look the same from outside. Plain names only.
outcome reference_unzip(const fs::path& archive, const fs::path& dest) {
    // The libzip error code is not looked at; an archive that does not open gives the default
    // outcome: not ok, no progress, no paths.
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) return {};
    // The total is the sum of the uncompressed sizes of every entry. Directory entries add
    // nothing, and entries that fail later still count, so percentages can stay below 100 on
    // failure.
    const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(za, 0));
    std::uint64_t total = 0;
    for (zip_uint64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        total += st.size;
    }
    // This has the same size as unzip's buffer, so reads break at the same byte counts and the
    // percentage lists can be compared element by element.
    std::vector<char> buffer(unzip_buffer_size);
    std::vector<unsigned> progress;
    std::uint64_t done = 0;
    bool ok = true;
    // `ok` is checked in the loop condition, so the first failing entry stops everything: later
    // entries are neither created nor counted.
    for (zip_uint64_t i = 0; i < count && ok; ++i) {
        const std::string name = zip_get_name(za, i, 0);
        const fs::path out = dest / name;
        // Only a trailing slash marks a directory; the directory is created and nothing is read or
        // reported for it.
        if (name.ends_with('/')) {
            fs::create_directories(out);
            continue;
        }
        fs::create_directories(out.parent_path());
        zip_file_t* entry = zip_fopen_index(za, i, 0);
        std::FILE* file = std::fopen(out.c_str(), "wb");
        for (;;) {
            // A return of 0 is the end of the entry, and a negative value is a read failure. The
            // damaged-archive cases expect every failure of the stream or its checksum to surface
            // here.
            const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), file);
            done += static_cast<std::uint64_t>(n);
            // The value is truncated toward zero. For example, 10 of 130 bytes gives 7.69, which
            // is sent as 7. The total is zero only when every entry is empty, and then no read
            // returns data, so this line never divides by it.
            progress.push_back(
                static_cast<unsigned>(static_cast<double>(done) / static_cast<double>(total) * 100));
        }
        // The partly written file stays on disk after a failed read; the comparison expects unzip
        // to leave the same bytes behind.
        std::fclose(file);
        zip_fclose(entry);
    }
    // zip_discard closes the read-only archive without writing anything back.
    zip_discard(za);
    return outcome_of(ok, progress, dest);
}

// Python that writes archives entry by entry, their raw data and checksums given:
// entry(name, data, method=8, raw=None, crc=None) and write(path, entries).
const std::string raw_zip_writer = R"(
import random, struct, zlib
def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()
def write(path, entries):  # (name, method, raw, crc, size)
    out, central = bytearray(), bytearray()
    for name, method, raw, crc, size in entries:
        n, at = name.encode(), len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, len(raw), size, len(n), 0) + n + raw
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0, crc, len(raw), size,
                               len(n), 0, 0, 0, 0, 0, at) + n
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    open(path, 'wb').write(out + central + end)
def entry(name, data, method=8, raw=None, crc=None):
    raw = raw if raw is not None else (deflate(data) if method == 8 else data)
    return (name, method, raw, zlib.crc32(data) if crc is None else crc, len(data))

)";

// Each archive must give the events and the bytes on disk of the plain loop, on success
// and on failure alike; `good` says which ones succeed.
void expect_like_plain_loop(const fs::path& dir, std::initializer_list<std::string_view> names,
                            std::initializer_list<std::string_view> good, std::size_t min_progress = 1) {
    // Each archive is extracted twice, into dir/ours/name and dir/plain/name, so the two trees
    // never overlap and can be compared path by path.
    for (const std::string_view name : names) {
        SCOPED_TRACE(name);
        const fs::path ours = dir / "ours" / name;
        const fs::path plain = dir / "plain" / name;
        event_log log;
        // The result is reduced to its truth value; the error itself is not compared with anything
        // from the plain loop.
        const bool ok = static_cast<bool>(unzip(dir / name, ours, log.sink()));
        const outcome got = outcome_of(ok, log.progress(), ours);
        const outcome want = reference_unzip(dir / name, plain);
        EXPECT_EQ(got.ok, want.ok);
        // Matching the plain loop is not enough on its own: the success flag must also match the
        // caller's own list of archives that should succeed.
        EXPECT_EQ(got.ok, std::find(good.begin(), good.end(), name) != good.end());
        EXPECT_EQ(got.progress, want.progress);
        // This keeps the comparison from passing only because both sides sent no events at all.
        EXPECT_GE(want.progress.size(), min_progress);
        EXPECT_EQ(got.paths, want.paths);
        // Directories are compared only by path. Files are compared byte for byte, including the
        // partial files left behind by a failing entry.
        for (const auto& path : want.paths)
            if (!fs::is_directory(plain / path)) {
                EXPECT_TRUE(read_file(ours / path) == read_file(plain / path)) << path;
            }
    }
}

// Good and damaged deflated entries larger than the copy buffer, next to stored ones and
// entries that end the buffer early: the events and the bytes left on disk must be those
// of the plain loop, on success and on failure alike.
TEST(unzip_test, piecewise_reads_look_like_whole_buffer_reads) {
    temp_dir tmp;
    // The seeded generator builds the same archives on every run. The 24 MiB and 20 MiB texts are
    // deflated, and 17 MiB of random bytes are stored. crc.zip flips the low bit of one checksum,
    // garbled.zip inverts 64 bytes at four fifths of the stream, cut.zip drops the last 1000
    // stream bytes, and trailer.zip puts bytes after a complete deflate stream.
    python(tmp.path(), raw_zip_writer + R"(
rnd = random.Random(5)
words = [bytes(rnd.choice(b'abcdefghij') for _ in range(rnd.randint(2, 8))) for _ in range(3000)]
block = b' '.join(rnd.choice(words) for _ in range(60000))
def text(size, salt):
    out = bytearray()
    while len(out) < size:
        out += block[salt % 997:] + str(salt).encode()
        salt += 1
    return bytes(out[:size])
big, mid, media = text(24 << 20, 1), text(20 << 20, 2), rnd.randbytes(17 << 20)
small = entry('first.txt', b'first')
write('mixed.zip', [small, entry('d/', b'', 0), entry('d/big.txt', big), entry('d/media.bin', media, 0),
                    entry('empty.txt', b''), entry('one.txt', b'1'), entry('d/mid.txt', mid)])
write('crc.zip', [small, entry('mid.txt', mid, crc=zlib.crc32(mid) ^ 1)])
garbled = bytearray(deflate(big))
for i in range(len(garbled) * 4 // 5, len(garbled) * 4 // 5 + 64): garbled[i] ^= 0xff
write('garbled.zip', [small, entry('big.txt', big, raw=bytes(garbled))])
write('cut.zip', [small, entry('mid.txt', mid, raw=deflate(mid)[:-1000])])
write('trailer.zip', [entry('a.txt', mid, raw=deflate(mid) + b'trailing bytes'), entry('b.txt', b'second' * 999)])
)");
    // Only mixed.zip and trailer.zip must succeed, so bytes after a complete stream do not count
    // as damage. Every archive must produce at least two events on both sides.
    expect_like_plain_loop(tmp.path(), {"mixed.zip", "crc.zip", "garbled.zip", "cut.zip", "trailer.zip"},
                           {"mixed.zip", "trailer.zip"}, 2);
}

// Streams whose blocks and end fall anywhere in the 64 KiB pieces of input: stored,
// fixed and dynamic blocks, flush points at odd places, and streams that end exactly on a
// piece's edge or one byte past it.
TEST(unzip_test, streams_split_at_awkward_places_inflate_whole) {
    temp_dir tmp;
    // flushed() compresses growing steps of 1, 10, 37, 118 and so on bytes (each step is three
    // times the last plus 7). It ends odd steps with a sync flush and even ones with a full flush.
    // In stored_blocks, edge holds 131062 bytes: 65535 plus 65527 of data and two 5-byte headers,
    // which make 131072.
    python(tmp.path(), raw_zip_writer + R"(
rnd = random.Random(9)
text = b' '.join(rnd.choice([b'stone', b'keep', b'north', b'gate', b'ember']) for _ in range(900000))
noise = rnd.randbytes(3 << 20)
def stored_blocks(data):  # 5 bytes of header per block of at most 65535
    out = bytearray()
    for at in range(0, len(data), 65535):
        part = data[at:at + 65535]
        out += bytes([at + 65535 >= len(data)]) + struct.pack('<HH', len(part), len(part) ^ 0xffff) + part
    return bytes(out)
def flushed(data, level, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    out, at, step = bytearray(), 0, 1
    while at < len(data):
        out += c.compress(data[at:at + step]) + c.flush(zlib.Z_SYNC_FLUSH if step % 2 else zlib.Z_FULL_FLUSH)
        at, step = at + step, step * 3 + 7
    return bytes(out + c.flush())
edge = noise[:2 * 65536 - 10]  # two stored blocks: 131072 bytes of stream
past = noise[:2 * 65536 - 9]
assert len(stored_blocks(edge)) == 2 * 65536 and len(stored_blocks(past)) == 2 * 65536 + 1
write('shapes.zip', [
    entry('noise.bin', noise), entry('fixed.txt', text, raw=flushed(text, 6, zlib.Z_FIXED)),
    entry('fast.txt', text, raw=flushed(text, 1)), entry('best.txt', text, raw=flushed(text, 9)),
    entry('mixed.bin', text[:1 << 20] + noise + text, raw=flushed(text[:1 << 20] + noise + text, 6)),
    entry('edge.bin', edge, raw=stored_blocks(edge)), entry('past.bin', past, raw=stored_blocks(past)),
    entry('edge-then-trailer.bin', edge, raw=stored_blocks(edge) + b'x' * 70000)])
)");
    // Every entry here is valid, so the archive must succeed on both sides with equal events and
    // bytes.
    expect_like_plain_loop(tmp.path(), {"shapes.zip"}, {"shapes.zip"});
    // Eight entries without slashes give eight paths, which shows that no entry was skipped or
    // split.
    EXPECT_EQ(tree(tmp.path() / "ours" / "shapes.zip").size(), 8u);
}

// Damage that each stops the decoder in its own way, and data that ends in the middle of
// a block header, of a stored block, or before anything at all.
TEST(unzip_test, damaged_streams_fail_as_the_plain_loop_does) {
    temp_dir tmp;
    // Each damaged stream is stored under the name bad.txt behind an intact first.txt. The cases
    // are a reserved block type, back-references into a dictionary the decoder never gets, a
    // stored block whose NLEN is not the complement of LEN, a single stream byte, and a stored
    // block cut at 600 of its 1005 bytes. The none-* archives record the text's size and checksum
    // but hold no data.
    python(tmp.path(), raw_zip_writer + R"(
rnd = random.Random(4)
text = b' '.join(rnd.choice([b'stone', b'keep', b'north', b'gate', b'ember']) for _ in range(300000))
good = deflate(text)
small = entry('first.txt', b'first')
bad_type = bytes([0b111]) + good[1:]  # block type 3 does not exist
c = zlib.compressobj(6, zlib.DEFLATED, -15, zdict=text[:20000])
far = c.compress(text[:20000] * 3) + c.flush()  # its matches reach into a dictionary it lacks
stored = b'\x01' + struct.pack('<HH', 1000, 1000) + text[:1000]  # NLEN not the complement
cases = {'type.zip': bad_type, 'far.zip': far, 'nlen.zip': stored,
         'header.zip': good[:1], 'in-stored.zip': (b'\x01' + struct.pack('<HH', 1000, 1000 ^ 0xffff) + text[:1000])[:600]}
for name, raw in cases.items():
    write(name, [small, entry('bad.txt', text, raw=raw)])
write('none-deflated.zip', [small, entry('bad.txt', text, raw=b'')])
write('none-stored.zip', [small, entry('bad.txt', text, 0, raw=b'')])
write('stored-long.zip', [small, entry('s.bin', text[:5000], 0, raw=text[:9000])])
write('stored-short.zip', [small, entry('s.bin', text[:5000], 0, raw=text[:3000])])
)");
    // The second argument is empty: every one of these archives must fail, and fail the way the
    // plain loop does.
    expect_like_plain_loop(tmp.path(), {"type.zip", "far.zip", "nlen.zip", "header.zip", "in-stored.zip"},
                           {});
    // An entry with a size and a checksum but no data is damaged, not empty.
    for (const char* name : {"none-deflated.zip", "none-stored.zip"}) {
        // These two cases are not compared with the plain loop; they only need unzip to fail.
        SCOPED_TRACE(name);
        const fs::path dest = tmp.path() / "none" / name;
        // An empty sink is passed, so no progress is observed here.
        EXPECT_FALSE(unzip(tmp.path() / name, dest, {}));
        // The entry before the damaged one is already written and is kept.
        EXPECT_EQ(read_file(dest / "first.txt"), "first");
    }
}

// The checksum of every entry, stored or deflated, of any length, is zlib's: each archive
// with the recorded value passes, and one bit off fails.
TEST(unzip_test, checksums_are_those_zlib_computes) {
    temp_dir tmp;
    // Each size is written both stored and deflated into good.zip. Each bad-*.zip holds one of
    // these entries with the top bit of its checksum flipped. For size 0, zlib's checksum is 0, so
    // the recorded value becomes the top bit alone.
    python(tmp.path(), raw_zip_writer + R"(
rnd = random.Random(3)
sizes = [0, 1, 3, 15, 16, 17, 63, 64, 255, 4096, (128 << 10) - 1, (128 << 10) + 1, (3 << 20) + 5]
entries = []
for size in sizes:
    data = rnd.randbytes(size)
    for method in (0, 8):
        entries.append(entry(f'{method}-{size}.bin', data, method))
write('good.zip', entries)
for name, method, raw, crc, size in entries:
    write(f'bad-{name}.zip', [(name, method, raw, crc ^ 0x80000000, size)])
)");
    // All 26 entries, two methods for each of 13 sizes, must extract like the plain loop with
    // their true checksums.
    expect_like_plain_loop(tmp.path(), {"good.zip"}, {"good.zip"});
    for (const char* method : {"0", "8"})
        for (const int size :
             {0, 1, 3, 15, 16, 17, 63, 64, 255, 4096, (128 << 10) - 1, (128 << 10) + 1, (3 << 20) + 5}) {
            // This builds names such as 8-4096.bin, the same pattern as the script's
            // f'{method}-{size}.bin'.
            const std::string name = std::string(method) + "-" + std::to_string(size) + ".bin";
            SCOPED_TRACE(name);
            // A single flipped bit must fail every entry, whether stored or deflated and whatever
            // its size, including the empty ones.
            EXPECT_FALSE(unzip(tmp.path() / ("bad-" + name + ".zip"), tmp.path() / "bad" / name, {}));
        }
}

TEST(unzip_test, unsafe_names_are_skipped_and_still_count) {
    // The destination is nested one level below root, so the tree of root shows whether any name
    // escaped upward.
    temp_dir tmp;
    const fs::path dest = tmp.path() / "root" / "dest";
    fs::create_directories(dest);
    const std::vector<std::string> names = {
        "../up.txt",         "..\\back.txt", "a/../../climb.txt",       "C:/drive.txt", "c:rel.txt",
        "/abs-vnk-test.txt", "\\lead.txt",   "\\\\srv\\share\\unc.txt", "nulXname.txt", "sub/../kept.txt",
        "dir\\inner.txt",    "./dot.txt",    "x/./y/../z.txt",
    };
    std::vector<zip_item> items;
    // Every entry has the same 10 bytes, so the progress arithmetic below depends only on which
    // entries are written.
    for (const auto& name : names) items.push_back({name, "0123456789", method::store});
    make_zip(tmp.path() / "a.zip", items);
    // The X placeholder in the archive's bytes is replaced with a NUL byte. A NUL cannot be passed
    // through a std::string name to make_zip.
    patch_bytes(tmp.path() / "a.zip", "nulXname", std::string("nul\0name", 8));

    event_log log;
    // Skipped names do not fail the archive; the extraction as a whole must still succeed.
    ASSERT_TRUE(unzip(tmp.path() / "a.zip", dest, log.sink()));

    // The four entries kept are sub/../kept.txt, dir\inner.txt, ./dot.txt and x/./y/../z.txt.
    // Backslashes become separators and the dot segments are resolved, so no y directory appears
    // under x.
    EXPECT_EQ(tree(tmp.path() / "root"),
              (std::vector<std::string>{"dest", "dest/dir", "dest/dir/inner.txt", "dest/dot.txt", "dest/kept.txt",
                                        "dest/x", "dest/x/z.txt"}));
    // The name with a leading slash must not have been written at the filesystem root.
    EXPECT_FALSE(fs::exists("/abs-vnk-test.txt"));
    // Four of thirteen equal entries written: the skipped ones keep the total up.
    EXPECT_EQ(log.progress(), (std::vector<unsigned>{7, 15, 23, 30}));
}

TEST(unzip_test, names_decode_as_cp437_unless_flagged_utf8) {
    temp_dir tmp;
    // Without the flag these bytes are CP437 even though they also read as UTF-8.
    make_zip(tmp.path() / "cp.zip", {{"cpAA.txt", "cp437", method::store}});
    // The placeholder becomes the two bytes C3 A9; the expected tree below shows them decoded one
    // at a time as U+251C and U+2310.
    patch_bytes(tmp.path() / "cp.zip", "cpAA", "cp\xc3\xa9");
    // The Unicode path extra field, with its checksum of the raw name, names another
    // file; the raw name and its flag decide.
    python(tmp.path(), R"(
import struct, zipfile, zlib
with zipfile.ZipFile('utf.zip', 'w') as z:
    z.writestr('\u00fctf/\u00f1.txt', 'utf8')
    other = 'other/\u00fc\u00f1\u00ed.txt'.encode('utf-8')
    info = zipfile.ZipInfo('plain.txt')
    info.extra = struct.pack('<HHBI', 0x7075, 5 + len(other), 1, zlib.crc32(b'plain.txt')) + other
    z.writestr(info, 'plain')
)");

    // Both archives go into the same directory, so the single tree below covers both name rules at
    // once.
    ASSERT_TRUE(unzip(tmp.path() / "cp.zip", tmp.path() / "out", {}));
    ASSERT_TRUE(unzip(tmp.path() / "utf.zip", tmp.path() / "out", {}));
    EXPECT_EQ(tree(tmp.path() / "out"), (std::vector<std::string>{"cp\u251c\u2310.txt", "plain.txt",
                                                                  "\u00fctf", "\u00fctf/\u00f1.txt"}));
    EXPECT_EQ(read_file(tmp.path() / "out" / "\u00fctf" / "\u00f1.txt"), "utf8");
    EXPECT_EQ(read_file(tmp.path() / "out" / "plain.txt"), "plain");
    // The name in the extra field is never used, even though its checksum matches.
    EXPECT_FALSE(fs::exists(tmp.path() / "other"));
}

// Each archive starts with a good entry; a later bad one must stop everything first.
TEST(unzip_test, bad_archives_fail_before_anything_is_written) {
    // The cases are an encrypted second entry, bzip2 and LZMA second entries, a broken second
    // local signature, a cut end record, non-zip text, an empty file, and a missing file.
    temp_dir tmp;
    const fs::path dir = tmp.path();
    write_file(dir / "src" / "first.txt", "first");
    write_file(dir / "src" / "secret.txt", "secret");
    run("cd '" + (dir / "src").string() + "' && zip -q ../enc.zip first.txt && zip -q -P pw ../enc.zip secret.txt");
    python(dir, R"(
import zipfile
with zipfile.ZipFile('bz2.zip', 'w') as z:
    z.writestr('first.txt', 'first', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('second.txt', 'second' * 100, compress_type=zipfile.ZIP_BZIP2)
with zipfile.ZipFile('lzma.zip', 'w') as z:
    z.writestr('first.txt', 'first', compress_type=zipfile.ZIP_STORED)
    z.writestr('second.txt', 'second' * 100, compress_type=zipfile.ZIP_LZMA)
)");
    make_zip(dir / "local.zip", {{"first.txt", "first"}, {"second.txt", "second"}});
    {
        std::string bytes = read_file(dir / "local.zip");
        // The search starts at offset 4, past the first header's signature, so it finds the second
        // entry's header.
        const std::size_t second = bytes.find("PK\x03\x04", 4);
        ASSERT_NE(second, std::string::npos);
        // Changing the third signature byte leaves the central directory intact, so only a check
        // of the local header can notice.
        bytes[second + 2] = 'X';
        write_file(dir / "local.zip", bytes);
    }
    make_zip(dir / "cut.zip", {{"first.txt", "first"}});
    {
        std::string bytes = read_file(dir / "cut.zip");
        // Dropping the last 10 bytes cuts into the archive's end record.
        write_file(dir / "cut.zip", bytes.substr(0, bytes.size() - 10));
    }
    write_file(dir / "text.zip", "this is not an archive");
    write_file(dir / "empty-file.zip", "");

    for (const char* name : {"enc.zip", "bz2.zip", "lzma.zip", "local.zip", "cut.zip", "text.zip", "empty-file.zip",
                             "missing.zip"}) {
        SCOPED_TRACE(name);
        const fs::path dest = dir / "out" / name;
        // The destination exists and is empty beforehand, so the emptiness check shows that not
        // even the good first entry was written.
        fs::create_directories(dest);
        event_log log;
        const auto r = unzip(dir / name, dest, log.sink());
        EXPECT_FALSE(r);
        EXPECT_TRUE(fs::is_empty(dest));
        // No progress events either: the failure is found in a pass before any data is copied.
        EXPECT_TRUE(log.events.empty());
    }
}

// The byte offset of the `n`th local header (from 0) in the archive's bytes.
std::size_t local_header(const std::string& bytes, int n) {
    // The first search starts at 0 and each later one 4 bytes past the previous match. It matches
    // the signature bytes wherever they occur and throws when fewer than n + 1 are found.
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = bytes.find("PK\x03\x04", i == 0 ? 0 : at + 4);
        if (at == std::string::npos) throw std::runtime_error("no such local header");
    }
    return at;
}

// Local headers that contradict the central directory fail before anything is written;
// behind a data descriptor flag, the local checksum and sizes are not compared.
TEST(unzip_test, local_headers_must_agree_with_the_central_directory) {
    temp_dir tmp;
    const fs::path dir = tmp.path();
    // The second entry is 3000 bytes of one letter, so it is deflated and its header sizes differ
    // from each other.
    make_zip(dir / "plain.zip", {{"first.txt", "first"}, {"second.txt", std::string(3000, 's')}});
    // Info-ZIP from standard input: ZIP64 sizes in the local extra field only.
    run("cd '" + dir.string() + "' && seq 1 5000 | zip -q z64.zip -");

    struct row {
        const char* what;
        const char* archive;
        int header;
        // byte offset in the local header and the bytes written there
        std::vector<std::pair<std::size_t, std::string>> patches;
        bool accepted;
    };
    // Four zero bytes and four 0xff bytes are the values patched into the checksum and size fields
    // below.
    const std::string zero4(4, '\0');
    const std::string ones4(4, '\xff');
    // Offsets are from the start of the entry's local header. The rows with 0x08 at offset 6 set
    // the data descriptor flag, and with that flag any checksum or size values are accepted.
    // Marker sizes without the flag or a ZIP64 field are rejected. The z64 rows change bytes at
    // offsets 35 and 43, which the row names give as the sizes in the ZIP64 extra field.
    const row rows[] = {
        {"as written", "plain.zip", 1, {}, true},
        {"stored, not deflated", "plain.zip", 1, {{8, std::string("\0\0", 2)}}, false},
        {"another checksum", "plain.zip", 1, {{14, "\x01\x02\x03\x04"}}, false},
        {"another compressed size", "plain.zip", 1, {{18, "\x01\x00\x00\x00"}}, false},
        {"another size", "plain.zip", 1, {{22, "\x01\x00\x00\x00"}}, false},
        {"another name", "plain.zip", 1, {{30, "S"}}, false},
        {"descriptor zeros", "plain.zip", 1, {{6, "\x08"}, {14, zero4}, {18, zero4}, {22, zero4}}, true},
        {"descriptor flag, another checksum", "plain.zip", 1, {{6, "\x08"}, {14, "\x01\x02\x03\x04"}}, true},
        {"bit 3, marker sizes", "plain.zip", 1, {{6, "\x08"}, {14, zero4}, {18, ones4}, {22, ones4}}, true},
        {"bit 3, any values", "plain.zip", 1, {{6, "\x08"}, {14, "\x01"}, {18, "\x05"}, {22, "\x09"}}, true},
        {"no descriptor, no ZIP64 sizes", "plain.zip", 1, {{18, ones4}, {22, ones4}}, false},
        {"zip64 as written", "z64.zip", 0, {}, true},
        {"zip64 extra, another size", "z64.zip", 0, {{35, "\x01"}}, false},
        {"zip64 extra, another compressed size", "z64.zip", 0, {{43, "\x01"}}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row starts again from the unmodified archive, so patches never accumulate between
        // rows.
        std::string bytes = read_file(dir / r.archive);
        const std::size_t at = local_header(bytes, r.header);
        // Each value replaces exactly as many bytes as it holds, so the archive's length and later
        // offsets do not change.
        for (const auto& [offset, value] : r.patches) bytes.replace(at + offset, value.size(), value);
        write_file(dir / "patched.zip", bytes);
        const fs::path dest = dir / "out" / r.what;
        fs::create_directories(dest);
        event_log log;
        const auto result = unzip(dir / "patched.zip", dest, log.sink());
        // On a mismatch the error text is printed, which shows which check refused the archive.
        EXPECT_EQ(static_cast<bool>(result), r.accepted) << (result ? "" : result.error().text);
        if (!r.accepted) {
            // A rejected row must leave its own destination empty and send no events, just as in
            // the bad-archive test.
            EXPECT_TRUE(fs::is_empty(dest));
            EXPECT_TRUE(log.events.empty());
        }
    }
}

// A streaming writer's archive: each local header has the data descriptor flag, a zero
// checksum and both sizes at the ZIP64 marker without a ZIP64 field, and a descriptor
// follows each entry's data. The data starts after the local name and extra field and
// ends where the central record says, so no descriptor is read as content.
TEST(unzip_test, streamed_entries_with_data_descriptors_extract_whole) {
    temp_dir tmp;
    // The i-th local header carries 4·i zero bytes of extra field. The descriptor cycles through
    // three forms: signed with 32-bit sizes, unsigned with 32-bit sizes, and signed with 64-bit
    // sizes. The central directory has the real checksum and sizes. last.bin's content begins with
    // the descriptor signature, so ending the data at the first signature would cut it short.
    python(tmp.path(), raw_zip_writer + R"(
rnd = random.Random(7)
big = b' '.join(rnd.choice([b'stone', b'keep', b'north', b'gate']) for _ in range(200000))
def streamed(path, entries):
    out, central = bytearray(), bytearray()
    for i, (name, method, raw, crc, size) in enumerate(entries):
        n, at, extra = name.encode(), len(out), b'\0' * 4 * i  # an extra field that moves the data
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 8, method, 0, 0, 0, 0xffffffff, 0xffffffff,
                           len(n), len(extra)) + n + extra + raw
        # With and without the descriptor's optional signature, in its 32- and 64-bit forms.
        out += [struct.pack('<IIII', 0x08074b50, crc, len(raw), size), struct.pack('<III', crc, len(raw), size),
                struct.pack('<IIQQ', 0x08074b50, crc, len(raw), size)][i % 3]
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 8, method, 0, 0, crc, len(raw), size,
                               len(n), 0, 0, 0, 0, 0, at) + n
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    open(path, 'wb').write(out + central + end)
streamed('s.zip', [entry('stored.txt', b'stored data', 0), entry('big.txt', big), entry('d/', b'', 0),
                   entry('d/small.txt', b'small'), entry('last.bin', b'PK\x07\x08 last', 0)])
open('big.txt', 'wb').write(big)
)");
    event_log log;
    const auto r = unzip(tmp.path() / "s.zip", tmp.path() / "out", log.sink());
    // On failure the error text is printed next to the assertion.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(tmp.path() / "out" / "stored.txt"), "stored data");
    EXPECT_TRUE(read_file(tmp.path() / "out" / "big.txt") == read_file(tmp.path() / "big.txt"));
    EXPECT_EQ(read_file(tmp.path() / "out" / "d" / "small.txt"), "small");
    // The content that starts with the descriptor signature comes back whole.
    EXPECT_EQ(read_file(tmp.path() / "out" / "last.bin"), "PK\x07\x08 last");
    EXPECT_EQ(tree(tmp.path() / "out"),
              (std::vector<std::string>{"big.txt", "d", "d/small.txt", "last.bin", "stored.txt"}));
    // stored.txt has 11 bytes and d/small.txt and last.bin have 5 and 9, next to a text of about a
    // megabyte. The first read rounds down to 0, both reads after the large entry leave 14 bytes
    // or fewer and round down to 99, and the last reaches 100.
    EXPECT_EQ(log.progress(), (std::vector<unsigned>{0, 99, 99, 100}));
}

// What common writers produce, with and without data descriptors and ZIP64 records,
// passes the header check and extracts whole.
TEST(unzip_test, archives_of_common_writers_are_accepted) {
    temp_dir tmp;
    const fs::path src = tmp.path() / "src";
    // A numbered-line text compresses well, and the pattern bytes from the helper are written
    // beside it.
    const std::string seq_text = [] {
        std::string s;
        for (int i = 1; i <= 20000; ++i) s += std::to_string(i) + "\n";
        return s;
    }();
    const std::string noise = pattern(100000);
    write_file(src / "seq.txt", seq_text);
    write_file(src / "noise.bin", noise);
    write_file(src / "sub" / "h.txt", "hello\n");
    const std::string in_src = "cd '" + src.string() + "' && ";
    // Given '-', the script writes to stdout, which in the pipe rows is not seekable. force_zip64
    // makes the noise.bin entry carry ZIP64 records.
    write_file(tmp.path() / "w.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer if sys.argv[1] == '-' else sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.write('seq.txt')
    with z.open(zipfile.ZipInfo('noise.bin'), 'w', force_zip64=True) as f:
        f.write(open('noise.bin', 'rb').read())
    z.write('sub/h.txt')
)");
    // /usr/bin/python3 is used when it is executable, and otherwise python3 is looked up on the
    // PATH.
    const std::string py = in_src + "py=/usr/bin/python3 && { [ -x $py ] || py=python3; } && $py ../w.py ";
    const std::pair<const char*, std::string> writers[] = {
        {"zip", in_src + "zip -qr ../w.zip seq.txt noise.bin sub"},
        {"zip, ZIP64", in_src + "zip -qr -fz ../w.zip seq.txt noise.bin sub"},
        {"zip to a pipe", in_src + "zip -qr - seq.txt noise.bin sub | cat > ../w.zip"},
        {"zip from stdin", in_src + "cat seq.txt | zip -q ../w.zip -"},
        {"bsdtar", in_src + "bsdtar -a -cf ../w.zip seq.txt noise.bin sub"},
        {"bsdtar, stored",
         in_src + "bsdtar --format zip --options zip:compression=store -cf ../w.zip seq.txt noise.bin sub"},
        {"jar", in_src + "jar cfM ../w.zip seq.txt noise.bin sub"},
        {"python", py + "../w.zip"},
        {"python to a pipe", py + "- | cat > ../w.zip"},
    };
    for (const auto& [what, command] : writers) {
        SCOPED_TRACE(what);
        // zip adds to an archive that already exists, so the previous writer's output is removed
        // before each run.
        fs::remove(tmp.path() / "w.zip");
        run(command);
        const fs::path dest = tmp.path() / "out" / what;
        const auto r = unzip(tmp.path() / "w.zip", dest, {});
        ASSERT_TRUE(r) << r.error().text;
        // A zip run reading standard input names its single entry "-", so only that file is
        // checked.
        if (std::string_view(what) == "zip from stdin") {
            EXPECT_TRUE(read_file(dest / "-") == seq_text);
            continue;
        }
        EXPECT_TRUE(read_file(dest / "seq.txt") == seq_text);
        EXPECT_TRUE(read_file(dest / "noise.bin") == noise);
        EXPECT_EQ(read_file(dest / "sub" / "h.txt"), "hello\n");
    }
}

TEST(unzip_test, damaged_data_fails_and_keeps_what_was_written) {
    temp_dir tmp;
    const std::string text = "The quick brown fox jumps over the lazy dog. ";
    std::string deflatable;
    for (int i = 0; i < 200; ++i) deflatable += text + std::to_string(i);

    make_zip(tmp.path() / "crc.zip",
             {{"first.txt", "first"}, {"stored.txt", "0123456789abcdef", method::store}});
    // Changing the last byte of the stored content leaves its recorded checksum wrong.
    patch_bytes(tmp.path() / "crc.zip", "0123456789abcdef", "0123456789abcdeF");
    make_zip(tmp.path() / "inflate.zip", {{"first.txt", "first"}, {"deflated.txt", deflatable}});
    {
        // Garbles the middle of the second entry's compressed stream.
        std::string bytes = read_file(tmp.path() / "inflate.zip");
        const std::size_t name_at = bytes.find("deflated.txt");
        // The 40 inverted bytes start 40 bytes past the first occurrence of the name, which is
        // inside the local header's name, so they fall in the data after it.
        for (std::size_t i = name_at + 40; i < name_at + 80; ++i) bytes[i] = static_cast<char>(~bytes[i]);
        write_file(tmp.path() / "inflate.zip", bytes);
    }

    for (const char* name : {"crc.zip", "inflate.zip"}) {
        SCOPED_TRACE(name);
        const fs::path dest = tmp.path() / "out" / name;
        EXPECT_FALSE(unzip(tmp.path() / name, dest, {}));
        // Both damaged archives fail after the first entry has been written, and that entry is
        // left in place.
        EXPECT_EQ(read_file(dest / "first.txt"), "first");
    }
}

TEST(unzip_test, zip64_records_are_read) {
    temp_dir tmp;
    // A zero limit makes zipfile write every ZIP64 record: local and central extras,
    // the large-offset form and the ZIP64 end record.
    python(tmp.path(), R"(
import zipfile
zipfile.ZIP64_LIMIT = 0
with zipfile.ZipFile('z64.zip', 'w', compression=zipfile.ZIP_DEFLATED) as z:
    with z.open(zipfile.ZipInfo('one.bin'), 'w', force_zip64=True) as f:
        f.write(b'one' * 1000)
    z.writestr('dir/two.txt', 'two' * 10)
data = open('z64.zip', 'rb').read()
assert b'PK\x06\x06' in data and b'PK\x06\x07' in data
)");
    event_log log;
    ASSERT_TRUE(unzip(tmp.path() / "z64.zip", tmp.path() / "out", log.sink()));
    std::string one;
    for (int i = 0; i < 1000; ++i) one += "one";
    EXPECT_EQ(read_file(tmp.path() / "out" / "one.bin"), one);
    EXPECT_EQ(read_file(tmp.path() / "out" / "dir" / "two.txt").size(), 30u);
    // one.bin has 3000 bytes and two.txt has 30: 3000/3030 is 99.0, which gives 99, then 100.
    EXPECT_EQ(log.progress(), (std::vector<unsigned>{99, 100}));
}

TEST(unzip_test, folders_and_empty_files_send_no_progress) {
    // The first case is an archive with no entries; the second has only directories and an empty
    // file, which read no data.
    const std::vector<std::vector<zip_item>> cases = {
        {},
        {{"d/", ""}, {"d/e/", ""}, {"d/empty.txt", ""}},
    };
    for (const auto& items : cases) {
        SCOPED_TRACE(items.size());
        temp_dir tmp;
        make_zip(tmp.path() / "a.zip", items);
        event_log log;
        ASSERT_TRUE(unzip(tmp.path() / "a.zip", tmp.path() / "out", log.sink()));
        EXPECT_TRUE(log.events.empty());
        // Directories and the empty file must still be created, even though no event reports them.
        for (const auto& item : items) EXPECT_TRUE(fs::exists(tmp.path() / "out" / item.name)) << item.name;
    }
}

TEST(unzip_test, existing_files_are_truncated_and_others_stay) {
    temp_dir tmp;
    const fs::path out = tmp.path() / "out";
    write_file(out / "a.txt", std::string(5000, 'o'));
    write_file(out / "keep.txt", "keep");
    make_zip(tmp.path() / "a.zip", {{"a.txt", "new"}});
    ASSERT_TRUE(unzip(tmp.path() / "a.zip", out, {}));
    // The old 5000 bytes are truncated, not overwritten in place; a file not in the archive is
    // left alone.
    EXPECT_EQ(read_file(out / "a.txt"), "new");
    EXPECT_EQ(read_file(out / "keep.txt"), "keep");
}

TEST(unzip_test, a_folder_without_its_slash_is_a_file) {
    temp_dir tmp;
    make_zip(tmp.path() / "a.zip", {{"x", "plain"}, {"x/y.txt", "inside"}});
    // x is created as a file first, so x/y.txt cannot be placed under it, and the archive fails.
    EXPECT_FALSE(unzip(tmp.path() / "a.zip", tmp.path() / "out", {}));
    EXPECT_EQ(read_file(tmp.path() / "out" / "x"), "plain");
}

TEST(unzip_test, recorded_times_and_permissions_are_not_applied) {
    temp_dir tmp;
    // The upper 16 bits of external_attr hold a Unix mode of 0o104777: a regular file with
    // set-user-ID and all permission bits. The time recorded is 1990.
    python(tmp.path(), R"(
import zipfile
with zipfile.ZipFile('a.zip', 'w') as z:
    info = zipfile.ZipInfo('run.sh', date_time=(1990, 1, 1, 0, 0, 0))
    info.external_attr = 0o104777 << 16
    z.writestr(info, '#!/bin/sh\n')
)");
    ASSERT_TRUE(unzip(tmp.path() / "a.zip", tmp.path() / "out", {}));
    const fs::path file = tmp.path() / "out" / "run.sh";
    const auto perms = fs::status(file).permissions();
    // None of the recorded execute, set-user-ID or world-write bits reach the extracted file.
    EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::set_uid | fs::perms::others_write), fs::perms::none);
    // The modification time is the time of extraction, not the recorded 1990 date.
    EXPECT_GT(fs::last_write_time(file), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace
}  // namespace vnk
