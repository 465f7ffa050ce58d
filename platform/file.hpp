#pragma once

// Whole-file operations with error texts for the diagnostic lines ("No such file or
// directory (os error 2)").

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace vnk {

// A C stream closed when it goes out of scope. A stream whose close must be checked (one that
// was written) is taken out with release() and closed by hand.
struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// The text of an OS error number: its message and the number.
std::string os_error_text(int error_number);

// The whole content of a file, as bytes.
result<std::string> read_file(const std::filesystem::path& path);

// Deletes one file; a directory is refused.
result<void> remove_file(const std::filesystem::path& path);

// 16 hexadecimal digits from the system's random source, new at each call: a part of our
// own file names that no earlier process, whatever its pid, can have used.
std::string random_hex();

enum class replace_stage { create, write };

struct replace_error {
    replace_stage stage = replace_stage::create;
    std::string text;
};

// Puts `text` into `target` so that the target is either its old self or the whole new
// text, never a part: the text goes into a new file beside the target, is flushed to disk
// and then renamed over it. A symbolic link is followed, so its final target gets the text
// and the link stays. An existing target keeps its permissions and, where allowed, its
// owner. When no new file can be made beside the target (a directory the user may not
// write), the target itself is truncated and written, as a plain write would.
// `create` means the target could be neither made nor opened (the directory is missing,
// say); `write` means writing, flushing or renaming failed.
result<void, replace_error> replace_file(const std::filesystem::path& target, std::string_view text);

// Removes the new files that `replace_file` of `target` left behind when its process was
// killed halfway. Only names of that form are touched.
void remove_replace_leftovers(const std::filesystem::path& target);

// An exclusive advisory lock on a file, held until the value is destroyed (or the process
// ends). The file is created when missing and never removed, since removing a lock file
// races with its next user. Not inherited by started processes.
class file_lock;

enum class lock_failure { busy, other };

struct lock_error {
    lock_failure kind = lock_failure::other;
    std::string text;
};

class file_lock {
public:
    // Takes the lock without waiting: `busy` when another holder has it.
    static result<file_lock, lock_error> try_take(const std::filesystem::path& path);

    file_lock(file_lock&& other) noexcept;
    file_lock& operator=(file_lock&& other) noexcept;
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    ~file_lock();

private:
    explicit file_lock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace vnk
