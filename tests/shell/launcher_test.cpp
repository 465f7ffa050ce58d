// The launcher executable itself under a private X server, against a slow loopback
// update server: start-up order, the window's size, closing, and a failed start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/shell/x11_probe.hpp"
#include "tests/shell/xvfb.hpp"
#include "tests/support/test_server.hpp"

// Last: its macros (None, Status, True, ...) would clash with the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one X server shared by every test in this process; the environment below creates it before
// the first test and deletes it after the last.
vnk::test::xvfb* g_server = nullptr;

class display_env : public ::testing::Environment {
public:
    void SetUp() override {
        g_server = new vnk::test::xvfb;
        ASSERT_FALSE(g_server->display().empty()) << "Xvfb did not start";
    }
    void TearDown() override { delete g_server; }
};
// The variable exists only so the registration runs during static initialisation; googletest takes
// ownership of the environment object and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new display_env);

// Returns the whole file as bytes. A missing or unreadable file gives an empty string, which out()
// relies on before the launcher has written anything and descendant_names relies on for
// non-process entries under /proc.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One version entry of the update answer: the version appears both as the version and at the end
// of a loopback download link, with a fixed checksum and size.
std::string version_json(const std::string& v) {
    return R"({"version":")" + v + R"(","sha256sum":"00","file_size":"1","download_link":"http://127.0.0.1:9/)" + v +
           R"("})";
}

