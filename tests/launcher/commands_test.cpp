/*
 * Tests the launcher commands (launch, leptos_data, restart_launcher, run_exe_and_exit and
 * exit_app) by what they print, return and start. Most tests swap the process end for `exit_seam`,
 * which counts each call and throws so the command unwinds instead of ending the test. Tests that
 * open files run inside `EXPECT_EXIT` children: the child sends stdout to a file and runs the task
 * with `run_here`, and the parent then reads that file. `conf_state` fills a ConfState before each
 * command reads it.
 */
#include "launcher/commands.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "launcher/runtime.hpp"
#include "launcher/state.hpp"
#include "platform/process.hpp"
#include "tests/platform/process_fixtures.hpp"

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// Thrown by the seam's handler; `EXPECT_THROW` catches it, so the test sees the exit call and the
// process keeps running.
struct exit_called {};

// Replaces the process end for one test: a call is counted and unwinds the caller.
class exit_seam {
public:
    // The handler runs where the command would end the process, so nothing after that point in the
    // command runs while the seam is installed.
    exit_seam() {
        vnk::set_exit_handler([this] {
            ++m_calls;
            throw exit_called{};
        });
    }
    // Installs an empty handler again, because the installed lambda holds `this` and must not be
    // called once the seam is gone.
    ~exit_seam() { vnk::set_exit_handler({}); }
    int calls() const { return m_calls; }

private:
    int m_calls = 0;
};

// Runs a task to its end on the calling thread. Children forked by the death tests use
// this: the runtime's completions travel through Asio's system threads, which a forked
// child does not have.
template <class T>
T run_here(asio::awaitable<T> task) {
    // A fresh io_context, so nothing depends on the runtime's threads.
    asio::io_context context;
    std::optional<T> value;
    // An exception thrown by the handler leaves `context.run()`, so a task that failed fails the
    // caller too.
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        value = std::move(v);
    });
    context.run();
    // `run()` returns only when no work is left, by which time the completion handler has stored
    // the value.
    return std::move(*value);
}

// Stores `conf` through the state's lock and returns the state. The coroutine returns a dummy
// `true` because `run_here` keeps its result in a `std::optional<T>`, which cannot hold `void`.
vnk::ConfState conf_state(vnk::Conf conf) {
    vnk::ConfState state;
    run_here([](vnk::ConfState s, vnk::Conf c) -> asio::awaitable<bool> {
        *co_await s.lock() = std::move(c);
        co_return true;
    }(state, std::move(conf)));
    return state;
}

// Three entries that the tests only store and compare, so the URLs are never fetched.
vnk::PlatformInfo some_versions() {
    return {{"1.0.0", "aa", "10", "http://127.0.0.1:1/release.zip"},
            {"1.0.1", "bb", "20", "http://127.0.0.1:1/patch.zip"},
            {"0.0.4", "cc", "30", "http://127.0.0.1:1/setup.exe"}};
}

}  // namespace

// Only the exact text "windows" counts; each value here differs in case, is empty, has a trailing
// space or is another system. Each must give a null reply with no output and no exit.
TEST(commands_test, launch_outside_windows_opens_nothing_and_prints_nothing) {
    vnk::test::scratch_dir dir;
    exit_seam seam;
    vnk::runtime rt(2);
    for (const char* system : {"Windows", "", "windows ", "linux"}) {
        SCOPED_TRACE(system);
        // The sixth field is the system. The second is the install path, which is a real folder
        // here.
        auto state = conf_state({"", dir.path().string(), "", "", "", system, ""});
        CaptureStdout();
        auto reply = rt.block_on(vnk::launch(state));
        EXPECT_EQ(GetCapturedStdout(), "");
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->is_null());
    }
    EXPECT_EQ(seam.calls(), 0);
}

