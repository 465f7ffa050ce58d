#pragma once

// Bodies of the commands `launch`, `leptos_data` and `get_version`, and the process
// control that ends every successful update: `restart_launcher`, `run_exe_and_exit`
// and `exit_app`. The shell's command adapters call these and turn their results into
// replies. Every line they print goes to standard output.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "launcher/state.hpp"
#include "model/model.hpp"
#include "model/result.hpp"

namespace vnk {

// Opens the game client, `Conf.path`/game/VNKClient.exe, with its default application
// and ends the process once it is opened; replies with JSON null when `Conf.system` is
// not exactly "windows" or when the client cannot be opened. Holds ConfState throughout.
asio::awaitable<json> launch(ConfState conf);

// Sets `Conf.launcher_version` to the running version and replies with copies of the
// Conf and of the server's versions (null server data before any successful request).
// Takes ConfState, then ServerState.
asio::awaitable<Data> leptos_data(ConfState conf, ServerState server);

// The running version, "0.0.4". Takes no lock.
std::string get_version();

// Starts a new instance of the running executable and returns, whether or not that
// worked; the reason of a failure is printed.
void restart_launcher();
// The same with the executable's path already looked up (or its lookup's failure).
void restart_launcher(const result<std::filesystem::path>& exe_path);

// Starts the executable at `path` and ends the process with exit code 0, also when it
// could not be started.
[[noreturn]] void run_exe_and_exit(const std::string& path);

// Ends the process with exit code 0.
[[noreturn]] void exit_app();

}  // namespace vnk
