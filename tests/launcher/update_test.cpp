/*
 * Tests download_file_new, the launcher's update run, against a local HTTP test server. It reads
 * the configuration and the server's versions from two shared state objects, downloads and checks
 * the release, patch or installer it needs, and writes vnk_conf.json. A finished run ends the
 * process through an exit handler: the fixture replaces it with one that counts the call and
 * throws, so the run unwinds back into the test. A restart is seen through restarted_instance,
 * which lets a copy of this program started without arguments record its start and quit at once.
 */
#include "launcher/update.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/runtime.hpp"
#include "launcher/state.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "tests/launcher/archive_maker.hpp"
#include "tests/platform/process_fixtures.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/test_server.hpp"

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using vnk::testing::make_zip;
using vnk::testing::read_file;
using vnk::testing::write_file;

namespace {

// A finished update restarts the running executable: this test program, started with no
// arguments. Such an instance records its start and ends before any test runs.
const bool restarted_instance = [] {
    // Only a copy started by an update run sees this environment variable, which the fixture sets
    // in SetUp.
    if (!std::getenv("VNK_HELPER_RECORD")) return false;
    std::ifstream cmdline("/proc/self/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // /proc/self/cmdline ends each argument with a NUL, so exactly one NUL means the program name
    // alone. Ordinary test runs with flags go on to the tests.
    if (std::count(args.begin(), args.end(), '\0') != 1) return false;
    // _Exit skips the tests and static destructors; the exit code is 0 when the start was recorded
    // and 2 otherwise.
    std::_Exit(vnk::test::record_start(1) ? 0 : 2);
}();

// The exit seam throws this text, and update() returns the run's error text, so a reply equal to
// this shows the run reached the end of the process.
const char* const process_ended = "process ended";

// The bytes go through a scratch file so the same file digest function the launcher uses computes
// the expected value. A failure gives an empty digest.
std::string digest_of(const std::string& bytes, const fs::path& scratch) {
    write_file(scratch, bytes);
    auto digest = vnk::sha256_file(scratch);
    fs::remove(scratch);
    return digest ? *digest : std::string();
}

std::vector<std::string> names(const vnk::testing::event_log& log) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : log.events) out.push_back(name);
    return out;
}

// The request paths the server has received, in order, so tests can check which downloads
// happened.
std::vector<std::string> targets(const vnk::test::test_server& server) {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.target);
    return out;
}

// A server with a release, a patch and an installer, an install directory, the two state
// objects and the process end replaced by a counting seam.
class update_test : public ::testing::Test {
protected:
    // The release archive holds its client under a top-level folder, which the fresh-install test
    // expects to end up in game. The installer is a shell script that appends a line to
    // installer.txt, so its start can be seen. The launcher entry's file size is "0".
    void SetUp() override {
        (void)restarted_instance;
        make_zip(m_tmp.path() / "release.zip",
                 {{"Vornakeep-1.1.0/", ""}, {"Vornakeep-1.1.0/VNKClient.exe", "client 1.1.0"}});
        make_zip(m_tmp.path() / "patch.zip", {{"data.pak", "patch data 1.1.3"}});
        release_bytes = read_file(m_tmp.path() / "release.zip");
        patch_bytes = read_file(m_tmp.path() / "patch.zip");
        installer_bytes =
            "#!/bin/sh\necho installer >> '" + (m_tmp.path() / "installer.txt").string() + "'\n";
        const auto scratch = m_tmp.path() / "digest.tmp";
        versions = {{"1.1.0", digest_of(release_bytes, scratch), std::to_string(release_bytes.size()),
                     server.url("/files/release.zip")},
                    {"1.1.3", digest_of(patch_bytes, scratch), std::to_string(patch_bytes.size()),
                     server.url("/files/patch.zip")},
                    {"0.0.4", digest_of(installer_bytes, scratch), "0", server.url("/dl/setup-2.0.1.exe")}};
        server.serve("/files/release.zip", 200, release_bytes, "application/zip");
        server.serve("/dl/setup-2.0.1.exe", 200, installer_bytes, "application/octet-stream");
        // Each request while patch_failures is above zero is answered with 404 and lowers the
        // count, so a test can fail exactly the first patch download.
        server.raw().Get("/files/patch.zip", [this](const httplib::Request&, httplib::Response& res) {
            if (patch_failures > 0) {
                --patch_failures;
                res.status = 404;
                return;
            }
            res.set_content(patch_bytes, "application/zip");
        });
        server.start();

        ::setenv("VNK_HELPER_RECORD", restart_record().c_str(), 1);
        // Throwing unwinds the run out of block_on instead of ending the test process, and exits
        // counts how often a run got there.
        vnk::set_exit_handler([this] {
            ++exits;
            throw std::runtime_error(process_ended);
        });
    }

