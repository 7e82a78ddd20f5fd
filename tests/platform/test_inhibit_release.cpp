// SPDX-License-Identifier: MIT
// The release of the sleep inhibitor and its timing, and hosts that reap or
// ignore their children, end while holding, or live through signals to
// their process group.
// The runner and its helpers are in tav_inhibit_util.h.
#include "tav_inhibit_util.h"
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>

namespace {

using namespace tavtest;

// ---- the release ------------------------------------------------------------------

struct release_case {
    const char *mode;  // the fake's behaviour
    bool ended_first;  // it ends on its own before the release
    int64_t min_ms, max_ms;
    const char *mech;  // what the take reported: pending counts as stub
};

// Takes with the fake behaving as the case says; *child gets its pid, a
// zombie already when the case has it end first.
void take_with_fake(const release_case &c, pid_t *child) {
    setenv("TAV_FAKE_MODE", c.mode, 1);
    // A short wind-up leaves the most room within the library's wait
    // for an end of its own on a loaded machine.
    if (std::strcmp(c.mode, "slow_eof") == 0) setenv("TAV_FAKE_MS", "10", 1);
    EXPECT_EQ(take().mech, c.mech);
    const std::vector<fake_run> runs = wait_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    *child = runs[0].pid;
    if (c.ended_first) {
        const int64_t until = mono_ms() + 10000;
        while (proc_state(*child) != 'Z' && mono_ms() < until) usleep(2000);
        EXPECT_EQ(proc_state(*child), 'Z');
    }
}

// Releases, and checks that it took the case's time and ended the child.
void expect_release_ends(const release_case &c, pid_t child) {
    const int64_t ms = timed_release();
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
    EXPECT_EQ(kill(child, 0), -1) << "child " << child << " still there (or a zombie)";
    if (std::strcmp(c.mode, "slow_eof") == 0) {
        // Given the time to wind up after its input closed, it was
        // not signalled while doing so.
        EXPECT_EQ(read_ended(), std::vector<pid_t>{child});
    }
}

TEST_F(Inhibit, ReleaseEndsTheChildAndLeavesNothing) {
    const release_case cases[] = {
        {"hold", false, 0, 800, "systemd-inhibit"},            // ends at end of input
        {"slow_eof", false, 0, 800, "systemd-inhibit"},        // ends shortly after end of input, unsignalled
        {"pause", false, 0, 800, "systemd-inhibit"},           // ignores end of input, ends on SIGTERM
        {"silent", false, 0, 800, "stub"},                     // never answers (pending), ends on SIGTERM
        {"linger", true, 0, 500, "stub"},                      // already ended: reaped at once
        {"ignore_term", false, 800, 3000, "systemd-inhibit"},  // SIGKILL after about a second
    };
    for (const release_case &c : cases) {
        SCOPED_TRACE(c.mode);
        run_isolated(kFakeAtUsrBin, [&c] {
            stranger s;
            const int fds = open_fd_count();
            pid_t child = -1;
            ASSERT_NO_FATAL_FAILURE(take_with_fake(c, &child));
            expect_release_ends(c, child);
            EXPECT_CHILDREN(s.pid);
            EXPECT_EQ(open_fd_count(), fds);
            EXPECT_LT(timed_release(), 500) << "second release";
            EXPECT_TRUE(s.untouched());
        });
    }
}

TEST_F(Inhibit, ReleaseInStubModeTouchesNoProcess) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "exit", 1);
        stranger s;
        EXPECT_EQ(take().mech, "stub");
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        // A stranger now holds the pid the stub child had.
        stranger reuse(runs[0].pid);
        tav_plat_inhibit_off();
        tav_plat_inhibit_off();
        EXPECT_TRUE(s.untouched());
        EXPECT_TRUE(reuse.untouched());
    });
}

