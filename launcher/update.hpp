#pragma once

// The update pipeline: launcher self-update, fresh install, new release, new patch and
// the finish that restarts the launcher.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/events.hpp"
#include "launcher/state.hpp"
#include "model/result.hpp"

namespace vnk {

// The length of an existing file in bytes.
result<std::uint64_t> get_file_size(const std::filesystem::path& path);

// A `file_size` text as a number: decimal digits only, one optional leading "+", below
// 2^64. Anything else (empty, a sign alone, a unit after the digits) gives nothing.
std::optional<std::uint64_t> parse_file_size(std::string_view text);

// Runs the update with both state objects held from start to end (ConfState first).
// Every successful run ends the process; this returns only with the reason of a failure,
// after which no further event has been sent and no configuration file written. What the
// run changed in the held Conf stays for later runs of this process.
asio::awaitable<error> check_game_status(event_sink window, ConfState conf, ServerState server);

// The command body: "Error" when the update failed (its reason is dropped). A successful
// update ends the process before there is anything to reply.
asio::awaitable<std::string> download_file_new(event_sink window, ConfState conf, ServerState server);

}  // namespace vnk
