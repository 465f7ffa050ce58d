/*
 * Tests the local configuration: how `load_local_conf` reacts to missing, broken, outdated and
 * misplaced files, how `write_local_conf` replaces the file (through links, across permissions and
 * when a write fails halfway), how leftovers are cleared, and how `read_install_dirs` reads a
 * registry file found through `XDG_CONFIG_DIRS`. Each test gets its own root folder with `install`
 * and `other` subfolders, and the fixture's runtime drives the coroutines. Output is captured
 * through a pipe so that tests under a file-size limit can still read it.
 */
#include "launcher/conf.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/as_nobody.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/scoped_env.hpp"

namespace vnk {
namespace {

namespace fs = std::filesystem;

// Collects standard output through a pipe, which a file-size limit does not touch.
class stdout_capture {
public:
    // Flushes first so text buffered earlier does not end up in this capture. The write end is
    // closed after `dup2`, so fd 1 holds the only copy and the reader sees end-of-file once
    // `finish` restores fd 1.
    stdout_capture() {
        std::fflush(stdout);
        if (::pipe(m_pipe) != 0) throw std::runtime_error("pipe");
        m_saved = ::dup(1);
        ::dup2(m_pipe[1], 1);
        ::close(m_pipe[1]);
        // The reader drains the pipe while the test runs, so a writer never blocks on a full pipe.
        m_reader = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(m_pipe[0], buf, sizeof buf)) > 0;) m_text.append(buf, n);
        });
    }
    // If an assertion leaves the test early, this still restores fd 1 and joins the reader.
    ~stdout_capture() {
        if (m_reader.joinable()) finish();
    }
    // Flushes stdio into the pipe before fd 1 is restored. Restoring drops the last write end, the
    // reader then ends, and `m_text` is safe to read after the join.
    std::string finish() {
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        m_reader.join();
        ::close(m_pipe[0]);
        return m_text;
    }

private:
    int m_pipe[2]{};
    int m_saved = -1;
    std::thread m_reader;
    std::string m_text;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens with the default truncating mode and creates no parent folders.
