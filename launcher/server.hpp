#pragma once

// The version request: asks the update server for the current versions and keeps the
// Windows part of the answer in ServerState; and the command that retries it.

#include <chrono>

#include <asio/awaitable.hpp>

#include "launcher/events.hpp"
#include "launcher/state.hpp"
#include "model/result.hpp"
#include "platform/http.hpp"

namespace vnk {

// The HTTP options of the version request: a server that stops sending for a minute
// fails the request, so the start-up cannot hang on it while both locks are held.
http_options version_request_options();

// One request: holds ConfState, then ServerState, for its whole run; stores the `win`
// part of a valid answer and leaves ServerState unchanged on any failure.
asio::awaitable<result<void>> fetch_server_data(ServerState server, ConfState conf);

// Runs `fetch_server_data` as a task of its own on the caller's executor and waits for it.
asio::awaitable<result<void>> request_server_data(ConfState conf, ServerState server);

// Pause after each failed attempt of `retry_request`.
inline constexpr std::chrono::milliseconds retry_pause{std::chrono::seconds(5)};

// Up to three attempts, a `retry` event after each failed one and a final one when all
// failed. The pause blocks the worker thread, with no lock held. Never fails. (The
// command's application handle is not needed: events go through `window`.)
asio::awaitable<void> retry_request(event_sink window, ConfState conf, ServerState server,
                                    std::chrono::milliseconds pause = retry_pause);

}  // namespace vnk
