#pragma once

// UTF-8 decoding: the one definition of a well-formed sequence that the configuration's
// check and the registry's UTF-16 conversion share.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vnk {

struct utf8_sequence {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The sequence that `s` starts with, or nothing when its first byte starts no well-formed
// one (a stray continuation, a cut sequence, an overlong form, a surrogate, past U+10FFFF).
std::optional<utf8_sequence> decode_utf8(std::string_view s);

bool is_valid_utf8(std::string_view s);

}  // namespace vnk
