/*
 * Exercises `vnk::result`, which holds either a value or an error with text. `VNK_TRY` unwraps a
 * value or returns the error at once from the enclosing function, and the last test shows it can
 * hold move-only values and `void`.
 */
#include "model/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

vnk::result<int> half(int v) {
    if (v % 2) return vnk::make_error("odd");
    return v / 2;
}

vnk::result<int> quarter(int v) {
    // For 6 the first halving gives 3, and the second halving returns "odd" out of `quarter`.
    int h = VNK_TRY(half(v));
    return VNK_TRY(half(h));
}

TEST(result_test, holds_value_or_error) {
    auto ok = half(4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 2);
    auto bad = half(3);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text, "odd");
    EXPECT_EQ(bad.value_or(7), 7);
}

TEST(result_test, try_propagates_the_first_error) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().text, "odd");
    EXPECT_EQ(quarter(5).error().text, "odd");
}

TEST(result_test, moves_only_values_through) {
    vnk::result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    std::unique_ptr<int> p = std::move(r).value();
    EXPECT_EQ(*p, 5);
    // A default-constructed `result<void>` counts as success.
    vnk::result<void> v;
    EXPECT_TRUE(v);
    vnk::result<void> e = vnk::make_error("x");
    EXPECT_EQ(e.error().text, "x");
}

}  // namespace
