/*
 * Tests split_seconds, which turns a double count of seconds into whole seconds and nanoseconds
 * rounded half to even, refusing negative, NaN, infinite or too-large input. They also test
 * SplitSeconds::as_nanoseconds, which clamps to std::chrono::nanoseconds::max.
 */
#include "qmr/core/seconds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qmr {
namespace {

TEST(SplitSeconds, ExactNanosecondsRoundedHalfToEven) {
    // 2^63 serves as the bound here; the largest double below it is 9223372036854774784, an
    // integer, so it splits with zero nanoseconds.
    constexpr double k2p63 = 9223372036854775808.0;
    struct Case {
        double x;
        SplitSeconds want;
    };
    const Case cases[] = {
        {0.0, {0, 0}},
        {-0.0, {0, 0}},
        {1.5, {1, 500000000}},
        {3600.0, {3600, 0}},
        {0.1, {0, 100000000}},                // 0.1000000000000000055...
        {1e-9, {0, 1}},
        {5e-10, {0, 1}},                      // just above one half: 0.50000000000000003 ns
        {0.9999999995, {0, 999999999}},       // the double lies just below the tie
        {0.99999999999, {1, 0}},              // carries into the seconds
        {std::ldexp(1.0, -31), {0, 0}},       // 0.4656... ns
        {std::ldexp(3.0, -31), {0, 1}},       // 1.397 ns
        {std::ldexp(1.0, -30), {0, 1}},       // 0.931 ns
        {1e-300, {0, 0}},
        {std::nextafter(k2p63, 0.0), {9223372036854774784u, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        // The second argument is the upper bound on x, which x must stay below.
        auto got = split_seconds(c.x, k2p63);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
    }
}

TEST(SplitSeconds, TieGoesToEven) {
    // 2^-10 s = 976562.5 ns exactly: ties to the even 976562; 3 * 2^-10 s =
    // 2929687.5 ns: to the even 2929688.
    EXPECT_EQ(split_seconds(std::ldexp(1.0, -10), 10.0)->nanos, 976562u);
    EXPECT_EQ(split_seconds(std::ldexp(3.0, -10), 10.0)->nanos, 2929688u);
}

TEST(SplitSeconds, RefusesWhatHasNoDuration) {
    const double inf = std::numeric_limits<double>::infinity();
    // With bound 10, 10.0 itself is refused, so the bound is exclusive; -1e-300 is refused though
    // -0.0 was accepted above.
    for (double x : {-1.0, -1e-300, std::nan(""), inf, -inf, 10.0, 11.0}) {
        SCOPED_TRACE(x);
        EXPECT_FALSE(split_seconds(x, 10.0));
    }
}

TEST(SplitSeconds, AsNanosecondsSaturates) {
    EXPECT_EQ((SplitSeconds{2, 5}.as_nanoseconds()), std::chrono::nanoseconds(2000000005));
    EXPECT_EQ((SplitSeconds{~std::uint64_t{0}, 0}.as_nanoseconds()), std::chrono::nanoseconds::max());
    // 9223372036 s plus 854775807 ns equals nanoseconds::max exactly, so this is the boundary, and
    // one nanosecond more still clamps.
    EXPECT_EQ((SplitSeconds{9223372036, 854775807}.as_nanoseconds()), std::chrono::nanoseconds::max());
    EXPECT_EQ((SplitSeconds{9223372036, 854775808}.as_nanoseconds()), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace qmr
