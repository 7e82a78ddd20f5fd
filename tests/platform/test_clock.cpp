// SPDX-License-Identifier: MIT
// The clock and the platform name.
#include "tav_internal.h"
#include "tav_sys_fail.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace {

using tavtest::mono_ms;

TEST(Clock, FollowsTheMonotonicClock) {
    const int64_t before = mono_ms();
    int64_t last = tav_now_ms();
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = tav_now_ms();
        ASSERT_GE(now, last);
        last = now;
    }
    const int64_t after = mono_ms();
    EXPECT_GE(last, before);
    EXPECT_LE(last, after);
}

// A refused monotonic clock is never replaced by the wall clock (another
// scale): the last value read is handed out until the clock is back.
TEST(Clock, StandsStillWhileRefusedNeverTheWallClock) {
    const int64_t last = tav_now_ms();
    tav_sys_fail("clock_gettime", 1, EINVAL, TAV_FAIL_PERSIST);
    const int64_t now = tav_now_ms();
    tav_sys_reset();
    EXPECT_EQ(now, last);
    const int64_t m0 = mono_ms();
    const int64_t back = tav_now_ms();
    EXPECT_GE(back, m0) << "seam not restored";
    EXPECT_LE(back, mono_ms());
}

TEST(PlatformName, IsLinuxAtOneAddress) {
    const char *a = tav_plat_name();
    const char *b = tav_plat_name();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "linux");
    EXPECT_EQ(a, b);
}

}  // namespace
