/*
 * Checks the error chain: context() adds outer descriptions, message() gives the outermost and
 * alt() joins all with ": ", innermost last. KTRY_CTX yields the value or returns the failure
 * wrapped in that context.
 */
#include "lib/error.hpp"

#include <gtest/gtest.h>

using namespace korvel_core;

namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return errorf("not a digit: %c", c);
    return c - '0';
}

Result<int> sum_digits(const char* s) {
    int total = 0;
    // On "1x3" this returns at 'x'.
    for (; *s; ++s) total += KTRY_CTX(parse_digit(*s), "read digits");
    return total;
}

Status check_positive(int v) {
    if (v <= 0) return Error("not positive");
    return {};
}

}  // namespace

TEST(Error, ChainIsOutermostFirstAndAltJoinsIt) {
    Error e("bulk IN failed: stall");
    // Each context() call wraps the last, so the later one ends up outermost.
    e.context("read response").context("open USB device");
    EXPECT_EQ(e.message(), "open USB device");
    EXPECT_EQ(e.alt(), "open USB device: read response: bulk IN failed: stall");
}

TEST(Error, TryPropagatesWithContextAndPassesValues) {
    auto good = sum_digits("123");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 6);

    auto bad = sum_digits("1x3");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().alt(), "read digits: not a digit: x");

    EXPECT_TRUE(check_positive(1).ok());
    EXPECT_EQ(check_positive(0).error().message(), "not positive");
}
