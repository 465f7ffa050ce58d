/*
 * Drives `http_get` against a local `test_server` and checks the request on the wire, status and
 * length, redirect rules and limit, refused URLs, TLS failure, chunk streaming with back-pressure
 * and a stall limit, charset decoding, and proxy choice. Each fetch runs on its own `io_context`
 * through `run`, while `fetch_text` and `fetch_items` reduce a response to a `fetched` record or
 * to its list of chunk items. The proxy tests start a real tinyproxy and judge each request by its
 * log and by the `Via` header that reaches the server. `scoped_env` changes the environment for
 * in-process runs, and the desktop settings are tested through the fetch helper in a child process
 * with an environment of its own.
 */
#include "platform/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/test_server.hpp"

// The process environment, handed to `posix_spawnp` and copied by `run_fetch_helper`.
extern char** environ;

namespace vnk {
namespace {

using test::test_server;

// Runs a coroutine to its end on one thread, as a worker of the runtime would.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context ioc;
    auto f = asio::co_spawn(ioc, std::move(task), asio::use_future);
    // Returns once the coroutine and any work it started are done.
    ioc.run();
    // `get` rethrows anything the coroutine threw, so an exception fails the test instead of being
    // lost.
    return f.get();
}

// When the request itself fails, `status` stays 0 and `length` stays empty; several tests rely on
// that.
struct fetched {
    bool ok = false;
    long status = 0;
    std::optional<std::uint64_t> length;
    std::string body;  // text() on success, the error text otherwise
};

fetched fetch_text(const std::string& url, http_options options = {}) {
    return run([&]() -> asio::awaitable<fetched> {
        auto r = co_await http_get(url, options);
        if (!r) co_return fetched{false, 0, {}, r.error().text};
        // Status and length come from the response before its body is read, so `ok` is settled
        // only after `text`.
        fetched f{true, r->status(), r->content_length(), {}};
        auto text = co_await r->text();
        f.ok = text.has_value();
        // A failed body read keeps the status but puts the error text in `body`.
        f.body = text ? *text : text.error().text;
        co_return f;
    }());
}

// Every item of the chunk stream: the bytes of a chunk, or "<error>" for an error item.
std::vector<std::string> fetch_items(const std::string& url, http_options options = {}) {
    return run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> items;
        auto r = co_await http_get(url, options);
        if (!r) co_return items;
        while (auto item = co_await r->next_chunk()) items.push_back(*item ? std::string(**item) : "<error>");
        co_return items;
    }());
}

// Exactly one request with only `Host` and `Accept`: comparing the whole multimap fails on any
// extra or repeated header.
TEST(http_test, request_on_the_wire_has_only_host_and_accept) {
    test_server server;
    server.serve("/launcher", 200, "{}");
    server.start();

    // The query string must reach the server unchanged in the request target.
    auto f = fetch_text(server.url("/launcher?x=1"));
    ASSERT_TRUE(f.ok) << f.body;
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "{}");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/launcher?x=1");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    std::multimap<std::string, std::string> headers(requests[0].headers.begin(), requests[0].headers.end());
    std::multimap<std::string, std::string> expected{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                                     {"Accept", "*/*"}};
    EXPECT_EQ(headers, expected);
}

TEST(http_test, status_and_announced_length_of_the_final_answer) {
    test_server server;
    server.serve("/missing", 404, "<html>gone</html>", "text/html");
    // A chunked answer of "abc" with no `Content-Length`, so the announced length must be empty.
    server.raw().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0)
                sink.write("abc", 3);
            else
                sink.done();
            return true;
        });
    });
    // One redirect to `/missing`: status and length must be those of the final 404, not of the
    // redirect.
    server.redirect_chain("/moved", 1, "/missing");
    server.start();

    auto missing = fetch_text(server.url("/missing"));
    ASSERT_TRUE(missing.ok) << missing.body;
    EXPECT_EQ(missing.status, 404);
    // 17 is the byte count of "<html>gone</html>", so the announced length of an error answer is
    // still reported.
    EXPECT_EQ(missing.length, 17u);
    EXPECT_EQ(missing.body, "<html>gone</html>");

    auto moved = fetch_text(server.url("/moved"));
    // No assert on `ok` here: only the status and length after the redirect are checked.
    EXPECT_EQ(moved.status, 404);
    EXPECT_EQ(moved.length, 17u);

    auto chunked = fetch_text(server.url("/chunked"));
    ASSERT_TRUE(chunked.ok) << chunked.body;
    EXPECT_EQ(chunked.length, std::nullopt);
    EXPECT_EQ(chunked.body, "abc");
}