void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Matches anywhere in the output, not only whole lines.
bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// Sorted and non-recursive, so comparisons do not depend on the order the directory lists its
// entries.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class conf_test : public ::testing::Test {
protected:
    // The pid and the test name keep concurrent runs and different tests apart. The removal clears
    // what a crashed run with the same pid left behind.
    void SetUp() override {
        m_root =
            fs::temp_directory_path() / ("vnk-conf-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "install");
        fs::create_directories(m_root / "other");
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path dir() const { return m_root / "install"; }
    // Empties both folders for the next case of a table.
    void empty_folders() const {
        for (const auto& folder : {dir(), other()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }
    fs::path other() const { return m_root / "other"; }

    // Runs one load of the install directory with running version 0.0.4; returns its output.
    std::string load(ConfState conf) {
        stdout_capture capture;
        auto done = m_rt.block_on(load_local_conf(dir().string(), "0.0.4", conf));
        EXPECT_TRUE(done);
        return capture.finish();
    }

    // Copies the state out under its lock.
    Conf stored(ConfState conf) {
        return *m_rt.block_on(
            [](ConfState c) -> asio::awaitable<Conf> { co_return *co_await c.lock(); }(conf));
    }

    // Field order is url, path, release, patch, launcher, system and name. The launcher version
    // defaults to 0.0.3, one step behind the running version the load uses.
    Conf file_conf(const std::string& path, const std::string& system,
                   const std::string& launcher = "0.0.3") {
        return Conf{"https://example.test/launcher", path, "1.0", "1.0.1", launcher, system, "Vornakeep"};
    }

    fs::path m_root;
    runtime m_rt{2};
};

TEST_F(conf_test, load_outcomes) {
    const auto install = dir().string();
    const auto other_dir = other().string();
    struct row {
        const char* what;
        std::optional<std::string> file;       // nothing: no configuration file
        std::optional<Conf> want;              // nothing: the state keeps seven empty texts
        std::optional<std::string> rewritten;  // nothing: the file stays as it was
        std::vector<std::string> lines;
        bool installer_removed;  // the leftover 0.0.4.exe in the install directory
    };
    // The text "0.0.4" is passed to `default_conf` as its second argument, the version `load` also
    // runs with.
    Conf defaults = default_conf(install, "0.0.4");
    Conf from_file = file_conf(install, "windows");
    Conf no_system = file_conf(install, "");
    Conf elsewhere = file_conf(other_dir, "");

    // What a successful load stores: the running version in place of the file's, and "windows"
    // when the file's system is empty.
    auto loaded = [](Conf c) {
        c.launcher_version = "0.0.4";
        if (c.system.empty()) c.system = "windows";
        return c;
    };
    const std::string install_file = (dir() / "vnk_conf.json").string();
    const std::string installer = install + "/0.0.4.exe";

    // Rows that fail to parse (empty file, missing name, six-element array) leave `Conf{}`, keep
    // the installer and print no installer path. An outdated launcher version alone does not
    // rewrite the file; an empty system does. In the last row the installer looked for is under
    // the path the file names, so the one in the install folder stays.
    const row rows[] = {
        {"missing file",
         std::nullopt,
         defaults,
         std::nullopt,
         {"Error loading local configuration No such file or directory (os error 2) " +
              vnk::quoted(install_file) + "\n\n",
          "Installer path: " + vnk::quoted(installer) + "\n", "Launcher installer removed\n"},
         true},
        {"not UTF-8",
         std::string("{\"url\":\"\xff\"}"),
         defaults,
         std::nullopt,
         {"Error loading local configuration stream did not contain valid UTF-8 "},
         true},
        {"empty file", "", std::nullopt, std::nullopt, {"Installer path error..."}, false},
        {"no name",
         "{\"url\":\"u\",\"path\":\"p\",\"release_version\":\"\",\"patch_version\":\"\","
         "\"launcher_version\":\"\",\"system\":\"\"}",
         std::nullopt,
         std::nullopt,
         {"Installer path error...", " at launcher/conf.cpp:"},
         false},
        {"six-element array",
         "[\"u\",\"p\",\"r\",\"q\",\"l\",\"s\"]",
         std::nullopt,
         std::nullopt,
         {"Installer path error..."},
         false},
        {"launcher version 0.0.3",
         conf_to_pretty_json(from_file),
         loaded(from_file),
         std::nullopt,
         {"Local config:\n " + dump_conf(loaded(from_file), dump_style::multi_line) + " \n\n"},
         true},
        {"empty system",
         conf_to_pretty_json(no_system),
         loaded(no_system),
         conf_to_pretty_json(loaded(no_system)),
         {"Os detected: " + dump_conf(Conf{}) + " \n\n",
          "Updating OS info: " + dump_conf(loaded(no_system)) + " \n\n"},
         true},
        {"path elsewhere",
         conf_to_pretty_json(elsewhere),
         loaded(elsewhere),
         std::nullopt,
         {"Installer path: " + vnk::quoted(other_dir + "/0.0.4.exe") + "\n"},
         false},
    };

    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        empty_folders();
        if (r.file) write_all(dir() / "vnk_conf.json", *r.file);
        // Both folders get an installer each time, so the row shows which one the load removed.
        write_all(dir() / "0.0.4.exe", "old installer");
        write_all(other() / "0.0.4.exe", "old installer");

        ConfState conf;
        const auto out = load(conf);
        for (const auto& line : r.lines) EXPECT_TRUE(has(out, line)) << "missing " << line << " in\n" << out;

        EXPECT_EQ(stored(conf), r.want.value_or(Conf{}));
        EXPECT_EQ(fs::exists(dir() / "0.0.4.exe"), !r.installer_removed);
        // A missing file must stay missing: the defaults are only stored, never written.
        if (!r.file) {
            EXPECT_FALSE(fs::exists(dir() / "vnk_conf.json")) << "the load created a file";
        } else {
            EXPECT_EQ(read_all(dir() / "vnk_conf.json"), r.rewritten.value_or(*r.file));
        }
        // After a failed parse the load must not go on to the installer lookup.
        if (!r.want) {
            EXPECT_FALSE(has(out, "Installer path: ")) << out;
        }
    }
}

TEST_F(conf_test, default_configuration_points_at_the_update_server) {
    ConfState conf;
    load(conf);
    const auto url = stored(conf).url;
    // Only the shape of the default URL is checked: scheme, suffix, a non-empty host part and no
    // query.
    ASSERT_TRUE(url.starts_with("https://")) << url;
    ASSERT_TRUE(url.ends_with("/launcher")) << url;
    EXPECT_GT(url.size(), std::string("https:///launcher").size());
    EXPECT_EQ(url.find('?'), std::string::npos);
}

// With the path in `other`, the removal and the rewrite both go there. The install folder's file
// stays as it was read, and `other/vnk_conf.json` holds the stored state.
TEST_F(conf_test, a_path_elsewhere_takes_the_removal_and_the_rewrite) {
    const Conf in_file = file_conf(other().string(), "");
    write_all(dir() / "vnk_conf.json", conf_to_pretty_json(in_file));
    write_all(dir() / "0.0.4.exe", "kept");
    write_all(other() / "0.0.4.exe", "removed");

    ConfState conf;
    const auto out = load(conf);
    EXPECT_TRUE(has(out, "Launcher installer removed\n")) << out;
    EXPECT_TRUE(fs::exists(dir() / "0.0.4.exe"));
    EXPECT_FALSE(fs::exists(other() / "0.0.4.exe"));
    EXPECT_EQ(read_all(dir() / "vnk_conf.json"), conf_to_pretty_json(in_file));
    EXPECT_EQ(read_all(other() / "vnk_conf.json"), conf_to_pretty_json(stored(conf)));
}

// A rewrite into a missing folder prints an error but keeps the filled-in system in the state, and
// does not create the folder.
TEST_F(conf_test, a_rewrite_at_load_that_cannot_create_the_file_keeps_the_state) {
    const Conf in_file = file_conf((m_root / "missing").string(), "");
    write_all(dir() / "vnk_conf.json", conf_to_pretty_json(in_file));
    ConfState conf;
    const auto out = load(conf);
    EXPECT_TRUE(has(out, "Error creating json file")) << out;
    EXPECT_EQ(stored(conf).system, "windows");
    EXPECT_FALSE(fs::exists(m_root / "missing"));
}

TEST_F(conf_test, start_conf_task_prints_and_its_handle_tells_the_end) {
    write_all(dir() / "vnk_conf.json", conf_to_pretty_json(file_conf(dir().string(), "windows")));
    ConfState conf;
    stdout_capture capture;
    // `seen` is empty if `block_on` failed and holds an empty optional if `join` reported that the
    // task did not end normally; both are checked below.
    auto seen = m_rt.block_on([&]() -> asio::awaitable<std::optional<Conf>> {
        auto task = start_conf_task(m_rt, conf, dir().string(), "0.0.4");
        if (!co_await task.join()) co_return std::nullopt;
        co_return *co_await conf.lock();
    }());
    const auto out = capture.finish();
    // The task prints its header and the version before anything else.
    EXPECT_TRUE(out.starts_with("----------- Loading local config ... ---------- \n\nversion: \"0.0.4\"\n"))
        << out;
    ASSERT_TRUE(seen);
    ASSERT_TRUE(*seen);
    EXPECT_EQ((*seen)->url, "https://example.test/launcher");
    EXPECT_EQ((*seen)->launcher_version, "0.0.4");
}

// The dump line comes before the failure, and the success line never prints. The missing folder is
// not created.
TEST_F(conf_test, write_local_conf_into_a_missing_directory_fails) {
    Conf c = file_conf((m_root / "missing").string(), "windows");
    stdout_capture capture;
    auto text = write_local_conf(c);
    const auto out = capture.finish();
    EXPECT_FALSE(text);
    EXPECT_TRUE(has(out, "UPDATING LOCAL CONF " + dump_conf(c) + "\n")) << out;
    EXPECT_TRUE(has(out, "Error al crear el archivo JSON\n")) << out;
    EXPECT_FALSE(has(out, "Updating local conf:")) << out;
    EXPECT_FALSE(fs::exists(m_root / "missing"));
}

// The returned text is exactly what lands in the file. The file's 0640 mode survives, and no
// temporary file is left next to it.
TEST_F(conf_test, write_local_conf_replaces_the_file) {
    write_all(dir() / "vnk_conf.json", "old text that is longer than nothing");
    fs::permissions(dir() / "vnk_conf.json", fs::perms(0640));
    Conf c = file_conf(dir().string(), "windows", "0.0.4");
    stdout_capture capture;
    auto text = write_local_conf(c);
    const auto out = capture.finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(read_all(dir() / "vnk_conf.json"), *text);
    EXPECT_EQ(fs::status(dir() / "vnk_conf.json").permissions(), fs::perms(0640));
    EXPECT_TRUE(has(out, "conf path " + vnk::quoted((dir() / "vnk_conf.json").string()) + "\n")) << out;
    EXPECT_TRUE(has(out, "Updating local conf: " + dump_conf(c) + "\n")) << out;
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"vnk_conf.json"});
}

