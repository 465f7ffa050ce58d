// The real web view under a private X server: the page's script API, commands, replies
// and events through the bridge, and the asset scheme serving a packed page.

#include "shell/host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "launcher/state.hpp"
#include "shell/dispatch.hpp"
#include "tests/shell/xvfb.hpp"
#include "tools/asset_table.hpp"

namespace {

namespace fs = std::filesystem;
using vnk::json;
using namespace std::chrono_literals;

// Created by the environment's SetUp and deleted in TearDown, so it lives for the whole test run.
vnk::test::xvfb* g_server = nullptr;
fs::path g_home;

class display_env : public ::testing::Environment {
public:
    // DISPLAY must point at the private server before any web view starts. The XDG directories
    // move the profile, the cache and the browser setup under g_home.
    void SetUp() override {
        g_server = new vnk::test::xvfb;
        // A failed ASSERT here stops the environment's setup before any setenv runs.
        ASSERT_FALSE(g_server->display().empty()) << "Xvfb did not start";
        setenv("DISPLAY", g_server->display().c_str(), 1);
        g_home = fs::temp_directory_path() / ("vnk-host-" + std::to_string(getpid()));
        fs::create_directories(g_home);
        setenv("XDG_DATA_HOME", (g_home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (g_home / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (g_home / "config").c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        install_test_browser();
    }

    // The user's default browser, as GIO finds it: a script that writes down the link. The
    // record appears whole, by a rename, so a test that sees it can read it at once.
    static void install_test_browser() {
        fs::create_directories(g_home / "data" / "applications");
        fs::create_directories(g_home / "config");
        const fs::path script = g_home / "browser.sh";
        std::ofstream(script) << "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                              << "printf '%s' \"$1\" > \"$d/opened.tmp\" && mv \"$d/opened.tmp\" \"$d/opened.txt\"\n";
        // owner_all includes the execute bit the desktop entry needs to run the script.
        fs::permissions(script, fs::perms::owner_all);
        // %u hands the link to the script as $1, and the MIME types register it for http and
        // https.
        std::ofstream(g_home / "data" / "applications" / "vnk-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        // This file under XDG_CONFIG_HOME makes the test entry the default for both schemes.
        std::ofstream(g_home / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=vnk-test-browser.desktop\n"
               "x-scheme-handler/https=vnk-test-browser.desktop\n";
    }
    void TearDown() override {
        delete g_server;
        fs::remove_all(g_home);
    }
};
// Registering at static initialization makes the server start before the first test.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new display_env);

// Written by the command handler and read by pump on the test thread, so every access takes the
// mutex.
struct reports {
    std::mutex mutex;
    std::vector<json> values;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return values.size();
    }
    json at(std::size_t i) {
        std::lock_guard lock(mutex);
        // Returns a copy, so no reference into the vector escapes the lock.
        return values.at(i);
    }
};

// The value a page's `report <json>` command carries in its name, or null.
std::optional<json> report_of(const vnk::shell::command_message& msg) {
    constexpr std::string_view prefix = "report ";
    if (!msg.name.starts_with(prefix)) return std::nullopt;
    return json::parse(msg.name.substr(prefix.size()));
}

// Test commands beside the launcher's own: a report channel, a rejection, and a burst of
// `emit_seq <n>` events from a worker thread followed by its reply.
vnk::shell::command_handler test_handler(reports& out, vnk::runtime& rt) {
    // Report, fail and emit_seq are handled here. Any other name goes to the launcher's own
    // dispatch.
    return [&out, &rt](vnk::shell::command_message msg) {
        if (auto value = report_of(msg)) {
            {
                std::lock_guard lock(out.mutex);
                out.values.push_back(std::move(*value));
            }
            // Resolving with null lets the page's await finish after each report.
            msg.reply.resolve(nullptr);
        } else if (msg.name == "fail") {
            msg.reply.reject("failed on purpose");
        } else if (msg.name.starts_with("emit_seq ")) {
            // The message moves into a detached thread, so events and the reply are sent from off
            // the main thread.
            std::thread([msg = std::move(msg)]() mutable {
                // Offset 9 is the length of "emit_seq ".
                int n = std::stoi(msg.name.substr(9));
                for (int i = 0; i < n; ++i) msg.window.emit("seq", i);
                // "unheard" has no listener on the page, and the events test expects it to reach
                // no callback.
                msg.window.emit("unheard", true);
                // The reply is sent after every event, so the page can check that all of them
                // arrived first.
                msg.reply.resolve("done");
            }).detach();
        } else {
            vnk::dispatch_command(rt, std::move(msg));
        }
    };
}

std::shared_ptr<vnk::shell::state_registry> launcher_state() {
    auto state = std::make_shared<vnk::shell::state_registry>();
    // Default launcher state, so leptos_data reports an empty url and null server data.
    state->manage(vnk::ConfState{});
    state->manage(vnk::ServerState{});
    return state;
}

vnk::shell::app_config test_config(const std::string& page) {
    vnk::shell::app_config c;
    c.package_name = "Test";
    c.version = {1, 2, 3, {}, {}};
    c.identifier = "com.vornakeep";
    c.window = {"main", page, "Test window", 290, 520, false, true, true, true, true};
    // The page and its files are served from the embedded table, not from the disk.
    c.assets = vnk::embedded_assets();
    return c;
}

// Runs the page until it has reported `count` times or the wait gives up.
bool pump(vnk::shell::host& h, reports& out, std::size_t count, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Polls in 1 ms steps until enough reports arrive or the deadline passes. The return value
    // says which one happened.
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
        h.iterate(false);
        std::this_thread::sleep_for(1ms);
    }
    return out.size() >= count;
}

struct page_run {
    vnk::runtime rt;
    reports out;
    std::unique_ptr<vnk::shell::host> host;

    // The query picks the page's scenario. If creation fails, host stays null and run returns a
    // plain string, so the caller's contains("value") check fails and shows why.
    explicit page_run(const std::string& query) {
        auto made = vnk::shell::host::create(test_config("index.html?" + query), launcher_state(),
                                             test_handler(out, rt));
        EXPECT_TRUE(made) << made.error().text;
        if (!made) return;
        host = std::move(*made);
        host->load_page();
    }
    json run() {
        if (!host || !pump(*host, out, 1)) return json("no report from the page");
        return out.at(0);
    }
};

TEST(host_test, commands_resolve_and_reject_through_the_page) {
    page_run page("case=commands");
    json report = page.run();
    ASSERT_TRUE(report.contains("value")) << report.dump();
    const json& v = report["value"];
    EXPECT_EQ(v["rejected"], json::parse(R"({"err":"failed on purpose"})"));
    EXPECT_EQ(v["get_version"], json::parse(R"({"ok":"0.0.4"})"));
    EXPECT_EQ(v["get_version_args"], v["get_version"]);
    const json& data = v["leptos_data"]["ok"];
    EXPECT_EQ(data["local_data"]["launcher_version"], "0.0.4");
    EXPECT_EQ(data["local_data"]["url"], "");
    EXPECT_TRUE(data["server_data"].is_null());
    // Argument members are ignored, whatever they hold.
    EXPECT_EQ(v["leptos_data_args"], v["leptos_data"]);
    EXPECT_EQ(v["unknown"], json::parse(R"({"err":"command Launch not found"})"));
    EXPECT_EQ(v["empty"], json::parse(R"({"err":"command  not found"})"));
    // The name carries U+2028, U+2029, a quote, a backslash, a NUL and "</script>'". It must come
    // back unchanged in the error text.
    EXPECT_EQ(v["odd"]["err"], "command a\u2028b\u2029\"\\" + std::string(1, '\0') + "</script>' not found");
}

TEST(host_test, assets_reach_the_page_with_their_content_type_and_length) {
    page_run page("case=types");
    json report = page.run();
    ASSERT_TRUE(report.contains("value")) << report.dump();
    const json& v = report["value"];
    EXPECT_EQ(v["types"], json::parse(R"({"html":"text/html","fallback":"text/html","js":"text/javascript",
        "css":"text/css","wasm":"application/wasm","png":"image/png","svg":"image/svg+xml"})"));
    // Each entry compares the length the page received with the length it expected.
    for (const auto& [kind, same] : v["lengths"].items()) EXPECT_EQ(same, true) << kind;
    EXPECT_EQ(v["answer"], 42);
}

// Every message that names a call gets its one reply, and the host lives on to answer more.
TEST(host_test, hostile_messages_still_settle_their_call) {
    page_run page("case=hostile");
    json report = page.run();
    ASSERT_TRUE(report.contains("value")) << report.dump();
    const json& v = report["value"];
    const json version = json::parse(R"({"ok":"0.0.4"})");
    for (const char* name :
         {"lone_high_in_args", "deep_args", "deep_object_args", "deep_other_member", "after"}) {
        EXPECT_EQ(v[name], version) << name;
    }
    EXPECT_EQ(v["lone_low_in_name"], json({{"err", "command x\uFFFD not found"}}));
    EXPECT_EQ(v["pair_in_name"], json({{"err", "command x\U0001F600 not found"}}));
    EXPECT_EQ(v["lone_high_at_end"], json({{"err", "command x\uFFFD not found"}}));
    EXPECT_EQ(v["raw_lone_surrogate"], json({{"err", "command y\uFFFD not found"}}));
    EXPECT_EQ(v["no_name"], json({{"err", "invoke without a command name"}}));
    EXPECT_EQ(v["cut_short"], json({{"err", "page message is not a JSON object"}}));
    const json& deep = v["deep_through_invoke"];
    // Only a settled call is required here: either the version or an error string.
    EXPECT_TRUE(deep == version || (deep.contains("err") && deep["err"].is_string())) << deep.dump();
}

TEST(host_test, a_burst_of_events_arrives_complete_and_in_order_before_the_reply) {
    page_run page("case=events&n=10000");
    json report = page.run();
    ASSERT_TRUE(report.contains("value")) << report.dump();
    const json& v = report["value"];
    EXPECT_EQ(v["reply"], "done");
    // All 10000 events had arrived when the reply did.
    EXPECT_EQ(v["at_reply"], 10000);
    EXPECT_EQ(v["ordered"], true);
    EXPECT_EQ(v["sample"], json::parse(R"({"event":"seq","id":2,"payload":0,"windowLabel":"main"})"));
    // The "unheard" event reached no callback.
    EXPECT_EQ(v["other"], json::array());
}

TEST(host_test, a_removed_listener_hears_nothing_more) {
    page_run page("case=unlisten");
    json report = page.run();
    ASSERT_TRUE(report.contains("value")) << report.dump();
    EXPECT_EQ(report["value"]["got"], json::parse("[0,1,2]"));
}

TEST(host_test, sends_after_the_window_is_gone_are_dropped) {
    reports out;
    // Keeps the reply of the report call alive past the window's close.
    vnk::shell::reply_handle held;
    auto handler = [&](vnk::shell::command_message msg) {
        if (auto value = report_of(msg)) {
            held = std::move(msg.reply);
            std::lock_guard lock(out.mutex);
            out.values.push_back(std::move(*value));
        } else {
            msg.reply.reject("no");
        }
    };
    auto made = vnk::shell::host::create(test_config("index.html?case=commands"),
                                         std::make_shared<vnk::shell::state_registry>(), handler);
    ASSERT_TRUE(made) << made.error().text;
    auto& h = **made;
    // The handle is taken while the window exists, and it must keep working after the host is
    // gone.
    auto app = h.handle();
    h.load_page();
    ASSERT_TRUE(pump(h, out, 1));
    h.close_window();
    EXPECT_FALSE(h.window_open());
    // Joining makes the late reply and the 100 events finish before the loop below drains them.
    std::thread([&] {
        held.resolve("late");
        for (int i = 0; i < 100; ++i) app.emit("seq", i);
    }).join();
    // Driving the loop gives the dropped sends a chance to reach a window that no longer exists.
    for (int i = 0; i < 20; ++i) h.iterate(false);
    made->reset();
    // The handle outlives the host; sending through it is still harmless.
    app.emit("seq", 1);
}

TEST(host_test, the_page_never_navigates_away) {
    page_run page("case=navigate");
    json report = page.run();
    EXPECT_EQ(report["value"]["stayed"], true) << report.dump();
}

TEST(host_test, a_new_window_link_opens_in_the_default_browser) {
    // Removes any record an earlier test left, so only this click can create it.
    fs::remove(g_home / "opened.txt");
    page_run page("case=link");
    ASSERT_EQ(page.run()["value"]["ready"], true);
    // A real click, as the user makes it; a script's click would not count as one.
    // xdotool clicks through XTest only without a target window; the window sits at the
    // screen's origin with no window manager to move it.
    std::string click = "xdotool mousemove 100 100 click 1";
    // The point 100,100 must land on the link inside the window at the screen's origin.
    ASSERT_EQ(std::system(click.c_str()), 0);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(g_home / "opened.txt") && std::chrono::steady_clock::now() < until) {
        page.host->iterate(false);
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    std::ifstream in(g_home / "opened.txt");
    std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(opened, "http://127.0.0.1:65000/outside");
    // Opening the link elsewhere must leave the window open.
    EXPECT_TRUE(page.host->window_open());
}

TEST(host_test, profile_folders_are_named_by_the_identifier) {
    page_run page("case=commands");
    page.run();
    // Either folder counts, because the identifier names the profile's data folder and cache
    // folder alike.
    EXPECT_TRUE(fs::exists(g_home / "data" / "com.vornakeep") || fs::exists(g_home / "cache" / "com.vornakeep"));
}

}  // namespace