// Nine hops reach `/end`, while a tenth redirect is an error that mentions "redirect".
TEST(http_test, nine_redirects_are_followed_and_the_tenth_fails) {
    test_server server;
    server.serve("/end", 200, "done");
    server.redirect_chain("/nine", 9, "/end");
    server.redirect_chain("/ten", 10, "/end");
    server.start();

    auto nine = fetch_text(server.url("/nine"));
    ASSERT_TRUE(nine.ok) << nine.body;
    EXPECT_EQ(nine.body, "done");

    auto ten = fetch_text(server.url("/ten"));
    EXPECT_FALSE(ten.ok);
    EXPECT_NE(ten.body.find("redirect"), std::string::npos) << ten.body;
    // Counts the requests that reached `/end`: the nine-hop chain makes one, and the ten-hop chain
    // must make none.
    int ends = 0;
    for (const auto& r : server.requests()) ends += r.target == "/end";
    EXPECT_EQ(ends, 1) << "the ten-hop chain was followed past the limit";
}

TEST(http_test, no_answer_fails_the_request) {
    // A live server behind the rows without a usable scheme shows that nothing is sent.
    test_server server;
    server.serve("/game", 200, "reached");
    server.start();
    std::string live = "127.0.0.1:" + std::to_string(server.port());
    struct row {
        std::string name;
        std::string url;
    };
    // Every URL must fail with status 0 and a non-empty error text. "refused" points at an unused
    // port, and the rows with a broken or missing scheme point at the live server, so its empty
    // request log shows they were rejected before anything was sent.
    std::vector<row> rows{{"empty url", ""},
                          {"no host", "http://"},
                          {"no host before the port", "http://:" + std::to_string(server.port()) + "/game"},
                          {"refused", "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/"},
                          {"other scheme", "file:///etc/hostname"},
                          {"no scheme", live + "/game"},
                          {"scheme without slashes", "http:" + live + "/game"},
                          {"empty scheme", "://" + live + "/game"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto f = fetch_text(r.url);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.status, 0);
        EXPECT_FALSE(f.body.empty());
    }
    // Only the refused row had a target, and it was not this server, so any request logged here
    // came from a URL that should have been rejected.
    EXPECT_TRUE(server.requests().empty()) << server.requests()[0].target;
    // The same address with an upper-case scheme must succeed.
    EXPECT_TRUE(fetch_text("HTTP://" + live + "/game").ok) << "the scheme is not case-sensitive";
}

TEST(http_test, redirect_answers) {
    test_server server;
    struct row {
        std::string name;
        int status;
        std::string location;
        bool ok;
        long final_status;
    };
    // 301, 303, 307 and 308 are followed to `/end`. 300, a 302 without `Location` and a `Location`
    // that cannot be parsed are returned as the answer. A jump to another scheme fails, and a
    // scheme-relative `Location` keeps `http`.
    std::vector<row> rows{
        {"301", 301, "/end", true, 200},
        {"303", 303, "/end", true, 200},
        {"307", 307, "end", true, 200},  // relative to "/<i>"
        {"308", 308, "/end?q=1", true, 200},
        {"300 is an answer", 300, "/end", true, 300},
        {"no location", 302, "", true, 302},
        {"location that names no URL", 302, "http://[nope/", true, 302},
        {"to another scheme", 302, "ftp://127.0.0.1/end", false, 0},
        {"scheme-relative", 302, "//127.0.0.1:" + std::to_string(server.port()) + "/end", true, 200},
    };
    server.serve("/end", 200, "end");
    // Each row gets its own route, which answers with the row's status, its `Location` if any, and
    // the body "moved".
    for (std::size_t i = 0; i < rows.size(); ++i)
        server.raw().Get(test::route(i), [r = rows[i]](const httplib::Request&, httplib::Response& res) {
            res.status = r.status;
            if (!r.location.empty()) res.set_header("Location", r.location);
            res.set_content("moved", "text/plain");
        });
    server.start();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Counts the requests first, so a followed redirect must add exactly two: the route and
        // `/end`.
        auto before = server.requests().size();
        auto f = fetch_text(server.url(test::route(i)));
        EXPECT_EQ(f.ok, rows[i].ok) << f.body;
        EXPECT_EQ(f.status, rows[i].final_status);
        if (!rows[i].ok) {
            EXPECT_NE(f.body.find("redirect"), std::string::npos) << f.body;
        }
        if (rows[i].final_status == 200) {
            EXPECT_EQ(f.body, "end") << "the redirect's own body leaked into the answer";
            // The followed hop sends the same headers as the first.
            auto requests = server.requests();
            // Exactly the redirect and one request to `/end`, with no retries or extra hops.
            ASSERT_EQ(requests.size(), before + 2);
            std::multimap<std::string, std::string> headers(requests.back().headers.begin(),
                                                            requests.back().headers.end());
            std::multimap<std::string, std::string> expected{
                {"Host", "127.0.0.1:" + std::to_string(server.port())}, {"Accept", "*/*"}};
            EXPECT_EQ(headers, expected);
            EXPECT_EQ(requests.back().method, "GET");
        }
        // A redirect status returned as the answer brings its own body.
        if (rows[i].final_status >= 300) {
            EXPECT_EQ(f.body, "moved");
        }
    }
}

