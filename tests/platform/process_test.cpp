/*
 * Tests the process functions in platform/process.hpp: pattern matching, starting programs,
 * finding our own path, opening files with a default application, and ending the process. Started
 * programs run on their own, so each test reads back the lines they append to a record file,
 * waiting for them with `wait_for_lines`. Opening tests run in a death-test child with the private
 * desktop setup activated first. Exit tests use `EXPECT_EXIT` or a handler that throws to observe
 * the end.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/platform/process_fixtures.hpp"

namespace fs = std::filesystem;

namespace {

// Starts `exe` from a thread that blocks every signal, as the runtime's workers do.
vnk::result<void> start_from_blocked_thread(const fs::path& exe) {
    // If the thread body never assigns, the call still reports failure.
    vnk::result<void> r = vnk::make_error("not run");
    std::thread worker([&] {
        sigset_t all;
        sigfillset(&all);
        // A full set with SIG_SETMASK blocks every blockable signal, in this thread only; a child
        // started from here would inherit that mask unless `start_process` clears it.
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        r = vnk::start_process(exe);
    });
    // The lambda captures `r` by reference, so the thread must finish before `r` is returned.
    worker.join();
    return r;
}

// The handler throws this, so `exit_process` hands control back to the test instead of ending it.
struct exit_called {};

}  // namespace

TEST(process_test, open_pattern_needs_a_character_other_than_a_line_feed) {
    struct row {
        std::string target;
        bool matches;
    };
    // Empty and line-feed-only targets must not match; any other character, even a carriage return
    // or a space, makes the target match.
    for (const auto& [target, matches] :
         {row{"", false}, row{"\n", false}, row{"\n\n\n", false}, row{"a", true}, row{"\n\nC:\\vnk\n", true},
          row{"\r", true}, row{" ", true}}) {
        SCOPED_TRACE(::testing::PrintToString(target));
        EXPECT_EQ(vnk::matches_open_pattern(target), matches);
    }
}

TEST(process_test, started_program_gets_no_arguments_our_environment_and_a_clean_signal_mask) {
    vnk::test::scratch_dir dir;
    auto record = dir.path() / "record.txt";
    ::setenv("VNK_HELPER_RECORD", record.c_str(), 1);
    ::setenv("VNK_HELPER_MARKER", "inherited", 1);

    // The helper appends one line describing how it was started.
    ASSERT_TRUE(start_from_blocked_thread(VNK_PROCESS_HELPER));

    // argc=1 means no arguments beyond the program name. The all-zero mask holds despite starting
    // from a fully blocked thread, and the marker shows the environment was passed on.
    EXPECT_EQ(vnk::test::wait_for_lines(record),
              "argc=1 cwd=" + fs::current_path().string() + " sigblk=0000000000000000 marker=inherited\n");
}

TEST(process_test, downloaded_file_without_execute_bit_is_made_executable_and_started) {
    vnk::test::scratch_dir dir;
    auto record = dir.path() / "record.txt";
    // A shell script with an .exe name and no execute bit, so the start must add that bit first.
    auto installer = dir.path() / "setup-2.0.1.exe";
    std::ofstream(installer) << "#!/bin/sh\necho started >> '" << record.string() << "'\n";
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(vnk::start_process(installer));

    EXPECT_EQ(vnk::test::wait_for_lines(record), "started\n");
    EXPECT_EQ(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(process_test, start_failures_carry_the_system_text) {
    vnk::test::scratch_dir dir;
    auto not_a_program = dir.path() / "data.bin";
    std::ofstream(not_a_program) << "not a program";
    struct row {
        fs::path exe;
        std::string text;
    };
    // A missing path gives ENOENT, a directory EACCES, and a file in no known format ENOEXEC. The
    // text is the system message followed by "(os error N)".
    for (const auto& [exe, text] : {row{dir.path() / "missing.exe", "No such file or directory (os error 2)"},
                                    row{dir.path(), "Permission denied (os error 13)"},
                                    row{not_a_program, "Exec format error (os error 8)"}}) {
        SCOPED_TRACE(exe.string());
        auto r = vnk::start_process(exe);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, text);
    }
}

TEST(process_test, current_exe_path_names_this_test_program) {
    auto path = vnk::current_exe_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "platform_process_tests");
    EXPECT_TRUE(fs::is_regular_file(*path));
}

// The opening tests block every signal, as a worker of the runtime does, and run in a
// child process each: GIO reads the desktop setup once per process.
TEST(process_test, opens_a_file_with_its_default_application) {
    vnk::test::scratch_dir dir;
    vnk::test::default_app app(dir.path());
    auto client = dir.path() / "VNKClient.exe";
    // "MZ" begins a Windows executable, which the setup maps to the test opener.
    std::ofstream(client) << "MZ";

    EXPECT_EXIT(
        {
            app.activate();
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, nullptr);
            std::_Exit(vnk::open_with_default_app(client.string()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The opener records the path and its own blocked mask; zeros show the child's full mask did
    // not reach the application.
    EXPECT_EQ(vnk::test::wait_for_lines(app.record()), client.string() + " 0000000000000000\n");
}

TEST(process_test, opening_fails_for_a_missing_file_or_a_target_outside_the_pattern) {
    vnk::test::scratch_dir dir;
    vnk::test::default_app app(dir.path());
    // One path lies in a folder that does not exist, and a lone line feed is outside the open
    // pattern.
    for (const std::string& target : {(dir.path() / "game" / "VNKClient.exe").string(), std::string("\n")}) {
        SCOPED_TRACE(::testing::PrintToString(target));
        auto out = dir.path() / "error.txt";
        EXPECT_EXIT(
            {
                app.activate();
                auto r = vnk::open_with_default_app(target);
                std::ofstream(out) << (r ? std::string() : r.error().text);
                std::_Exit(r ? 0 : 1);
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_FALSE(vnk::test::read_text(out).empty());
    }
    // No record file means the opener never ran for either target.
    EXPECT_FALSE(fs::exists(app.record()));
}

TEST(process_test, ending_flushes_standard_output_and_exits_with_zero) {
    vnk::test::scratch_dir dir;
    auto out = dir.path() / "stdout.txt";
    EXPECT_EXIT(
        {
            if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(3);
            static char buffer[1 << 16];
            std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
            std::fputs("last line\n", stdout);
            vnk::exit_process();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(vnk::test::read_text(out), "last line\n");
}

TEST(process_test, exit_seam_replaces_the_end_and_a_returning_handler_still_ends) {
    int calls = 0;
    vnk::set_exit_handler([&] {
        ++calls;
        throw exit_called{};
    });
    EXPECT_THROW(vnk::exit_process(), exit_called);
    EXPECT_EQ(calls, 1);

    // This handler returns without ending, and the process must still exit with zero.
    vnk::set_exit_handler([] {});
    EXPECT_EXIT(vnk::exit_process(), ::testing::ExitedWithCode(0), "");
    // An empty handler restores the normal end for later tests.
    vnk::set_exit_handler({});
}