// Where the file is reached through a link, or an earlier process left its half-made
// new files, the write still lands whole in the file that holds the configuration.
TEST_F(conf_test, write_local_conf_lands_in_the_real_file) {
    // Each row prepares the folder, and `holder` is where the text must end up. The first row
    // takes 64 temporary names built from this pid, so the write still has to find a free one.
    struct row {
        const char* what;
        std::function<void()> prepare;
        fs::path holder;  // the file that must hold the new text
    };
    const fs::path file = dir() / "vnk_conf.json";
    const row rows[] = {
        {"leftovers of a process with our pid",
         [&] {
             write_all(file, "old");
             for (int n = 0; n < 64; ++n)
                 write_all(
                     dir() / ("vnk_conf.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)),
                     "");
         },
         file},
        {"relative link",
         [&] {
             write_all(other() / "real.json", "old");
             // A relative link is resolved against the link's own folder, here `install`.
             fs::create_symlink("../other/real.json", file);
         },
         other() / "real.json"},
        {"link to a link",
         [&] {
             write_all(other() / "real.json", "old");
             fs::create_symlink(other() / "real.json", other() / "middle.json");
             fs::create_symlink(other() / "middle.json", file);
         },
         other() / "real.json"},
        {"dangling link", [&] { fs::create_symlink(other() / "new.json", file); }, other() / "new.json"},
    };
    Conf c = file_conf(dir().string(), "windows", "0.0.4");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        empty_folders();
        r.prepare();
        // Read before the write, so the check below shows the link was kept and not replaced by a
        // plain file.
        const bool was_link = fs::is_symlink(file);
        stdout_capture capture;
        auto text = write_local_conf(c);
        const auto out = capture.finish();
        ASSERT_TRUE(text) << out;
        EXPECT_EQ(read_all(r.holder), *text);
        EXPECT_EQ(fs::is_symlink(file), was_link);
        EXPECT_EQ(read_all(file), *text);
    }
}