    void TearDown() override {
        // The default exit handler is restored so a later test, or the death test below, really
        // ends the process.
        vnk::set_exit_handler({});
        ::unsetenv("VNK_HELPER_RECORD");
    }

    fs::path restart_record() const { return m_tmp.path() / "restarted.txt"; }
    fs::path installer_record() const { return m_tmp.path() / "installer.txt"; }

    // Only the three versions vary between tests; the other fields are fixed, and the install
    // directory is the fixture's own.
    vnk::Conf installed(std::string release, std::string patch, std::string launcher = "0.0.4") const {
        return {"http://127.0.0.1/launcher", install.string(), std::move(release), std::move(patch),
                std::move(launcher),         "windows",        "Vornakeep"};
    }

    void set_state(const vnk::Conf& conf, std::optional<vnk::PlatformInfo> info) {
        // Both states are locked together, so the configuration and the server information are
        // replaced as one step.
        auto set = rt.block_on([](vnk::ConfState c, vnk::ServerState s, vnk::Conf value,
                                  std::optional<vnk::PlatformInfo> info) -> asio::awaitable<void> {
            auto held = co_await vnk::lock_both(c, s);
            *held.conf = std::move(value);
            *held.server = std::move(info);
        }(conf_state, server_state, conf, std::move(info)));
        // block_on reports failure through its return value, and the assertion stops the test if
        // the state could not be set.
        ASSERT_TRUE(set);
    }

    // A failed read gives a default Conf, which then fails any equality check against an expected
    // one.
    vnk::Conf held_conf() {
        auto got = rt.block_on(
            [](vnk::ConfState c) -> asio::awaitable<vnk::Conf> { co_return *co_await c.lock(); }(conf_state));
        return got ? *got : vnk::Conf{};
    }

    // The reply, or "process ended" when the run ended the process; its printed lines.
    struct outcome {
        std::string reply;
        std::string out;
    };
    // Standard output is captured around the whole run, so the returned text holds every line the
    // run printed.
    outcome update() {
        CaptureStdout();
        auto reply = rt.block_on(vnk::download_file_new(log.sink(), conf_state, server_state));
        std::string out = GetCapturedStdout();
        return {reply ? *reply : reply.error().text, out};
    }

    // An unreadable or unparsable file gives nullopt, which differs from every expected Conf.
    std::optional<vnk::Conf> conf_file() const {
        auto text = read_file(install / "vnk_conf.json");
        auto conf = vnk::parse_conf(text);
        if (!conf) return std::nullopt;
        return *conf;
    }

    // Members are initialized in the order they are declared, so m_tmp must come before install,
    // which is built from its path.
    vnk::testing::temp_dir m_tmp;
    fs::path install = m_tmp.path() / "install";
    vnk::test::test_server server;
    std::string release_bytes, patch_bytes, installer_bytes;
    vnk::PlatformInfo versions;
    // This is atomic because the server's handler runs on the server's own thread.
    std::atomic<int> patch_failures{0};
    // The runtime runs on two threads.
    vnk::runtime rt{2};
    vnk::ConfState conf_state;
    vnk::ServerState server_state;
    vnk::testing::event_log log;
    int exits = 0;
};

TEST_F(update_test, without_server_data_it_fails_silently) {
    // nullopt stands for server information that never arrived.
    set_state(installed("", ""), std::nullopt);
    auto [reply, out] = update();
    EXPECT_EQ(reply, "Error");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.events.empty());
    // Without server data the run fails before creating the install directory, sending events or
    // printing.
    EXPECT_FALSE(fs::exists(install));
    EXPECT_EQ(exits, 0);
}

