/*
 * Routes a page command by its exact name to a coroutine spawned on the runtime. Each coroutine
 * reads the configuration and server state it needs from the message's state registry, runs the
 * command body and settles the page's promise through the message's reply handle.
 */
#include "shell/dispatch.hpp"

#include <string_view>

#include "launcher/commands.hpp"
#include "launcher/server.hpp"

namespace vnk {

namespace {

// Both return copies, so a task keeps its own snapshot of the state while it runs.
ConfState conf_of(const shell::command_message& msg) { return *msg.state->get<ConfState>(); }
ServerState server_of(const shell::command_message& msg) { return *msg.state->get<ServerState>(); }

}  // namespace

asio::awaitable<void> handle_leptos_data(shell::command_message msg) {
    Data data = co_await leptos_data(conf_of(msg), server_of(msg));
    msg.reply.resolve(data_to_json(data));
}

asio::awaitable<void> handle_retry_request(shell::command_message msg) {
    co_await retry_request(msg.window.sink(), conf_of(msg), server_of(msg));
    msg.reply.resolve(nullptr);
}

asio::awaitable<void> handle_get_version(shell::command_message msg) {
    msg.reply.resolve(get_version());
    co_return;
}

asio::awaitable<void> handle_launch(shell::command_message msg) {
    json outcome = co_await launch(conf_of(msg));
    msg.reply.resolve(outcome);
}

void dispatch_command(runtime& rt, shell::command_message msg) {
    const std::string_view name = msg.name;
    if (name == "exit_app") exit_app();
    if (name == "launch") return rt.spawn(handle_launch(std::move(msg)));
    if (name == "leptos_data") return rt.spawn(handle_leptos_data(std::move(msg)));
    if (name == "get_version") return rt.spawn(handle_get_version(std::move(msg)));
    if (name == "retry_request") return rt.spawn(handle_retry_request(std::move(msg)));
    // Any other name is rejected at once, so the page's promise does not wait on an unknown
    // command.
    msg.reply.reject(json("command " + msg.name + " not found"));
}

}  // namespace vnk
