// SPDX-License-Identifier: MIT
// The effect of a hold on logind itself: in the world of
// tests/e2e/with-logind.sh --idle-suspend, logind asks systemd's manager for
// suspend.target every IdleActionSec without an idle inhibitor; the stand-in
// that answers for systemd and polkit logs each request.  Unheld, the request
// comes on time; held by tavrin or by a tav_on host, none comes for three
// idle periods, and one comes again soon after the hold ends.  While held,
// logind refuses Suspend to another user (the inhibitor blocks, and ignoring
// it is not authorized); after, it grants it.
// Run directly or under the plain harness, every test skips.
#include <velmora_tavrin.h>

#include "tav_logind_util.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tave2e;

// CLOCK_MONOTONIC milliseconds, the clock of the stand-in's log.
long long mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When process pid started, in CLOCK_MONOTONIC milliseconds (-1: unknown).
// /proc gives it in clock ticks of CLOCK_BOOTTIME.
long long started_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    for (int k = 3; k < 22 && in >> field; ++k) {
    }
    unsigned long long ticks = 0;
    if (!(in >> ticks)) return -1;
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const long long boot_ms = static_cast<long long>(boot.tv_sec) * 1000 + boot.tv_nsec / 1000000;
    return mono_ms() - (boot_ms - static_cast<long long>(ticks * 1000 / sysconf(_SC_CLK_TCK)));
}

// One line of the stand-in's log: "MS WHAT ARGS".
struct Call {
    long long ms = 0;
    std::string what, args;
};

std::vector<Call> calls() {
    std::vector<Call> out;
    std::ifstream f(std::getenv("TAV_E2E_IDLE_LOG"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        Call c;
        if (!(in >> c.ms >> c.what)) continue;
        std::getline(in >> std::ws, c.args);
        out.push_back(c);
    }
    return out;
}

// The calls of kind what at or after the time since (ms), with args starting
// with prefix.
std::vector<Call> calls_since(long long since, const char *what, const std::string &prefix = "") {
    std::vector<Call> out;
    for (const Call &c : calls())
        if (c.ms >= since && c.what == what && c.args.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

std::string describe(const std::vector<Call> &cs) {
    std::string s;
    for (const Call &c : cs) s += "\n  " + std::to_string(c.ms) + " " + c.what + " " + c.args;
    return s.empty() ? " none" : s;
}

constexpr char kSuspend[] = "suspend.target ";

class IdleSuspend : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_IDLE_LOG") || !std::getenv("TAV_E2E_IDLE_SEC"))
            TAV_SKIP_OR_FAIL("needs logind's idle action: run through tests/e2e/with-logind.sh --idle-suspend");
        idle_ms_ = std::atoll(std::getenv("TAV_E2E_IDLE_SEC")) * 1000;
        ASSERT_GE(sd_bus_open_system(&bus_), 0);
        tav_off();
    }
    void TearDown() override {
        tav_off();
        sd_bus_flush_close_unref(bus_);
    }

    // logind's IdleHint: 1, 0, or -1 when the call fails.  Each call wakes
    // logind's event loop, so that its idle timer fires on time.
    int idle_hint() {
        sd_bus_error err{};
        int yes = -1;
        if (sd_bus_get_property_trivial(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "IdleHint", &err, 'b', &yes) < 0)
            yes = -1;
        sd_bus_error_free(&err);
        return yes;
    }

    // Wakes logind every 250 ms for up to ms and calls each(hint) with its
    // IdleHint after each wake; stops early when each returns true.  Returns
    // the milliseconds until then, or -1 when the time ran out.
    long long watch(long long ms, const std::function<bool(int)> &each) {
        const auto t0 = Clock::now();
        for (;;) {
            if (each(idle_hint())) return ms_since(t0);
            if (ms_since(t0) > ms) return -1;
            usleep(250000);
        }
    }

    // Milliseconds from since to the next suspend request (-1: none within
    // within_ms).
    long long next_suspend(long long since, long long within_ms) {
        long long at = -1;
        watch(within_ms, [&](int) {
            const std::vector<Call> cs = calls_since(since, "StartUnit", kSuspend);
            if (!cs.empty()) at = cs[0].ms - since;
            return at >= 0;
        });
        return at;
    }

    // With a hold taken by take (it returns once logind lists the
    // inhibitor), logind neither asks for suspend nor calls itself idle for
    // three idle periods; once end has ended it, a suspend request comes
    // within two periods.
    void expect_no_suspend_while_held(const std::function<void()> &take, const std::function<void()> &end) {
        take();
        if (HasFatalFailure()) return;
        const long long held = mono_ms();
        std::string hints;
        watch(3 * idle_ms_, [&](int hint) {
            if (hint != 0) hints += " " + std::to_string(hint);
            return false;
        });
        EXPECT_EQ(calls_since(held, "StartUnit").size(), 0u)
            << "logind asked for units while held:" << describe(calls_since(held, "StartUnit"));
        EXPECT_EQ(hints, "") << "logind's IdleHint while held (1 idle, -1 unread)";
        end();
        const long long ended = mono_ms();
        const long long after = next_suspend(ended, 2 * idle_ms_);
        report("suspend request after the hold's end", after);
        EXPECT_GE(after, 0) << "no suspend request within " << 2 * idle_ms_ << " ms of the hold's end; calls:"
                            << describe(calls_since(held, "StartUnit"));
    }

    sd_bus *bus_ = nullptr;
    long long idle_ms_ = 0;
};

// The world itself: unheld, logind asks for suspend.target one idle period
// after it started (not before, not much later), and answers idle.
TEST_F(IdleSuspend, UnheldAsksForSuspendOnTime) {
    const char *pid = std::getenv("TAV_E2E_LOGIND_PID");
    ASSERT_NE(pid, nullptr);
    const long long start = started_ms(static_cast<pid_t>(std::atoi(pid)));
    ASSERT_GE(start, 0);
    const long long at = next_suspend(start, 3 * idle_ms_);
    report("first suspend request after logind's start", at);
    ASSERT_GE(at, 0) << "no suspend request; calls:" << describe(calls());
    EXPECT_GE(at, idle_ms_ - 500) << "asked before the idle period was over";
    EXPECT_EQ(calls_since(start, "StartUnit", kSuspend)[0].args, "suspend.target replace-irreversibly");
    EXPECT_EQ(idle_hint(), 1);
}

// tavrin holds until its SIGINT.
TEST_F(IdleSuspend, NoSuspendWhileTavrinHolds) {
    pid_t tavrin = -1;
    expect_no_suspend_while_held(
        [&] {
            tavrin = spawn(TAV_TAVRIN, {"tavrin", "--quiet", "--name", "idle e2e"});
            ASSERT_GT(tavrin, 0);
            pid_t inhibit = -1;
            ASSERT_GE(wait_ms([&] {
                          const std::vector<Proc> kids = children_of(tavrin, "systemd-inhibit");
                          if (kids.size() == 1) inhibit = kids[0].pid;
                          return inhibit > 0;
                      }, 3000), 0)
                << "tavrin runs no systemd-inhibit; children:" << names(children_of(tavrin));
            ASSERT_NO_FATAL_FAILURE(expect_listed(inhibit, "sleep:idle", "idle e2e"));
        },
        [&] {
            kill(tavrin, SIGINT);
            const int st = reap(tavrin);
            tavrin = -1;
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 130) << "tavrin's status " << st;
            wait_unlisted(2000);
        });
    if (tavrin > 0) {
        kill(tavrin, SIGKILL);
        reap(tavrin);
    }
}