TEST(http_test, untrusted_certificate_fails) {
    // The server's certificate is self-signed, so the request must fail with an error that
    // mentions the certificate.
    test_server server(test::server_tls::self_signed);
    server.serve("/launcher", 200, "{}");
    server.start();

    auto f = fetch_text(server.url("/launcher"));
    EXPECT_FALSE(f.ok);
    EXPECT_NE(f.body.find("certificate"), std::string::npos) << f.body;
}

TEST(http_test, a_cut_body_ends_the_stream_with_one_error_item) {
    test_server server;
    // The body is 1000 bytes, and the test expects only the first 500 to arrive before the
    // transfer is cut.
    server.serve_cut("/cut", std::string(1000, 'x'), 500);
    server.start();

    // Every item except the last must be data, together exactly the 500 bytes sent, and the last
    // must be one error item.
    auto items = fetch_items(server.url("/cut"));
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back(), "<error>");
    std::string data;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        EXPECT_NE(items[i], "<error>");
        data += items[i];
    }
    EXPECT_EQ(data, std::string(500, 'x'));

    // The same cut makes `text` fail as a whole instead of returning a partial body.
    auto f = fetch_text(server.url("/cut"));
    EXPECT_FALSE(f.ok);
}

TEST(http_test, chunks_carry_the_whole_body_in_order) {
    // Five MiB plus 123 bytes, so the last chunk is partial.
    constexpr std::uint64_t total = 5 * 1024 * 1024 + 123;
    test_server server;
    server.serve_pattern("/big", total);
    server.start();

    auto items = fetch_items(server.url("/big"));
    std::uint64_t offset = 0;
    for (const auto& chunk : items) {
        ASSERT_NE(chunk, "<error>");
        ASSERT_LE(chunk.size(), http_chunk_limit);
        // Checking each byte against `pattern_byte` at its running offset catches lost, repeated
        // or reordered bytes.
        for (char c : chunk) ASSERT_EQ(c, test_server::pattern_byte(offset++));
    }
    EXPECT_EQ(offset, total);
}

TEST(http_test, a_slow_consumer_pauses_the_transfer) {
    // 64 MiB sent in 256 KiB pieces: far more than socket buffers hold, so an unpaused transfer
    // would pass the 24 MiB bound.
    constexpr std::uint64_t total = 64ull * 1024 * 1024;
    test_server server;
    server.serve_pattern("/big", total, 256 * 1024);
    server.start();

    auto outcome = run([&]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
        auto r = co_await http_get(server.url("/big"));
        if (!r) co_return std::pair<std::uint64_t, std::uint64_t>{0, 0};
        auto first = co_await r->next_chunk();
        std::uint64_t received = first && *first ? (*first)->size() : 0;
        // Hold off until the server can no longer write: socket buffers and one chunk
        // are all that may pile up.
        std::uint64_t before = 0;
        // While the coroutine sleeps no chunk is taken. The loop samples the server's byte count
        // every 30 ms, up to 100 times, and stops when two samples match.
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::uint64_t now = server.bytes_written();
            if (now == before) break;
            before = now;
        }
        // What the server managed to write while the consumer held off.
        std::uint64_t held = server.bytes_written();
        // Then the stream is drained, and every byte must still arrive.
        while (auto chunk = co_await r->next_chunk()) {
            if (!*chunk) break;
            received += (*chunk)->size();
        }
        co_return std::pair{held, received};
    }());
    // Far below the 64 MiB total, so the server was held back by the unread data.
    EXPECT_LT(outcome.first, 24ull * 1024 * 1024) << "the transfer did not wait for the consumer";
    EXPECT_EQ(outcome.second, total);
}

