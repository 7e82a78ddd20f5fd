// SPDX-License-Identifier: MIT
// Many take/release cycles must leave no descriptors, threads, child
// processes or heap behind.  Built twice:
//  - against the hold core and the fake platform layer in its fixed world,
//    the fuzz target's (1,000 cycles of every mode and failure);
//  - with TAV_LEAKS_REAL, against the real platform layer: fewer cycles in
//    stub mode and with the stand-in systemd-inhibit, arranged in a private
//    mount namespace.
// Heap growth is measured with mallinfo2 in plain builds; in the ASan build
// LeakSanitizer checks the heap at exit instead.
#include "tav_internal.h"
#include "core_fixture.h"
#include "tav_test_util.h"
#include "tav_sys_fail.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TAV_LEAKS_REAL
#include "fake_platform.h"
#include "tav_reasons.h"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapMeasurable = false;
#else
constexpr bool kHeapMeasurable = true;
#endif

namespace {

using tavtest::count_children;
using tavtest::count_dir;
using tavtest::read_file;
using coretest::status_text;
using coretest::kResetReport;

struct Usage {
    int fds, threads, children;
    size_t heap;
};

Usage usage() {
    return {count_dir("/proc/self/fd"), count_dir("/proc/self/task"), count_children(), mallinfo2().uordblks};
}

// A joined thread can still be listed for a moment: the kernel wakes the
// joiner when the thread lets go of its memory, before it leaves the group.
int settled_threads(int threads, int want) {
    for (int i = 0; i < 400 && threads > want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        threads = count_dir("/proc/self/task");
    }
    return threads;
}

void expect_no_growth(const Usage &before, const Usage &after) {
    EXPECT_EQ(after.fds, before.fds) << "descriptors";
    EXPECT_EQ(settled_threads(after.threads, before.threads), before.threads) << "threads";
    EXPECT_EQ(after.children, before.children) << "child processes";
    // A little slack for the C library's own lazily made buffers.
    if (kHeapMeasurable) {
        EXPECT_LT(after.heap, before.heap + 16 * 1024) << "heap bytes in use";
    }
}

// One case: the options, and whether tav_on is to succeed.
struct Cycle {
    const char *what;
    const char *options;
    bool ok;
    bool ends_by_itself;  // the watcher ends it at its first pass
};

// tav_on, two reports, the end (by itself or by tav_off).  The report of a
// hold whose name was cut inside a character fails; that is a path too.
void run_cycle(const Cycle &c) {
    ASSERT_EQ(tav_on(c.options), c.ok ? 1 : 0) << c.what << ": " << tav_last_error();
    tav_free_string(tav_status());
    tav_free_string(tav_status());
    if (c.ends_by_itself) {
        for (int i = 0; i < 2000 && status_text() != kResetReport; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(status_text(), kResetReport) << c.what;
    }
    tav_off();
}

void run_cycles(const Cycle &c, int n) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 5; ++i) run_cycle(c);  // warm-up: first-use buffers
    const Usage before = usage();
    for (int i = 0; i < n && !::testing::Test::HasFatalFailure(); ++i) run_cycle(c);
    expect_no_growth(before, usage());
}

const std::string kCutName = [] {
    std::string s = "{\"name\":\"";
    for (int i = 0; i < 128; ++i) s += "\\u00e9";
    return s + "\"}";
}();

#ifndef TAV_LEAKS_REAL

class CoreLeaks : public ::testing::Test {
protected:
    void SetUp() override {
        tav_off();
        fake::reset();
        fake::use_fixed_world();
    }
    void TearDown() override {
        tav_off();  // no watcher left to read the seam while it is restored
        coretest::quiet_holds_thread();
        tav_sys_reset();
        fake::reset();
    }
};

