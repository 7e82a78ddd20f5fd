// SPDX-License-Identifier: MIT
// Supervision of the inhibitor child: its loss and the retake, signals and
// reaping on older kernels and in sandboxes, a reused pid, forget in a fork.
// The runner and its helpers are in tav_inhibit_util.h.
#include "tav_inhibit_util.h"
#include "tav_process_util.h"
#include "tav_sys_fail.h"
#include <iterator>
#include <string>

#include <linux/seccomp.h>
#include <unistd.h>

namespace {

using namespace tavtest;

// ---- kernels without pidfds --------------------------------------------------------

// Whether fd is a pidfd, as /proc names its open descriptors.
bool is_pidfd(int fd) {
    char link[64] = "";
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 && std::string(link, static_cast<size_t>(n)) == "anon_inode:[pidfd]";
}

// Kernels the library must also work on, imitated with a seccomp filter that
// this process and its children inherit.
enum class old_kernel {
    no_pidfd_open,  // before 5.3: pidfd_open fails with ENOSYS
    no_waitid_pidfd,  // 5.3: pidfd_open works, waitid(P_PIDFD) fails with EINVAL
};

// Installs the filter; false where it cannot be built for this machine.
bool imitate(old_kernel k) {
    const bool pidfd_open_fails = k == old_kernel::no_pidfd_open;
    const sock_filter rules[] = {
        // pidfd_open: ENOSYS, or allowed
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, pidfd_open_fails ? SECCOMP_RET_ERRNO | ENOSYS : SECCOMP_RET_ALLOW),
        // waitid(P_PIDFD, ...): EINVAL; any other waitid: allowed
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, P_PIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (!load_seccomp(rules, std::size(rules))) return false;
    // The filter is in force: pidfd_open, then waitid on its result, as imitated.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    const bool open_failed = pidfd < 0 && errno == ENOSYS;
    siginfo_t info;
    const bool wait_failed = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 && errno == EINVAL;
    if (pidfd >= 0) close(pidfd);
    EXPECT_EQ(open_failed, pidfd_open_fails);
    EXPECT_TRUE(wait_failed);
    return open_failed == pidfd_open_fails && wait_failed;
}

// Without pidfds the start check pauses and reaps with waitpid, the release
// signals with kill and polls with waitpid; on 5.3 a pidfd exists but cannot
// be waited on, so the same must happen.
TEST_F(Inhibit, WorksOnOlderKernels) {
    struct kernel_case {
        old_kernel kernel;
        const char *mode;
        const char *mech;
        int64_t min_ms, max_ms;  // of the release
    };
    const kernel_case cases[] = {
        {old_kernel::no_pidfd_open, "exit", "stub", 0, 500},
        {old_kernel::no_pidfd_open, "hold", "systemd-inhibit", 0, 800},
        {old_kernel::no_pidfd_open, "pause", "systemd-inhibit", 0, 800},
        {old_kernel::no_pidfd_open, "silent", "stub", 0, 800},  // never echoes: pending
        {old_kernel::no_pidfd_open, "ignore_term", "systemd-inhibit", 800, 3000},
        {old_kernel::no_waitid_pidfd, "exit", "stub", 0, 500},
        {old_kernel::no_waitid_pidfd, "pause", "systemd-inhibit", 0, 800},
        {old_kernel::no_waitid_pidfd, "ignore_term", "systemd-inhibit", 800, 3000},
    };
    for (const kernel_case &c : cases) {
        SCOPED_TRACE(std::string(c.kernel == old_kernel::no_pidfd_open ? "no pidfd_open, " : "no waitid(P_PIDFD), ") +
                     c.mode);
        run_isolated(kFakeAtUsrBin, [&c] {
            if (!imitate(c.kernel)) return;
            setenv("TAV_FAKE_MODE", c.mode, 1);
            stranger s;
            const int fds = open_fd_count();
            const take_result r = take();
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.mech, c.mech);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const int64_t ms = timed_release();
            EXPECT_GE(ms, c.min_ms);
            EXPECT_LE(ms, c.max_ms);
            EXPECT_EQ(kill(runs[0].pid, 0), -1) << "the child is still there (or a zombie)";
            EXPECT_CHILDREN(s.pid);
            EXPECT_EQ(open_fd_count(), fds);
            EXPECT_TRUE(s.untouched());
        });
    }
}

// ---- loss and retake ---------------------------------------------------------------