// This process holds, from tav_on to tav_off.
TEST_F(IdleSuspend, NoSuspendWhileHostHolds) {
    expect_no_suspend_while_held(
        [] {
            ASSERT_EQ(tav_on(nullptr), 1) << tav_last_error();
            ASSERT_EQ(status_field("mechanism"), "systemd-inhibit");
            ASSERT_NO_FATAL_FAILURE(expect_listed(our_inhibit_child(), "sleep:idle"));
        },
        [] {
            EXPECT_EQ(tav_off(), 1);
            wait_unlisted(2000);
        });
}

// What logind answers user nobody's Suspend(false): "" when it granted it,
// else busctl's message.
std::string suspend_as_nobody() {
    FILE *p = popen("setpriv --reuid=65534 --regid=65534 --clear-groups busctl --system call "
                    "org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager Suspend b false 2>&1",
                    "r");
    if (!p) return std::string("popen failed: ") + std::strerror(errno);
    std::string text;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int st = pclose(p);
    if (st == 0) return "";
    return text.empty() ? "failed without a message" : text;
}

// Another user may suspend (polkit allows "org.freedesktop.login1.suspend"),
// but not past a "block" inhibitor ("...suspend-ignore-inhibit" is not
// allowed): refused while held, granted after.  Only the outcome is checked:
// which questions logind puts to polkit, and how many, differs between its
// versions (252 asks about ignoring the inhibitor, 257 refuses without asking).
TEST_F(IdleSuspend, SuspendRefusedToAnotherUserWhileHeld) {
    ASSERT_EQ(tav_on(nullptr), 1) << tav_last_error();
    ASSERT_NO_FATAL_FAILURE(expect_listed(our_inhibit_child(), "sleep:idle"));
    const long long held = mono_ms();
    const std::string refused = suspend_as_nobody();
    EXPECT_NE(refused.find("Access denied"), std::string::npos) << "Suspend while held: " << refused;
    EXPECT_EQ(calls_since(held, "StartUnit").size(), 0u) << describe(calls_since(held, "StartUnit"));

    ASSERT_EQ(tav_off(), 1);
    wait_unlisted(2000);
    const long long ended = mono_ms();
    // The idle action may have just started a sleep of its own; logind then
    // refuses new ones until the stand-in's JobRemoved has reached it.
    std::string granted;
    for (int k = 0; k < 20; ++k) {
        granted = suspend_as_nobody();
        if (granted.find("in progress") == std::string::npos) break;
        usleep(100000);
    }
    EXPECT_EQ(granted, "") << "Suspend after the hold";
    EXPECT_FALSE(calls_since(ended, "StartUnit", kSuspend).empty()) << describe(calls_since(ended, "StartUnit"));
}

}  // namespace