TEST_F(CoreLeaks, ThousandCyclesOfEveryModeLeaveNothing) {
    const Cycle cases[] = {
        {"indefinite", nullptr, true, false},
        {"indefinite from options", "{\"keep_display\":true,\"name\":\"n\"}", true, false},
        {"minutes", "{\"mode\":\"minutes\",\"minutes\":5}", true, false},
        {"minutes ended by the watcher", "{\"mode\":\"minutes\",\"seconds\":0}", true, true},
        {"while_pid", "{\"mode\":\"while_pid\",\"pid\":4242}", true, false},
        {"while_process", "{\"mode\":\"while_process\",\"name\":\"worker\"}", true, false},
        {"report fails: name cut in a character", kCutName.c_str(), true, false},
        {"invalid options", "{\"mode\":", false, false},
        {"unknown mode, long text", "{\"mode\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}", false, false},
        {"process not found", "{\"mode\":\"while_process\",\"name\":\"nosuch\"}", false, false},
        {"pid not alive", "{\"mode\":\"while_pid\",\"pid\":77777}", false, false},
    };
    for (const Cycle &c : cases) run_cycles(c, 1000);
    const fake::Counts c = fake::counts();
    EXPECT_EQ(c.held, 0);
    EXPECT_EQ(c.failed_takes, 0);
    EXPECT_EQ(c.effective_releases, c.takes);
}

// Handle holds beside the default one: two of them, their reports and the
// detailed report, then both ended; and a take the options refuse.
TEST_F(CoreLeaks, ThousandHandleHoldCyclesLeaveNothing) {
    auto cycle = [] {
        ASSERT_EQ(tav_on("{\"mode\":\"minutes\",\"minutes\":5}"), 1);
        tav_hold *a = tav_hold_on("{\"mode\":\"while_process\",\"name\":\"worker\",\"any\":true}");
        tav_hold *b = tav_hold_on(kCutName.c_str());
        ASSERT_TRUE(a && b) << tav_last_error();
        ASSERT_EQ(tav_hold_on("{\"mode\":"), nullptr);
        tav_free_string(tav_hold_report(a));
        tav_free_string(tav_hold_report(b));
        tav_free_string(tav_report());
        EXPECT_EQ(tav_hold_off(b), 1);
        EXPECT_EQ(tav_hold_off(a), 1);
        tav_off();
    };
    for (int i = 0; i < 5; ++i) cycle();
    const Usage before = usage();
    for (int i = 0; i < 1000 && !HasFatalFailure(); ++i) cycle();
    expect_no_growth(before, usage());
    EXPECT_EQ(fake::logind_listed(), 0);
}

TEST_F(CoreLeaks, ThousandFailedTakesAndThreadStartsLeaveNothing) {
    fake::set_take_error(tavtest::reason("fork_failed", std::strerror(EAGAIN)).c_str());
    run_cycles({"inhibitor take fails", "{\"mode\":\"minutes\",\"minutes\":5}", false, false}, 1000);
    fake::set_take_error(nullptr);
    tav_sys_fail("pthread_create", 1, EAGAIN, TAV_FAIL_PERSIST);
    run_cycles({"watcher cannot start", "{\"mode\":\"while_pid\",\"pid\":4242}", false, false}, 1000);
    tav_sys_reset();
    EXPECT_EQ(fake::counts().held, 0);
}

#else  // TAV_LEAKS_REAL

constexpr const char *kFixed = "/usr/bin/systemd-inhibit";

bool g_ns = false;
bool g_covered = false;
std::string g_dir;
std::string g_path;

