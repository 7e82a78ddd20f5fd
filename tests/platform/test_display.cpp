// SPDX-License-Identifier: MIT
// The desktop session's idle inhibitor, driven through the private interface.
// NoSession* cases need nothing; the others need the session started by
// tests/e2e/with-session.sh (TAV_E2E_SESSION=1) and ask its session manager
// whether idle is inhibited.
#include "tav_internal.h"
#include "tav_session_util.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using tavtest::SCREENSAVER;
using tavtest::SESSION_MANAGER;

// The part's state as a report would see it once the watcher (here this
// thread) has published it.
tav_display_info display() {
    tav_display_publish();
    tav_display_info info;
    tav_display_get(&info);
    return info;
}

// What the part waits for in the watcher's next sleep.
tav_wait next_wait() {
    tav_wait w;
    tav_display_wait(&w, tav_now_ms());
    return w;
}

// One turn of the part as the watcher gives it: a sleep on its descriptors
// until its due time (at most 50 ms, and not past end_ms), then its work.
// Returns how long the work took, in ms.
int64_t one_turn(int64_t end_ms) {
    tav_wait w = next_wait();
    const int64_t now = tav_now_ms();
    int64_t wait = end_ms - now < 50 ? end_ms - now : 50;
    if (w.due_ms >= 0 && w.due_ms - now < wait) wait = w.due_ms > now ? w.due_ms - now : 0;
    pollfd p[TAV_WAIT_FDS];
    for (int i = 0; i < w.nfds; ++i) p[i] = {w.fd[i], w.events[i], 0};
    poll(p, static_cast<nfds_t>(w.nfds), static_cast<int>(wait < 0 ? 0 : wait));
    for (int i = 0; i < w.nfds; ++i) w.revents[i] = p[i].revents;
    const int64_t start = tav_now_ms();
    tav_display_work(&w, start);
    return tav_now_ms() - start;
}

// Drives the display part as the watcher does until pred holds or ms have
// passed.
template <typename Pred>
bool drive_until(Pred pred, int ms) {
    const int64_t end = tav_now_ms() + ms;
    while (!pred()) {
        if (tav_now_ms() >= end) return false;
        one_turn(end);
    }
    return true;
}

// Takes the part as tav_on and then the watcher do: "pending" until the
// first attempt has answered, which the watcher (here this thread) drives on
// the bus over its turns.
void take_as_watcher(const char *why) {
    tav_display_take(why);
    tav_display_info info;
    tav_display_get(&info);
    EXPECT_EQ(info.state, TAV_DISPLAY_PENDING);
    EXPECT_TRUE(drive_until([] { return display().state != TAV_DISPLAY_PENDING; }, 5000));
}

// Environment variables that choose the session bus, put back after a test.
class NoSession : public ::testing::Test {
protected:
    void SetUp() override {
        addr_ = tavtest::env_or_empty("DBUS_SESSION_BUS_ADDRESS");
        rt_ = tavtest::env_or_empty("XDG_RUNTIME_DIR");
        // A developer's own X display would hold the part as "x11": these
        // cases are about the session bus alone.
        display_ = tavtest::env_or_empty("DISPLAY");
        unsetenv("DISPLAY");
    }
    void TearDown() override {
        tav_display_release();
        restore("DBUS_SESSION_BUS_ADDRESS", addr_);
        restore("XDG_RUNTIME_DIR", rt_);
        restore("DISPLAY", display_);
    }
    static void restore(const char *name, const std::string &v) {
        if (v.empty())
            unsetenv(name);
        else
            setenv(name, v.c_str(), 1);
    }
    std::string addr_, rt_, display_;
};

// Without any session bus the part is unavailable at once and nothing is
// planned: no descriptor, no due time.
TEST_F(NoSession, NoBusAnywhereIsUnavailableAndWaitsForNothing) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    char dir[] = "/tmp/tav-display-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("XDG_RUNTIME_DIR", dir, 1);  // exists, but has no bus socket
    const int64_t start = tav_now_ms();
    take_as_watcher("nightly build");
    EXPECT_LT(tav_now_ms() - start, 1000);
    const tav_display_info info = display();
    EXPECT_EQ(info.state, TAV_DISPLAY_UNAVAILABLE);
    EXPECT_STREQ(info.reason, "no session bus");
    EXPECT_STREQ(info.interface, "");
    const tav_wait w = next_wait();
    EXPECT_EQ(w.nfds, 0);
    EXPECT_EQ(w.due_ms, -1);
    EXPECT_EQ(tav_display_process(), 0);
    tav_display_release();
    EXPECT_EQ(display().state, TAV_DISPLAY_NONE);
    rmdir(dir);
}