// Tests that open files run the opening in a child process: GIO reads the desktop setup
// once per process, and a child forked after GIO has started its threads can hang.
TEST(commands_test, launch_with_the_client_missing_reports_it_and_stays_alive) {
    vnk::test::scratch_dir dir;
    const auto out = dir.path() / "stdout.txt";
    // The child exits 0 only if the reply is null and no exit was called. It exits 3 if stdout
    // could not be redirected. It flushes first because `_Exit` drops buffered stdio.
    EXPECT_EXIT(
        {
            if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(3);
            exit_seam seam;
            auto state = conf_state({"", dir.path().string(), "1.0.0", "1.0.1", "0.0.4", "windows", "vnk"});
            auto reply = run_here(vnk::launch(state));
            std::fflush(stdout);
            std::_Exit(reply.is_null() && seam.calls() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    // The client is looked up under `game/VNKClient.exe` of the install path, and that folder is
    // not created here.
    const auto client = (dir.path() / "game" / "VNKClient.exe").string();
    const std::string full_name = "--- full name " + client + "\n";
    // The error line starts with the install folder, not the client path, followed by a space and
    // the error text.
    const std::string error_head = "Launching error: " + dir.path().string() + " ";
    const auto printed = vnk::test::read_text(out);
    ASSERT_EQ(printed.substr(0, full_name.size()), full_name);
    auto error = printed.substr(full_name.size());
    EXPECT_EQ(error.substr(0, error_head.size()), error_head);
    // More than the head plus "!\n" means the OS error text is present.
    EXPECT_GT(error.size(), error_head.size() + 2) << "the error text is missing";
    EXPECT_EQ(error.substr(error.size() - 2), "!\n");
}

TEST(commands_test, launch_opens_the_client_and_ends_the_process_with_flushed_output) {
    vnk::test::scratch_dir dir;
    vnk::test::default_app app(dir.path());
    fs::create_directories(dir.path() / "game");
    const auto client = (dir.path() / "game" / "VNKClient.exe").string();
    std::ofstream(client) << "MZ";
    const auto out = dir.path() / "stdout.txt";

    // Stdout is fully buffered with a 64 KiB buffer, so the expected lines reach the file only if
    // the launch flushes before it ends the process. Code 0 comes from the launch itself, and code
    // 4 would mean it returned.
    EXPECT_EXIT(
        {
            app.activate();
            if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(3);
            static char buffer[1 << 16];
            std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
            auto state = conf_state({"", dir.path().string(), "1.0.0", "1.0.1", "0.0.4", "windows", ""});
            run_here(vnk::launch(state));
            std::_Exit(4);  // a launch that opened the client never returns
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(vnk::test::read_text(out), "--- full name " + client + "\nLaunching " + client + "\n");
    // `wait_for_lines` is used because the opened client writes this record on its own schedule.
    EXPECT_EQ(vnk::test::wait_for_lines(app.record()), client + " 0000000000000000\n");
}

// The reply carries the stored Conf with `launcher_version` replaced by the running version,
// `get_version()` ("0.0.4" here). The server part stays empty until the server state holds
// something. Each call prints the dump.
TEST(commands_test, leptos_data_records_the_running_version_and_copies_both_states) {
    vnk::runtime rt(2);
    const vnk::Conf stored{
        "https://127.0.0.1/launcher", "/opt/vnk", "1.0.0", "1.0.1", "0.0.1", "windows", "n"};
    auto conf = conf_state(stored);
    vnk::ServerState server;

    CaptureStdout();
    auto first = rt.block_on(vnk::leptos_data(conf, server));
    auto out = GetCapturedStdout();
    ASSERT_TRUE(first);
    vnk::Conf expected = stored;
    expected.launcher_version = "0.0.4";
    EXPECT_EQ(first->local_data, expected);
    EXPECT_FALSE(first->server_data.has_value());
    EXPECT_EQ(out, "leptos_data: " + vnk::dump_data(*first, vnk::dump_style::multi_line) + "\n");
    EXPECT_EQ(first->local_data.launcher_version, vnk::get_version());

    // A second call must give the same reply, so the first call's version replacement does not
    // change what later calls return.
    auto second = rt.block_on(vnk::leptos_data(conf, server));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);

    // `block_on` of a void task still returns a result, which is checked before the next read.
    auto set = rt.block_on(
        [](vnk::ServerState s) -> asio::awaitable<void> { *co_await s.lock() = some_versions(); }(server));
    ASSERT_TRUE(set);
    auto third = rt.block_on(vnk::leptos_data(conf, server));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->server_data, some_versions());
}

TEST(commands_test, restart_launcher_starts_a_new_instance_of_the_running_executable) {
    vnk::test::scratch_dir dir;
    const auto record = dir.path() / "record.txt";
    const auto out = dir.path() / "stdout.txt";
    ::setenv("VNK_HELPER_RECORD", record.c_str(), 1);
    ::setenv("VNK_HELPER_MARKER", "restarted", 1);
    const std::string helper = VNK_RESTART_HELPER;

    ASSERT_EQ(std::system(("'" + helper + "' restart > '" + out.string() + "'").c_str()), 0);

    EXPECT_EQ(vnk::test::read_text(out), "exe_path: " + vnk::quoted(helper) + "\nreiniciando\n");
    // The new instance gets no arguments (`argc=1`) and runs in the test's working directory.
    EXPECT_EQ(vnk::test::wait_for_lines(record),
              "argc=1 cwd=" + fs::current_path().string() + " sigblk=0000000000000000 marker=restarted\n");
}

// Both failures return to the caller. No seam is installed, so an exit here would end the whole
// test process.
TEST(commands_test, restart_launcher_failures_print_their_reason_and_return) {
    vnk::test::scratch_dir dir;
    const auto missing = dir.path() / "gone";
    struct row {
        vnk::result<fs::path> exe_path;
        std::string printed;
    };
    // The first row gives no executable path and prints only the error. The second gives a path
    // that does not exist: the path prints first, then the OS error with its code.
    for (const auto& [exe_path, printed] :
         {row{vnk::make_error("no link"), "Error getting exe_path... no link\n"},
          row{missing, "exe_path: " + vnk::quoted(missing.string()) +
                           "\nError reiniciando No such file or directory (os error 2)\n"}}) {
        SCOPED_TRACE(printed);
        CaptureStdout();
        vnk::restart_launcher(exe_path);
        EXPECT_EQ(GetCapturedStdout(), printed);
    }
}

TEST(commands_test, run_exe_and_exit_ends_the_process_whether_or_not_the_start_worked) {
    vnk::test::scratch_dir dir;
    const auto record = dir.path() / "record.txt";
    const auto installer = dir.path() / "setup-2.0.1.exe";
    // The installer is a shell script with only owner read and write bits. The test expects it to
    // start and append "installer" to the record.
    std::ofstream(installer) << "#!/bin/sh\necho installer >> '" << record.string() << "'\n";
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);
    struct row {
        fs::path exe;
        std::string printed;
    };
    // Whether the start fails or succeeds, the process end is called exactly once after the
    // message.
    for (const auto& [exe, printed] :
         {row{dir.path() / "missing.exe", "Error al ejecutar exe No such file or directory (os error 2)\n"},
          row{installer, "exe iniciado\n"}}) {
        SCOPED_TRACE(exe.string());
        exit_seam seam;
        CaptureStdout();
        EXPECT_THROW(vnk::run_exe_and_exit(exe.string()), exit_called);
        EXPECT_EQ(GetCapturedStdout(), printed);
        EXPECT_EQ(seam.calls(), 1);
    }
    EXPECT_EQ(vnk::test::wait_for_lines(record), "installer\n");
}

TEST(commands_test, run_exe_and_exit_really_ends_with_zero_and_flushed_output) {
    vnk::test::scratch_dir dir;
    const auto out = dir.path() / "stdout.txt";
    // No seam here: the real exit must give code 0 even though the start failed, and must flush
    // the fully buffered stdout.
    EXPECT_EXIT(
        {
            if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(3);
            static char buffer[1 << 16];
            std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
            vnk::run_exe_and_exit((dir.path() / "missing.exe").string());
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(vnk::test::read_text(out), "Error al ejecutar exe No such file or directory (os error 2)\n");
}

// `exit_app` has no output of its own to check; only the single seam call is checked.
TEST(commands_test, exit_app_goes_through_the_exit_seam) {
    exit_seam seam;
    EXPECT_THROW(vnk::exit_app(), exit_called);
    EXPECT_EQ(seam.calls(), 1);
}