TEST_F(update_test, all_versions_equal_only_finishes) {
    const auto conf = installed("1.1.0", "1.1.3");
    fs::create_directories(install);
    set_state(conf, versions);
    auto [reply, out] = update();

    EXPECT_EQ(reply, process_ended);
    EXPECT_EQ(exits, 1);
    // With every version equal, nothing is downloaded, yet the configuration is still written and
    // the process restarts.
    EXPECT_TRUE(targets(server).empty());
    EXPECT_EQ(conf_file(), conf);
    EXPECT_EQ(log.events, (decltype(log.events){{"get_button", "PLAY"}, {"get_download", false}}));
    const std::string head =
        "Checking game status ... \n\n"
        "local_launcher_version 0.0.4 updated_launcher_version 0.0.4\n\n"
        "Updating local conf! \n\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    const auto status = out.find("STATUS: Everything updated! \n\nexe_path: ");
    ASSERT_NE(status, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 12), "reiniciando\n");
    // The restarted copy records its start: argc=1 shows it was started with no arguments.
    EXPECT_EQ(vnk::test::wait_for_lines(restart_record()).substr(0, 7), "argc=1 ");
}

TEST_F(update_test, out_of_date_launcher_fetches_checks_and_starts_only_the_installer) {
    // A missing install directory is created first; an existing one is used as it is.
    for (bool dir_exists : {true, false}) {
        SCOPED_TRACE(dir_exists);
        // Each pass starts from a clean state: the directory, the installer record and the exit
        // count.
        fs::remove_all(install);
        fs::remove(installer_record());
        if (dir_exists) fs::create_directories(install);
        exits = 0;
        const auto conf = installed("1.0.0", "1.0.1", "0.0.3");
        set_state(conf, versions);
        const auto before = server.requests().size();
        auto [reply, out] = update();

        EXPECT_EQ(reply, process_ended);
        EXPECT_EQ(exits, 1);
        // Exactly one request, for the installer, per pass: the older release and patch versions
        // are not fetched on this road.
        EXPECT_EQ(server.requests().size() - before, 1u);
        // The installer is saved under the last segment of its link's path.
        EXPECT_EQ(read_file(install / "setup-2.0.1.exe"), installer_bytes);
        EXPECT_EQ(vnk::test::wait_for_lines(installer_record()), "installer\n");
        EXPECT_EQ(conf_file(), conf);
        EXPECT_EQ(held_conf(), conf);
        const std::string dir_lines = dir_exists
                                          ? "Launcher dir found... \n"
                                          : "Launcher must be updated but launcher dir was not found...\n"
                                            "Creating launcher dir...\n";
        EXPECT_NE(out.find("STATUS: Launcher is out of date. Updating... \n\n" + dir_lines),
                  std::string::npos)
            << out;
        // This line appears only when the directory already existed.
        EXPECT_EQ(out.find("update: ") != std::string::npos, dir_exists) << out;
        // The last 33 characters are the two final lines, 20 and 13 characters long.
        EXPECT_EQ(out.substr(out.size() - 33), "Ejecutar instalador\nexe iniciado\n");
        // Starting the installer replaces the restart: no restarted copy records a start.
        EXPECT_FALSE(fs::exists(restart_record()));
    }
    for (const auto& target : targets(server)) EXPECT_EQ(target, "/dl/setup-2.0.1.exe");
}

TEST_F(update_test, installer_with_an_unusable_name_or_a_wrong_digest_is_never_started) {
    fs::create_directories(install);
    struct row {
        std::string link;
        std::string sha256sum;
        bool fetched;
    };
    for (const auto& [link, sha256sum, fetched] :
         {row{server.url("/dl/"), versions.launcher.sha256sum, false},
          row{server.url("/dl/setup-2.0.1.exe"), std::string(64, '0'), true}}) {
        SCOPED_TRACE(link);
        auto info = versions;
        info.launcher = {"0.0.5", sha256sum, "0", link};
        set_state(installed("1.1.0", "1.1.3"), info);
        log.events.clear();
        EXPECT_EQ(update().reply, "Error");
        EXPECT_EQ(exits, 0);
        // The wrong-digest file stays on disk but is never run, and no configuration is written.
        EXPECT_EQ(fs::exists(install / "setup-2.0.1.exe"), fetched);
        EXPECT_FALSE(fs::exists(install / "vnk_conf.json"));
        EXPECT_EQ(names(log).empty(), !fetched);
    }
    // Only the second row made a request.
    EXPECT_EQ(targets(server), std::vector<std::string>{"/dl/setup-2.0.1.exe"});
    EXPECT_FALSE(fs::exists(installer_record()));
}

