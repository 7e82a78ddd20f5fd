// SPDX-License-Identifier: MIT
// Holds that keep the display on, through the public interface, in the
// desktop session of tests/e2e/with-session.sh: every end of a hold ends the
// session's idle inhibitor, a plain hold leaves the session alone, a lost
// service is taken again when it is back, and without a session bus the hold
// goes on (strict or not) with the display part unavailable.
// Needs the hold core to take and release the display part and to report it
// in tav_report's "display"; links the shared library (TAV_TEST_HELPER is
// the host program of tav_test()).
#define VELMORA_TAVRIN_LOW_LEVEL
#include "tav_logind_util.h"
#include "tav_session_util.h"
#include "tav_test_util.h"

#include <velmora_tavrin.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using tavtest::SCREENSAVER;

// The text of key in the report's "display" object ("" when absent).
std::string display_member(const char *key) { return tave2e::report_field("display", key); }

// Polls pred for up to ms; whether it came to hold.
template <class Pred>
bool poll_until(Pred pred, int ms) {
    return tave2e::wait_ms(pred, ms) >= 0;
}

// The display part's state once the watcher has had its answer: tav_on
// leaves it "pending" and never waits for the session.
std::string settled_state() {
    poll_until([] { return display_member("state") != "pending"; }, 2000);
    return display_member("state");
}

class DisplayHold : public tavtest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_proxy();
    }
    void TearDown() override {
        tav_off();
        SessionTest::TearDown();
    }
};

TEST_F(DisplayHold, TavOffEndsIt) {
    ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"render"})"), 1) << tav_last_error();
    EXPECT_EQ(settled_state(), "held") << display_member("reason");
    EXPECT_EQ(display_member("interface"), SCREENSAVER);
    EXPECT_TRUE(wait_inhibited(true, 2000));
    ASSERT_EQ(tav_off(), 1);
    EXPECT_EQ(display_member("state"), "none");
    EXPECT_TRUE(wait_inhibited(false, 2000));
}

TEST_F(DisplayHold, ExpiryEndsIt) {
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":1,"keep_display":true})"), 1) << tav_last_error();
    EXPECT_TRUE(wait_inhibited(true, 2000));
    EXPECT_TRUE(wait_inhibited(false, 4000));
}

TEST_F(DisplayHold, WatchedProcessEndEndsIt) {
    const pid_t watched = fork();
    ASSERT_GE(watched, 0);
    if (watched == 0) {
        pause();
        _exit(0);
    }
    char options[128];
    std::snprintf(options, sizeof options, R"({"mode":"while_pid","pid":%d,"keep_display":true})", watched);
    ASSERT_EQ(tav_on(options), 1) << tav_last_error();
    EXPECT_TRUE(wait_inhibited(true, 2000));
    kill(watched, SIGKILL);
    waitpid(watched, nullptr, 0);
    EXPECT_TRUE(wait_inhibited(false, 4000));
}

// Handle holds each hold a cookie of their own beside the default hold's:
// the session stays inhibited until the last of the three has ended.
TEST_F(DisplayHold, HandleHoldsEachHoldTheirOwn) {
    auto display_of = [](const tav_hold *h, const char *key) {
        char *text = tav_hold_report(h);
        const std::string r = text ? text : "";
        tav_free_string(text);
        const size_t at = r.find("\"display\":{");
        const std::string k = std::string("\"") + key + "\":\"";
        const size_t v = at == std::string::npos ? at : r.find(k, at);
        return v == std::string::npos ? std::string() : r.substr(v + k.size(), r.find('"', v + k.size()) - v - k.size());
    };
    ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"default"})"), 1) << tav_last_error();
    tav_hold *a = tav_hold_on(R"({"keep_display":true,"name":"a"})");
    tav_hold *b = tav_hold_on(R"({"keep_display":true,"name":"b"})");
    ASSERT_TRUE(a && b) << tav_last_error();
    for (const tav_hold *h : {a, b}) {
        EXPECT_TRUE(poll_until([&] { return display_of(h, "state") == "held"; }, 3000)) << display_of(h, "reason");
        EXPECT_EQ(display_of(h, "interface"), SCREENSAVER);
    }
    EXPECT_TRUE(wait_inhibited(true, 2000));
    for (tav_hold *h : {a, b}) {
        EXPECT_EQ(tav_hold_off(h), 1);
        usleep(300000);
        EXPECT_EQ(inhibited(), 1) << "a handle hold's end ended another's";
    }
    ASSERT_EQ(tav_off(), 1);
    EXPECT_TRUE(wait_inhibited(false, 2000));
}

TEST_F(DisplayHold, PlainHoldLeavesTheSessionAlone) {
    ASSERT_EQ(tav_on(R"({"name":"plain"})"), 1) << tav_last_error();
    EXPECT_EQ(display_member("state"), "none");
    usleep(300000);
    EXPECT_EQ(inhibited(), 0);
}

// The kernel closes a killed host's connection; the session drops its inhibitor.
TEST_F(DisplayHold, HostKilledEndsIt) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        dup2(out[1], 1);
        execl(TAV_TEST_HELPER, TAV_TEST_HELPER, "pause", R"({"keep_display":true})",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char line[16] = {};
    EXPECT_GT(read(out[0], line, 2), 0);
    close(out[0]);
    EXPECT_STREQ(line, "ok");
    EXPECT_TRUE(wait_inhibited(true, 2000));
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    EXPECT_TRUE(wait_inhibited(false, 2000));
}

