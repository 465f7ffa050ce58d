// Ends a test's process group once the test process is gone, however it ended: a crash, an
// exit from inside a library, SIGKILL, a timeout. Everything the test started (launchers,
// X servers, web servers, browsers) is in that group unless it left it on purpose.
//
// Usage: vnk_test_reaper <test pid>
// The test starts the reaper as its own child, while it leads its process group.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const pid_t test = static_cast<pid_t>(std::atol(argv[1]));
    if (test <= 1) return 2;
    // Out of the group it ends, so that ending the group (by us or a timeout) spares the reaper.
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);

    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
    // Still our parent after the pidfd was taken, so the pidfd is the test's and not a reused
    // pid's; otherwise the test has already ended.
    if (pidfd >= 0 && getppid() == test) {
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }

    // A polite end first, so X servers and web servers remove their sockets and locks.
    if (kill(-test, SIGTERM) != 0) return 0;
    using namespace std::chrono;
    const auto until = steady_clock::now() + 2s;
    while (steady_clock::now() < until) {
        if (kill(-test, 0) != 0 && errno == ESRCH) return 0;
        std::this_thread::sleep_for(20ms);
    }
    kill(-test, SIGKILL);
    return 0;
}
