/*
 * Decodes and checks UTF-8 one sequence at a time; is_valid_utf8 walks a string by decoding its
 * head repeatedly, so an empty string counts as valid.
 */
#include "platform/utf8.hpp"

namespace vnk {

std::optional<utf8_sequence> decode_utf8(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto b = static_cast<unsigned char>(s[0]);
    // The lead byte sets the length: 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx;
    // continuation bytes and other leads give 0.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[k]);
        if ((cb & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (cb & 0x3F);
    }
    // The smallest code point each length may encode, indexed by length; C0 80 decodes to 0, under
    // 0x80, so it is rejected as overlong.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return utf8_sequence{c, len};
}

bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        const auto seq = decode_utf8(s);
        if (!seq) return false;
        s.remove_prefix(seq->length);
    }
    return true;
}

}  // namespace vnk