TEST_F(update_test, digest_check_ignores_letter_case) {
    fs::create_directories(install);
    auto info = versions;
    info.launcher.version = "0.0.5";
    // The expected digest is upper-cased; the run must still accept the file and start the
    // installer.
    for (auto& c : info.launcher.sha256sum) c = static_cast<char>(std::toupper(c));
    set_state(installed("1.1.0", "1.1.3"), info);
    EXPECT_EQ(update().reply, process_ended);
    EXPECT_EQ(vnk::test::wait_for_lines(installer_record()), "installer\n");
}

TEST_F(update_test, fresh_install_then_a_new_patch) {
    // Empty versions mean nothing is installed, so the run first installs the release and then the
    // patch.
    set_state(installed("", ""), versions);
    auto [reply, out] = update();

    EXPECT_EQ(reply, process_ended);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(read_file(install / "game" / "VNKClient.exe"), "client 1.1.0");
    // The downloaded release archive is removed after extraction, and the archive's top-level
    // folder is not left beside game.
    EXPECT_FALSE(fs::exists(install / "1.1.0"));
    EXPECT_FALSE(fs::exists(install / "Vornakeep-1.1.0"));
    // Unlike the release archive, the patch archive stays in the install directory under its
    // version name.
    EXPECT_EQ(read_file(install / "1.1.3"), patch_bytes);
    EXPECT_EQ(read_file(install / "testing_chunks" / "Content" / "Paks" / "data.pak"), "patch data 1.1.3");
    EXPECT_EQ(conf_file(), installed("1.1.0", "1.1.3"));
    EXPECT_EQ(targets(server), (std::vector<std::string>{"/files/release.zip", "/files/patch.zip"}));
    ASSERT_GE(log.events.size(), 2u);
    // The run's last two events set the button to PLAY and turn the download state off.
    EXPECT_EQ(log.events[log.events.size() - 2], (std::pair<std::string, vnk::json>{"get_button", "PLAY"}));
    EXPECT_EQ(log.events.back(), (std::pair<std::string, vnk::json>{"get_download", false}));
    for (const char* line :
         {"STATUS: Game is not installed! \n\n Select instalation folder. \n\n",
          "Updating local conf with release version \"1.1.0\"\n Preparing last release ... \n\n",
          " Game succesfully installed! \n\n",
          "STATUS: There is a new patch. Updating ... \n\nDownloading last patch... \n\n",
          "Game succesfully patched!\n", "STATUS: Everything updated! \n\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(update_test, new_release_replaces_the_game_and_an_equal_patch_is_left_alone) {
    // A release version that differs replaces the old client. An equal patch version causes no
    // patch request and no patch lines.
    write_file(install / "game" / "VNKClient.exe", "client 1.0.0");
    set_state(installed("1.0.0", "1.1.3"), versions);
    auto [reply, out] = update();

    EXPECT_EQ(reply, process_ended);
    EXPECT_EQ(read_file(install / "game" / "VNKClient.exe"), "client 1.1.0");
    EXPECT_EQ(targets(server), std::vector<std::string>{"/files/release.zip"});
    EXPECT_EQ(conf_file(), installed("1.1.0", "1.1.3"));
    EXPECT_NE(out.find("STATUS: There is a new release. Updating ... \n\nDownloading last release ... \n\n"),
              std::string::npos);
    EXPECT_NE(out.find("Game succesfully updated!\n"), std::string::npos);
    EXPECT_EQ(out.find("new patch"), std::string::npos);
}

TEST_F(update_test, existing_release_archive_is_reused_only_with_the_right_length_and_digest) {
    struct row {
        const char* what;
        std::string archive;
        std::string file_size;
        bool downloaded;
        bool size_line;
    };
    const std::string same_length_other(release_bytes.size(), 'x');
    // The rows show that an archive already in place is reused only when its length and digest
    // both match. A size with a unit cannot be parsed, so no size line is printed and the archive
    // is downloaded again. A leading plus parses, so the archive is reused.
    for (const auto& [what, archive, file_size, downloaded, size_line] :
         {row{"matching", release_bytes, versions.release.file_size, false, true},
          row{"shorter", release_bytes.substr(1), versions.release.file_size, true, true},
          row{"other content", same_length_other, versions.release.file_size, true, true},
          row{"size with a unit", release_bytes, "12 MB", true, false},
          row{"size with a plus", release_bytes, "+" + versions.release.file_size, false, true}}) {
        SCOPED_TRACE(what);
        fs::remove_all(install);
        write_file(install / "1.1.0", archive);
        auto info = versions;
        info.release.file_size = file_size;
        info.patch.version = "";  // equal to the entry patch: no patch step
        set_state(installed("", ""), info);
        log.events.clear();
        const auto before = server.requests().size();
        auto [reply, out] = update();

        EXPECT_EQ(reply, process_ended);
        EXPECT_EQ(read_file(install / "game" / "VNKClient.exe"), "client 1.1.0");
        // A reused archive makes no request; any mismatch makes exactly one.
        EXPECT_EQ(server.requests().size() - before, downloaded ? 1u : 0u);
        // The check message appears in every row because a file is always in place.
        EXPECT_EQ(out.find("file exists verifying...\n\n") != std::string::npos, true);
        EXPECT_EQ(out.find("file size should be: ") != std::string::npos, size_line) << out;
        EXPECT_EQ(out.find("file ok not downloading...\n\n") != std::string::npos, !downloaded);
        ASSERT_FALSE(log.events.empty());
        // A download announces itself first; a reused archive goes straight to the extraction.
        EXPECT_EQ(log.events.front(), (std::pair<std::string, vnk::json>{"get_download", downloaded}));
    }
}

TEST_F(update_test, unusable_server_names_fail_before_anything_is_touched) {
    // Names with separators, drive prefixes, or that are empty, ".", or ".." are refused before
    // the install directory is even created.
    for (const char* name : {"..\\x", "a/b", "C:x", "", ".", ".."}) {
        SCOPED_TRACE(name);
        auto info = versions;
        info.release.version = name;
        set_state(installed("", ""), info);
        EXPECT_EQ(update().reply, "Error");
        EXPECT_FALSE(fs::exists(install));
    }
    // The patch name is checked by the patch step, before its download.
    fs::create_directories(install);
    auto info = versions;
    // This release is already installed, so only the patch step runs, and it refuses the name
    // before any request.
    info.patch.version = "../1.1.3";
    set_state(installed("1.1.0", ""), info);
    EXPECT_EQ(update().reply, "Error");
    EXPECT_TRUE(targets(server).empty());
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(exits, 0);
    // No configuration is written after the failure.
    EXPECT_FALSE(fs::exists(install / "vnk_conf.json"));
}

TEST_F(update_test, release_archive_with_a_wrong_digest_is_not_installed) {
    auto info = versions;
    info.release.sha256sum = std::string(64, 'a');
    set_state(installed("", ""), info);
    EXPECT_EQ(update().reply, "Error");
    // The downloaded archive with the wrong digest is left on disk, but nothing is extracted and
    // the held release version stays empty.
    EXPECT_EQ(read_file(install / "1.1.0"), release_bytes);
    EXPECT_FALSE(fs::exists(install / "game"));
    EXPECT_FALSE(fs::exists(install / "vnk_conf.json"));
    EXPECT_EQ(held_conf().release_version, "");
    EXPECT_EQ(names(log).back(), "playbtn");  // the download's last event; nothing after the failure
}

TEST_F(update_test, a_failed_patch_after_a_fresh_install_is_retried_alone_in_the_same_process) {
    // Only the first patch request gets a 404.
    patch_failures = 1;
    set_state(installed("", ""), versions);
    auto first = update();
    EXPECT_EQ(first.reply, "Error");
    EXPECT_EQ(exits, 0);
    // The held configuration already records the installed release, but the file on disk does not
    // yet.
    EXPECT_EQ(held_conf(), installed("1.1.0", ""));
    EXPECT_FALSE(fs::exists(install / "vnk_conf.json"));
    EXPECT_NE(names(log).back(), "get_button");

    auto second = update();
    EXPECT_EQ(second.reply, process_ended);
    EXPECT_EQ(targets(server),
              (std::vector<std::string>{"/files/release.zip", "/files/patch.zip", "/files/patch.zip"}));
    // The second run takes only the patch road: no new release download and no install message.
    EXPECT_EQ(second.out.find("Game is not installed"), std::string::npos);
    EXPECT_EQ(conf_file(), installed("1.1.0", "1.1.3"));
}

// Another launcher process holds the install directory: whatever the road, the run fails
// at once, before any download or change, and a run after it has ended goes through.
TEST_F(update_test, a_run_fails_at_once_while_another_process_holds_the_install_directory) {
    fs::create_directories(install);
    // ready carries the child's report that it holds the lock. release is closed by the parent
    // when it is done, and the child's read then returns, so the child exits.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The child takes the same lock file a run uses, so every row below meets a held lock.
        auto lock = vnk::file_lock::try_take(install / "vnk_update.lock");
        const char state = lock ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    // 'y' means the child really holds the lock; 'n' would make every row below meaningless.
    ASSERT_EQ(state, 'y');

    struct row {
        const char* road;
        vnk::Conf conf;
    };
    // One row per road the run can take. Each must fail before its road begins.
    const row rows[] = {
        {"fresh install", installed("", "")},
        {"new release", installed("1.0.0", "1.1.3")},
        {"new patch", installed("1.1.0", "1.0.0")},
        {"nothing to do", installed("1.1.0", "1.1.3")},
        {"launcher self-update", installed("1.1.0", "1.1.3", "0.0.3")},
    };
    write_file(install / "game" / "VNKClient.exe", "client 1.0.0");
    write_file(install / "1.1.0", release_bytes);  // a reusable archive: nothing to download first
    // A snapshot of the directory; a refused run must leave it exactly as it is, lock file
    // included.
    const auto before = vnk::testing::tree(install);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.road);
        set_state(r.conf, versions);
        log.events.clear();
        auto [reply, out] = update();
        EXPECT_EQ(reply, "Error");
        EXPECT_NE(out.find("Another update is running\n"), std::string::npos) << out;
        EXPECT_TRUE(log.events.empty());
        EXPECT_EQ(vnk::testing::tree(install), before);
    }
    // No row reached the server, and no row ended the process.
    EXPECT_TRUE(targets(server).empty());
    EXPECT_EQ(exits, 0);

    ::close(release[1]);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    // With the child gone, the lock is free and the new-release road completes.
    set_state(installed("1.0.0", "1.1.3"), versions);
    EXPECT_EQ(update().reply, process_ended);
    EXPECT_EQ(read_file(install / "game" / "VNKClient.exe"), "client 1.1.0");
}

