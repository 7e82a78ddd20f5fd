// SPDX-License-Identifier: MIT
// Process-bound holds on a kernel without pidfds, imitated by a seccomp
// filter that makes pidfd_open fail with ENOSYS for this whole process (and
// its children) once the first test has installed it: the watched process
// is then known by its pid and start time.  Its end still ends the hold (or
// moves an "any" hold to the next process of the name), and a new process
// that gets the same pid does not keep it.
#include <velmora_tavrin.h>

#include "tav_process_util.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tavtest::hold_active;
using tavtest::ms_until_inactive;

std::string while_pid(pid_t pid) { return R"({"mode":"while_pid","pid":)" + std::to_string(pid) + "}"; }

// Makes pidfd_open fail with ENOSYS from now on, in this process and every
// child; once per process.  Returns whether the filter is in force.
bool deny_pidfd_open() {
    static int done = -1;
    if (done >= 0) return done == 1;
    done = tavtest::deny_syscall(SYS_pidfd_open);
    const long fd = syscall(SYS_pidfd_open, getpid(), 0);
    if (fd >= 0 || errno != ENOSYS) done = 0;
    if (fd >= 0) close(static_cast<int>(fd));
    return done == 1;
}

class NoPidfd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(deny_pidfd_open()) << "the seccomp filter could not be installed: " << std::strerror(errno);
        tav_off();
    }
    void TearDown() override { tav_off(); }
};

// The hold lasts while its process lives and ends within the check cadence
// (500 ms) once it has been killed and reaped.
TEST_F(NoPidfd, WhilePidHoldEndsWithItsProcess) {
    const pid_t target = tavtest::pausing_child();
    ASSERT_GT(target, 0);
    ASSERT_EQ(tav_on(while_pid(target).c_str()), 1) << tav_last_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(hold_active()) << "the hold ended while its process lived";
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    const long long ms = ms_until_inactive(2000);
    std::printf("[ measured ] hold ended %lld ms after its process\n", ms);
    EXPECT_GE(ms, 0) << "the hold outlived its process";
}

using tavtest::named_child;

int status_pid() {
    char *t = tav_status();
    const char *p = t ? std::strstr(t, "\"pid\":") : nullptr;
    const int pid = p ? std::atoi(p + 6) : -1;
    tav_free_string(t);
    return pid;
}

// An "any" hold moves from one process of the name to the next, each known
// by pid and start time, and ends with the last, within the check cadence.
TEST_F(NoPidfd, AnyHoldMovesOnAndEndsWithTheLast) {
    const std::string comm = "tavnp" + std::to_string(getpid() % 100000);
    const pid_t a = named_child(comm.c_str()), b = named_child(comm.c_str());
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    const pid_t low = a < b ? a : b, high = a < b ? b : a;
    const std::string opts = R"({"mode":"while_process","any":true,"name":")" + comm + "\"}";
    ASSERT_EQ(tav_on(opts.c_str()), 1) << tav_last_error();
    EXPECT_EQ(status_pid(), low);
    kill(low, SIGKILL);
    waitpid(low, nullptr, 0);
    bool moved = false;
    for (int i = 0; i < 200 && !(moved = status_pid() == high); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(moved) << "the hold did not move to pid " << high << " (reports " << status_pid() << ")";
    EXPECT_TRUE(hold_active());
    kill(high, SIGKILL);
    waitpid(high, nullptr, 0);
    EXPECT_GE(ms_until_inactive(2000), 0) << "the hold outlived the last process of the name";
}

// Known by pid and start time, the watched process is not mistaken for the
// new one that gets its pid.
TEST_F(NoPidfd, ReusedPidDoesNotKeepTheHold) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "TSan cannot follow a watcher started in a forked child";
#endif
    TAV_REQUIRE_MOUNT_PID_NS();
    // Start times count clock ticks (10 ms): an heir started in the same
    // tick as the victim could not be told from it by any reader of /proc.
    const int st = tavtest::reused_pid_in_new_namespace(30);
    ASSERT_NE(st, -1) << "fork failed: " << std::strerror(errno);
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the new process kept the hold; 2-5: set-up failed";
}

}  // namespace
