/*
 * Whole-file operations on Linux: reading, deleting, random name parts, replacing a file's text
 * through a new file beside it, removing that replacement's leftovers, and flock locks.
 * replace_file follows symbolic links, makes a new file under a random name with O_EXCL, copies
 * the old mode and owner, writes, fsyncs and closes it, then renames it over the target.
 * remove_replace_leftovers resolves the target the same way, so it searches the folder where those
 * new files were made. Descriptors sit in fd_holder and are taken out with std::exchange when a
 * close must be checked or a file_lock takes them over.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/linux/fd.hpp"

namespace vnk {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
    return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

// write may take fewer bytes than asked, so it loops; EINTR retries, and on any other error errno
// is left for the caller to read.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Reads in 64 KiB blocks until read returns 0; an empty file gives an empty string.
result<std::string> read_file(const fs::path& path) {
    fd_holder file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return make_error(os_error_text(errno));
    std::string content;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

result<void> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return make_error(os_error_text(errno));
    return {};
}

std::string random_hex() {
    static std::atomic<std::uint64_t> fallback{0};
    std::uint64_t value = 0;
    // A short or failed getrandom (GRND_NONBLOCK does not wait) falls back to mixing the pid, the
    // time and an atomic counter, so two calls in one process still differ.
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
        value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr)) ^
                (fallback.fetch_add(1) * 0x9e3779b97f4a7c15ull);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Takes the lowest nibble first; 16 nibbles use all 64 bits.
    for (auto& c : out) {
        c = digits[value & 0xf];
        value >>= 4;
    }
    return out;
}

namespace {

constexpr std::string_view temp_marker = ".tmp-";

// The file that really holds the text: symbolic links followed, relative ones from the
// link's folder. A missing file is its own target.
result<fs::path> final_target(fs::path path) {
    // At most 40 links are followed, then ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A missing path or one that is not a link ends the walk.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) return make_error(os_error_text(ec.value()));
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return make_error(os_error_text(ELOOP));
}

// Names made by `replace_file`: the target's name, the marker, then hexadecimal digits
// (with dashes, as earlier builds wrote "<pid>-<counter>").
bool is_leftover_name(std::string_view name, std::string_view target_name) {
    // With target "conf.json", "conf.json.tmp-1a2b" matches; "conf.json.tmp-" and
    // "conf.json.tmp-XY" do not.
    if (!name.starts_with(target_name)) return false;
    name.remove_prefix(target_name.size());
    if (!name.starts_with(temp_marker)) return false;
    name.remove_prefix(temp_marker.size());
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

result<void, replace_error> write_and_close(fd_holder& file, std::string_view text) {
    if (!write_all(file.fd, text) || ::fsync(file.fd) != 0) {
        // errno is saved before close can change it.
        const int e = errno;
        ::close(std::exchange(file.fd, -1));
        return replace_error{replace_stage::write, os_error_text(e)};
    }
    // A failed close may report a lost write, so its result counts.
    if (::close(std::exchange(file.fd, -1)) != 0)
        return replace_error{replace_stage::write, os_error_text(errno)};
    return {};
}

// The plain write: open, truncate, write. Used only where no new file can be made
// beside the target, because a failure halfway loses the old text.
result<void, replace_error> write_in_place(const fs::path& target, std::string_view text) {
    fd_holder file{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return replace_error{replace_stage::create, os_error_text(errno)};
    return write_and_close(file, text);
}

}  // namespace

result<void, replace_error> replace_file(const fs::path& target, std::string_view text) {
    auto resolved = final_target(target);
    if (!resolved) return replace_error{replace_stage::create, resolved.error().text};
    const fs::path real = std::move(*resolved);

    fs::path temp;
    fd_holder file;
    // EEXIST means a name collision and EINTR an interruption; both try a new name. Any other
    // error, such as EACCES, goes straight to the plain write.
    for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
        // "/x/conf.json" becomes "/x/conf.json.tmp-" plus 16 hex digits, in the same folder, so
        // rename stays on one file system.
        temp = fs::path(real).concat(std::string(temp_marker) + random_hex());
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd < 0 && errno != EEXIST && errno != EINTR) return write_in_place(real, text);
    }
    if (file.fd < 0) return write_in_place(real, text);

    struct stat old {};
    // Mode and owner are copied only from an existing regular file; otherwise the new file keeps
    // 0666 less the umask.
    if (::stat(real.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(file.fd, old.st_mode & 07777);
        // Allowed only to a privileged writer; anyone else's file is theirs already.
        (void)::fchown(file.fd, old.st_uid, old.st_gid);
    }
    // The unfinished new file is deleted so that it leaves nothing behind.
    if (auto written = write_and_close(file, text); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (::rename(temp.c_str(), real.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return replace_error{replace_stage::write, os_error_text(e)};
    }
    return {};
}

void remove_replace_leftovers(const fs::path& target) {
    auto resolved = final_target(target);
    if (!resolved) return;
    const std::string name = resolved->filename().string();
    fs::path dir = resolved->parent_path();
    // A bare file name has an empty parent, which means the current folder.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    // Any iteration error, including one from symlink_status, ends the scan silently.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_leftover_name(it->path().filename().string(), name)) continue;
        // symlink_status keeps a link that carries a leftover name from being followed; only
        // regular files are deleted.
        if (it->symlink_status(ec).type() == fs::file_type::regular) ::unlink(it->path().c_str());
    }
}

result<file_lock, lock_error> file_lock::try_take(const fs::path& path) {
    fd_holder file{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
    if (file.fd < 0) return lock_error{lock_failure::other, os_error_text(errno)};
    int rc;
    // flock is retried after EINTR; LOCK_NB makes a held lock fail with EWOULDBLOCK, which is
    // reported as busy.
    while ((rc = ::flock(file.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int e = errno;
        return lock_error{e == EWOULDBLOCK ? lock_failure::busy : lock_failure::other, os_error_text(e)};
    }
    // The descriptor leaves the holder, so the lock stays held as long as file_lock keeps it open.
    return file_lock(std::exchange(file.fd, -1));
}

file_lock::file_lock(file_lock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

// Closing the old descriptor releases the lock it held.
file_lock& file_lock::operator=(file_lock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

file_lock::~file_lock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace vnk
