#pragma once

// Diagnostic lines go to standard output as they are, in one write each, so lines of
// concurrent tasks never interleave within a line.

#include <cstdio>
#include <string_view>

namespace vnk {

inline void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace vnk
