// SPDX-License-Identifier: MIT
// The inhibitor's platform side against a real systemd-logind (run through
// tests/e2e/with-logind.sh): the grant seen by the echo and timed, the hold's
// name in logind's list, a child killed during a hold and taken again, and
// the reason kept when there is no login manager.
#include "tav_internal.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {

using tavtest::inhibit_info;
using tavtest::mono_ms;
using tavtest::watch_inhibitor;

// logind's ListInhibitors reply as text, "" when the call failed.
std::string list_inhibitors() {
    FILE *p = popen("busctl --system call org.freedesktop.login1 /org/freedesktop/login1 "
                    "org.freedesktop.login1.Manager ListInhibitors 2>/dev/null",
                    "r");
    if (!p) return "";
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    return pclose(p) == 0 ? text : "";
}

// Whether logind lists an inhibitor of who "velmora-tavrin" with this why and
// pid, waiting up to timeout_ms for the answer to become want.
bool listed(const std::string &why, pid_t pid, bool want, int timeout_ms = 3000) {
    const std::string needle = "\"velmora-tavrin\" \"" + why + "\" \"block\" ";
    const int64_t until = mono_ms() + timeout_ms;
    for (;;) {
        const std::string text = list_inhibitors();
        const size_t at = text.find(needle);
        const bool found =
            at != std::string::npos && text.find(" " + std::to_string(pid), at + needle.size()) != std::string::npos;
        if (found == want || mono_ms() > until) return found;
        usleep(10000);
    }
}

class Logind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_LOGIND"))
            TAV_SKIP_OR_FAIL("needs a private systemd-logind: run through tests/e2e/with-logind.sh");
    }
    void TearDown() override { tav_plat_inhibit_off(); }
};

class NoLogind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_NOLOGIND"))
            TAV_SKIP_OR_FAIL("needs a namespace without a system bus: run through tests/e2e/with-logind.sh");
    }
    void TearDown() override { tav_plat_inhibit_off(); }
};

// The take returns once logind's grant has come back as the echo, well
// before the 100 ms limit; the hold's name is logind's "why".
TEST_F(Logind, GrantIsSeenTimedAndNamed) {
    const int64_t t0 = mono_ms();
    ASSERT_EQ(tav_plat_inhibit_take(0, "e2e render"), 0) << tav_last_error();
    const int64_t took = mono_ms() - t0;
    const tav_inhibit_info i = inhibit_info();
    ASSERT_EQ(i.state, TAV_INHIBIT_HELD) << i.reason;
    std::printf("[ figure   ] take %lld ms, granted after %lld ms\n", static_cast<long long>(took),
                static_cast<long long>(i.granted_ms));
    EXPECT_GE(i.granted_ms, 0);
    EXPECT_LT(i.granted_ms, 100);
    EXPECT_LE(i.granted_ms, took);
    EXPECT_TRUE(listed("e2e render", i.pid, true)) << list_inhibitors();
    tav_plat_inhibit_off();
    EXPECT_FALSE(listed("e2e render", i.pid, false)) << list_inhibitors();
}

// The child SIGKILLed: the poll reports the loss (stub, logind lists
// nothing), the retake is granted and listed again under the same name.
TEST_F(Logind, KilledChildIsLostThenRetaken) {
    ASSERT_EQ(tav_plat_inhibit_take(1, "e2e retake"), 0) << tav_last_error();
    const tav_inhibit_info first = inhibit_info();
    ASSERT_EQ(first.state, TAV_INHIBIT_HELD) << first.reason;
    ASSERT_TRUE(listed("e2e retake", first.pid, true)) << list_inhibitors();
    kill(first.pid, SIGKILL);
    EXPECT_EQ(watch_inhibitor(3000), TAV_INHIBIT_EVENT_LOST);
    EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_STUB);
    EXPECT_STREQ(inhibit_info().reason, "systemd-inhibit ended: killed by signal 9");
    // The orphaned cat is ended by the closed input, and logind lets go.
    EXPECT_FALSE(listed("e2e retake", first.pid, false)) << list_inhibitors();

    ASSERT_EQ(tav_plat_inhibit_retake(), 0) << tav_last_error();
    EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_PENDING);
    EXPECT_EQ(watch_inhibitor(3000), TAV_INHIBIT_EVENT_GRANTED);
    const tav_inhibit_info again = inhibit_info();
    EXPECT_EQ(again.state, TAV_INHIBIT_HELD) << again.reason;
    EXPECT_EQ(again.retakes, 1);
    EXPECT_TRUE(listed("e2e retake", again.pid, true)) << list_inhibitors();
}

// Without a bus systemd-inhibit fails at once: stub, with its own words.
TEST_F(NoLogind, StubKeepsTheReason) {
    const int64_t t0 = mono_ms();
    ASSERT_EQ(tav_plat_inhibit_take(0, nullptr), 0) << tav_last_error();
    const int64_t took = mono_ms() - t0;
    const tav_inhibit_info i = inhibit_info();
    EXPECT_EQ(i.state, TAV_INHIBIT_STUB);
    EXPECT_NE(i.reason[0], '\0');
    EXPECT_EQ(std::strstr(i.reason, "systemd-inhibit ended"), nullptr) << i.reason;
    EXPECT_EQ(std::strchr(i.reason, '\n'), nullptr);
    EXPECT_EQ(i.pid, 0);
    std::printf("[ figure   ] stub after %lld ms: %s\n", static_cast<long long>(took), i.reason);
    EXPECT_LT(took, 100);
}

}  // namespace
