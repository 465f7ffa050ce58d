/*
 * Tests the launcher's download code at two levels: receive_body is fed a scripted chunk source
 * and writes into an unbuffered FILE, and download_file fetches from a local test server. The
 * fixture runs each coroutine to completion with block_on. It records every event sent through the
 * sink and captures stdout, so event order and printed text can be compared exactly. Expected
 * event lists are built as four events per chunk, with a leading get_download event when the whole
 * download_file path runs. The cases cover the percentage arithmetic, announced-length rules,
 * broken, short or cut bodies, write failures, directory creation, descriptor cleanup, truncation,
 * failed requests and refused names.
 */
#include "launcher/download.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "launcher/runtime.hpp"
#include "tests/support/test_server.hpp"

namespace vnk {
namespace {

namespace fs = std::filesystem;
using test::test_server;
using event = std::pair<std::string, json>;

// Collects events in arrival order. The mutex guards items because the sink may be called from
// inside the runtime rather than the test thread.
struct recorded_events {
    std::mutex m;
    std::vector<event> items;
    // The returned sink captures this, so the recorder must outlive every copy of the sink; as a
    // fixture member it does.
    event_sink sink() {
        return [this](std::string_view name, const json& payload) {
            std::lock_guard lock(m);
            items.emplace_back(std::string(name), payload);
        };
    }
};

// The four events of one chunk.
std::vector<event> chunk_events(std::uint64_t percentage) {
    // The order matters: progress text, then the percentage, then the text again, then playbtn
    // true.
    return {{"get_prog_text", "DOWNLOADING"}, {"prog", percentage}, {"get_prog_text", "DOWNLOADING"}, {"playbtn", true}};
}

// With start set, get_download true comes first, as download_file sends it before any chunk.
// Example: events_for({10, 30}) gives eight events, and events_for({10}, true) gives five.
std::vector<event> events_for(std::initializer_list<std::uint64_t> percentages, bool start = false) {
    std::vector<event> out;
    if (start) out.emplace_back("get_download", true);
    for (auto p : percentages) {
        auto e = chunk_events(p);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Creates a unique directory that the destructor deletes with all its contents.
struct temp_dir {
    fs::path path;
    temp_dir() {
        // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of this string.
        std::string pattern = (fs::temp_directory_path() / "vnk-download-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~temp_dir() { fs::remove_all(path); }
};

// Reads the whole file as raw bytes, or returns an empty string if the file cannot be opened.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Marks the point in a script where the source reports an error instead of data.
struct error_item {};
using script_item = std::variant<std::string, error_item>;

// A chunk stream that hands out the script's items, then ends.
chunk_source scripted(std::vector<script_item> items) {
    // The items and the cursor live in shared state, so every copy of the lambda advances the same
    // position. The string_views it hands out point into strings kept alive by this state.
    auto state = std::make_shared<std::pair<std::vector<script_item>, std::size_t>>(std::move(items), 0);
    // Each call yields the next item; after the last item it yields nullopt, which ends the
    // stream.
    return [state]() -> asio::awaitable<std::optional<result<std::string_view>>> {
        auto& [items, at] = *state;
        if (at == items.size()) co_return std::nullopt;
        // The cursor moves past an error item too, so a later call would go on with the next item.
        auto& item = items[at++];
        if (std::holds_alternative<error_item>(item))
            co_return result<std::string_view>(make_error("connection reset"));
        co_return result<std::string_view>(std::string_view(std::get<std::string>(item)));
    };
}

class download_test : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last, after the members the running tasks use.
    runtime m_rt{2};
    temp_dir m_dir;
    recorded_events m_events;
    std::string m_out;

    // receive_body into `path` (opened like the download opens it), capturing what it printed.
    result<void> receive(const fs::path& path, std::optional<std::uint64_t> announced, std::vector<script_item> items) {
        // "wb" truncates the target, so each call starts from an empty file.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // With no buffering, each write reaches the file at once. A failed write then shows up at
        // the write itself rather than at fclose, and read_file sees every byte already written.
        std::setvbuf(f, nullptr, _IONBF, 0);
        ::testing::internal::CaptureStdout();
        auto r = m_rt.block_on(receive_body(m_events.sink(), f, announced, scripted(std::move(items))));
        m_out = ::testing::internal::GetCapturedStdout();
        std::fclose(f);
        EXPECT_TRUE(r.has_value());
        return r ? *r : result<void>(make_error("task failed"));
    }

    result<void> download(const std::string& link, const std::string& name, const fs::path& dir) {
        ::testing::internal::CaptureStdout();
        auto r = m_rt.block_on(download_file(m_events.sink(), "release", link, name, dir.string()));
        m_out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r.has_value());
        return r ? *r : result<void>(make_error("task failed"));
    }
};

// Cumulative bytes 100, 300 and 1000 out of an announced 1000 give progress 10, 30 and 100. There
// is no get_download event because receive_body alone does not send one.
TEST_F(download_test, each_chunk_sends_four_events_and_is_written) {
    auto target = m_dir.path / "file";
    auto r = receive(target, 1000, {std::string(100, 'a'), std::string(200, 'b'), std::string(700, 'c')});
    EXPECT_TRUE(r.has_value()) << m_out;
    EXPECT_EQ(m_events.items, events_for({10, 30, 100}));
    EXPECT_EQ(read_file(target), std::string(100, 'a') + std::string(200, 'b') + std::string(700, 'c'));
    EXPECT_EQ(m_out, "File downloaded successfully. \n\n");
}

TEST_F(download_test, percentage_takes_the_quotient_first) {
    // Cumulative 29/100 is taken as the quotient first, and 0.29 * 100 falls just under 29 in
    // floating point, so it truncates to 28. Likewise 57 gives 56, while the full 100 gives
    // exactly 100.
    auto r = receive(m_dir.path / "file", 100, {std::string(29, 'x'), std::string(28, 'x'), std::string(43, 'x')});
    EXPECT_TRUE(r.has_value()) << m_out;
    EXPECT_EQ(m_events.items, events_for({28, 56, 100}));

    struct row {
        double received;
        std::uint64_t announced;
        std::uint64_t percentage;
    };
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Edge rows: over 100 percent is not capped (150), a negative count gives 0, an announced
    // length of 0 gives 0, and any result too big for uint64 saturates at max, including exactly
    // 2^64.
    for (auto [received, announced, percentage] : std::vector<row>{
             {29, 100, 28}, {57, 100, 56}, {100, 100, 100}, {0, 100, 0}, {150, 100, 150},
             {-5, 100, 0}, {0, 0, 0}, {1e300, 1, max}, {18446744073709551616.0 / 100, 1, max}}) {
        SCOPED_TRACE(received);
        EXPECT_EQ(download_percentage(received, announced), percentage);
    }
}

TEST_F(download_test, announced_length_rules) {
    // An announced length of 0 prints a size message but still counts as success, and sends no
    // events.
    auto zero = receive(m_dir.path / "zero", 0, {});
    EXPECT_TRUE(zero.has_value());
    EXPECT_EQ(m_out, "Size error ... \n\nFile downloaded successfully. \n\n");
    EXPECT_TRUE(m_events.items.empty());

    // With no announced length the call fails before writing: the offered 10-byte chunk never
    // reaches the file and no event is sent.
    auto none = receive(m_dir.path / "none", std::nullopt, {std::string(10, 'x')});
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(m_events.items.empty());
    EXPECT_EQ(fs::file_size(m_dir.path / "none"), 0u);
}

TEST_F(download_test, a_broken_or_short_body_fails_and_keeps_what_arrived) {
    // The first chunk reports 100/300 = 33. The error ends the loop, so the third item is never
    // read, and the bytes already written stay in the file.
    auto broken = receive(m_dir.path / "broken", 300, {std::string(100, 'a'), error_item{}, std::string(200, 'b')});
    EXPECT_FALSE(broken.has_value());
    EXPECT_EQ(m_out, "Error downloading chunks \n\n");
    EXPECT_EQ(m_events.items, events_for({33}));
    EXPECT_EQ(read_file(m_dir.path / "broken"), std::string(100, 'a'));

    m_events.items.clear();
    // A body that ends early, at 100 of 300 bytes, is a failure without any error item, and no
    // success line is printed.
    auto short_body = receive(m_dir.path / "short", 300, {std::string(100, 'a')});
    EXPECT_FALSE(short_body.has_value());
    EXPECT_EQ(m_out.find("File downloaded successfully."), std::string::npos) << m_out;
    EXPECT_EQ(read_file(m_dir.path / "short"), std::string(100, 'a'));
}

TEST_F(download_test, a_failed_write_fails_the_download) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Writes to /dev/full fail. Only the first two events arrive, so within a chunk the write
    // comes after the prog event and before the second progress text.
    auto r = receive("/dev/full", 100, {std::string(50, 'a'), std::string(50, 'b')});
    EXPECT_FALSE(r.has_value());
    std::vector<event> expected{{"get_prog_text", "DOWNLOADING"}, {"prog", 50}};
    EXPECT_EQ(m_events.items, expected);
    EXPECT_EQ(m_out.find("File downloaded successfully."), std::string::npos) << m_out;
}

TEST_F(download_test, downloads_into_a_new_directory_tree) {
    test_server server;
    // 3 MiB plus 7 bytes, enough for several chunks; the patterned bytes catch reordered or
    // dropped data.
    server.serve_pattern("/archive.zip", 3 * 1024 * 1024 + 7);
    server.start();
    // None of a/b/c exists yet; download_file must create the whole chain.
    auto dir = m_dir.path / "a" / "b" / "c";

    auto r = download(server.url("/archive.zip"), "1.2.3", dir);
    ASSERT_TRUE(r.has_value()) << r.error().text << m_out;
    std::string body = read_file(dir / "1.2.3");
    ASSERT_EQ(body.size(), 3u * 1024 * 1024 + 7);
    for (std::size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], test_server::pattern_byte(i));

    ASSERT_GE(m_events.items.size(), 5u);
    EXPECT_EQ(m_events.items.front(), event("get_download", true));
    // After the one leading get_download, events come in full groups of four. prog 100 sits third
    // from the end because the final chunk's progress text and playbtn follow it.
    EXPECT_EQ((m_events.items.size() - 1) % 4, 0u);
    EXPECT_EQ(m_events.items[m_events.items.size() - 3], event("prog", 100));

    std::string opening = "* Donloading:\"release\" \n\n* Download link: " + vnk::quoted(server.url("/archive.zip")) +
                          " \n\n* Version: \"1.2.3\" \n\n* Path: " + vnk::quoted(dir.string()) + " \n\n";
    // rfind(opening, 0) == 0 means stdout starts with this header; the spelling is compared
    // exactly as printed.
    EXPECT_EQ(m_out.rfind(opening, 0), 0u) << m_out;
    std::string middle = "create_dir_all " + dir.string() + "\n   Created dir on path: " + vnk::quoted(dir.string()) +
                         " \n\nCreating file ... \n\n";
    EXPECT_NE(m_out.find(middle), std::string::npos) << m_out;
    EXPECT_TRUE(m_out.ends_with("File downloaded successfully. \n\n")) << m_out;
}

// Whatever leaves the body loop, the target's descriptor goes with it.
TEST_F(download_test, an_exception_from_the_body_loop_closes_the_file) {
    test_server server;
    server.serve_pattern("/archive.zip", 256 * 1024);
    server.start();
    event_sink failing = [](std::string_view name, const json&) {
        if (name == "prog") throw std::runtime_error("the window went away");
    };

    ::testing::internal::CaptureStdout();
    // The sink throws on the first prog event. The exception must come back as an error result
    // carrying its message, not leave block_on.
    auto r = m_rt.block_on(download_file(failing, "release", server.url("/archive.zip"), "v1", m_dir.path.string()));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("the window went away"), std::string::npos) << r.error().text;

