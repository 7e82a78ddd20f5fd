// SPDX-License-Identifier: MIT
// The power follower, turned by this thread with its own wait and poll():
//   PowerAlone*     against a dbus-daemon of the test's own named by
//                   DBUS_SYSTEM_BUS_ADDRESS: a bus without UPower, the bus
//                   lost and back, an address that connects nowhere, no
//                   socket (a stat made to fail), no libsystemd, a fork.
//                   Needs dbus-daemon only.
//   NoLogindPower*  with no system bus at all (tests/e2e/with-logind.sh's
//                   first run: its /run is empty).
//   PowerUPower*    against the real upowerd over umockdev's supplies
//                   (tests/e2e/upower_bed.py) on with-logind.sh's system bus.
#include "platform/sdbus.h"
#include "tav_internal.h"
#include "tav_reasons.h"
#include "tav_sys_fail.h"
#include "tav_test_util.h"
#include "upower_bed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using tavtest::reason;

// A follower for one test, freed at its end.
struct Follower {
    tav_power *p = tav_power_new();
    Follower() = default;
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;
    ~Follower() { tav_power_free(p); }

    tav_power_info info() const {
        tav_power_info out;
        tav_power_get(p, &out);
        return out;
    }

    tav_wait next_wait() const {
        tav_wait w;
        tav_power_wait(p, &w, tav_now_ms());
        return w;
    }

    // One sleep as its owner's would be (at most bound_ms), then its turn
    // when the sleep saw something or its time came.  Returns 1 when the
    // follower woke (its descriptor or its time), with *changed its work's
    // result; 0 when the sleep ran out quietly.
    int turn(int bound_ms, int *changed = nullptr) {
        tav_wait w = next_wait();
        pollfd fds[TAV_WAIT_FDS];
        for (int i = 0; i < w.nfds; ++i) fds[i] = {w.fd[i], w.events[i], 0};
        int timeout = bound_ms;
        if (w.due_ms >= 0) {
            const int64_t left = w.due_ms - tav_now_ms();
            timeout = left <= 0 ? 0 : left < bound_ms ? static_cast<int>(left) : bound_ms;
        }
        const int n = poll(fds, static_cast<nfds_t>(w.nfds), timeout);
        for (int i = 0; i < w.nfds; ++i) w.revents[i] = fds[i].revents;
        const int64_t now = tav_now_ms();
        if (n <= 0 && !tav_wait_fired(&w, now)) return 0;
        const int r = tav_power_work(p, &w, now);
        if (changed) *changed = r;
        return 1;
    }

    // Turns until ok(info()) holds or bound_ms pass; whether it held.
    bool until(const std::function<bool(const tav_power_info &)> &ok, int bound_ms) {
        const int64_t end = tav_now_ms() + bound_ms;
        while (!ok(info())) {
            const int64_t left = end - tav_now_ms();
            if (left <= 0) return false;
            turn(static_cast<int>(left));
        }
        return true;
    }

    // Turns until a sleep of 100 ms passes quietly (the answers to its
    // start all handled), within 5 s; whether it did.
    bool settle() {
        const int64_t end = tav_now_ms() + 5000;
        while (tav_now_ms() < end)
            if (turn(100) == 0) return true;
        return false;
    }

    // The follower's wake-ups over ms while nothing is changed, once settled.
    int wakeups_over(int ms) {
        if (!settle()) return -1;
        int n = 0;
        const int64_t end = tav_now_ms() + ms;
        for (int64_t left; (left = end - tav_now_ms()) > 0;) n += turn(static_cast<int>(left));
        return n;
    }
};

bool unknown_for(const tav_power_info &i, const std::string &why) {
    return i.source == TAV_POWER_UNKNOWN && why == i.reason;
}

