#pragma once

// Whole-file operations with error texts for the diagnostic lines ("No such file or
// directory (os error 2)").

#include <filesystem>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace vnk {

// The text of an OS error number: its message and the number.
std::string os_error_text(int error_number);

// The whole content of a file, as bytes.
result<std::string> read_file(const std::filesystem::path& path);

// Deletes one file; a directory is refused.
result<void> remove_file(const std::filesystem::path& path);

enum class replace_stage { create, write };

struct replace_error {
    replace_stage stage = replace_stage::create;
    std::string text;
};

// Puts `text` into `target` so that the target is either its old self or the whole new
// text, never a part: the text goes into a new file beside the target, is flushed to disk
// and then renamed over it. An existing target keeps its permissions. `create` means the
// new file could not be made (the directory is missing, say); `write` means writing,
// flushing or renaming failed, and the target is untouched.
result<void, replace_error> replace_file(const std::filesystem::path& target, std::string_view text);

}  // namespace vnk
