// Linked into every test executable: the test process leads a process group of its own, and
// a reaper ends that group once the test process is gone, whatever ended it.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

// Runs before main, while the process has one thread, so the group is in place before any
// test starts a child.
struct test_scope {
    test_scope() {
        // A process started by a shell as a job of its own already leads its group; one
        // started by ctest or inside a pipeline does not, and must not take others down.
        if (getpgrp() != getpid() && setpgid(0, 0) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The reaper keeps none of our descriptors: a pipe it held open would keep whoever
        // reads our output waiting for its end.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::string self = std::to_string(getpid());
        char* argv[] = {const_cast<char*>(VNK_TEST_REAPER), self.data(), nullptr};
        pid_t pid = 0;
        if (int err = posix_spawn(&pid, VNK_TEST_REAPER, &actions, nullptr, argv, environ); err != 0)
            std::fprintf(stderr, "cannot start %s: error %d\n", VNK_TEST_REAPER, err);
        posix_spawn_file_actions_destroy(&actions);
    }
};
const test_scope g_scope;

}  // namespace