// The screen saver service killed during a hold: "unavailable" meanwhile,
// the hold goes on, and the inhibitor is taken again once it is back.
TEST_F(DisplayHold, ServiceKilledThenBack) {
    ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"service lost"})"), 1) << tav_last_error();
    ASSERT_EQ(settled_state(), "held") << display_member("reason");
    ASSERT_TRUE(wait_inhibited(true, 2000));
    const int64_t t0 = tav_now_ms();
    stop_proxy(SIGKILL);
    EXPECT_TRUE(poll_until([] { return display_member("state") == "unavailable"; }, 3000));
    std::printf("[ measured ] unavailable after the service was killed: %lld ms\n",
                static_cast<long long>(tav_now_ms() - t0));
    EXPECT_NE(display_member("reason"), "");
    EXPECT_EQ(inhibited(), 0);
    EXPECT_EQ(tave2e::status_field("active"), "1");
    start_proxy();
    EXPECT_TRUE(poll_until([] { return display_member("state") == "held"; }, 5000)) << display_member("reason");
    EXPECT_EQ(display_member("interface"), SCREENSAVER);
    EXPECT_TRUE(wait_inhibited(true, 2000));
    ASSERT_EQ(tav_off(), 1);
    EXPECT_TRUE(wait_inhibited(false, 2000));
}

// A frozen screen saver service (stopped with SIGSTOP) holds nobody up: tav_on
// returns without waiting for it, the display part reads "pending" meanwhile,
// no report waits on the lock while the watcher waits for the service, and
// the next try goes to the GNOME session manager, which holds.
TEST_F(DisplayHold, FrozenServiceHoldsNobodyUp) {
    kill(proxy_, SIGSTOP);
    // Ended while the watcher waits for the frozen service: at once.
    ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"frozen"})"), 1) << tav_last_error();
    usleep(50000);
    const int64_t off0 = tav_now_ms();
    EXPECT_EQ(tav_off(), 1);
    const int64_t off_ms = tav_now_ms() - off0;
    std::printf("[ measured ] tav_off while the watcher waits for the frozen service: %lld ms\n",
                static_cast<long long>(off_ms));
    EXPECT_LT(off_ms, 150);  // the call's 250 ms are not waited out
    const int64_t t0 = tav_now_ms();
    ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"frozen"})"), 1) << tav_last_error();
    const int64_t on_ms = tav_now_ms() - t0;
    std::printf("[ measured ] tav_on with keep_display, screen saver frozen: %lld ms\n",
                static_cast<long long>(on_ms));
    EXPECT_LT(on_ms, 200);  // the sleep inhibitor's start check at most; the call would wait 250 ms
    EXPECT_EQ(display_member("state"), "pending");
    int64_t longest = 0;
    bool held = false;
    for (int64_t end = tav_now_ms() + 4000; tav_now_ms() < end && !held;) {
        const int64_t a = tav_now_ms();
        char *r = tav_report();
        const int64_t took = tav_now_ms() - a;
        ASSERT_NE(r, nullptr) << tav_last_error();
        held = std::strstr(r, R"("display":{"state":"held")") != nullptr;
        tav_free_string(r);
        if (took > longest) longest = took;
        usleep(2000);
    }
    std::printf("[ measured ] longest tav_report while the service was frozen: %lld ms\n",
                static_cast<long long>(longest));
    EXPECT_LT(longest, 100);  // never the 250 ms of a call to the frozen service
    EXPECT_TRUE(held) << display_member("state") << ": " << display_member("reason");
    EXPECT_EQ(display_member("interface"), tavtest::SESSION_MANAGER);
    EXPECT_TRUE(wait_inhibited(true, 2000));
    ASSERT_EQ(tav_off(), 1);
    EXPECT_TRUE(wait_inhibited(false, 2000));
    kill(proxy_, SIGCONT);
}

// Without a session bus the hold goes on at once; the display part says why.
TEST(NoSessionHold, DisplayUnavailableHoldFine) {
    const int64_t start = tav_now_ms();
    ASSERT_EQ(tav_on(R"({"keep_display":true})"), 1) << tav_last_error();
    EXPECT_LT(tav_now_ms() - start, 1500);
    EXPECT_EQ(settled_state(), "unavailable");
    EXPECT_EQ(display_member("reason"), "no session bus");
    EXPECT_EQ(tav_off(), 1);
}

// "strict" is about the sleep inhibitor alone: granted (a stand-in, as there
// is no system bus here), a strict hold goes on without the display part.
TEST(NoSessionHold, StrictIsNotFailedByTheDisplayPart) {
    tave2e::StandIn fake("hold", "0");
    ASSERT_TRUE(fake.ok) << "bind mount over " << tave2e::kInhibitPath << ": " << std::strerror(errno);
    ASSERT_EQ(tav_on(R"({"keep_display":true,"strict":true})"), 1) << tav_last_error();
    EXPECT_EQ(tave2e::status_field("mechanism"), "systemd-inhibit");
    EXPECT_EQ(settled_state(), "unavailable");
    EXPECT_EQ(display_member("reason"), "no session bus");
    EXPECT_EQ(tav_off(), 1);
}

}  // namespace