TEST(http_test, waiting_tasks_leave_the_thread_free) {
    test_server server;
    server.serve_silent_body("/silent", 100);
    server.serve("/quick", 200, "quick");
    server.start();

    // Both requests share one thread: the silent one is suspended, not blocking it, and
    // its stall limit then ends it with an error item.
    asio::io_context ioc;
    std::vector<std::string> order;
    // Both coroutines run on the one `io_context` thread, and `order` records which finishes
    // first.
    auto silent = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            http_options options;
            // After 300 ms without body data the stream must yield an error item.
            options.stall_timeout = std::chrono::milliseconds(300);
            auto r = co_await http_get(server.url("/silent"), options);
            if (!r) co_return;
            auto item = co_await r->next_chunk();
            // An item that is present but holds an error counts as the expected failure.
            order.push_back(item && !*item ? "silent failed" : "silent data");
            auto end = co_await r->next_chunk();
            // After the error item the stream must end, so any further item is recorded.
            if (end) order.push_back("silent not ended");
        },
        asio::use_future);
    auto quick = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto r = co_await http_get(server.url("/quick"));
            if (!r) co_return;
            auto text = co_await r->text();
            order.push_back(text ? *text : "quick failed");
        },
        asio::use_future);
    ioc.run();
    silent.get();
    quick.get();
    // "quick" first shows the silent request's wait left the thread free, and "silent failed"
    // shows its stall limit ended it.
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "silent failed"}));
}

TEST(http_test, body_text_follows_the_charset) {
    struct row {
        std::string content_type;
        std::string bytes;
        std::string text;
    };
    // ISO-8859-1 bytes become UTF-8, the charset name may be quoted and in any case, and without a
    // charset the body is read as UTF-8. Invalid, cut or unconvertible bytes become replacement
    // sequences. An unknown charset, or one with an `//IGNORE` suffix, still gives a replacement
    // instead of dropping the byte.
    std::vector<row> rows{
        {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"text/plain; charset=\"iso-8859-1\"", "\xfc", "\xc3\xbc"},
        {"application/json",
         "a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"application/json; charset=utf-8", "ok \xc3\xa9", "ok \xc3\xa9"},
        {"text/plain; charset=utf-8", "cut \xc3", "cut \xef\xbf\xbd"},
        {"text/plain; charset=no-such-set", "x\xff", "x\xef\xbf\xbd"},
        {"text/plain; charset=utf-8//IGNORE", "x\xff", "x\xef\xbf\xbd"},
    };
    test_server server;
    for (std::size_t i = 0; i < rows.size(); ++i)
        server.serve(test::route(i), 200, rows[i].bytes, rows[i].content_type);
    server.start();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].content_type);
        auto f = fetch_text(server.url(test::route(i)));
        ASSERT_TRUE(f.ok) << f.body;
        EXPECT_EQ(f.body, rows[i].text);
    }
}

