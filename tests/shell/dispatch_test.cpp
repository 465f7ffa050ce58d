/*
 * Runs vnk::dispatch_command against a runtime and a state registry holding a ConfState and a
 * ServerState. call wraps a promise in a reply_handle and waits up to 30 seconds for the reply.
 * The cases check that command names match exactly and that each command settles with the expected
 * value, and that exit_app ends the process.
 */
#include "shell/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "launcher/state.hpp"

namespace {

using vnk::json;
using namespace std::chrono_literals;

struct outcome {
    bool ok = false;
    json value;
    friend bool operator==(const outcome&, const outcome&) = default;
};

class dispatch_test : public ::testing::Test {
protected:
    dispatch_test() {
        // m_state's member initializer has already run by this point, because every member is
        // initialized before the constructor body.
        m_state->manage(m_conf);
        m_state->manage(m_server);
    }

    // Dispatches one command and waits for its reply.
    std::optional<outcome> call(const std::string& name) {
        // The promise is shared with the callback, so a reply that arrives after the wait has
        // given up still finds a live promise.
        auto promise = std::make_shared<std::promise<outcome>>();
        auto reply = promise->get_future();
        vnk::shell::command_message msg{
            name, {}, m_state, vnk::shell::reply_handle([promise](bool ok, const json& v) {
                promise->set_value({ok, v});
            })};
        vnk::dispatch_command(m_rt, std::move(msg));
        // A timeout becomes nullopt, so the comparison fails instead of the test hanging.
        if (reply.wait_for(30s) != std::future_status::ready) return std::nullopt;
        return reply.get();
    }

    vnk::runtime m_rt;
    vnk::ConfState m_conf;
    vnk::ServerState m_server;
    std::shared_ptr<vnk::shell::state_registry> m_state = std::make_shared<vnk::shell::state_registry>();
};

TEST_F(dispatch_test, names_match_exactly) {
    struct {
        std::string name;
        outcome expected;
    } cases[] = {
        {"Launch", {false, "command Launch not found"}},
        {"", {false, "command  not found"}},
        {"leptos_data ", {false, "command leptos_data  not found"}},
        {"GET_VERSION", {false, "command GET_VERSION not found"}},
        {"exit", {false, "command exit not found"}},
        {"get_version", {true, "0.0.4"}},
        // The configuration holds seven empty texts: not "windows", so nothing is opened.
        {"launch", {true, nullptr}},
        // No version request has succeeded: the update fails and says so, it never rejects.
        {"download_file_new", {true, "Error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.name), std::optional<outcome>(c.expected));
    }
}

TEST_F(dispatch_test, exit_app_ends_the_process_at_once) {
    // EXPECT_EXIT runs the block in a child process. The exit must have code 0, and the empty
    // pattern accepts any stderr output.
    EXPECT_EXIT(
        {
            std::printf("before exit");
            call("exit_app");
            std::printf("after exit");
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