// DBUS_SYSTEM_BUS_ADDRESS set (or unset, value NULL) for a scope.
struct EnvScope {
    std::string old;
    bool had;
    explicit EnvScope(const char *value) {
        const char *v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        had = v != nullptr;
        if (had) old = v;
        if (value) setenv("DBUS_SYSTEM_BUS_ADDRESS", value, 1);
        else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    ~EnvScope() {
        if (had) setenv("DBUS_SYSTEM_BUS_ADDRESS", old.c_str(), 1);
        else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
};

// A dbus-daemon of the test's own at a socket path, to stand for the system
// bus (with no UPower on it) and to be killed and started again.
struct PrivateBus {
    std::string dir, socket, address;
    pid_t pid = -1;
    PrivateBus() {
        char tmpl[] = "/tmp/tav-power-bus.XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        socket = dir + "/bus";
        address = "unix:path=" + socket;
    }
    ~PrivateBus() {
        stop();
        unlink(socket.c_str());
        rmdir(dir.c_str());
    }
    // Starts it; true once its socket exists (within 10 s).
    bool start() {
        const std::string listen = "--address=" + address;
        const char *argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog", listen.c_str(),
                              nullptr};
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) {
            pid = -1;
            return false;
        }
        struct stat st;
        for (int i = 0; i < 200; ++i) {
            if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
            usleep(50 * 1000);
        }
        return false;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
        unlink(socket.c_str());
    }
};

bool have_dbus_daemon() { return access("/usr/bin/dbus-daemon", X_OK) == 0 || access("/bin/dbus-daemon", X_OK) == 0; }

// ---- no UPower on the bus, or no bus ----------------------------------------------

// No libsystemd: unknown with the loader's words, nothing to wait for.  First of
// the program's cases: a later one loads libsystemd for good.
TEST(PowerAlone, NoLibsystemdIsAReason) {
    if (tav_sdbus_loaded()) GTEST_SKIP() << "libsystemd is loaded in this process already";
    EnvScope env("unix:path=/nonexistent/tav-power-bus");
    ASSERT_EQ(tav_sys_fail("dlopen", 1, ENOENT, TAV_FAIL_PERSIST), 0);
    Follower f;
    tav_wait w = f.next_wait();
    EXPECT_EQ(tav_power_work(f.p, &w, tav_now_ms()), 1);
    tav_sys_reset();
    const std::string prefix = reason("power_no_libsystemd", "");
    EXPECT_EQ(std::string(f.info().reason).substr(0, prefix.size()), prefix) << f.info().reason;
    w = f.next_wait();
    EXPECT_EQ(w.nfds, 0);
    EXPECT_EQ(w.due_ms, -1);
}

// Before the first turn nothing is known and the turn is due at once; the
// first turn names the source (unknown here) and since_ms.
TEST(PowerAlone, FirstTurnIsDueAtOnceAndSetsSince) {
    EnvScope env("unix:path=/nonexistent/tav-power-bus");
    Follower f;
    ASSERT_NE(f.p, nullptr);
    const tav_power_info before = f.info();
    EXPECT_EQ(before.source, TAV_POWER_UNKNOWN);
    EXPECT_EQ(before.percent, -1);
    EXPECT_EQ(before.since_ms, 0);
    const int64_t now = tav_now_ms();
    tav_wait w;
    tav_power_wait(f.p, &w, now);
    EXPECT_EQ(w.nfds, 0);
    EXPECT_EQ(w.due_ms, now);
    EXPECT_EQ(tav_power_work(f.p, &w, now), 1);
    EXPECT_GE(f.info().since_ms, now);
}

// A system bus that refuses the connection: unknown with the reason, and
// looked at again on the back-off (1 s, then 2 s), never in between.
TEST(PowerAlone, UnreachableBusIsRetriedOnTheBackOff) {
    EnvScope env("unix:path=/nonexistent/tav-power-bus");
    Follower f;
    const int64_t t0 = tav_now_ms();
    tav_wait w = f.next_wait();
    tav_power_work(f.p, &w, t0);
    EXPECT_STREQ(f.info().reason, reason("system_cannot_connect", std::strerror(ENOENT)).c_str());
    w = f.next_wait();
    EXPECT_EQ(w.nfds, 0);
    EXPECT_EQ(w.due_ms, t0 + 1000);
    // Its time come, it looks again and fails again: nothing shown changed.
    EXPECT_EQ(tav_power_work(f.p, &w, w.due_ms), 0);
    const int64_t t1 = w.due_ms;
    w = f.next_wait();
    EXPECT_EQ(w.due_ms, t1 + 2000);
}