// Only regular files named `vnk_conf.json.tmp-` plus a non-empty suffix such as `1234-0` or a long
// hex string are removed. A suffix like "notes", an empty suffix, another base name and a folder
// are all kept.
TEST_F(conf_test, leftovers_of_earlier_writes_are_removed_and_nothing_else) {
    const std::vector<std::string> ours = {"vnk_conf.json.tmp-1234-0", "vnk_conf.json.tmp-0123456789abcdef"};
    const std::vector<std::string> theirs = {"vnk_conf.json", "vnk_conf.json.bak", "vnk_conf.json.tmp-notes",
                                             "vnk_conf.json.tmp-", "other.json.tmp-1234-0"};
    for (const auto& name : ours) write_all(dir() / name, "");
    for (const auto& name : theirs) write_all(dir() / name, "");
    fs::create_directories(dir() / "vnk_conf.json.tmp-99-9");  // a folder is never ours
    remove_conf_leftovers(dir().string());
    std::vector<std::string> kept = theirs;
    kept.push_back("vnk_conf.json.tmp-99-9");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir()), kept);
}

// An install directory that only an administrator may write, holding a configuration
// file that the user may: the write goes into the file itself, as a plain write does.
TEST_F(conf_test, write_local_conf_in_a_directory_the_user_may_not_write) {
    // The user may write a file it owns but not one owned by root; in both cases the folder itself
    // stays closed to it.
    struct row {
        const char* what;
        uid_t file_owner;
        bool written;
    };
    const fs::path file = dir() / "vnk_conf.json";
    const std::string previous = conf_to_pretty_json(file_conf(dir().string(), "windows", "0.0.3"));
    Conf c = file_conf(dir().string(), "windows", "0.0.4");
    for (const auto& r : {row{"the user's file", test::nobody_id, true}, row{"root's file", 0, false}}) {
        SCOPED_TRACE(r.what);
        write_all(file, previous);
        fs::permissions(file, fs::perms(0644));
        // Giving the file to another user needs privilege; without it the test fails here.
        ASSERT_EQ(::chown(file.c_str(), r.file_owner, r.file_owner), 0);
        fs::permissions(dir(), fs::perms(0755));
        // 0755 on the root lets the other user reach the install folder but not create files in
        // it.
        fs::permissions(m_root, fs::perms(0755));

        // `run_as_nobody` gives no code when it cannot switch users; the child's output goes to
        // `other/out.txt`.
        const auto code =
            test::run_as_nobody([&] { return write_local_conf(c) ? 0 : 1; }, other() / "out.txt");
        if (!code) GTEST_SKIP() << "cannot run as another user here";
        const auto out = read_all(other() / "out.txt");
        EXPECT_EQ(*code, r.written ? 0 : 1) << out;
        EXPECT_EQ(read_all(file), r.written ? conf_to_pretty_json(c) : previous);
        EXPECT_EQ(has(out, "Error al crear el archivo JSON\n"), !r.written) << out;
        EXPECT_EQ(has(out, "Updating local conf: "), r.written) << out;
        // Whether or not the write worked, no temporary file is left.
        EXPECT_EQ(names_in(dir()), std::vector<std::string>{"vnk_conf.json"});
    }
}