// Makes the library find no program (stub) or the stand-in; false when that
// cannot be arranged here.
bool use_inhibitor(bool fake) {
    if (g_covered) {
        umount2(kFixed, MNT_DETACH);
        g_covered = false;
    }
    const bool fixed = access(kFixed, F_OK) == 0;
    if (!fake) {
        setenv("PATH", "/nonexistent-tav-leaks", 1);
        if (!fixed) return true;
        const std::string cover = g_dir + "/not-executable";
        g_covered = g_ns && mount(cover.c_str(), kFixed, nullptr, MS_BIND, nullptr) == 0;
        return g_covered;
    }
    setenv("TAV_FAKE_MODE", "hold", 1);
    if (!fixed) {
        setenv("PATH", (g_dir + "/bin").c_str(), 1);
        return true;
    }
    setenv("PATH", g_path.c_str(), 1);
    g_covered = g_ns && mount(TAV_FAKE_INHIBIT, kFixed, nullptr, MS_BIND, nullptr) == 0;
    return g_covered;
}

class LeakEnv : public ::testing::Environment {
public:
    void SetUp() override {
        const char *p = std::getenv("PATH");
        g_path = p ? p : "/usr/bin:/bin";
        char tmpl[] = "/tmp/tav-leaks-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        g_dir = tmpl;
        if (FILE *f = std::fopen((g_dir + "/not-executable").c_str(), "w")) std::fclose(f);
        chmod((g_dir + "/not-executable").c_str(), 0644);
        mkdir((g_dir + "/bin").c_str(), 0755);
        symlink(TAV_FAKE_INHIBIT, (g_dir + "/bin/systemd-inhibit").c_str());
        // One thread yet: the whole process enters the namespace.
        g_ns = tavtest::can_unshare_mounts() && unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    void TearDown() override {
        if (g_covered) umount2(kFixed, MNT_DETACH);
        setenv("PATH", g_path.c_str(), 1);
        unlink((g_dir + "/not-executable").c_str());
        unlink((g_dir + "/bin/systemd-inhibit").c_str());
        rmdir((g_dir + "/bin").c_str());
        rmdir(g_dir.c_str());
    }
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new LeakEnv);

class RealLeaks : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        tav_off();
        if (!use_inhibitor(GetParam()))
            TAV_SKIP_OR_FAIL("needs root and a private mount namespace to choose the systemd-inhibit found");
        mech_ = GetParam() ? "systemd-inhibit" : "stub";
    }
    void TearDown() override {
        tav_off();
        use_inhibitor(false);
        setenv("PATH", g_path.c_str(), 1);
    }
    const char *mech_ = "";
};

TEST_P(RealLeaks, CyclesLeaveNoDescriptorsThreadsChildrenOrHeap) {
    const std::string while_pid = "{\"mode\":\"while_pid\",\"pid\":" + std::to_string(getpid()) + "}";
    const std::string while_process = "{\"mode\":\"while_process\",\"name\":\"tav_leak_real_t\"}";
    // The lookup never finds the caller: a forked child of the same name
    // stands for this program.
    const pid_t twin = fork();
    ASSERT_GE(twin, 0);
    if (twin == 0) {
        for (;;) pause();
    }
    ASSERT_EQ(tav_on(nullptr), 1) << tav_last_error();
    ASSERT_NE(status_text().find(std::string("\"mechanism\":\"") + mech_ + "\""), std::string::npos) << status_text();
    tav_off();
    // The stand-in costs the 100 ms start check per take: fewer cycles.
    const int n = GetParam() ? 15 : 50;
    const Cycle cases[] = {
        {"indefinite", nullptr, true, false},
        {"minutes", "{\"mode\":\"minutes\",\"minutes\":5}", true, false},
        {"minutes ended by the watcher", "{\"mode\":\"minutes\",\"seconds\":0}", true, true},
        {"while_pid", while_pid.c_str(), true, false},
        {"while_process (this program)", while_process.c_str(), true, false},
        {"process not found", "{\"mode\":\"while_process\",\"name\":\"tav-no-such-process\"}", false, false},
    };
    for (const Cycle &c : cases) run_cycles(c, n);
    kill(twin, SIGKILL);
    waitpid(twin, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Inhibitor, RealLeaks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "StandIn" : "Stub"; });

#endif  // TAV_LEAKS_REAL

}  // namespace
