// SPDX-License-Identifier: MIT
// The battery rules against the hold core and the fake power source, for
// the default hold and for a handle hold alike: "ac_only" and
// "battery_floor" pause the inhibitor (released, state "paused" with the
// reason) and resume it, each change told on the notification descriptor;
// an unknown source acts as mains power; the report's "power" part; a hold
// without rules makes no follower.
#include "tav_internal.h"
#include "core_fixture.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>

namespace {

using coretest::eventually;
using coretest::member;

class Rules : public coretest::EitherHold {
protected:
    std::string state() const { return member(report(), "inhibitor/state"); }
    // What logind (handle holds) or the program (the default hold) holds.
    int held() const { return handle() ? fake::logind_listed() : fake::counts().held; }
};

// Empties the notification descriptor.
void drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

bool told(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
}

TEST_P(Rules, AcOnlyPausesOnBatteryAndResumesOnMains) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0);
    fake::set_power(TAV_POWER_AC, 80);
    ASSERT_TRUE(take(R"({"name":"backup","ac_only":true})")) << tav_last_error();
    ASSERT_TRUE(eventually([&] { return member(report(), "power/source") == "ac"; })) << report();
    EXPECT_EQ(state(), "held");
    EXPECT_EQ(held(), 1);
    drain(fd);

    fake::set_power(TAV_POWER_BATTERY, 42);
    ASSERT_TRUE(eventually([&] { return state() == "paused"; })) << report();
    std::string r = report();
    EXPECT_EQ(member(r, "inhibitor/reason"), "on battery, 42 %");
    EXPECT_EQ(member(r, "mechanism"), "stub");
    EXPECT_EQ(member(r, "power/source"), "battery");
    EXPECT_EQ(member(r, "power/percent"), "42");
    EXPECT_EQ(member(r, "power/ac_only"), "1");
    EXPECT_EQ(member(r, "active"), "1");
    EXPECT_TRUE(eventually([&] { return held() == 0; })) << "the paused inhibitor is still held";
    EXPECT_TRUE(told(fd)) << "the pause was not told";
    drain(fd);

    // A new charge while paused: the reason follows it.
    fake::set_power(TAV_POWER_BATTERY, 41);
    EXPECT_TRUE(eventually([&] { return member(report(), "inhibitor/reason") == "on battery, 41 %"; })) << report();

    fake::set_power(TAV_POWER_AC, 41);
    ASSERT_TRUE(eventually([&] { return state() == "held"; })) << report();
    r = report();
    EXPECT_EQ(member(r, "inhibitor/losses"), "0") << "a pause is no loss";
    EXPECT_EQ(member(r, "inhibitor/retakes"), "0") << "a resume is no retake";
    EXPECT_EQ(member(r, "inhibitor/reason"), "");
    EXPECT_NE(member(r, "mechanism"), "stub");
    EXPECT_EQ(held(), 1);
    EXPECT_TRUE(told(fd)) << "the resume was not told";
}

// A floor pauses only below it, on battery; the table walks one hold
// through the source's changes.
TEST_P(Rules, BatteryFloorPausesOnlyBelowIt) {
    fake::set_power(TAV_POWER_BATTERY, 50);
    ASSERT_TRUE(take(R"({"name":"backup","battery_floor":20})")) << tav_last_error();
    struct step {
        int source, percent;
        const char *state, *reason;
    };
    const step steps[] = {
        {TAV_POWER_BATTERY, 50, "held", ""},
        {TAV_POWER_BATTERY, 20, "held", ""},
        {TAV_POWER_BATTERY, 19, "paused", "on battery, 19 %"},
        {TAV_POWER_AC, 19, "held", ""},  // charging below the floor: on mains
        {TAV_POWER_BATTERY, 5, "paused", "on battery, 5 %"},
        {TAV_POWER_BATTERY, -1, "held", ""},  // charge not known: no floor to be below
        {TAV_POWER_UNKNOWN, -1, "held", ""},  // UPower gone: as on mains
    };
    for (const step &s : steps) {
        SCOPED_TRACE(std::to_string(s.source) + " at " + std::to_string(s.percent));
        fake::set_power(s.source, s.percent);
        ASSERT_TRUE(eventually([&] {
            const std::string r = report();
            return member(r, "power/percent") == std::to_string(s.percent) && member(r, "inhibitor/state") == s.state;
        })) << report();
        EXPECT_EQ(member(report(), "inhibitor/reason"), s.reason);
        EXPECT_EQ(member(report(), "power/battery_floor"), "20");
    }
}

// A paused keep_display hold lets the display part go too: the session's
// idle inhibitor would keep the session from going idle, and so the machine
// awake.
TEST_P(Rules, APauseLetsTheDisplayPartGoToo) {
    fake::set_display_result(TAV_DISPLAY_HELD, "org.gnome.SessionManager", "");
    fake::set_power(TAV_POWER_AC, 90);
    ASSERT_TRUE(take(R"({"name":"film","keep_display":true,"ac_only":true})")) << tav_last_error();
    ASSERT_TRUE(eventually([&] { return member(report(), "display/state") == "held"; })) << report();
    const fake::DisplayCounts before = fake::display_counts();
    fake::set_power(TAV_POWER_BATTERY, 90);
    ASSERT_TRUE(eventually([&] { return state() == "paused"; })) << report();
    EXPECT_TRUE(eventually([&] { return member(report(), "display/state") == "none"; })) << report();
    EXPECT_EQ(fake::display_counts().releases, before.releases + 1);
    fake::set_power(TAV_POWER_AC, 90);
    ASSERT_TRUE(eventually([&] { return member(report(), "display/state") == "held"; })) << report();
    EXPECT_EQ(fake::display_counts().takes, before.takes + 1);
    EXPECT_EQ(fake::display_counts().why, "film");
    EXPECT_EQ(state(), "held");
}

// Without UPower (the source unknown) a rule holds nothing back; the report
// says so.
TEST_P(Rules, UnknownSourceActsAsMains) {
    ASSERT_TRUE(take(R"({"ac_only":true,"battery_floor":50})")) << tav_last_error();
    ASSERT_TRUE(eventually([&] { return fake::power_followers() == 1; }));
    coretest::settle();
    const std::string r = report();
    EXPECT_EQ(member(r, "inhibitor/state"), "held");
    EXPECT_EQ(member(r, "power/source"), "unknown");
    EXPECT_EQ(member(r, "power/reason"), "org.freedesktop.UPower is not on the system bus");
    EXPECT_EQ(held(), 1);
}

// A hold without a rule follows nothing; one that starts on battery is
// paused at once, and its end frees the follower.
TEST_P(Rules, OnlyHoldsWithRulesFollowTheSource) {
    fake::set_power(TAV_POWER_BATTERY, 30);
    ASSERT_TRUE(take(R"({"name":"plain"})"));
    coretest::settle();
    EXPECT_EQ(fake::power_followers(), 0);
    EXPECT_EQ(member(report(), "power/source"), "unknown");
    EXPECT_EQ(state(), "held");
    end();
    ASSERT_TRUE(take(R"({"name":"rule","ac_only":true})"));
    ASSERT_TRUE(eventually([&] { return state() == "paused"; })) << report();
    EXPECT_TRUE(eventually([&] { return held() == 0; }));
    end();
    EXPECT_TRUE(eventually([] { return fake::power_followers() == 0; })) << "the follower outlived its hold";
}

INSTANTIATE_TEST_SUITE_P(Holds, Rules, ::testing::Values(false, true), coretest::either_hold_name);

}  // namespace
