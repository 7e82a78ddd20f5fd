// SPDX-License-Identifier: MIT
// Holds bound to a name and to a time, against the hold core and the fake
// platform layer, for the default hold and a handle hold alike: "match":
// "args" finds a script by its name, "wait_s" waits for a first process
// that has not started (and ends when none comes), and a "minutes"
// deadline counts the time the machine slept.
#include "tav_internal.h"
#include "core_fixture.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using coretest::eventually;
using coretest::member;

using Named = coretest::EitherHold;

TEST_P(Named, ArgsMatchFindsAScriptByItsName) {
    fake::add_script("backup.py", 4600);
    ASSERT_FALSE(take(R"({"mode":"while_process","name":"backup.py"})"));
    EXPECT_STREQ(tav_last_error(), "process not found: backup.py");
    ASSERT_TRUE(take(R"({"mode":"while_process","name":"backup.py","match":"args","any":true})")) << tav_last_error();
    EXPECT_EQ(member(report(), "pid"), "4600");
    const auto looked = fake::lookups();
    EXPECT_NE(std::find(looked.begin(), looked.end(), "args:backup.py"), looked.end());
    // Followed by its script's name too: the next one is found the same way.
    fake::add_script("backup.py", 4700);
    fake::set_alive(4600, false);
    // A watch without a pidfd looks on a cadence: the clock moves on until it has.
    int64_t at = fake::kStartMs;
    ASSERT_TRUE(eventually([&] {
        fake::set_clock_ms(at += 100);
        return member(report(), "pid") == "4700";
    })) << report();
}

TEST_P(Named, WaitForAFirstProcessThenFollowIt) {
    ASSERT_FALSE(take(R"({"mode":"while_process","name":"late","any":true})"));
    EXPECT_STREQ(tav_last_error(), "process not found: late");
    ASSERT_TRUE(take(R"({"mode":"while_process","name":"late","any":true,"wait_s":300})")) << tav_last_error();
    std::string r = report();
    EXPECT_EQ(member(r, "active"), "1");
    EXPECT_EQ(member(r, "pid"), "0");
    EXPECT_EQ(member(r, "inhibitor/state"), "held");
    fake::set_clock_ms(fake::kStartMs + 10000);
    fake::add_process("late", 5100);
    int64_t at = fake::kStartMs + 10000;  // the wait looks on a cadence
    ASSERT_TRUE(eventually([&] {
        fake::set_clock_ms(at += 20);
        return member(report(), "pid") == "5100";
    })) << report();
    // From here it is followed as any "any" hold: its end, with no grace,
    // ends the hold.
    fake::set_alive(5100, false);
    ASSERT_TRUE(eventually([&] {
        fake::set_clock_ms(at += 100);
        return member(report(), "active") == "0";
    })) << report();
    if (handle()) {
        EXPECT_EQ(member(report(), "ended"), "no process named late is left");
    }
}

TEST_P(Named, AProcessThatNeverStartsEndsTheWait) {
    ASSERT_TRUE(take(R"({"mode":"while_process","name":"never","any":true,"wait_s":5})")) << tav_last_error();
    fake::set_clock_ms(fake::kStartMs + 4900);
    coretest::settle();
    EXPECT_EQ(member(report(), "active"), "1");
    fake::set_clock_ms(fake::kStartMs + 5000);
    ASSERT_TRUE(eventually([&] { return member(report(), "active") == "0"; })) << report();
    if (handle()) {
        EXPECT_EQ(member(report(), "ended"), "process did not start");
    }
    EXPECT_TRUE(coretest::wait_released(2000) || handle());
}

// Time asleep counts: the boot clock moves on in a suspend, the monotonic
// one does not.
TEST_P(Named, DeadlinesCountTimeAsleep) {
    ASSERT_TRUE(take(R"({"mode":"minutes","minutes":2})")) << tav_last_error();
    EXPECT_EQ(member(report(), "remaining_s"), "120");
    fake::pass_asleep(90000);
    EXPECT_EQ(member(report(), "remaining_s"), "30");
    fake::pass_asleep(30000);
    tav_core_nudge();  // no timer in the fake: the sleep is planned again
    ASSERT_TRUE(eventually([&] { return member(report(), "active") == "0"; })) << report();
    if (handle()) {
        EXPECT_EQ(member(report(), "ended"), "its time ran out");
    }
}

INSTANTIATE_TEST_SUITE_P(Holds, Named, ::testing::Values(false, true), coretest::either_hold_name);

}  // namespace