// A 16-byte file-size limit and a 4096-character name make the new text far too large to write.
// The previous file must stay whole, and no temporary file may remain.
TEST_F(conf_test, a_write_that_fails_halfway_leaves_the_previous_file_whole) {
    const std::string previous = conf_to_pretty_json(file_conf(dir().string(), "windows", "0.0.3"));
    write_all(dir() / "vnk_conf.json", previous);
    Conf c = file_conf(dir().string(), "windows", "0.0.4");
    c.name = std::string(4096, 'n');

    std::string out;
    // `result` needs a value to start from, so a placeholder error is stored until the write
    // replaces it.
    result<std::string> text = make_error("not run");
    {
        // The block ends the limit and the capture before anything is read or checked.
        test::file_size_limit limit(16);
        stdout_capture capture;
        text = write_local_conf(c);
        out = capture.finish();
    }
    EXPECT_FALSE(text);
    EXPECT_EQ(read_all(dir() / "vnk_conf.json"), previous);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"vnk_conf.json"})
        << "a temporary file was left behind";
    EXPECT_TRUE(has(out, "Error writting json file")) << out;
}

// An empty system makes the load rewrite the file. When that rewrite fails, the file stays as it
// was and the state still holds the filled-in system.
TEST_F(conf_test, a_rewrite_at_load_that_fails_halfway_keeps_file_and_state) {
    Conf in_file = file_conf(dir().string(), "");
    in_file.name = std::string(4096, 'n');
    const std::string previous = conf_to_pretty_json(in_file);
    write_all(dir() / "vnk_conf.json", previous);
    ConfState conf;
    std::string out;
    {
        test::file_size_limit limit(16);
        out = load(conf);
    }
    EXPECT_TRUE(has(out, "Error writting json file")) << out;
    EXPECT_EQ(read_all(dir() / "vnk_conf.json"), previous);
    EXPECT_EQ(stored(conf).system, "windows");
}

