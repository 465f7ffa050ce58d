#pragma once

// A file descriptor closed when it goes out of scope, for the Linux backends. A descriptor
// whose close must be checked is taken out with std::exchange(fd, -1) and closed by hand.

#include <unistd.h>

namespace vnk {

struct fd_holder {
    int fd = -1;

    fd_holder() = default;
    explicit fd_holder(int descriptor) : fd(descriptor) {}
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    ~fd_holder() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace vnk