TEST_F(Inhibit, TakeWhileHeldReplacesTheChild) {
    run_isolated(kFakeAtUsrBin, [] {
        EXPECT_EQ(take().mech, "systemd-inhibit");
        ASSERT_EQ(wait_runs(1).size(), 1u);
        EXPECT_EQ(take(1).mech, "systemd-inhibit");
        const std::vector<fake_run> runs = wait_runs(2);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_NE(runs[0].pid, runs[1].pid);
        EXPECT_EQ(kill(runs[0].pid, 0), -1) << "the first child is still there";
        EXPECT_EQ(runs[1].args.at(2), "idle:sleep:handle-lid-switch");
        EXPECT_CHILDREN(runs[1].pid);
        tav_plat_inhibit_off();
        expect_no_children();
    });
}

// A copy of the host made by fork is not the child's parent: its release
// must neither signal nor reap the child.
TEST_F(Inhibit, ReleaseInForkedCopyLeavesTheChildAlone) {
    run_isolated(kFakeAtUsrBin, [] {
        EXPECT_EQ(take().mech, "systemd-inhibit");
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        const pid_t copy = fork();
        if (copy == 0) {
            const int64_t t0 = mono_ms();
            tav_plat_inhibit_off();
            _exit(mono_ms() - t0 < 500 ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(copy, &st, 0), copy);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the copy's release was slow or failed: " << st;
        usleep(50000);
        EXPECT_EQ(proc_state(runs[0].pid), 'S') << "the child was signalled by the copy";
        EXPECT_LT(timed_release(), 800);
        expect_no_children();
    });
}

// ---- hosts that take the reaping out of the library's hands ----------------------

TEST_F(Inhibit, HostThatReapsTheChildItself) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "linger", 1);
        EXPECT_EQ(take().mech, "stub");  // never echoes: pending until it ends
        int st = 0;
        const pid_t reaped = waitpid(-1, &st, 0);
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(reaped, runs[0].pid);
        // A new child of the host now has the pid the library knew.
        stranger reuse(reaped);
        EXPECT_LT(timed_release(), 500);
        EXPECT_TRUE(reuse.untouched()) << "the release signalled or reaped the stranger at pid " << reaped;
        EXPECT_CHILDREN(reuse.pid);
    });
}

TEST_F(Inhibit, HostThatIgnoresSigchld) {
    struct ign_case {
        const char *mode;
        bool ended_first;  // gone (and reaped by the system) before the release
        int64_t max_ms;
        const char *mech;
    };
    const ign_case cases[] = {
        {"hold", false, 800, "systemd-inhibit"},
        {"linger", true, 500, "stub"},
        {"ignore_term", false, 3000, "systemd-inhibit"},
    };
    for (const ign_case &c : cases) {
        SCOPED_TRACE(c.mode);
        run_isolated(kFakeAtUsrBin, [&c] {
            signal(SIGCHLD, SIG_IGN);
            setenv("TAV_FAKE_MODE", c.mode, 1);
            EXPECT_EQ(take().mech, c.mech);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const pid_t child = runs[0].pid;
            pid_t reuse_pid = 0;
            if (c.ended_first) {
                EXPECT_TRUE(wait_gone(child, 10000));
                reuse_pid = child;
            }
            stranger s(reuse_pid);
            const int64_t ms = timed_release();
            EXPECT_LE(ms, c.max_ms);
            EXPECT_TRUE(wait_gone(child, 100) || child == s.pid);
            EXPECT_TRUE(s.untouched());
            EXPECT_CHILDREN(s.pid);
            signal(SIGCHLD, SIG_DFL);  // so that the stranger's end can be read
        });
    }
}

// ---- the hold ends with the host ----------------------------------------------------