// A named bus that cannot be reached is retried on a doubling schedule.
TEST_F(NoSession, UnreachableBusIsRetriedWithGrowingDelay) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tav-display/bus", 1);
    const int64_t start = tav_now_ms();
    take_as_watcher(nullptr);
    EXPECT_LT(tav_now_ms() - start, 1000);
    tav_display_info info = display();
    EXPECT_EQ(info.state, TAV_DISPLAY_UNAVAILABLE);
    EXPECT_NE(std::strstr(info.reason, "session bus"), nullptr) << info.reason;
    const tav_wait w = next_wait();
    EXPECT_EQ(w.nfds, 0);
    EXPECT_GE(w.due_ms - start, 900);
    EXPECT_LE(w.due_ms - start, 1500);
    while (tav_now_ms() < w.due_ms) usleep(20000);
    EXPECT_EQ(tav_display_process(), 0);  // failed again, for the same reason
    const int64_t now = tav_now_ms();
    const tav_wait w2 = next_wait();
    EXPECT_GE(w2.due_ms - now, 1500);
    EXPECT_LE(w2.due_ms - now, 2500);
}

// A bus of the test's own with no desktop service on it.
class NoSessionService : public NoSession {
protected:
    void SetUp() override {
        NoSession::SetUp();
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) TAV_SKIP_OR_FAIL("needs /usr/bin/dbus-daemon");
        ASSERT_NE(mkdtemp(dir_), nullptr);
        socket_ = std::string(dir_) + "/bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_).c_str(), 1);
        start_bus();
    }
    void TearDown() override {
        NoSession::TearDown();
        stop_bus();
        unlink(socket_.c_str());
        rmdir(dir_);
    }
    void start_bus() {
        unlink(socket_.c_str());
        const std::string address = "--address=unix:path=" + socket_;
        bus_ = fork();
        ASSERT_GE(bus_, 0);
        if (bus_ == 0) {
            execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--nosyslog", address.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && access(socket_.c_str(), F_OK) != 0; ++i) usleep(25000);
        ASSERT_EQ(access(socket_.c_str(), F_OK), 0) << "dbus-daemon did not come up";
    }
    void stop_bus() {
        if (bus_ <= 0) return;
        kill(bus_, SIGKILL);
        waitpid(bus_, nullptr, 0);
        bus_ = -1;
    }
    char dir_[32] = "/tmp/tav-display-bus-XXXXXX";
    std::string socket_;
    pid_t bus_ = -1;
};

// No service: unavailable, watched and retried; a lost bus is noticed on the
// descriptor and the connection made again on the retry schedule.
TEST_F(NoSessionService, NoServiceThenLostBusThenReconnect) {
    const int64_t start = tav_now_ms();
    take_as_watcher("build");
    EXPECT_LT(tav_now_ms() - start, 1000);
    EXPECT_EQ(display().state, TAV_DISPLAY_UNAVAILABLE);
    EXPECT_STREQ(display().reason, "no desktop session service");
    tav_wait w = next_wait();
    EXPECT_EQ(w.nfds, 1);
    EXPECT_GE(w.due_ms, 0);  // the retry, or at once for input already queued
    stop_bus();
    ASSERT_TRUE(drive_until([] { return std::strcmp(display().reason, "lost the session bus") == 0; }, 3000))
        << display().reason;
    w = next_wait();
    EXPECT_EQ(w.nfds, 0);
    EXPECT_GE(w.due_ms, 0);
    start_bus();
    ASSERT_TRUE(drive_until(
        [] { return std::strcmp(display().reason, "no desktop session service") == 0; }, 5000))
        << display().reason;
    EXPECT_EQ(display().state, TAV_DISPLAY_UNAVAILABLE);
}

// Every case ends with the display part released.
class Session : public tavtest::SessionTest {
protected:
    void TearDown() override {
        tav_display_release();
        SessionTest::TearDown();
    }
};

TEST_F(Session, ScreenSaverHoldsUntilReleased) {
    start_proxy();
    take_as_watcher("nightly build");
    const tav_display_info info = display();
    EXPECT_EQ(info.state, TAV_DISPLAY_HELD) << info.reason;
    EXPECT_STREQ(info.interface, SCREENSAVER);
    EXPECT_STREQ(info.reason, "");
    EXPECT_TRUE(wait_inhibited(true, 2000));
    const tav_wait w = next_wait();
    ASSERT_EQ(w.nfds, 1);
    // Waiting for input, or wanting to run at once for what is queued already.
    EXPECT_TRUE((w.events[0] & POLLIN) || (w.due_ms >= 0 && w.due_ms <= tav_now_ms())) << w.events[0] << " " << w.due_ms;
    tav_display_release();
    EXPECT_EQ(display().state, TAV_DISPLAY_NONE);
    EXPECT_TRUE(wait_inhibited(false, 2000));
}

