// SPDX-License-Identifier: MIT
// The clock and the platform name.
#include "tav_internal.h"
#include "tav_sys_fail.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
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

// The boot clock goes on while the machine sleeps; awake, it runs with the
// monotonic one, and never behind it.
TEST(BootClock, RunsWithTheMonotonicClockAndNeverBehindIt) {
    const int64_t mono = tav_now_ms();
    const int64_t boot = tav_boot_ms();
    EXPECT_GE(boot, mono);
    const int64_t mono2 = tav_now_ms();
    const int64_t boot2 = tav_boot_ms();
    EXPECT_LE((boot2 - boot) - (mono2 - mono), 5);
    EXPECT_EQ(tav_boot_due(boot + 3000, mono, boot), mono + 3000);
    EXPECT_EQ(tav_boot_due(boot - 3000, mono, boot), mono) << "a deadline passed asleep is due at once";
}

// A timer on the boot clock turns readable at its time, not before; one
// armed in the past at once; cleared it is quiet again; disarmed it never
// fires.  Its descriptor is above 2 and close-on-exec.
TEST(BootClock, TimerFiresAtItsTimeOnTheBootClock) {
    const int fd = tav_boot_timer_open();
    ASSERT_GT(fd, 2);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    pollfd p = {fd, POLLIN, 0};
    const int64_t start = mono_ms();
    ASSERT_EQ(tav_boot_timer_set(fd, tav_boot_ms() + 100), 0);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "fired before its time";
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_GE(mono_ms() - start, 90);
    tav_boot_timer_clear(fd);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "still readable after the clear";
    ASSERT_EQ(tav_boot_timer_set(fd, tav_boot_ms() - 1000), 0);
    EXPECT_EQ(poll(&p, 1, 1000), 1) << "a time passed fires at once";
    tav_boot_timer_clear(fd);
    ASSERT_EQ(tav_boot_timer_set(fd, tav_boot_ms() + 50), 0);
    ASSERT_EQ(tav_boot_timer_set(fd, 0), 0);
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a disarmed timer fired";
    tav_boot_timer_clear(fd);  // nothing to read: no block, no harm
    EXPECT_EQ(tav_boot_timer_set(-1, 1), -1);
    close(fd);
}

TEST(PlatformName, IsLinuxAtOneAddress) {
    const char *a = tav_plat_name();
    const char *b = tav_plat_name();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "linux");
    EXPECT_EQ(a, b);
}

}  // namespace
