#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace vnk {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
    return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

struct fd_holder {
    int fd = -1;
    ~fd_holder() {
        if (fd >= 0) ::close(fd);
    }
};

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

result<void, replace_error> replace_file(const fs::path& target, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    const auto temp = fs::path(target).concat(".tmp-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(counter.fetch_add(1)));
    fd_holder file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (file.fd < 0) return replace_error{replace_stage::create, os_error_text(errno)};

    auto fail = [&](int error_number) {
        ::close(std::exchange(file.fd, -1));
        ::unlink(temp.c_str());
        return replace_error{replace_stage::write, os_error_text(error_number)};
    };
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(file.fd, old.st_mode & 07777);
    if (!write_all(file.fd, text)) return fail(errno);
    if (::fsync(file.fd) != 0) return fail(errno);
    if (::close(std::exchange(file.fd, -1)) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return replace_error{replace_stage::write, os_error_text(e)};
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return replace_error{replace_stage::write, os_error_text(e)};
    }
    return {};
}

}  // namespace vnk