// A full disk at the final write: the run fails without telling the page it is done and
// without restarting; what was installed stays and a rerun records it.
TEST_F(update_test, a_final_configuration_write_that_fails_fails_the_run) {
    auto conf = installed("", "");
    // A 4096-character name makes the configuration file larger than the 2048-byte limit, while
    // the archives fit under it.
    conf.name = std::string(4096, 'n');  // too long for the limit; the archives are not
    write_file(install / "vnk_conf.json", vnk::conf_to_pretty_json(conf));
    set_state(conf, versions);
    std::string reply;
    {
        // The limit lasts only until the end of this block, so the checks and the rerun below are
        // not limited.
        vnk::test::file_size_limit limit(2048);
        reply = update().reply;
    }
    EXPECT_EQ(reply, "Error");
    EXPECT_EQ(exits, 0);
    const auto sent = names(log);
    // The page is never told the run finished: no get_button event is sent.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "get_button"), 0);
    EXPECT_FALSE(fs::exists(restart_record()));
    EXPECT_EQ(read_file(install / "game" / "VNKClient.exe"), "client 1.1.0");
    // The installed client stays, and the configuration file still holds its old contents.
    EXPECT_EQ(conf_file(), conf);

    auto recorded = conf;
    recorded.release_version = "1.1.0";
    recorded.patch_version = "1.1.3";
    EXPECT_EQ(update().reply, process_ended);
    EXPECT_EQ(conf_file(), recorded);
    // The two requests are those of the first run; the rerun downloads nothing and only records
    // the versions.
    EXPECT_EQ(targets(server), (std::vector<std::string>{"/files/release.zip", "/files/patch.zip"}));
}

