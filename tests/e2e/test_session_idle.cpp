// SPDX-License-Identifier: MIT
// The effect of a display hold on the desktop session itself, in the session
// of tests/e2e/with-session.sh --idle-delay: gnome-session's presence turns
// idle (status 3) idle-delay seconds after the last input unless idle is
// inhibited.  Each round starts with one real input (xdotool): unheld, the
// presence turns idle on time; while `tavrin -d` holds, it does not for three
// such periods; after tavrin's end it does again.  Once with the display part
// taken from gnome-session directly, once through org.freedesktop.ScreenSaver;
// and, under tests/e2e/with-session.sh --idle-delay --portal and
// tests/e2e/sandbox.sh, a tav_on host's hold through the Inhibit portal alone
// (its display part held by a stand-in that keeps nothing on).
// Run directly or under the plain harness, every test skips.
#include "tav_logind_util.h"
#include "tav_session_util.h"

#include <velmora_tavrin.h>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using tave2e::Clock;
using tave2e::ms_since;

constexpr unsigned kIdle = 3;  // org.gnome.SessionManager.Presence's "idle"

class SessionIdle : public tavtest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char *delay = std::getenv("TAV_E2E_IDLE_DELAY");
        if (!delay) TAV_SKIP_OR_FAIL("needs an idle monitor: run through tests/e2e/with-session.sh --idle-delay");
        delay_ms_ = std::atoll(delay) * 1000;
    }

    // The presence's status (0 available, 3 idle), or -1 when unread.
    int presence() {
        sd_bus_error err{};
        uint32_t status = 0;
        const int r = sd_bus_get_property_trivial(bus_, tavtest::SESSION_MANAGER, "/org/gnome/SessionManager/Presence",
                                                  "org.gnome.SessionManager.Presence", "status", &err, 'u', &status);
        sd_bus_error_free(&err);
        return r < 0 ? -1 : static_cast<int>(status);
    }

    // Moves the pointer (to a new place each time, or nothing moves).
    void input() {
        ++inputs_;
        const std::string xy = std::to_string(10 + inputs_ % 2 * 10);
        const pid_t p = tave2e::spawn("/usr/bin/xdotool", {"xdotool", "mousemove", xy, xy});
        ASSERT_GT(p, 0);
        const int st = tave2e::reap(p);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "xdotool's status " << st;
    }

    // One round: an input, the presence available again, then the
    // milliseconds from the input until it turns idle (-1: not within
    // within_ms).
    long long round(long long within_ms) {
        const auto t0 = Clock::now();
        input();
        if (HasFatalFailure()) return -1;
        EXPECT_GE(tave2e::wait_ms([&] { return presence() == 0; }, 2000), 0)
            << "the input did not make the presence available; status " << presence();
        const long long ms = tave2e::wait_ms([&] { return presence() == static_cast<int>(kIdle); },
                                             within_ms - ms_since(t0));
        return ms < 0 ? -1 : ms_since(t0);
    }

    // Unheld the presence turns idle after idle-delay; held by take (it
    // returns once the session is inhibited) not within three such periods;
    // once end has ended the hold, after idle-delay again.
    void expect_idle_only_unheld(const std::function<void()> &take, const std::function<void()> &end) {
        const long long generous = delay_ms_ + 5000;
        const long long unheld = round(generous);
        tave2e::report("idle after the input, unheld", unheld);
        ASSERT_GE(unheld, delay_ms_ - 500) << "not idle within " << generous << " ms of the input, or too early";

        take();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_inhibited(true, 3000)) << "the hold did not inhibit the session's idle";
        EXPECT_EQ(round(3 * delay_ms_), -1) << "the presence turned idle while held";

        end();
        ASSERT_TRUE(wait_inhibited(false, 3000)) << "the session is still inhibited after the hold";
        const long long after = round(generous);
        tave2e::report("idle after the input, after the hold", after);
        EXPECT_GE(after, delay_ms_ - 500) << "not idle within " << generous << " ms of the input, or too early";
    }

    // tavrin -d from start to its SIGINT.
    void expect_idle_only_without_tavrin() {
        pid_t tavrin = -1;
        expect_idle_only_unheld(
            [&] {
                tavrin = tave2e::spawn(TAV_TAVRIN, {"tavrin", "--quiet", "--display", "--name", "idle e2e"});
                ASSERT_GT(tavrin, 0);
            },
            [&] {
                kill(tavrin, SIGINT);
                const int st = tave2e::reap(tavrin);
                tavrin = -1;
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 130) << "tavrin's status " << st;
            });
        if (tavrin > 0) {
            kill(tavrin, SIGKILL);
            tave2e::reap(tavrin);
        }
    }

    long long delay_ms_ = 0;
    int inputs_ = 0;
};

// The portal's idle flag (8) is what keeps the presence available: the
// display part is held by a stand-in org.freedesktop.ScreenSaver that does
// nothing.
TEST_F(SessionIdle, NotIdleWhileThePortalHoldsIdle) {
    if (tavtest::env_or_empty("TAV_E2E_PORTAL") != "1" || tavtest::env_or_empty("TAV_E2E_SANDBOX") != "flatpak")
        TAV_SKIP_OR_FAIL("needs tests/e2e/with-session.sh --idle-delay N --portal and tests/e2e/sandbox.sh");
    const pid_t noop = tave2e::spawn(TAV_FAKE_SCREENSAVER, {"tav_fake_screensaver", "--freedesktop"});
    ASSERT_GT(noop, 0);
    ASSERT_TRUE(wait_owner(tavtest::SCREENSAVER, true, 5000));
    expect_idle_only_unheld(
        [] {
            ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"portal idle e2e"})"), 1) << tav_last_error();
            ASSERT_GE(tave2e::wait_ms([] { return tave2e::report_field("inhibitor", "state") == "held"; }, 3000), 0)
                << tave2e::report_field("inhibitor", "reason");
            EXPECT_EQ(tave2e::status_field("mechanism"), "portal");
            EXPECT_EQ(tave2e::report_field("display", "interface"), tavtest::SCREENSAVER);
        },
        [] { tav_off(); });
    kill(noop, SIGTERM);
    tave2e::reap(noop);
}

TEST_F(SessionIdle, NotIdleWhileTavrinHoldsThroughSessionManager) {
    ASSERT_FALSE(has_owner(tavtest::SCREENSAVER));
    expect_idle_only_without_tavrin();
}

TEST_F(SessionIdle, NotIdleWhileTavrinHoldsThroughScreenSaver) {
    start_proxy();
    if (HasFatalFailure()) return;
    expect_idle_only_without_tavrin();
}

}  // namespace