// An environment of the given variables only.
env_lookup fake_env(const std::map<std::string, std::string>& vars) {
    // The lambda holds `vars` by reference, so the map must outlive every call. Each test keeps
    // its row alive while the lookup is used.
    return [&vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(http_test, proxy_is_chosen_from_the_environment) {
    using env = std::map<std::string, std::string>;
    struct row {
        std::string name;
        std::string url;
        env vars;
        std::optional<std::string> proxy;
    };
    // Upper case wins over lower, and empty counts as unset. With `REQUEST_METHOD` set, both http
    // variables are ignored, while `HTTPS_PROXY` still applies. https reads only its own
    // variables, the scheme is matched in any case, and `ALL_PROXY` is the fallback.
    std::vector<row> rows{
        {"none set", "http://h/", {}, std::nullopt},
        {"http upper", "http://h/", {{"HTTP_PROXY", "p1:1"}}, "p1:1"},
        {"http lower", "http://h/", {{"http_proxy", "p2:2"}}, "p2:2"},
        {"upper before lower", "http://h/", {{"HTTP_PROXY", "p1:1"}, {"http_proxy", "p2:2"}}, "p1:1"},
        {"empty counts as unset", "http://h/", {{"HTTP_PROXY", ""}, {"http_proxy", "p2:2"}}, "p2:2"},
        {"cgi ignores http proxy",
         "http://h/",
         {{"HTTP_PROXY", "p1:1"}, {"REQUEST_METHOD", "GET"}},
         std::nullopt},
        {"cgi falls back to all",
         "http://h/",
         {{"http_proxy", "p1:1"}, {"REQUEST_METHOD", "GET"}, {"ALL_PROXY", "a:1"}},
         "a:1"},
        {"cgi keeps https", "https://h/", {{"HTTPS_PROXY", "s:1"}, {"REQUEST_METHOD", "GET"}}, "s:1"},
        {"https not from http", "https://h/", {{"HTTP_PROXY", "p1:1"}}, std::nullopt},
        {"https upper", "HTTPS://h/", {{"HTTPS_PROXY", "s:1"}}, "s:1"},
        {"https lower", "https://h/", {{"https_proxy", "s:2"}}, "s:2"},
        {"all as fallback", "https://h/", {{"all_proxy", "a:2"}}, "a:2"},
        {"scheme proxy before all", "http://h/", {{"HTTP_PROXY", "p1:1"}, {"ALL_PROXY", "a:1"}}, "p1:1"},
        {"no_proxy star", "http://h/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, std::nullopt},
        {"no_proxy exact",
         "http://h.example/",
         {{"HTTP_PROXY", "p:1"}, {"no_proxy", "x, h.example"}},
         std::nullopt},
        {"no_proxy suffix",
         "http://a.b.example:8/x",
         {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example"}},
         std::nullopt},
        {"no_proxy domain covers sub",
         "http://a.example/",
         {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example"}},
         std::nullopt},
        {"no_proxy not a partial label",
         "http://badexample/",
         {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example"}},
         "p:1"},
        {"no_proxy case",
         "http://H.Example/",
         {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "h.EXAMPLE"}},
         std::nullopt},
        {"no_proxy ip",
         "http://127.0.0.1:80/",
         {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "127.0.0.1"}},
         std::nullopt},
        {"no_proxy cidr",
         "http://10.1.2.3/",
         {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
         std::nullopt},
        {"no_proxy cidr miss",
         "http://11.1.2.3/",
         {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
         "p:1"},
        {"no_proxy ipv6", "http://[::1]:8/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "::1"}}, std::nullopt},
        {"no_proxy other host", "http://h/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "other"}}, "p:1"},
        {"userinfo is not the host", "http://h@other/", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "h"}}, "p:1"},
        {"upper no_proxy first",
         "http://h/",
         {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "x"}, {"no_proxy", "h"}},
         "p:1"},
        {"unparsable url", "not a url", {{"ALL_PROXY", "a:1"}}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto lookup = fake_env(r.vars);
        // `choose_proxy` looks at the URL and the environment only.
        EXPECT_EQ(choose_proxy(r.url, lookup), r.proxy);
    }
}

TEST(http_test, desktop_settings_decide_only_without_proxy_variables) {
    using env = std::map<std::string, std::string>;
    struct row {
        std::string name;
        std::string url;
        env vars;
        std::optional<std::string> desktop;  // what the desktop's settings say
        std::optional<std::string> proxy;
        bool desktop_asked;
    };
    // The desktop is asked only when no proxy variable for any scheme, nor `ALL_PROXY`, is set and
    // counted. Empty variables and http variables ignored under CGI do not count. `NO_PROXY` alone
    // does not count, yet when it names the host the answer is direct even though the desktop was
    // asked.
    std::vector<row> rows{
        {"no variables", "http://h/", {}, "d:1", "d:1", true},
        {"desktop says direct", "https://h/", {}, std::nullopt, std::nullopt, true},
        {"http variable", "http://h/", {{"HTTP_PROXY", "p:1"}}, "d:1", "p:1", false},
        {"http variable leaves https direct",
         "https://h/",
         {{"HTTP_PROXY", "p:1"}},
         "d:1",
         std::nullopt,
         false},
        {"https variable leaves http direct",
         "http://h/",
         {{"https_proxy", "s:1"}},
         "d:1",
         std::nullopt,
         false},
        {"all variable", "https://h/", {{"ALL_PROXY", "a:1"}}, "d:1", "a:1", false},
        {"empty variables are unset",
         "http://h/",
         {{"HTTP_PROXY", ""}, {"all_proxy", ""}},
         "d:1",
         "d:1",
         true},
        {"cgi: ignored http variable",
         "http://h/",
         {{"HTTP_PROXY", "p:1"}, {"REQUEST_METHOD", "GET"}},
         "d:1",
         "d:1",
         true},
        {"no_proxy alone", "http://h/", {{"NO_PROXY", "other"}}, "d:1", "d:1", true},
        {"no_proxy names the host", "http://h/", {{"no_proxy", "h"}}, "d:1", std::nullopt, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto lookup = fake_env(r.vars);
        bool asked = false;
        // Records that it was asked, and checks it gets the URL unchanged.
        desktop_lookup desktop = [&](std::string_view url) {
            asked = true;
            EXPECT_EQ(url, r.url);
            return r.desktop;
        };
        EXPECT_EQ(proxy_for(r.url, lookup, desktop), r.proxy);
        EXPECT_EQ(asked, r.desktop_asked);
    }
}

// tinyproxy on 127.0.0.1, started for one test and stopped with it.
class tinyproxy {
public:
    tinyproxy() {
        // `mkdtemp` replaces the X's in place, so `dir` then holds the directory created.
        std::string dir = (std::filesystem::temp_directory_path() / "vnk-proxy-XXXXXX").string();
        if (!::mkdtemp(dir.data())) return;
        m_dir = dir;
        // Up to five attempts with a fresh port each, stopping at the first proxy that answers.
        for (int attempt = 0; attempt < 5 && !m_pid; ++attempt) {
            m_port = test::unused_port();
            auto conf = m_dir / "tinyproxy.conf";
            // Only loopback clients are allowed, and Info level makes tinyproxy log the request
            // lines that `logged_requests` reads.
            std::ofstream(conf) << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                << "MaxClients 4\nLogLevel Info\nLogFile \"" << (m_dir / "log").string()
                                << "\"\nPidFile \"" << (m_dir / "pid").string() << "\"\n";
            std::string c = conf.string();
            // `-d` keeps tinyproxy in the foreground, so `pid` is the proxy itself and the
            // destructor can stop it.
            char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                            c.data(), nullptr};
            pid_t pid = 0;
            // A failed spawn leaves `m_pid` at 0, so `running` is false and the tests stop at
            // their assert.
            if (posix_spawnp(&pid, "tinyproxy", nullptr, nullptr, argv, environ) != 0) return;
            // A proxy that never listens is stopped and reaped before the next port is tried.
            if (wait_listening())
                m_pid = pid;
            else {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    ~tinyproxy() {
        if (m_pid) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        // The `error_code` form of `remove_all` reports failure without throwing from the
        // destructor.
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    bool running() const { return m_pid != 0; }
    int port() const { return m_port; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // The request lines that the proxy has logged so far ("GET http://h:1/p HTTP/1.1",
    // "CONNECT h:1 HTTP/1.1"), in order, from the `from`-th on; tinyproxy writes each
    // before it forwards it.
    std::vector<std::string> logged_requests(std::size_t from = 0) const {
        std::vector<std::string> lines;
        std::ifstream log(m_dir / "log");
        constexpr std::string_view mark = "): ";
        // Keeps only lines holding the request marker, and takes the text after the "): " that
        // follows it.
        for (std::string line; std::getline(log, line);) {
            auto at = line.find("Request (file descriptor ");
            if (at == std::string::npos) continue;
            auto start = line.find(mark, at);
            if (start != std::string::npos) lines.push_back(line.substr(start + mark.size()));
        }
        // Drops the first `from` lines, clamped to the count, so a `from` past the end gives an
        // empty list.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
        return lines;
    }

private:
    // Up to 200 probes, each with a 50 ms connect limit and a 10 ms pause. Any HTTP answer from
    // the proxy, even an error status, counts as listening.
    bool wait_listening() {
        for (int i = 0; i < 200; ++i) {
            httplib::Client probe("127.0.0.1", m_port);
            probe.set_connection_timeout(std::chrono::milliseconds(50));
            if (probe.Get("/")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::filesystem::path m_dir;
    int m_port = 0;
    pid_t m_pid = 0;
};

// Sets environment variables for one scope and restores the previous values.
class scoped_env {
public:
    // Saves each variable's old value, or nullopt when it was unset, before setting or unsetting
    // it.
    explicit scoped_env(std::map<std::string, std::optional<std::string>> vars) {
        for (auto& [name, value] : vars) {
            m_saved[name] = process_env(name.c_str());
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // Puts back exactly what was there: restores the saved values and unsets the variables that
    // were unset before.
    ~scoped_env() {
        for (auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

// tinyproxy adds a `Via` header naming itself to the requests it forwards, so its presence marks a
// proxied hop.
bool passed_tinyproxy(const test::recorded_request& request) {
    for (const auto& [name, value] : request.headers)
        if (name == "Via" && value.find("tinyproxy") != std::string::npos) return true;
    return false;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every proxy variable the client reads, unset unless the row names it.
std::map<std::string, std::optional<std::string>> proxy_vars(
    const std::map<std::string, std::string>& set = {}) {
    // Every proxy variable starts unset, so the surrounding environment cannot decide a row, and
    // the row's own values then override.
    std::map<std::string, std::optional<std::string>> vars;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
        vars[name] = std::nullopt;
    for (const auto& [name, value] : set) vars[name] = value;
    return vars;
}

TEST(http_test, every_hop_takes_the_proxy_its_own_url_calls_for) {
    tinyproxy proxy;
    ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
    // Two hosts on the loopback: 127.0.0.1 and the name localhost.
    test_server first, second, secure(test::server_tls::self_signed);
    // The second server is reached by the name `localhost`, so `NO_PROXY` can tell its hop apart
    // from the first hop on 127.0.0.1.
    std::string second_base = "http://localhost:" + std::to_string(second.port());

    enum class to { second, secure };
    struct row {
        std::string name;
        std::map<std::string, std::string> vars;
        to target;
        bool first_proxied;
        bool second_proxied;
    };
    std::string p = proxy.address();
    // Each row sends the first hop, which redirects once, to the second server or to the TLS one.
    // The proxy must be chosen anew for the URL of each hop.
    std::vector<row> rows{
        {"into a NO_PROXY host", {{"HTTP_PROXY", p}, {"NO_PROXY", "localhost"}}, to::second, true, false},
        {"out of a NO_PROXY host", {{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, to::second, false, true},
        {"between two proxied hosts", {{"HTTP_PROXY", p}}, to::second, true, true},
        {"to https with only HTTP_PROXY", {{"HTTP_PROXY", p}}, to::secure, true, false},
        {"to https with HTTPS_PROXY too", {{"HTTP_PROXY", p}, {"https_proxy", p}}, to::secure, true, true},
    };
    // All routes are registered before the servers start.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string hop2 = rows[i].target == to::second ? second_base + "/t" + std::to_string(i)
                                                        : secure.url("/t" + std::to_string(i));
        first.redirect_chain("/r" + std::to_string(i), 1, hop2);
        second.serve("/t" + std::to_string(i), 200, "row " + std::to_string(i));
    }
    first.start();
    second.start();
    secure.start();

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        std::string hop1 = first.url("/r" + std::to_string(i));
        // Counts taken before the fetch, so the checks see only this row's requests and log lines.
        auto seen_first = first.requests().size();
        auto seen_second = second.requests().size();
        auto seen_log = proxy.logged_requests().size();
        fetched f;
        {
            // The environment is restored when the block ends, before the checks and the next row.
            scoped_env env(proxy_vars(r.vars));
            f = fetch_text(hop1);
        }
        auto log = proxy.logged_requests(seen_log);

        EXPECT_EQ(contains(log, "GET " + hop1 + " HTTP/1.1"), r.first_proxied)
            << ::testing::PrintToString(log);
        auto first_requests = first.requests();
        ASSERT_EQ(first_requests.size(), seen_first + 1);
        EXPECT_EQ(passed_tinyproxy(first_requests.back()), r.first_proxied);

        if (r.target == to::second) {
            ASSERT_TRUE(f.ok) << f.body;
            EXPECT_EQ(f.body, "row " + std::to_string(i));
            std::string hop2 = second_base + "/t" + std::to_string(i);
            EXPECT_EQ(contains(log, "GET " + hop2 + " HTTP/1.1"), r.second_proxied)
                << ::testing::PrintToString(log);
            auto second_requests = second.requests();
            ASSERT_EQ(second_requests.size(), seen_second + 1);
            EXPECT_EQ(passed_tinyproxy(second_requests.back()), r.second_proxied);
        } else {
            // The test certificate is trusted nowhere, so the hop ends in the TLS check
            // either way; the proxy's log tells whether it was tunnelled.
            EXPECT_FALSE(f.ok);
            EXPECT_NE(f.body.find("certificate"), std::string::npos) << f.body;
            // A proxied https hop shows as a CONNECT tunnel to the TLS server's address.
            std::string connect = "CONNECT 127.0.0.1:" + std::to_string(secure.port()) + " HTTP/1.1";
            EXPECT_EQ(contains(log, connect), r.second_proxied) << ::testing::PrintToString(log);
        }
        // The log must hold exactly one line per proxied hop, so no hop went through the proxy
        // unexpectedly.
        EXPECT_EQ(log.size(), std::size_t{r.first_proxied} + std::size_t{r.second_proxied})
            << ::testing::PrintToString(log);
    }
}

TEST(http_test, request_goes_through_the_proxy_from_the_environment) {
    tinyproxy proxy;
    ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
    test_server server;
    server.serve("/launcher", 200, "via proxy");
    server.start();

    {
        // Only `HTTP_PROXY` is set; the lower-case form, both exception lists and the CGI marker
        // are unset, so nothing else can decide.
        scoped_env env({{"HTTP_PROXY", proxy.address()},
                        {"http_proxy", std::nullopt},
                        {"NO_PROXY", std::nullopt},
                        {"no_proxy", std::nullopt},
                        {"REQUEST_METHOD", std::nullopt}});
        auto f = fetch_text(server.url("/launcher"));
        ASSERT_TRUE(f.ok) << f.body;
        EXPECT_EQ(f.body, "via proxy");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    bool via_tinyproxy = false;
    for (const auto& [name, value] : requests[0].headers)
        if (name == "Via" && value.find("tinyproxy") != std::string::npos) via_tinyproxy = true;
    EXPECT_TRUE(via_tinyproxy) << "the request did not pass through the proxy";

    {
        // The exception list sends the same request straight to the server.
        scoped_env env({{"HTTP_PROXY", proxy.address()}, {"NO_PROXY", "127.0.0.1"}});
        auto f = fetch_text(server.url("/launcher"));
        ASSERT_TRUE(f.ok) << f.body;
    }
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& [name, value] : requests[1].headers) EXPECT_NE(name, "Via");
}

// Runs the fetch helper for `url` in this process's environment without any proxy or
// desktop variable, plus `vars`; its output goes to `out`. Returns its exit status.
int run_fetch_helper(const std::string& url, const std::map<std::string, std::string>& vars,
                     const std::filesystem::path& out) {
    // Copies this process's environment, dropping every proxy variable and the four desktop
    // variables, so only `vars` can decide the helper's proxy.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (proxy_vars().contains(std::string(name)) || name == "GSETTINGS_BACKEND" ||
            name == "XDG_CURRENT_DESKTOP" || name == "GIO_USE_PROXY_RESOLVER" || name == "XDG_CONFIG_HOME")
            continue;
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string helper = VNK_HTTP_FETCH_HELPER, arg = url, out_path = out.string();
    char* argv[] = {helper.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout goes to `out`, which is truncated first, and stderr is duplicated onto it, so the
    // body or the error lands in one file.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 for a failed spawn or an abnormal end, which matches neither 0 nor 1 expected by the
    // tests.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(http_test, desktop_proxy_settings_apply_when_no_variable_is_set) {
    tinyproxy proxy;
    ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
    test_server server;
    server.serve("/launcher", 200, "answer");
    server.start();
    std::string home = (std::filesystem::temp_directory_path() / "vnk-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    // With the keyfile backend, GLib reads its settings from `glib-2.0/settings/keyfile` under
    // `XDG_CONFIG_HOME`, here the private temporary directory.
    std::filesystem::path settings = std::filesystem::path(home) / "glib-2.0" / "settings";
    std::filesystem::create_directories(settings);
    // The GNOME settings in a keyfile of a private config home; the schema's default
    // ignore-hosts would exempt 127.0.0.0/8.
    auto write_settings = [&](const std::string& mode, const std::string& group, int port) {
        // Rewrites the whole keyfile, proxy mode and one proxy group with its host and port,
        // before each child reads it.
        std::ofstream(settings / "keyfile")
            << "[system/proxy]\nmode='" << mode << "'\nignore-hosts=@as []\n\n"
            << "[system/proxy/" << group << "]\nhost='127.0.0.1'\nport=" << port << "\n";
    };
    // Makes the child use the keyfile settings and the GNOME proxy resolver, reading from the
    // private home.
    std::map<std::string, std::string> desktop_vars{{"GSETTINGS_BACKEND", "keyfile"},
                                                    {"XDG_CURRENT_DESKTOP", "GNOME"},
                                                    {"GIO_USE_PROXY_RESOLVER", "gnome"},
                                                    {"XDG_CONFIG_HOME", home}};
    auto out = std::filesystem::path(home) / "out";
    std::string url = server.url("/launcher");

    struct row {
        std::string name;
        std::string mode;
        std::map<std::string, std::string> vars;
        bool proxied;
    };
    // The manual mode must send the request through tinyproxy, and the none mode must send it
    // direct.
    std::vector<row> rows{
        {"manual", "manual", {}, true},
        {"none", "none", {}, false},
        // An https proxy variable leaves http URLs direct, and the desktop is not asked.
        {"a proxy variable is set", "manual", {{"HTTPS_PROXY", "http://127.0.0.1:9"}}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write_settings(r.mode, "http", proxy.port());
        auto vars = r.vars;
        // `insert` keeps the row's own entries, and the row variables and the desktop variables
        // never share a name.
        vars.insert(desktop_vars.begin(), desktop_vars.end());
        auto seen_log = proxy.logged_requests().size();
        auto seen_server = server.requests().size();

        // The helper prints the body followed by a newline, hence "answer\n".
        ASSERT_EQ(run_fetch_helper(url, vars, out), 0) << read_all(out);
        EXPECT_EQ(read_all(out), "answer\n");
        auto log = proxy.logged_requests(seen_log);
        EXPECT_EQ(log.size(), std::size_t{r.proxied}) << ::testing::PrintToString(log);
        EXPECT_EQ(contains(log, "GET " + url + " HTTP/1.1"), r.proxied) << ::testing::PrintToString(log);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), seen_server + 1);
        EXPECT_EQ(passed_tinyproxy(requests.back()), r.proxied);
    }

    // A SOCKS proxy in the settings is taken as well: with none listening on its port,
    // the request fails there instead of reaching the server directly.
    int socks_port = test::unused_port();
    write_settings("manual", "socks", socks_port);
    auto seen_server = server.requests().size();
    // Exit code 1 with an error that names the SOCKS port, while the server's request count stays
    // unchanged.
    EXPECT_EQ(run_fetch_helper(url, desktop_vars, out), 1) << read_all(out);
    EXPECT_NE(read_all(out).find("port " + std::to_string(socks_port)), std::string::npos) << read_all(out);
    EXPECT_EQ(server.requests().size(), seen_server);
    // Removes the private settings home, together with the keyfile and the output file.
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vnk
