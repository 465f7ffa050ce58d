/*
 * Table-driven check of the two UTF-8 routines. decode_utf8 reads one sequence at the start of the
 * bytes, and is_valid_utf8 judges the whole string. Well-formed sequences of each length must
 * decode; overlong forms, surrogates, values past U+10FFFF, bad continuations and impossible lead
 * bytes must not.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vnk {
namespace {

struct utf8_case {
    const char* what;
    std::string bytes;
    std::optional<utf8_sequence> first;  // what decode_utf8 finds at the start
    bool valid;                          // is_valid_utf8 of the whole
};

TEST(utf8_test, well_formed_sequences_and_each_way_of_breaking_one) {
    // "a valid start, then a stray continuation" shows that decode_utf8 looks only at the first
    // sequence, while validity covers every byte.
    const utf8_case cases[] = {
        {"empty", "", std::nullopt, true},
        {"ASCII", "A!", utf8_sequence{U'A', 1}, true},
        {"two bytes", "\xC3\xA4", utf8_sequence{0xE4, 2}, true},
        {"three bytes", "\xE2\x82\xAC", utf8_sequence{0x20AC, 3}, true},
        {"four bytes, the last code point", "\xF4\x8F\xBF\xBF", utf8_sequence{0x10FFFF, 4}, true},
        {"a valid start, then a stray continuation", "a\x80", utf8_sequence{U'a', 1}, false},
        {"a stray continuation", "\x80", std::nullopt, false},
        {"cut short at the end", "\xE2\x82", std::nullopt, false},
        {"continuation missing", "\xE2\x41\xAC", std::nullopt, false},
        {"overlong two bytes", "\xC0\x80", std::nullopt, false},
        {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, false},
        {"a surrogate", "\xED\xA0\x80", std::nullopt, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, false},
        {"no sequence starts with 0xF8", "\xF8\x88\x80\x80\x80", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = decode_utf8(c.bytes);
        // Matching presence first means c.first is only dereferenced when both sides hold a value.
        ASSERT_EQ(got.has_value(), c.first.has_value());
        if (got) {
            EXPECT_EQ(got->code_point, c.first->code_point);
            EXPECT_EQ(got->length, c.first->length);
        }
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

}  // namespace
}  // namespace vnk
