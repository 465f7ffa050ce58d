#pragma once

// One file fetched over HTTP(S) and streamed to disk chunk by chunk, with progress events.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "launcher/events.hpp"
#include "model/result.hpp"

namespace vnk {

// The next item of a body: a chunk (valid until the next call), an error item, or none
// at the end.
using chunk_source = std::function<asio::awaitable<std::optional<result<std::string_view>>>()>;

// Fetches `link` into `directory`/`file_name` (created or truncated), sending
// `get_download` true first, then four events per chunk. `label` is only printed.
// Fails on no response, a status outside 200-299, a file name that is not one plain path
// component, a file that cannot be opened, no announced length, a broken transfer, a
// failed write or a body shorter than announced; what was written stays in place.
asio::awaitable<result<void>> download_file(event_sink window, std::string label, std::string link,
                                            std::string file_name, std::string directory);

// The body part of a download: reads `next` to its end into the open `file`, with the
// progress events of each chunk. The caller closes the file.
asio::awaitable<result<void>> receive_body(const event_sink& window, std::FILE* file,
                                           std::optional<std::uint64_t> announced, chunk_source next);

// (received / announced) * 100, quotient first, cut to an unsigned 64-bit integer:
// NaN and negative values give 0, values of 2^64 and more give 2^64 - 1.
std::uint64_t download_percentage(double received, std::uint64_t announced);

// Not empty, neither "." nor "..", and free of "/", "\", ":" and NUL.
bool is_plain_file_name(const std::string& name);

}  // namespace vnk
