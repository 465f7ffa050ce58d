// A test process that dies, however it dies, leaves nothing it started running.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Gone, or a zombie that nobody but init will collect.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(test_scope_test, what_a_dead_test_started_ends_with_it) {
    struct row {
        const char* mode;
        int kill_with;  // 0: the helper leaves by itself
    };
    for (row r : {row{"wait", SIGKILL}, row{"wait", SIGSEGV}, row{"exit", 0}}) {
        SCOPED_TRACE(std::string(r.mode) + " " + std::to_string(r.kill_with));
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(VNK_SCOPE_HELPER), const_cast<char*>(r.mode), nullptr};
        pid_t helper = 0;
        ASSERT_EQ(posix_spawn(&helper, VNK_SCOPE_HELPER, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* from = fdopen(out[0], "r");
        int child = 0, grandchild = 0;
        ASSERT_EQ(std::fscanf(from, "%d %d", &child, &grandchild), 2);
        std::fclose(from);
        ASSERT_FALSE(ended(child));

        if (r.kill_with) kill(helper, r.kill_with);
        int status = 0;
        ASSERT_EQ(waitpid(helper, &status, 0), helper);
        EXPECT_TRUE(ends_within(child, 10s)) << "child " << child << " outlived the test";
        EXPECT_TRUE(ends_within(grandchild, 10s)) << "grandchild " << grandchild << " outlived the test";
        kill(child, SIGKILL);
        kill(grandchild, SIGKILL);
    }
}

}  // namespace
