#pragma once

// Diagnostic lines on standard output. Each text goes out in one write and is flushed at
// once, so lines from different tasks do not interleave mid-line and show live.

#include <cstdio>
#include <string_view>

namespace vnk {

inline void diag(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace vnk