// The child killed during a hold: the watcher's poll reaps it and says so, the
// retake holds again with the same arguments.
TEST_F(Inhibit, LostChildIsReportedAndRetaken) {
    run_isolated(kFakeAtUsrBin, [] {
        ASSERT_EQ(tav_plat_inhibit_take(1, "db dump"), 0);
        tav_inhibit_info i = inhibit_info();
        ASSERT_EQ(i.state, TAV_INHIBIT_HELD);
        const pid_t first = i.pid;
        EXPECT_EQ(watch_inhibitor(50), TAV_INHIBIT_EVENT_NONE);
        kill(first, SIGKILL);
        const int64_t t0 = mono_ms();
        EXPECT_EQ(watch_inhibitor(5000), TAV_INHIBIT_EVENT_LOST);
        EXPECT_LT(mono_ms() - t0, 1000);
        i = inhibit_info();
        EXPECT_EQ(i.state, TAV_INHIBIT_STUB);
        EXPECT_STREQ(i.reason, "systemd-inhibit ended: killed by signal 9");
        EXPECT_EQ(i.pid, 0);
        expect_no_children();  // reaped

        // The retake does not wait for the grant (the watcher does, with the
        // lock released): pending first, then held.
        ASSERT_EQ(tav_plat_inhibit_retake(), 0);
        EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_PENDING);
        EXPECT_EQ(watch_inhibitor(5000), TAV_INHIBIT_EVENT_GRANTED);
        i = inhibit_info();
        EXPECT_EQ(i.state, TAV_INHIBIT_HELD);
        EXPECT_EQ(i.retakes, 1);
        EXPECT_NE(i.pid, first);
        EXPECT_STREQ(i.why, "db dump");
        EXPECT_STREQ(i.what, "idle:sleep:handle-lid-switch");
        EXPECT_EQ(wait_runs(2).size(), 2u);
        tav_plat_inhibit_off();
        expect_no_children();
    });
}

// ---- sandboxes, reused pids, forked copies ---------------------------------------

// A sandbox that refuses pidfd_send_signal: the release still ends a child
// that ignores end of input (SIGTERM) or SIGTERM too (SIGKILL), by kill.
TEST_F(Inhibit, SignalsReachTheChildWithoutPidfdSendSignal) {
    struct sig_case {
        const char *mode;
        int64_t min_ms, max_ms;
    };
    const sig_case cases[] = {{"pause", 0, 800}, {"ignore_term", 800, 3000}};
    for (const sig_case &c : cases) {
        SCOPED_TRACE(c.mode);
        run_isolated(kFakeAtUsrBin, [&c] {
            if (!deny_syscall(SYS_pidfd_send_signal)) return;
            setenv("TAV_FAKE_MODE", c.mode, 1);
            stranger s;
            ASSERT_EQ(tav_plat_inhibit_take(0, nullptr), 0);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const int64_t ms = timed_release();
            EXPECT_GE(ms, c.min_ms);
            EXPECT_LE(ms, c.max_ms);
            EXPECT_TRUE(wait_gone(runs[0].pid, 100)) << "the release left the child running";
            EXPECT_CHILDREN(s.pid);
            EXPECT_TRUE(s.untouched());
        });
    }
}

// Without pidfds the child is known by its pid and start time: once the host
// has reaped it and a new child of the host got its pid, neither the watcher's
// poll nor the release may signal or reap that one.
TEST_F(Inhibit, ReusedPidWithoutPidfdsGetsNoSignal) {
    run_isolated(kFakeAtUsrBin, [] {
        tav_sys_fail("pidfd_open", 1, ENOSYS, TAV_FAIL_PERSIST);
        setenv("TAV_FAKE_MODE", "pause", 1);
        ASSERT_EQ(tav_plat_inhibit_take(0, nullptr), 0);
        const tav_inhibit_info i = inhibit_info();
        // The watcher gets no pidfd for the child, only the cadence at which
        // it looks for the child's end.
        tav_wait w;
        const int64_t now = tav_now_ms();
        tav_plat_inhibit_wait(&w, now);
        for (int k = 0; k < w.nfds; ++k) EXPECT_FALSE(is_pidfd(w.fd[k])) << "descriptor " << w.fd[k];
        EXPECT_GE(w.due_ms, now);
        ASSERT_GT(i.pid, 0);
        kill(i.pid, SIGKILL);
        int st = 0;
        EXPECT_EQ(waitpid(i.pid, &st, 0), i.pid);  // the host reaps it itself
        stranger reuse(i.pid);
        EXPECT_EQ(tav_plat_inhibit_poll(), TAV_INHIBIT_EVENT_LOST);
        EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_STUB);
        EXPECT_TRUE(reuse.untouched()) << "the poll signalled or reaped the stranger at pid " << i.pid;
        tav_plat_inhibit_off();
        EXPECT_TRUE(reuse.untouched()) << "the release signalled or reaped the stranger at pid " << i.pid;
        tav_sys_reset();
    });
}

// In a forked copy of the host: forget closes its copies of the descriptors,
// touches nothing of the parent's child, and the record reads none.
TEST_F(Inhibit, ForgetInForkedCopyClosesOnlyItsCopies) {
    run_isolated(kFakeAtUsrBin, [] {
        const int fds = open_fd_count();
        ASSERT_EQ(tav_plat_inhibit_take(0, nullptr), 0);
        const pid_t child = inhibit_info().pid;
        const pid_t copy = fork();
        if (copy == 0) {
            tav_plat_inhibit_forget();
            tav_inhibit_info i;
            tav_plat_inhibit_get(&i);
            const bool ok = open_fd_count() == fds && i.state == TAV_INHIBIT_NONE && i.pid == 0 &&
                            tav_plat_inhibit_poll() == TAV_INHIBIT_EVENT_NONE;
            tav_plat_inhibit_off();
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(copy, &st, 0), copy);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
        EXPECT_EQ(watch_inhibitor(100), TAV_INHIBIT_EVENT_NONE) << "the copy ended the child";
        EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_HELD);
        EXPECT_EQ(inhibit_info().pid, child);
        tav_plat_inhibit_off();
        expect_no_children();
    });
}

}  // namespace
