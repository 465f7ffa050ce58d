// A test process in miniature for the scope test: it starts a child and an orphaned grandchild,
// prints their pids, then waits to be killed (`wait`) or leaves at once through exit() (`exit`).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "300";
    char* sleep_argv[] = {sleep_path, seconds, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, sleep_path, nullptr, nullptr, sleep_argv, environ) != 0) return 3;

    // The grandchild's parent leaves at once, so it belongs to no one but the group.
    int fds[2];
    if (pipe(fds) != 0) return 3;
    pid_t middle = fork();
    if (middle == 0) {
        pid_t grandchild = 0;
        posix_spawn(&grandchild, sleep_path, nullptr, nullptr, sleep_argv, environ);
        (void)!write(fds[1], &grandchild, sizeof grandchild);
        _exit(0);
    }
    pid_t grandchild = 0;
    if (read(fds[0], &grandchild, sizeof grandchild) != sizeof grandchild || grandchild <= 0) return 3;
    waitpid(middle, nullptr, 0);

    std::printf("%d %d\n", child, grandchild);
    std::fflush(stdout);
    if (std::strcmp(argv[1], "exit") == 0) std::exit(1);
    pause();
    return 0;
}
