#pragma once

// The command dispatcher: the page's commands by exact name, each but `exit_app` started
// as a detached task with the whole message, `exit_app` carried out at once.

#include <asio/awaitable.hpp>

#include "launcher/runtime.hpp"
#include "shell/app.hpp"

namespace vnk {

// Main thread: compares the name and starts the task; never waits for a command.
void dispatch_command(runtime& rt, shell::command_message msg);

// The adapters: take the parameters, run the body, send its outcome as the reply.
asio::awaitable<void> handle_leptos_data(shell::command_message msg);
asio::awaitable<void> handle_retry_request(shell::command_message msg);
asio::awaitable<void> handle_get_version(shell::command_message msg);
asio::awaitable<void> handle_launch(shell::command_message msg);

}  // namespace vnk