// What stopped runs left behind goes with the next run, whatever its road; what is not
// ours stays.
TEST_F(update_test, a_run_removes_the_leftovers_of_stopped_runs_and_nothing_else) {
    const auto conf = installed("1.1.0", "1.1.3");
    write_file(install / "game" / "VNKClient.exe", "client 1.1.0");
    // Temporary configuration files with a suffix, and vnk-old-game- folders with a 16-hex-digit
    // suffix, are removed. game.old, the .bak file and a vnk-old-game- folder with another suffix
    // stay.
    for (const char* name : {"vnk_conf.json.tmp-4242-0", "vnk_conf.json.tmp-00112233445566ff",
                             "vnk-old-game-0123456789abcdef/VNKClient.exe", "game.old/VNKClient.exe",
                             "vnk_conf.json.bak", "vnk-old-game-mine/notes.txt"})
        write_file(install / name, "x");
    set_state(conf, versions);
    EXPECT_EQ(update().reply, process_ended);
    // vnk_update.lock stays after the run and is counted in the tree.
    EXPECT_EQ(vnk::testing::tree(install),
              (std::vector<std::string>{"game", "game.old", "game.old/VNKClient.exe", "game/VNKClient.exe",
                                        "vnk-old-game-mine", "vnk-old-game-mine/notes.txt", "vnk_conf.json",
                                        "vnk_conf.json.bak", "vnk_update.lock"}));
}

