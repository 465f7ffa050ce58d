#pragma once

// Process control: starting another program, the path of our own executable, opening a
// file with its default application and ending this process.

#include <filesystem>
#include <functional>
#include <string_view>

#include "model/result.hpp"

namespace vnk {

// Starts the executable at `exe` with no arguments, this process's environment, current
// directory and standard handles, and does not wait for it. The child starts with no
// blocked signals and default signal dispositions, whatever the calling thread had.
// A downloaded program carries no execute bit here (a Windows launcher may start any
// downloaded .exe), so a regular file first gets its owner's execute bit.
result<void> start_process(const std::filesystem::path& exe);

// The path of the running executable.
result<std::filesystem::path> current_exe_path();

// True when the open pattern ".+" finds a match in `target`: it holds a character other
// than a line feed.
bool matches_open_pattern(std::string_view target);

// Opens `target` (a file path) with the default application for its type, once it
// matches the open pattern. Blocks while the application is started.
result<void> open_with_default_app(std::string_view target);

// Ends the process with exit code 0: standard output is flushed, then the process ends
// at once, without unwinding into the GUI toolkit or the runtime.
[[noreturn]] void exit_process();

// The one seam for ending the process. Tests install a handler that records the call and
// throws, so command bodies run in-process; an empty handler restores the real end. A
// handler that returns is followed by the real end.
void set_exit_handler(std::function<void()> handler);

}  // namespace vnk