// Points `XDG_CONFIG_DIRS` at the test's own folder. It starts empty and is set in `SetUp`,
// because only `SetUp` knows `m_root`.
class install_dirs_test : public conf_test {
protected:
    void SetUp() override {
        conf_test::SetUp();
        m_dirs.set((m_root / "xdg").string());
    }
    test::scoped_env m_dirs{"XDG_CONFIG_DIRS", ""};
};

TEST_F(install_dirs_test, registry_outcomes) {
    const std::string section =
        std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\") + install_key +
        "]\r\n";
    // "%USERPROFILE%\G" as a REG_EXPAND_SZ.
    const std::string expand =
        "hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,4f,00,46,00,49,00,4c,00,45,00,25,00,5c,00,47,00,00,"
        "00";
    // When the key is missing or the value is not a string, the `c:\vnk` default is used. An empty
    // string is returned as empty, and an expandable string is returned unexpanded. `key_errors`
    // counts the "Error getting registry keys" lines.
    struct row {
        const char* what;
        std::optional<std::string> file;
        std::string launcher;
        std::string game;
        std::vector<std::string> lines;
        int key_errors;
    };
    const row rows[] = {
        {"no key", std::nullopt, "c:\\vnk", "c:\\vnk", {"Install registry key: Err("}, 1},
        {"both strings",
         section +
             "\"Inno Setup CodeFile: LauncherDirectory\"=\"C:\\\\L\"\r\n"
             "\"Inno Setup CodeFile: GameDirectory\"=" +
             expand + "\r\n",
         "C:\\L",
         "%USERPROFILE%\\G",
         {"Install registry key: Ok(\"C:\\\\L\")\n", "Install registry key: Ok(\"%USERPROFILE%\\\\G\")\n"},
         0},
        {"game dir a dword",
         section + "\"Inno Setup CodeFile: GameDirectory\"=dword:00000001\r\n",
         "c:\\vnk",
         "c:\\vnk",
         {"REG_DWORD"},
         0},
        {"game dir empty",
         section + "\"Inno Setup CodeFile: GameDirectory\"=\"\"\r\n",
         "c:\\vnk",
         "",
         {"Install registry key: Ok(\"\")\n"},
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Cleared for every row, so the "no key" row finds no file at all.
        fs::remove_all(m_root / "xdg");
        if (r.file) {
            // The rows show the registry file is read from `vornakeep/HKLM.reg` under the first
            // configuration folder.
            fs::create_directories(m_root / "xdg" / "vornakeep");
            write_all(m_root / "xdg" / "vornakeep" / "HKLM.reg", *r.file);
        }
        stdout_capture capture;
        auto [launcher, game] = read_install_dirs();
        const auto out = capture.finish();
        EXPECT_EQ(launcher, r.launcher);
        EXPECT_EQ(game, r.game);
        for (const auto& line : r.lines) EXPECT_TRUE(has(out, line)) << "missing " << line << " in\n" << out;

        int key_errors = 0, value_lines = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            key_errors += line.starts_with("Error getting registry keys ");
            value_lines += line.starts_with("Install registry key: ");
        }
        EXPECT_EQ(key_errors, r.key_errors) << out;
        // Every read prints exactly one value line for each of the two directories, whatever the
        // outcome.
        EXPECT_EQ(value_lines, 2) << out;
    }
}

}  // namespace
}  // namespace vnk