// A bus without UPower: unknown for that reason, and then no wake-up at all
// while nothing happens.  The bus lost: the reason says so, and it is
// opened again after a second, UPower still missing.
TEST(PowerAlone, BusWithoutUPowerIsQuietAndALostBusComesBack) {
    if (!have_dbus_daemon()) TAV_SKIP_OR_FAIL("needs dbus-daemon");
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon did not come up";
    EnvScope env(bus.address.c_str());
    Follower f;
    const std::string missing = reason("power_missing");
    ASSERT_TRUE(f.until([&](const tav_power_info &i) { return unknown_for(i, missing); }, 5000)) << f.info().reason;
    EXPECT_EQ(f.info().percent, -1);
    EXPECT_EQ(f.wakeups_over(600), 0);

    // Twice: a connection that worked between the losses waits the first
    // pause again.
    const std::string lost = reason("power_bus_lost");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bus.stop();
        ASSERT_TRUE(f.until([&](const tav_power_info &i) { return unknown_for(i, lost); }, 5000)) << f.info().reason;
        const int64_t lost_at = tav_now_ms();
        const tav_wait w = f.next_wait();
        EXPECT_EQ(w.nfds, 0);
        EXPECT_GT(w.due_ms, lost_at);
        EXPECT_LE(w.due_ms, lost_at + 1000);
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(f.until([&](const tav_power_info &i) { return unknown_for(i, missing); }, 5000)) << f.info().reason;
        EXPECT_GE(tav_now_ms() - lost_at, 900) << "opened again before the back-off's first pause";
        EXPECT_EQ(f.wakeups_over(300), 0);
    }
}

