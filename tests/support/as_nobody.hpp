#pragma once

// Runs a piece of a test as an unprivileged user, for folders that the user may not write.
// The tests run as root, whom no permission stops.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

namespace vnk::test {

inline constexpr uid_t nobody_id = 65534;

// Runs `body` in a forked child as user and group 65534 with no supplementary groups, as
// `setpriv --reuid --regid --clear-groups` would, its standard output going to `out`. The
// child's exit code is `body`'s result; nothing when this process cannot switch users.
inline std::optional<int> run_as_nobody(const std::function<int()>& body, const std::filesystem::path& out) {
    if (::geteuid() != 0) return std::nullopt;
    constexpr int cannot_switch = 77;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(cannot_switch);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody_id, nobody_id, nobody_id) != 0 ||
            ::setresuid(nobody_id, nobody_id, nobody_id) != 0)
            ::_exit(cannot_switch);
        const int code = body();
        std::fflush(stdout);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == cannot_switch) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace vnk::test
