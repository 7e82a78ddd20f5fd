// SPDX-License-Identifier: MIT
// Process-bound holds on a kernel without pidfds, imitated by a seccomp
// filter that makes pidfd_open fail with ENOSYS for this whole process (and
// its children) once the first test has installed it: the watched process
// is then known by its pid and start time.  Its end still ends the hold, and
// a new process that gets the same pid does not keep it.
#include <velmora_tavrin.h>

#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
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

using Clock = std::chrono::steady_clock;

bool active() {
    char *t = tav_status();
    const bool yes = t && std::strstr(t, "\"active\":1") != nullptr;
    tav_free_string(t);
    return yes;
}

// Milliseconds until the hold is no longer active, or -1 after timeout_ms.
long long ms_until_inactive(long long timeout_ms) {
    const auto t0 = Clock::now();
    for (;;) {
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (!active()) return ms;
        if (ms > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

pid_t sleeper() {
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

std::string while_pid(pid_t pid) { return R"({"mode":"while_pid","pid":)" + std::to_string(pid) + "}"; }

// Makes pidfd_open fail with ENOSYS from now on, in this process and every
// child; once per process.  Returns whether the filter is in force.
bool deny_pidfd_open() {
    static int done = -1;
    if (done >= 0) return done == 1;
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    done = 0;
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    done = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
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
    const pid_t target = sleeper();
    ASSERT_GT(target, 0);
    ASSERT_EQ(tav_on(while_pid(target).c_str()), 1) << tav_last_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(active()) << "the hold ended while its process lived";
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    const long long ms = ms_until_inactive(2000);
    std::printf("[ measured ] hold ended %lld ms after its process\n", ms);
    EXPECT_GE(ms, 0) << "the hold outlived its process";
}

// Inside pid 1 of a fresh pid namespace: the watched child killed and reaped,
// its pid given at once to a new process.  Exit 0 when the hold ended anyway,
// 1 when the new process kept it, 2-4 when the set-up failed.
int reused_pid_case() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0) return 2;
    const pid_t victim = sleeper();
    if (tav_on(while_pid(victim).c_str()) != 1) return 3;
    // Start times count clock ticks (10 ms): an heir started in the same
    // tick as the victim could not be told from it by any reader of /proc.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
    FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return 4;
    std::fprintf(f, "%d", static_cast<int>(victim) - 1);
    std::fclose(f);
    const pid_t heir = sleeper();
    const int rc = heir != victim ? 4 : ms_until_inactive(2000) >= 0 ? 0 : 1;
    kill(heir, SIGKILL);
    waitpid(heir, nullptr, 0);
    tav_off();
    return rc;
}

// Known by pid and start time, the watched process is not mistaken for the
// new one that gets its pid.
TEST_F(NoPidfd, ReusedPidDoesNotKeepTheHold) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "TSan cannot follow a watcher started in a forked child";
#endif
    TAV_REQUIRE_MOUNT_PID_NS();
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        alarm(10);
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(2);
        const pid_t init = fork();  // pid 1 of the new namespace
        if (init == 0) _exit(reused_pid_case());
        int st = 0;
        waitpid(init, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
    }
    int st = 0;
    waitpid(outer, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the new process kept the hold; 2-5: set-up failed";
}

}  // namespace
