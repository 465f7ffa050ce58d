#pragma once

// The start-up hook: install directory, local configuration, first version request, all
// before the page is served.

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "launcher/runtime.hpp"
#include "launcher/state.hpp"
#include "shell/app.hpp"

namespace vnk {

// How long the start-up waits for the configuration load and the first version request
// before the page is served anyway; the request goes on, and the page's first command
// waits for its locks.
inline constexpr std::chrono::seconds startup_bound{20};

// Loads the configuration, waits for that load, then makes the first version request and
// waits for it. A failed request is dropped here: the request prints its own lines.
asio::awaitable<void> load_startup_data(runtime& rt, ConfState conf, ServerState server, std::string dir,
                                        shell::app_handle app);

// Reads the install directory, prints "path {}", and runs `load_startup_data` on the
// main thread until it ends or `bound` has passed. Always succeeds.
result<void> setup_hook(shell::app_handle app, runtime& rt, ConfState conf, ServerState server,
                        std::chrono::milliseconds bound = startup_bound);

}  // namespace vnk