TEST(get_file_size_test, reports_the_length_or_the_failure) {
    vnk::testing::temp_dir tmp;
    write_file(tmp.path() / "a", std::string(12345, 'z'));
    write_file(tmp.path() / "empty", "");
    EXPECT_EQ(vnk::get_file_size(tmp.path() / "a").value_or(0), 12345u);
    // An empty file gives 0, not a failure; the default of 1 shows that a value was actually
    // returned.
    EXPECT_EQ(vnk::get_file_size(tmp.path() / "empty").value_or(1), 0u);
    auto missing = vnk::get_file_size(tmp.path() / "missing");
    ASSERT_FALSE(missing);
    // The error text is the system message followed by the error number.
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(get_file_size_test, file_size_text_parses_digits_with_an_optional_plus_below_two_to_the_64) {
    struct row {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // Only decimal digits with at most one leading plus are accepted. Leading zeros are fine, and
    // 2^64 − 1 is the largest value; one more overflows and is refused. Spaces, units, signs other
    // than plus, exponents and hex prefixes are refused.
    for (const auto& [text, value] :
         {row{"0", 0}, row{"123", 123}, row{"+42", 42}, row{"007", 7},
          row{"18446744073709551615", 18446744073709551615u}, row{"18446744073709551616", std::nullopt},
          row{"", std::nullopt}, row{"+", std::nullopt}, row{"++1", std::nullopt}, row{"-1", std::nullopt},
          row{"12 MB", std::nullopt}, row{" 12", std::nullopt}, row{"1e3", std::nullopt},
          row{"0x10", std::nullopt}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(vnk::parse_file_size(text), value);
    }
}

// Runs a task to its end on the calling thread: a forked child has none of the threads
// through which the runtime's completions travel.
template <class T>
void run_here(asio::awaitable<T> task) {
    // The task runs on a new io_context on the calling thread. The completion handler drops any
    // exception, and run() returns once the task is done.
    asio::io_context context;
    asio::co_spawn(context, std::move(task), [](std::exception_ptr, auto&&...) {});
    context.run();
}

TEST_F(update_test, a_finished_update_really_ends_the_process_with_zero_and_flushed_output) {
    fs::create_directories(install);
    const auto out = m_tmp.path() / "stdout.txt";
    // The versions are equal, so the run goes straight to finishing and ending the process.
    const auto conf = installed("1.1.0", "1.1.3");
    // The block runs in a child process with the real exit handler. Standard output is fully
    // buffered into a file, so lines missing from the file would show that the output was not
    // flushed before exit. Reaching _Exit(4) means the run returned without ending the process,
    // which fails the expected exit code of 0.
    EXPECT_EXIT(
        {
            vnk::set_exit_handler({});
            if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(3);
            static char buffer[1 << 16];
            std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
            vnk::ConfState c;
            vnk::ServerState s;
            run_here([](vnk::ConfState c, vnk::ServerState s, vnk::Conf conf,
                        vnk::PlatformInfo info) -> asio::awaitable<void> {
                auto held = co_await vnk::lock_both(c, s);
                *held.conf = conf;
                *held.server = info;
            }(c, s, conf, versions));
            run_here(vnk::download_file_new({}, c, s));
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    const auto printed = vnk::test::read_text(out);
    // The first line and its blank line take 27 characters; the output must start with them.
    EXPECT_EQ(printed.substr(0, 27), "Checking game status ... \n\n");
    EXPECT_EQ(printed.substr(printed.size() - 12), "reiniciando\n");
    EXPECT_EQ(conf_file(), conf);
    // The real exit also restarts the program, and the restarted copy records a start with no
    // arguments.
    EXPECT_EQ(vnk::test::wait_for_lines(restart_record()).substr(0, 7), "argc=1 ");
}

}  // namespace