    // canonical resolves symlinks in the temp path, because /proc/self/fd links point at resolved
    // paths.
    const fs::path target = fs::canonical(m_dir.path / "v1");
    // Linux-only check: no open descriptor may still point at the target.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor can close between listing and reading, such as the iterator's own. The
        // error_code overload then returns an empty path, which never matches.
        EXPECT_NE(fs::read_symlink(fd.path(), ec), target) << "descriptor " << fd.path().filename() << " is still open";
    }
}

TEST_F(download_test, an_existing_file_is_truncated) {
    test_server server;
    server.serve("/small", 200, "new", "application/octet-stream");
    server.start();
    // 5000 bytes already exist; the 3-byte result proves the file is truncated, not overwritten in
    // place.
    std::ofstream(m_dir.path / "v1") << std::string(5000, 'o');

    auto r = download(server.url("/small"), "v1", m_dir.path);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(m_dir.path / "v1"), "new");
}

TEST_F(download_test, failed_requests_touch_nothing) {
    test_server server;
    server.serve("/missing", 404, "<html>no</html>", "text/html");
    server.start();
    auto dir = m_dir.path / "install";

    // A 404 fails with an exact message. The only event is get_download, and the install directory
    // is never created, so nothing is made before the response is accepted.
    auto missing = download(server.url("/missing"), "v1", dir);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "Request failed with status code: 404");
    EXPECT_NE(m_out.find("Request failed with status code: 404 \n\n"), std::string::npos) << m_out;
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(m_events.items, (std::vector<event>{{"get_download", true}}));

    // unused_port gives a port nothing listens on, so the connection itself fails and the error
    // quotes the link.
    std::string link = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/v1";
    auto unreachable = download(link, "v1", dir);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().text, "Error requesting url: \"" + link + "\"");
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(download_test, names_that_are_not_one_plain_component_are_refused) {
    test_server server;
    server.serve("/f", 200, "payload", "application/octet-stream");
    server.start();
    auto dir = m_dir.path / "install";

    // Covers parent references, both separators, a drive-like prefix, empty and dot names, and an
    // embedded NUL. The length-3 constructor keeps the NUL inside the string.
    for (const std::string& name : std::vector<std::string>{"../x", "a\\b", "C:x", "", ".", "..", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        auto r = download(server.url("/f"), name, dir);
        EXPECT_FALSE(r.has_value());
        // The throwing fs::is_empty fails if dir is missing, so the directory must exist after a
        // refused name; only its contents must stay empty.
        EXPECT_TRUE(fs::is_empty(dir)) << "a file was created";
        // "../x" must not have escaped to the parent of the install directory.
        EXPECT_FALSE(fs::exists(m_dir.path / "x"));
        // "Creating file" is printed before the target is opened, so its absence shows the name is
        // refused before any file is opened.
        EXPECT_EQ(m_out.find("Creating file"), std::string::npos) << m_out;
    }
}

TEST_F(download_test, a_cut_connection_fails_and_leaves_the_part) {
    test_server server;
    std::string body(2 * 1024 * 1024, 'z');
    // The connection drops after half of the 2 MiB body. The file keeps exactly that half, and no
    // progress event reaches 100.
    server.serve_cut("/cut", body, body.size() / 2);
    server.raw().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            // The first call writes 3 bytes and the next, at offset 3, ends the stream. Chunked
            // transfer sends no length, so nothing is announced.
            if (offset == 0) sink.write("abc", 3);
            else sink.done();
            return true;
        });
    });
    server.start();

    auto cut = download(server.url("/cut"), "v1", m_dir.path);
    EXPECT_FALSE(cut.has_value());
    EXPECT_NE(m_out.find("Error downloading chunks \n\n"), std::string::npos) << m_out;
    EXPECT_EQ(m_out.find("File downloaded successfully."), std::string::npos) << m_out;
    EXPECT_EQ(read_file(m_dir.path / "v1"), std::string(body.size() / 2, 'z'));
    std::uint64_t last_prog = 0;
    for (const auto& [name, payload] : m_events.items)
        if (name == "prog") last_prog = payload.get<std::uint64_t>();
    EXPECT_LT(last_prog, 100u);

    // As with an unannounced receive_body, the download fails, but the target file has already
    // been created and stays empty.
    auto unannounced = download(server.url("/chunked"), "v2", m_dir.path);
    EXPECT_FALSE(unannounced.has_value());
    EXPECT_TRUE(fs::exists(m_dir.path / "v2"));
    EXPECT_EQ(fs::file_size(m_dir.path / "v2"), 0u);
}

}  // namespace
}  // namespace vnk