// After fork, the child closes its copy of the socket and leaves the
// parent's connection working.
TEST(PowerAlone, ForgetInAChildLeavesTheParentsConnection) {
    if (!have_dbus_daemon()) TAV_SKIP_OR_FAIL("needs dbus-daemon");
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    EnvScope env(bus.address.c_str());
    Follower f;
    const std::string missing = reason("power_missing");
    ASSERT_TRUE(f.until([&](const tav_power_info &i) { return unknown_for(i, missing); }, 5000));
    const int fd = f.next_wait().fd[0];
    const pid_t child = fork();
    if (child == 0) {
        tav_power_forget(f.p);
        _exit(fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept the socket";
    EXPECT_EQ(f.wakeups_over(200), 0);
    EXPECT_TRUE(unknown_for(f.info(), missing));
}

// The look for the system bus's socket goes through the tav_sys seam: a
// stat that fails is a machine without one, as with-logind.sh's first run.
TEST(PowerAlone, NoSocketIsNoSystemBus) {
    EnvScope env(nullptr);
    ASSERT_EQ(tav_sys_fail("stat", 1, ENOENT, TAV_FAIL_PERSIST), 0);
    Follower f;
    tav_wait w = f.next_wait();
    EXPECT_EQ(tav_power_work(f.p, &w, tav_now_ms()), 1);
    const int stats = tav_sys_calls("stat");
    tav_sys_reset();
    EXPECT_GE(stats, 1);
    EXPECT_TRUE(unknown_for(f.info(), reason("system_no_bus"))) << f.info().reason;
    w = f.next_wait();
    EXPECT_EQ(w.nfds, 0);
    EXPECT_EQ(w.due_ms, -1);
}

// No system bus at all (no address, no socket): unknown, and never a wake-up:
// no descriptor, no time.
TEST(NoLogindPower, NoSystemBusIsUnknownWithoutAWakeUp) {
    if (!std::getenv("TAV_E2E_NOLOGIND")) TAV_SKIP_OR_FAIL("needs tests/e2e/with-logind.sh's run without a bus");
    EnvScope env(nullptr);
    Follower f;
    tav_wait w = f.next_wait();
    EXPECT_EQ(tav_power_work(f.p, &w, tav_now_ms()), 1);
    EXPECT_TRUE(unknown_for(f.info(), reason("system_no_bus"))) << f.info().reason;
    w = f.next_wait();
    EXPECT_EQ(w.nfds, 0);
    EXPECT_EQ(w.due_ms, -1);
}

// ---- the real upowerd ------------------------------------------------------------

class PowerUPower : public ::testing::Test {
protected:
    tavtest::UpowerBed bed;
    void SetUp() override {
        if (!std::getenv("TAV_E2E_LOGIND")) TAV_SKIP_OR_FAIL("needs tests/e2e/with-logind.sh's system bus");
        if (access("/usr/libexec/upowerd", X_OK) != 0) TAV_SKIP_OR_FAIL("needs /usr/libexec/upowerd (package upower)");
    }
    bool up = false;  // the bed started
    // Starts the bed (percent -1: no battery), setting up; skips or fails
    // the test when it cannot, so the caller returns unless up.
    void start_bed(bool ac_online, int percent) {
        up = bed.start(ac_online, percent);
        if (up) return;
        if (bed.missing) TAV_SKIP_OR_FAIL(bed.error);
        FAIL() << "the UPower bed did not start: " << bed.error;
    }
};

bool is(const tav_power_info &i, int32_t source, int32_t percent) {
    return i.source == source && i.percent == percent && i.reason[0] == '\0';
}

// Mains, battery, a charge that falls, mains again; UPower ended (unknown)
// and started again (known again).  since_ms moves with the source alone.
TEST_F(PowerUPower, FollowsTheSourceAndTheCharge) {
    start_bed(true, 80);
    if (!up) return;
    Follower f;
    ASSERT_TRUE(f.until([](const tav_power_info &i) { return is(i, TAV_POWER_AC, 80); }, 10000))
        << f.info().source << " " << f.info().percent << " " << f.info().reason;
    const int64_t ac_since = f.info().since_ms;
    EXPECT_GT(ac_since, 0);

    ASSERT_TRUE(bed.set_ac(false)) << bed.error;
    ASSERT_TRUE(f.until([](const tav_power_info &i) { return i.source == TAV_POWER_BATTERY; }, 5000));
    EXPECT_EQ(f.info().percent, 80);
    const int64_t battery_since = f.info().since_ms;
    EXPECT_GT(battery_since, ac_since);

    ASSERT_TRUE(bed.set_percent(55)) << bed.error;
    ASSERT_TRUE(f.until([](const tav_power_info &i) { return i.percent == 55; }, 5000)) << f.info().percent;
    EXPECT_EQ(f.info().source, TAV_POWER_BATTERY);
    EXPECT_EQ(f.info().since_ms, battery_since) << "a charge that moves is no change of source";

    ASSERT_TRUE(bed.set_ac(true)) << bed.error;
    ASSERT_TRUE(f.until([](const tav_power_info &i) { return is(i, TAV_POWER_AC, 55); }, 5000))
        << f.info().source << " " << f.info().percent;

    ASSERT_TRUE(bed.stop_upower()) << bed.error;
    const std::string missing = reason("power_missing");
    ASSERT_TRUE(f.until([&](const tav_power_info &i) { return unknown_for(i, missing); }, 5000)) << f.info().reason;
    EXPECT_EQ(f.info().percent, -1);
    EXPECT_EQ(f.wakeups_over(300), 0) << "woke while UPower was away";

    ASSERT_TRUE(bed.start_upower()) << bed.error;
    ASSERT_TRUE(f.until([](const tav_power_info &i) { return is(i, TAV_POWER_AC, 55); }, 10000))
        << f.info().source << " " << f.info().percent << " " << f.info().reason;
}

// A follower opened while on battery knows it from its first answer, and a
// PropertiesChanged sent by anyone else than UPower's owner changes nothing.
TEST_F(PowerUPower, BelievesUPowerAlone) {
    start_bed(true, 80);
    if (!up) return;
    ASSERT_TRUE(bed.set_ac(false)) << bed.error;
    Follower f;
    ASSERT_TRUE(f.until([](const tav_power_info &i) { return is(i, TAV_POWER_BATTERY, 80); }, 10000))
        << f.info().source << " " << f.info().percent << " " << f.info().reason;
    if (access("/usr/bin/busctl", X_OK) != 0) return;
    // busctl emit sends from its own connection, as a forger would.
    const int rc = std::system("busctl --system emit /org/freedesktop/UPower org.freedesktop.DBus.Properties "
                               "PropertiesChanged 'sa{sv}as' org.freedesktop.UPower 1 OnBattery b false 0");
    ASSERT_EQ(rc, 0);
    f.wakeups_over(300);
    EXPECT_EQ(f.info().source, TAV_POWER_BATTERY) << "a forged signal was believed";
}

// A desktop: mains and no battery.  UPower's display device is then of no
// kind and not present, and its Percentage (0) is no charge.
TEST_F(PowerUPower, NoBatteryIsMainsWithoutACharge) {
    start_bed(true, -1);
    if (!up) return;
    Follower f;
    ASSERT_TRUE(f.until([](const tav_power_info &i) { return i.source == TAV_POWER_AC; }, 10000)) << f.info().reason;
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.info().percent, -1);
    EXPECT_EQ(f.info().reason[0], '\0');
}

}  // namespace
