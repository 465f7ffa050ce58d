/*
 * Tests the launcher's server request (`request_server_data`, `fetch_server_data`,
 * `retry_request`) against a local `test_server`. The fixture owns a two-worker runtime, the
 * shared `ConfState` and `ServerState`, and the HTTP server. Its helpers set the URL and read or
 * write the stored `PlatformInfo` through `block_on`, and `request` also captures what the code
 * printed. The tests check that only the `win` part of a valid JSON body is stored, that the
 * status code plays no part, that both locks are held during the request, and which events and
 * pauses the retry loop produces.
 */
#include "launcher/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "launcher/runtime.hpp"
#include "tests/support/test_server.hpp"

namespace vnk {
namespace {

using test::test_server;

VersionInfo version(const std::string& tag) {
    return {tag, "sha-" + tag, "10" + std::to_string(tag.size()), "https://dl.example/" + tag};
}

PlatformInfo platform(const std::string& tag) {
    // The three versions differ only in the suffix added to the tag: -release, -patch, -launcher.
    return {version(tag + "-release"), version(tag + "-patch"), version(tag + "-launcher")};
}

json to_json(const PlatformInfo& p) { return platform_info_to_json(p); }

std::string answer(const std::string& win, const std::string& mac) {
    // The body the server serves: an object with a `win` and a `mac` platform, each built from its
    // own tag.
    return json{{"win", to_json(platform(win))}, {"mac", to_json(platform(mac))}}.dump();
}

class server_test : public ::testing::Test {
protected:
    runtime m_rt{2};
    ConfState m_conf;
    ServerState m_server;
    test_server m_http;

    void set_url(std::string url) {
        // The state handle and the URL are taken as coroutine parameters, so the coroutine frame
        // holds its own copies rather than references to the caller's arguments.
        m_rt.block_on([](ConfState conf, std::string url) -> asio::awaitable<void> {
            auto held = co_await conf.lock();
            held->url = std::move(url);
        }(m_conf, std::move(url)));
    }

    void set_stored(std::optional<PlatformInfo> value) {
        m_rt.block_on([](ServerState server, std::optional<PlatformInfo> value) -> asio::awaitable<void> {
            auto held = co_await server.lock();
            *held = std::move(value);
        }(m_server, std::move(value)));
    }

    std::optional<PlatformInfo> stored() {
        // Returns a copy of the stored optional, taken while the server lock is held.
        return *m_rt.block_on([](ServerState server) -> asio::awaitable<std::optional<PlatformInfo>> {
            auto held = co_await server.lock();
            co_return *held;
        }(m_server));
    }

    // One request from the runtime, with what it printed.
    std::pair<bool, std::string> request(const std::string& path) {
        set_url(m_http.url(path));
        ::testing::internal::CaptureStdout();
        auto r = m_rt.block_on(request_server_data(m_conf, m_server));
        std::string out = ::testing::internal::GetCapturedStdout();
        // Success needs both layers: `block_on` completed and the request itself reported success.
        return {r.has_value() && r->has_value(), out};
    }
};

TEST_F(server_test, valid_answer_stores_the_win_part) {
    m_http.serve("/launcher", 200, answer("win1", "mac1"));
    m_http.start();

    auto [ok, out] = request("/launcher");
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(stored(), platform("win1"));

    std::vector<std::string> lines{"Requesting server data from the native side\n\n",
                                   "Requesting server data from: " + m_http.url("/launcher") + " \n\n",
                                   "Server response OK!  \n\n",
                                   "server response: " + vnk::quoted(answer("win1", "mac1")) + ". \n\n",
                                   "Parsed server response: ",
                                   "Filtered server data: ",
                                   "------------ Launcher ready!   ----------- \n\n",
                                   "inner_result Ok(())\n"};
    std::size_t at = 0;
    for (const auto& line : lines) {
        // Each expected line is searched from just past the previous match, so the check fails on
        // missing lines and also on lines out of order.
        auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found + line.size();
    }
}

// A 404 with an HTML body fails at parsing and leaves the earlier stored value. A 500 with valid
// JSON is stored, so only the body decides.
TEST_F(server_test, status_code_is_not_looked_at) {
    m_http.serve("/html", 404, "<html>not here</html>", "text/html");
    m_http.serve("/error", 500, answer("win500", "mac500"));
    m_http.start();
    set_stored(platform("before"));

    auto [ok404, out404] = request("/html");
    EXPECT_FALSE(ok404);
    EXPECT_NE(out404.find("Server response OK!  \n\n"), std::string::npos) << out404;
    EXPECT_NE(out404.find("inner_result Err("), std::string::npos) << out404;
    EXPECT_EQ(stored(), platform("before"));

    auto [ok500, out500] = request("/error");
    EXPECT_TRUE(ok500) << out500;
    EXPECT_EQ(stored(), platform("win500"));
}

TEST_F(server_test, only_a_valid_game_info_is_taken) {
    json good = json::parse(answer("w", "m"));
    json extra = good;
    extra["news"] = "x";
    extra["win"]["release"]["mirror"] = json::array({1, 2});
    json no_mac = good;
    no_mac.erase("mac");
    json number_size = good;
    number_size["win"]["patch"]["file_size"] = 10;
    struct row {
        std::string name;
        std::string body;
        bool taken;
    };
    std::vector<row> rows{{"extra members", extra.dump(), true},
                          {"no mac", no_mac.dump(), false},
                          {"file_size as a number", number_size.dump(), false},
                          {"not json", "{\"win\":", false}};
    // Each row is served on its own route, so one server start covers all four bodies.
    for (std::size_t i = 0; i < rows.size(); ++i) m_http.serve(test::route(i), 200, rows[i].body);
    m_http.start();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Clearing the stored value before each row keeps one row's result from passing for the
        // next.
        set_stored(std::nullopt);
        auto [ok, out] = request(test::route(i));
        EXPECT_EQ(ok, rows[i].taken) << out;
        EXPECT_EQ(stored().has_value(), rows[i].taken);
    }
}

TEST_F(server_test, empty_url_fails_at_once) {
    m_http.start();
    set_url("");
    ::testing::internal::CaptureStdout();
    auto r = m_rt.block_on(request_server_data(m_conf, m_server));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    // The empty URL appears as nothing between "from:" and the following space. The send fails
    // before any response is logged.
    EXPECT_NE(out.find("Requesting server data from:  \n\nError sending request: "), std::string::npos) << out;
    EXPECT_NE(out.find(" \n. Couldnt get game info.\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Server response OK!"), std::string::npos) << out;
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(server_test, a_later_success_replaces_the_whole_value) {
    m_http.serve("/first", 200, answer("one", "m"));
    m_http.serve("/second", 200, answer("two", "m"));
    m_http.start();
    EXPECT_TRUE(request("/first").first);
    EXPECT_TRUE(request("/second").first);
    EXPECT_EQ(stored(), platform("two"));
}

// The handler blocks until `release` is set, which keeps the request in flight for as long as the
// test needs.
TEST_F(server_test, both_locks_are_held_while_the_answer_is_awaited) {
    std::promise<void> release;
    auto released = release.get_future().share();
    m_http.raw().Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
        released.wait();
        res.set_content(answer("slow", "m"), "application/json");
    });
    m_http.start();
    set_url(m_http.url("/slow"));

