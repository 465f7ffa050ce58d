#pragma once

// Extraction of a ZIP archive into a folder, with a progress event per written block.

#include <cstddef>
#include <filesystem>

#include "launcher/events.hpp"
#include "model/result.hpp"

namespace vnk {

// The one copy buffer of an extraction.
inline constexpr std::size_t unzip_buffer_size = 16 * 1024 * 1024;

// Extracts every entry of the archive into `dest_path` and sends `prog` after each
// block written. Only stored and deflated, unencrypted entries are accepted; every
// entry is checked before anything is written. Entry names that hold a NUL, start
// with a drive, a share or a separator, or climb above their start are skipped.
result<void> unzip(const std::filesystem::path& archive_path, const std::filesystem::path& dest_path,
                   const event_sink& window);

}  // namespace vnk