TEST_F(Inhibit, ChildEndsWhenTheHostEnds) {
    struct end_case {
        const char *name;
        bool killed;  // SIGKILL, else _exit without a release
    };
    const end_case cases[] = {{"_exit without release", false}, {"SIGKILL", true}};
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated(kFakeAtUsrBin, [&c] {
            // Pid 1 of the namespace gets the orphaned child anyway; the flag
            // keeps that true should the body ever run outside one.
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            const pid_t host = fork();
            if (host == 0) {
                const take_result r = take();
                if (r.mech != "systemd-inhibit") _exit(2);
                if (!c.killed) _exit(0);
                for (;;) pause();
            }
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const pid_t child = runs[0].pid;
            if (c.killed) {
                usleep(150000);  // past the host's start check
                kill(host, SIGKILL);
            }
            int st = 0;
            ASSERT_EQ(waitpid(host, &st, 0), host);
            if (c.killed) {
                EXPECT_TRUE(WIFSIGNALED(st)) << st;
            } else {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "host status " << st;
            }
            // The child, now ours, ends by itself once its input is closed.
            const int64_t t0 = mono_ms();
            pid_t r = 0;
            while ((r = waitpid(child, &st, WNOHANG)) == 0 && mono_ms() - t0 < 3000) usleep(2000);
            EXPECT_EQ(r, child) << "the child outlived its host by " << mono_ms() - t0 << " ms";
            if (r == child) {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
            }
            EXPECT_LT(mono_ms() - t0, 1000);
        });
    }
}

void ignore_signal(int) {}

// Signals to the host's process group that the host survives (a terminal's
// Ctrl-C or hangup, a kill of the job) never reach its inhibitor: the child
// leads a group of its own and keeps running, so nothing is lost or retaken.
// A handled signal is at its default in the child, so it would end it.
TEST_F(Inhibit, SignalsToTheHostsGroupMissTheChild) {
    struct group_case {
        const char *name;
        int sig;
        bool handled;  // by a handler, else ignored
    };
    const group_case cases[] = {
        {"SIGINT handled", SIGINT, true},
        {"SIGHUP handled", SIGHUP, true},
        {"SIGTERM handled", SIGTERM, true},
        {"SIGHUP ignored", SIGHUP, false},
    };
    for (const group_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated(kFakeAtUsrBin, [&c] {
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t host = fork();
            if (host == 0) {
                close(ready[0]);
                setpgid(0, 0);
                std::signal(c.sig, c.handled ? ignore_signal : SIG_IGN);
                const char ok = tav_on(nullptr) == 1 ? '1' : '0';
                (void)!write(ready[1], &ok, 1);
                for (;;) pause();
            }
            close(ready[1]);
            char ok = 0;
            EXPECT_EQ(read(ready[0], &ok, 1), 1);
            close(ready[0]);
            const std::vector<fake_run> runs = wait_runs(1);
            if (ok == '1' && runs.size() == 1) {
                const pid_t child = runs[0].pid;
                EXPECT_EQ(getpgid(child), child) << "the child shares a process group";
                EXPECT_EQ(kill(-host, c.sig), 0);
                // A child ended by the signal would be a zombie at once, and
                // the host's watcher would have retaken the hold within this.
                usleep(300000);
                EXPECT_EQ(proc_state(child), 'S') << "the signal reached the child";
                EXPECT_EQ(read_runs().size(), 1u) << "the hold was retaken:" << logged_pids();
                EXPECT_EQ(proc_state(host), 'S') << "the host did not survive its signal";
            } else {
                ADD_FAILURE() << "the host took no hold: " << ok << ", runs " << runs.size();
            }
            kill(host, SIGKILL);
            int st = 0;
            EXPECT_EQ(waitpid(host, &st, 0), host);
            // The child, now ours, still ends by itself once its input is closed.
            for (const fake_run &r : runs) {
                const int64_t t0 = mono_ms();
                while (waitpid(r.pid, &st, WNOHANG) == 0 && mono_ms() - t0 < 3000) usleep(2000);
                EXPECT_TRUE(wait_gone(r.pid, 0)) << "the child outlived its host, pid " << r.pid;
            }
        });
    }
}

}  // namespace
