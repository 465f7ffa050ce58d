/*
 * Starts programs, opens files with the desktop's default application, finds the running
 * executable and ends the process. A started program would inherit its starter's signal mask and
 * dispositions. posix_spawn is therefore told to use an empty mask and default handlers, while the
 * GIO launch runs inside signals_unblocked. exit_process calls a handler that set_exit_handler
 * stores under a mutex, then ends with _exit.
 */
#include "platform/process.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file.hpp"

extern char** environ;

namespace vnk {

namespace {

template <class T, void (*Free)(T*)>
struct deleter {
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};
// GFile and GAppInfo are GObjects, released by dropping a reference.
void unref_file(GFile* p) { g_object_unref(p); }
void unref_app_info(GAppInfo* p) { g_object_unref(p); }
using gfile_ptr = std::unique_ptr<GFile, deleter<GFile, unref_file>>;
using app_info_ptr = std::unique_ptr<GAppInfo, deleter<GAppInfo, unref_app_info>>;
using gerror_ptr = std::unique_ptr<GError, deleter<GError, g_error_free>>;

// Worker threads of the runtime run with every signal blocked (Asio blocks them while it
// creates its threads), and a started program inherits its starter's mask.
class signals_unblocked {
public:
    // pthread_sigmask changes only the calling thread; the saved mask is put back by the
    // destructor, so only the code in this object's scope runs unblocked.
    signals_unblocked() {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, &m_saved);
    }
    ~signals_unblocked() { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }
    signals_unblocked(const signals_unblocked&) = delete;
    signals_unblocked& operator=(const signals_unblocked&) = delete;

private:
    sigset_t m_saved;
};

// Only a regular file lacking the owner execute bit is changed; all other mode bits are kept, so
// 0644 becomes 0744.
void add_owner_execute_bit(const std::filesystem::path& exe) {
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR)) return;
    // A failure here shows up as the start's own error.
    ::chmod(exe.c_str(), (st.st_mode & 07777) | S_IXUSR);
}

// Guards exit_handler between set_exit_handler and exit_process.
std::mutex exit_mutex;
std::function<void()> exit_handler;

}  // namespace

// The program gets only its own path as argv and this process's environment; its pid is not kept
// or waited on.
result<void> start_process(const std::filesystem::path& exe) {
    add_owner_execute_bit(exe);

    posix_spawnattr_t attr;
    if (int err = posix_spawnattr_init(&attr); err != 0) return make_error(os_error_text(err));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return make_error(os_error_text(err));
    return {};
}

result<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error(ec.message());
    return path;
}

// True when the target has any character other than newline, as the pattern ".+" would: "\n\n"
// fails, "a\n" passes.
bool matches_open_pattern(std::string_view target) { return target.find_first_not_of('\n') != target.npos; }

result<void> open_with_default_app(std::string_view target) {
    if (!matches_open_pattern(target)) return make_error("the path does not match the open pattern \".+\"");

    std::string path(target);
    gfile_ptr file(g_file_new_for_path(path.c_str()));
    GError* raw = nullptr;
    app_info_ptr app(g_file_query_default_handler(file.get(), nullptr, &raw));
    if (!app) {
        gerror_ptr err(raw);
        return make_error(err ? err->message : "no default application");
    }

    // A one-node list pointing at `file`, which lives until this function returns.
    GList files{file.get(), nullptr, nullptr};
    signals_unblocked unblocked;
    if (!g_app_info_launch(app.get(), &files, nullptr, &raw)) {
        gerror_ptr err(raw);
        return make_error(err ? err->message : "the default application could not be started");
    }
    return {};
}

void set_exit_handler(std::function<void()> handler) {
    std::lock_guard lock(exit_mutex);
    exit_handler = std::move(handler);
}

// The handler is copied under the lock and run outside it, so it may call set_exit_handler without
// deadlock. _exit skips atexit work and static destructors, hence the explicit flushes.
void exit_process() {
    std::cout.flush();
    std::fflush(stdout);
    std::function<void()> handler;
    {
        std::lock_guard lock(exit_mutex);
        handler = exit_handler;
    }
    if (handler) handler();
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace vnk