// Where only the session manager is offered, it holds; the session bus is
// also found through XDG_RUNTIME_DIR alone.
TEST_F(Session, SessionManagerHoldsWhenItIsTheOnlyService) {
    for (const bool via_runtime_dir : {false, true}) {
        SCOPED_TRACE(via_runtime_dir ? "found through XDG_RUNTIME_DIR" : "DBUS_SESSION_BUS_ADDRESS");
        const std::string addr = tavtest::env_or_empty("DBUS_SESSION_BUS_ADDRESS");
        if (via_runtime_dir) unsetenv("DBUS_SESSION_BUS_ADDRESS");
        take_as_watcher(nullptr);
        setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
        const tav_display_info info = display();
        EXPECT_EQ(info.state, TAV_DISPLAY_HELD) << info.reason;
        EXPECT_STREQ(info.interface, SESSION_MANAGER);
        EXPECT_TRUE(wait_inhibited(true, 2000));
        tav_display_release();
        EXPECT_TRUE(wait_inhibited(false, 2000));
    }
}

// The service going away is noticed on the connection; once it is back the
// inhibitor is taken again.
TEST_F(Session, ServiceKilledDuringHoldIsTakenAgainWhenBack) {
    start_proxy();
    take_as_watcher("build");
    ASSERT_EQ(display().state, TAV_DISPLAY_HELD);
    ASSERT_TRUE(wait_inhibited(true, 2000));
    stop_proxy(SIGKILL);
    ASSERT_TRUE(drive_until([] { return display().state == TAV_DISPLAY_UNAVAILABLE; }, 3000));
    EXPECT_STREQ(display().reason, "org.freedesktop.ScreenSaver went away");
    start_proxy();
    ASSERT_TRUE(drive_until([] { return display().state == TAV_DISPLAY_HELD; }, 5000)) << display().reason;
    EXPECT_TRUE(wait_inhibited(true, 2000));
}

// A frozen screen saver service holds up no turn of the part: its call waits
// in the watcher's sleep, not in a turn, and once the call's time is out
// the session manager holds.
TEST_F(Session, FrozenServiceHoldsUpNoTurn) {
    start_proxy();
    kill(proxy_, SIGSTOP);
    tav_display_take("frozen");
    int64_t longest = 0;
    const int64_t end = tav_now_ms() + 5000;
    while (display().state != TAV_DISPLAY_HELD && tav_now_ms() < end) {
        const int64_t took = one_turn(end);
        if (took > longest) longest = took;
    }
    kill(proxy_, SIGCONT);
    std::printf("[ measured ] longest turn while the service was frozen: %lld ms\n",
                static_cast<long long>(longest));
    EXPECT_EQ(display().state, TAV_DISPLAY_HELD) << display().reason;
    EXPECT_STREQ(display().interface, SESSION_MANAGER);
    EXPECT_LT(longest, 100);  // never the 250 ms of the call to the frozen service
    EXPECT_TRUE(wait_inhibited(true, 2000));
}

// The host's death closes its connection; the session drops its inhibitor.
TEST_F(Session, HostKilledEndsTheInhibitor) {
    start_proxy();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        take_as_watcher("host");
        const char state = static_cast<char>('0' + display().state);
        (void)!write(ready[1], &state, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char state = 0;
    EXPECT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    EXPECT_EQ(state, '0' + TAV_DISPLAY_HELD);
    EXPECT_TRUE(wait_inhibited(true, 2000));
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    EXPECT_TRUE(wait_inhibited(false, 2000));
}

}  // namespace

namespace {

// A forked child drops its copy of the connection; the parent's hold and
// connection go on untouched.
TEST_F(Session, ForkedChildForgetsWithoutTouchingTheParentsHold) {
    start_proxy();
    take_as_watcher("parent");
    ASSERT_EQ(display().state, TAV_DISPLAY_HELD);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tav_display_forget();
        _exit(display().state == TAV_DISPLAY_NONE && next_wait().nfds == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    usleep(200000);
    EXPECT_EQ(tav_display_process(), 0);
    EXPECT_EQ(display().state, TAV_DISPLAY_HELD);
    EXPECT_EQ(inhibited(), 1);
    tav_display_release();
    EXPECT_TRUE(wait_inhibited(false, 2000));
}

}  // namespace