// One launcher process with its own install folder, registry file and profile folders.
class launcher_run {
public:
    // The root is unique per test process and per run, e.g. vnk-launcher-1234-0 and then
    // vnk-launcher-1234-1. The registry file names the install folder as GameDirectory, and start
    // points XDG_CONFIG_DIRS at the folder holding it.
    launcher_run() {
        m_root = fs::temp_directory_path() / ("vnk-launcher-" + std::to_string(getpid()) + "-" +
                                              std::to_string(s_count++));
        fs::create_directories(m_root / "install");
        fs::create_directories(m_root / "xdg" / "vornakeep");
        std::ofstream(m_root / "xdg" / "vornakeep" / "HKLM.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
               "{6B2E94D1-7C35-4A8F-9E06-3D51C8A7F2B4}_is1]\r\n"
               "\"Inno Setup CodeFile: GameDirectory\"=\""
            << (m_root / "install").string() << "\"\r\n";
    }
    // A launcher still running is killed and reaped; wait_exit sets m_pid to -1 after reaping, so
    // a finished pid is never signalled again. The error_code overload keeps remove_all from
    // throwing here.
    ~launcher_run() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path install() const { return m_root / "install"; }

    // Nothing escapes url or the install path, so both must be free of quotes and backslashes to
    // keep the JSON valid.
    void write_conf(const std::string& url) {
        std::ofstream(install() / "vnk_conf.json")
            << R"({"url":")" << url << R"(","path":")" << install().string()
            << R"(","release_version":"r1","patch_version":"p1","launcher_version":"0.0.4","system":"windows","name":"t"})";
    }

    // The child inherits the test's environment with three changes. WAYLAND_DISPLAY is dropped and
    // GDK_BACKEND is forced so GTK uses the private X display. The XDG folders are moved under the
    // root. An override with an empty value deletes the variable, as the no-display test does with
    // DISPLAY; any other value replaces it.
    void start(std::map<std::string, std::string> env_overrides) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env.erase("WAYLAND_DISPLAY");
        env["GDK_BACKEND"] = "x11";
        env["DISPLAY"] = g_server->display();
        env["XDG_CONFIG_DIRS"] = (m_root / "xdg").string();
        env["XDG_DATA_HOME"] = (m_root / "data").string();
        env["XDG_CACHE_HOME"] = (m_root / "cache").string();
        for (auto& [k, v] : env_overrides) {
            if (v.empty()) {
                env.erase(k);
            } else {
                env[k] = v;
            }
        }
        // envp points into the strings held by flat, so flat must stay unchanged and alive until
        // posix_spawn returns. The map gives each variable exactly once, in sorted order.
        std::vector<std::string> flat;
        for (auto& [k, v] : env) flat.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : flat) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output and error go to files that are truncated at each start, so
        // out() and err() see only this run.
        posix_spawn_file_actions_addopen(&actions, 1, (m_root / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (m_root / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* argv[] = {const_cast<char*>(VNK_LAUNCHER), nullptr};
        int rc = posix_spawn(&m_pid, VNK_LAUNCHER, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // A fatal failure here returns from start only; the calling test goes on with no process.
        ASSERT_EQ(rc, 0);
    }

    std::string out() const { return read(m_root / "out.txt"); }
    std::string err() const { return read(m_root / "err.txt"); }

    // Rereads the whole output file every 20 ms, so the text may appear anywhere in it. Returns
    // false when the limit passes first.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A process ended by a signal is reported as 128 plus the signal, as shells do, e.g. SIGKILL
    // gives 137. On timeout it returns nothing and leaves the process to the destructor.
    std::optional<int> wait_exit(std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // The names of the launcher's descendant processes, as the kernel shows them.
    std::vector<std::string> descendant_names() const {
        // A snapshot of every process, keyed by pid, holding its parent and its kernel name.
        std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string stat = read(entry.path() / "stat");
            // The name sits between the first '(' and the last ')', since it may itself contain
            // spaces or parentheses.
            auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            // Skips ") " to reach the state letter and then the parent pid.
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            // atoi reads the leading pid digits of the stat line.
            procs[std::atoi(stat.c_str())] = {parent, stat.substr(open + 1, close - open - 1)};
        }
        std::vector<std::string> names;
        for (const auto& [pid, info] : procs) {
            // Walks up the parent chain until pid 1 or a parent missing from the snapshot. Any
            // process whose chain reaches the launcher counts, at any depth; one reparented after
            // its parent exited is no longer seen.
            for (pid_t up = info.first; up > 1 && procs.count(up); up = procs[up].first) {
                if (up == m_pid) {
                    names.push_back(info.second);
                    break;
                }
            }
        }
        return names;
    }

private:
    // Distinguishes roots within one process; the pid distinguishes processes.
    static inline int s_count = 0;
    fs::path m_root;
    pid_t m_pid = -1;
};

// A window that has the title but is not yet mapped keeps the loop waiting.
std::optional<vnk::test::x11_probe::window_id> wait_for_window(vnk::test::x11_probe& x, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto w = x.find("Vornakeep"); w && x.facts(*w).viewable) return w;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Both platform keys carry release r2, patch p2 and launcher 0.0.4. The handler holds each request
// for delay and sets answered just before replying; it captures answered by reference.
void serve_versions(vnk::test::test_server& server, std::chrono::milliseconds delay, std::atomic<bool>& answered) {
    const std::string platform = R"({"release":)" + version_json("r2") + R"(,"patch":)" + version_json("p2") +
                                 R"(,"launcher":)" + version_json("0.0.4") + "}";
    const std::string body = R"({"win":)" + platform + R"(,"mac":)" + platform + "}";
    server.raw().Get("/launcher", [=, &answered](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(delay);
        answered = true;
        res.set_content(body, "application/json");
    });
}

// A launcher started against a loopback update server that answers after `delay`.
struct served_launcher {
    // server and answered are declared before run, so the launcher is killed in run's destructor
    // before the server goes away.
    vnk::test::test_server server;
    std::atomic<bool> answered{false};
    launcher_run run;

    // The handler is in place and the conf names the server's URL before the launcher starts.
    explicit served_launcher(std::chrono::milliseconds delay, std::map<std::string, std::string> env = {}) {
        serve_versions(server, delay, answered);
        server.start();
        run.write_conf(server.url("/launcher"));
        run.start(std::move(env));
    }
};

// The window's physical size, not resizable; closing it ends the launcher with 0.
void expect_fixed_size_then_close(vnk::test::x11_probe& x, vnk::test::x11_probe::window_id window,
                                  launcher_run& run, int width, int height) {
    auto facts = x.facts(window);
    EXPECT_EQ(facts.width, width);
    EXPECT_EQ(facts.height, height);
    // fixed_size holds only when the minimum and maximum size hints both equal the current size.
    EXPECT_TRUE(facts.fixed_size);
    x.request_close(window);
    // The close request must end the launcher with status 0 within 60 s.
    EXPECT_EQ(run.wait_exit(), std::optional<int>(0));
}

TEST(launcher_test, window_waits_empty_for_the_first_request_then_serves_the_page) {
    // The server holds the request for 4 s, so the checks before the second wait_for_output pass
    // only if the window and the web process appear within that time.
    served_launcher s(4s);
    auto& [server, answered, run] = s;

    vnk::test::x11_probe x(g_server->display());
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(run.wait_for_output("Requesting server data from: " + server.url("/launcher"))) << run.out();
    auto window = wait_for_window(x, 30s);
    ASSERT_TRUE(window) << "no window while the request waits";
    // The web process starts beside the hook, with no page in it yet.
    auto web_process_up = [&] {
        auto names = run.descendant_names();
        // The kernel keeps at most 15 characters of a process name, hence the cut-off spelling.
        return std::find(names.begin(), names.end(), "WebKitWebProces") != names.end();
    };
    auto until = std::chrono::steady_clock::now() + 3s;
    while (!web_process_up() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(web_process_up()) << "the web process waits for the hook";
    EXPECT_FALSE(answered.load()) << "the window came only after the answer";
    EXPECT_EQ(run.out().find("leptos_data"), std::string::npos) << "the page ran before the hook ended";

    ASSERT_TRUE(run.wait_for_output("leptos_data")) << run.out();
    const std::string out = run.out();
    // The trailing newline keeps a longer path that shares this prefix from matching.
    auto path_at = out.find("path " + run.install().string() + "\n");
    auto request_at = out.find("Requesting server data from:");
    auto data_at = out.find("leptos_data");
    ASSERT_NE(path_at, std::string::npos) << out;
    EXPECT_LT(path_at, request_at);
    EXPECT_LT(request_at, data_at);
    // The first command already finds the answer of the first request.
    EXPECT_NE(out.find("r2", data_at), std::string::npos) << out.substr(data_at);

    // 290 by 520 at scale 1.
    expect_fixed_size_then_close(x, *window, run, 290, 520);
}

#if VNK_LAUNCHER_HAS_UI
// The web view writes the page's console to standard error. The UI's start, from the
// module's streaming compile to its first reply, leaves no warning and no error there.
TEST(launcher_test, the_page_console_is_clean_at_start) {
    served_launcher s(0ms);
    launcher_run& run = s.run;
    auto until = std::chrono::steady_clock::now() + 60s;
    // Waits up to 60 s for the launcher's data line on standard error; if it never comes, the test
    // still checks what was written.
    while (run.err().find("Local data:") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    // Anything the page would still say about its start comes behind: the engine reports a
    // preload that nothing used three seconds after the load event.
    std::this_thread::sleep_for(4s);
    const std::string err = run.err();
    ASSERT_NE(err.find("CONSOLE LOG"), std::string::npos) << "no console line of the page\n" << err;
    // "CONSOLE LOG text", "CONSOLE WARN text", "CONSOLE JS ERROR text", ...
    const std::regex complaint(R"(CONSOLE ([A-Z]+ )?(WARN|ERROR) )");
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(std::regex_search(line, complaint)) << line;
}
#endif

TEST(launcher_test, scale_factor_two_doubles_the_window) {
    served_launcher s(0ms, {{"GDK_SCALE", "2"}});
    launcher_run& run = s.run;
    vnk::test::x11_probe x(g_server->display());
    auto window = wait_for_window(x);
    ASSERT_TRUE(window);
    // Twice the 290 by 520 of scale 1.
    expect_fixed_size_then_close(x, *window, run, 580, 1040);
}

// GTK makes and drops windows while the probe looks: a window gone between two requests is
// only a window that is not there, not the end of the test process.
TEST(launcher_test, the_probe_outlives_windows_that_vanish) {
    Display* other = XOpenDisplay(g_server->display().c_str());
    ASSERT_NE(other, nullptr);
    // A second connection creates a titled, never-mapped window. XSync makes it exist on the
    // server before the probe looks for it.
    Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(other, gone, "Vornakeep-gone");
    XSync(other, False);
    vnk::test::x11_probe x(g_server->display());
    ASSERT_TRUE(x.find("Vornakeep-gone"));
    XDestroyWindow(other, gone);
    XSync(other, False);
    XCloseDisplay(other);

    // The probe now queries a destroyed id. Its error handler absorbs the BadWindow errors, so
    // facts returns default values and request_close sends into nothing, all without ending the
    // test process.
    EXPECT_FALSE(x.find("Vornakeep-gone"));
    auto facts = x.facts(gone);
    EXPECT_EQ(facts.width, 0);
    EXPECT_FALSE(facts.viewable);
    x.request_close(gone);
    EXPECT_FALSE(x.find("Vornakeep-gone"));
}

TEST(launcher_test, no_display_is_a_fatal_start) {
    launcher_run run;
    run.write_conf("http://127.0.0.1:9/launcher");
    // The empty value removes DISPLAY entirely; the launcher must exit with 101 and report the
    // failed start on standard error.
    run.start({{"DISPLAY", ""}});
    EXPECT_EQ(run.wait_exit(), std::optional<int>(101));
    EXPECT_NE(run.err().find("running the application failed"), std::string::npos) << run.err();
}

}  // namespace