    auto fetch = asio::co_spawn(m_rt.executor(), fetch_server_data(m_server, m_conf), asio::use_future);
    while (m_http.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<int> got{0};
    auto take = [&got](auto state) -> asio::awaitable<void> {
        auto held = co_await state.lock();
        ++got;
    };
    auto conf_waiter = asio::co_spawn(m_rt.executor(), take(m_conf), asio::use_future);
    auto server_waiter = asio::co_spawn(m_rt.executor(), take(m_server), asio::use_future);
    // For 50ms both waiters must stay out. A count of zero means neither lock was free while the
    // answer was pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), 0) << "a lock was free during the request";

    release.set_value();
    EXPECT_TRUE(fetch.get().has_value());
    conf_waiter.get();
    server_waiter.get();
    // After the answer is released and the fetch completes, both waiters get their locks.
    EXPECT_EQ(got.load(), 2);
}

// Records the events a window would receive.
struct recorded_events {
    // The sink can be called from worker threads, so each append takes the mutex.
    std::mutex m;
    std::vector<std::pair<std::string, json>> items;
    event_sink sink() {
        return [this](std::string_view name, const json& payload) {
            std::lock_guard lock(m);
            items.emplace_back(std::string(name), payload);
        };
    }
};

TEST_F(server_test, retry_stops_at_the_first_success) {
    std::atomic<int> calls{0};
    m_http.raw().Get("/flaky", [&calls](const httplib::Request&, httplib::Response& res) {
        // The first call gets an HTML body, which fails, and the second gets a valid answer. This
        // gives one retry event, then success.
        if (++calls == 1) res.set_content("<html>busy</html>", "text/html");
        else res.set_content(answer("retried", "m"), "application/json");
    });
    m_http.start();
    set_url(m_http.url("/flaky"));

    recorded_events events;
    ::testing::internal::CaptureStdout();
    auto r = m_rt.block_on(retry_request(events.sink(), m_conf, m_server, std::chrono::milliseconds(1)));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.has_value());
    ASSERT_EQ(events.items.size(), 1u);
    EXPECT_EQ(events.items[0].first, "retry");
    EXPECT_EQ(events.items[0].second, json("Connection error... Retrying attempts: 2"));
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(stored(), platform("retried"));
    EXPECT_NE(out.find("Server unreachable retrying. Retrying attempts: 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Server data on retry ok...\n"), std::string::npos) << out;
}

TEST_F(server_test, retry_gives_up_after_three_failures) {
    m_http.start();
    // A URL on an unused port makes every connection attempt fail.
    set_url("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/launcher");

    recorded_events events;
    auto pause = std::chrono::milliseconds(40);
    auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    m_rt.block_on(retry_request(events.sink(), m_conf, m_server, pause));
    ::testing::internal::GetCapturedStdout();
    auto elapsed = std::chrono::steady_clock::now() - start;

    // Three retry events counting the remaining attempts down from 2 to 0, then one final give-up
    // event.
    std::vector<std::pair<std::string, json>> expected{
        {"retry", "Connection error... Retrying attempts: 2"},
        {"retry", "Connection error... Retrying attempts: 1"},
        {"retry", "Connection error... Retrying attempts: 0"},
        {"retry", "Connection error. Try again later!"}};
    EXPECT_EQ(events.items, expected);
    EXPECT_GE(elapsed, 3 * pause) << "the pause must follow every failed attempt, the third too";
    EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace vnk
