// SPDX-License-Identifier: MIT
// The sleep inhibitor's start: the child's command line and start-up state,
// the caller's mechanism buffer, failing spawns and pipes, the grant check.
// The runner and its helpers are in tav_inhibit_util.h.
#include "tav_inhibit_util.h"
#include "tav_reasons.h"
#include "tav_sys_fail.h"
#include "tav_process_util.h"
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using namespace tavtest;

// Where the library finds cat, which it gives to systemd-inhibit by path.
std::string cat_path() { return access("/usr/bin/cat", X_OK) == 0 ? "/usr/bin/cat" : "/bin/cat"; }

// ---- the child's command line and start-up state -----------------------------

TEST_F(Inhibit, RunsFixedCommandLineWithKindsFromKeepDisplay) {
    run_isolated(kFakeAtUsrBin, [] {
        struct kd_case {
            int keep_display;
            const char *kinds;
        };
        const kd_case cases[] = {
            {0, "idle:sleep"},
            {1, "idle:sleep:handle-lid-switch"},
            {2, "idle:sleep:handle-lid-switch"},
            {-1, "idle:sleep:handle-lid-switch"},
        };
        size_t n = 0;
        for (const kd_case &c : cases) {
            SCOPED_TRACE("keep_display " + std::to_string(c.keep_display));
            const take_result r = take(c.keep_display);
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.mech, "systemd-inhibit");
            const std::vector<fake_run> runs = wait_runs(++n);
            ASSERT_EQ(runs.size(), n);
            const fake_run &run = runs.back();
            const std::vector<std::string> want = {"systemd-inhibit", "--what",     c.kinds,  "--who",
                                                   "velmora-tavrin",  "--why",      "keep-awake", "--mode",
                                                   "block",           cat_path()};
            EXPECT_EQ(run.args, want);
            EXPECT_EQ(run.exe, kUsrBin);
            EXPECT_EQ(run.in.rfind("pipe:", 0), 0u) << "stdin is " << run.in;
            // Output and error share the second pipe, on which the grant's echo returns.
            EXPECT_EQ(run.out.rfind("pipe:", 0), 0u) << "stdout is " << run.out;
            EXPECT_NE(run.out, run.in);
            EXPECT_EQ(run.err, run.out);
            EXPECT_EQ(run.fds, (std::vector<int>{0, 1, 2}));
            tav_plat_inhibit_off();
            EXPECT_TRUE(wait_gone(run.pid, 100)) << "the release left the child behind";
        }
    });
}

// Host states for the case below, set up in the isolated child.
void leave_inheritable_fds() {
    const int fd = open("/dev/null", O_RDONLY);  // deliberately no O_CLOEXEC
    ASSERT_GE(fd, 3);
    ASSERT_EQ(dup2(fd, 200), 200);
}

void block_and_ignore_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

// Takes and releases with 0, 1 and 2 closed, the first numbers its pipe and
// pidfd would get; the output comes back only after the release.  Returns
// the release's milliseconds; *r gets the take's result.
int64_t take_and_release_with_std_closed(take_result *r) {
    const int out = fcntl(1, F_DUPFD_CLOEXEC, 10);
    const int err = fcntl(2, F_DUPFD_CLOEXEC, 10);
    close(0);
    close(1);
    close(2);
    *r = take();
    const int64_t until = mono_ms() + 10000;
    while (read_runs().empty() && mono_ms() < until) usleep(2000);
    const int64_t release_ms = timed_release();
    dup2(out, 1);
    dup2(err, 2);
    EXPECT_EQ(open("/dev/null", O_RDONLY), 0);
    return release_ms;
}

// Checks that the child started with only its pipes as 0, 1 and 2, no signal
// blocked, and neither SIGTERM nor SIGPIPE ignored.
void expect_clean_start(const fake_run &run) {
    EXPECT_EQ(run.fds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(run.in.rfind("pipe:", 0), 0u) << "stdin is " << run.in;
    EXPECT_EQ(run.out.rfind("pipe:", 0), 0u) << "stdout is " << run.out;
    EXPECT_EQ(run.err, run.out);
    EXPECT_EQ(run.sigblk, "0000000000000000");
    const unsigned long long ign = std::stoull(run.sigign, nullptr, 16);
    EXPECT_EQ(ign & (1ULL << (SIGTERM - 1)), 0u) << "SIGTERM still ignored in the child";
    EXPECT_EQ(ign & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored in the child";
}

// Hosts whose state must not leak into the child: descriptors without
// close-on-exec, a blocked and ignored SIGTERM, closed standard descriptors.
TEST_F(Inhibit, ChildStartsCleanWhateverTheHostState) {
    struct host_case {
        const char *name;
        void (*prepare)();
    };
    const host_case cases[] = {
        {"inheritable descriptors, the lowest free one and 200", leave_inheritable_fds},
        {"SIGTERM blocked and ignored, SIGPIPE ignored", block_and_ignore_signals},
        {"standard descriptors closed", nullptr},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated(kFakeAtUsrBin, [&c] {
            setenv("TAV_FAKE_MODE", "pause", 1);  // ends on SIGTERM only
            take_result r;
            int64_t release_ms;
            if (c.prepare) {
                c.prepare();
                r = take();
                wait_runs(1);
                release_ms = timed_release();
            } else {
                release_ms = take_and_release_with_std_closed(&r);
            }
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.mech, "systemd-inhibit");
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            expect_clean_start(runs[0]);
            // The pausing fake ends only by the SIGTERM, well before the
            // one-second grace that would lead to SIGKILL.
            EXPECT_LT(release_ms, 800);
            EXPECT_TRUE(wait_gone(runs[0].pid, 100));
            expect_no_children();
        });
    }
}

// A forked child named comm that waits for a signal (the body kills and
// reaps it); returns once /proc shows the name.
pid_t named_waiting_child(const char *comm) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, comm, 0, 0, 0);
        for (;;) pause();
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 500 && pid > 0 && read_file(path) != std::string(comm) + "\n"; ++i) usleep(2000);
    return pid;
}

// A daemon that starts a hold with 0, 1 and 2 closed and then points them at
// /dev/null, as daemons do, for a whole hold of each mode: no descriptor of
// the library may sit on 0, 1 or 2, or the dup2 calls replace it (the
// inhibitor's pipe closed under the hold, the pidfd of the watched process or
// the watcher's wake swapped for /dev/null): the hold ends while its process
// lives, tav_off never returns, or the end closes the daemon's new stdio.
TEST_F(Inhibit, HostReopeningStdioUnderAHoldKeepsIt) {
    struct hold_case {
        const char *name;
        const char *options;  // PID stands for the watched child's pid
        bool watched;         // ends with the watched child, tav_off after
    };
    const hold_case cases[] = {
        {"indefinite", "{}", false},
        {"minutes", R"({"mode":"minutes","minutes":60})", false},
        {"while_pid", R"({"mode":"while_pid","pid":PID})", true},
        {"while_process", R"({"mode":"while_process","name":"tav-stdio-kid"})", true},
        {"keep_display", R"({"keep_display":true})", false},
    };
    for (const hold_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated(kFakeAtUsrBin, [&c] {
            setenv("TAV_FAKE_MODE", "slow_eof", 1);  // ends on end of input, logging it
            const pid_t kid = c.watched ? named_waiting_child("tav-stdio-kid") : -1;
            std::string options = c.options;
            if (const size_t at = options.find("PID"); at != std::string::npos)
                options.replace(at, 3, std::to_string(kid));
            const int out = fcntl(1, F_DUPFD_CLOEXEC, 10);
            const int err = fcntl(2, F_DUPFD_CLOEXEC, 10);
            close(0);
            close(1);
            close(2);
            const int on = tav_on(options.c_str());
            bool low_taken[3];
            for (int fd = 0; fd <= 2; ++fd) low_taken[fd] = fcntl(fd, F_GETFD) >= 0;
            const int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
            const int nul_fd = nul >= 0 ? nul : 99;
            int reopened = 0;
            for (int fd = 0; fd <= 2; ++fd) reopened += dup2(nul_fd, fd) == fd;
            if (nul > 2) close(nul);
            const int64_t until = mono_ms() + 10000;
            while (read_runs().empty() && mono_ms() < until) usleep(2000);
            usleep(300000);  // time for the child to notice a closed input, the watcher a bad pidfd
            const std::vector<pid_t> ended_before = read_ended();
            const bool held = hold_active();
            long long ended_ms = 0;
            if (kid > 0) {
                kill(kid, SIGKILL);
                waitpid(kid, nullptr, 0);
                ended_ms = ms_until_inactive(5000);
            }
            const int64_t off_t0 = mono_ms();
            tav_off();
            const int64_t off_ms = mono_ms() - off_t0;
            bool std_open[3];
            for (int fd = 0; fd <= 2; ++fd) std_open[fd] = fcntl(fd, F_GETFD) >= 0;
            dup2(out, 1);
            dup2(err, 2);
            ASSERT_EQ(on, 1) << tav_last_error();
            for (int fd = 0; fd <= 2; ++fd) EXPECT_FALSE(low_taken[fd]) << "the library holds fd " << fd;
            EXPECT_EQ(reopened, 3);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(ended_before, std::vector<pid_t>{}) << "the inhibitor ended when the host reopened its stdio";
            EXPECT_TRUE(held) << "the hold ended when the host reopened its stdio";
            EXPECT_GE(ended_ms, 0) << "the hold outlived its watched process";
            EXPECT_LT(off_ms, 5000) << "tav_off was slow to end the watcher";
            for (int fd = 0; fd <= 2; ++fd) EXPECT_TRUE(std_open[fd]) << "the hold's end closed the host's fd " << fd;
            EXPECT_TRUE(wait_gone(runs[0].pid, 1000)) << "the hold's end left the child running";
            expect_no_children();
        });
    }
}

// ---- the caller's mechanism buffer ----------------------------------------------

TEST_F(Inhibit, MechanismBufferGetsABoundedWrite) {
    run_isolated(kNoFixedPath, [] {
        make_dirs(kStage + "/p1");
        place_fake(kStage + "/p1/systemd-inhibit");
        struct buf_case {
            bool held;  // a child is started (else stub)
            bool null_buffer;
            size_t size;
            const char *text;  // expected content; null: untouched
        };
        const buf_case cases[] = {
            {false, true, 64, nullptr}, {false, false, 0, nullptr}, {false, false, 4, "stu"},
            {false, false, 5, "stub"},  {true, true, 64, nullptr},  {true, false, 0, nullptr},
            {true, false, 4, "sys"},    {true, false, 16, "systemd-inhibit"},
        };
        size_t starts = 0;
        for (const buf_case &c : cases) {
            SCOPED_TRACE(std::string(c.held ? "held" : "stub") + (c.null_buffer ? " null" : "") + " size " +
                         std::to_string(c.size));
            if (c.held) setenv("PATH", (kStage + "/p1").c_str(), 1);
            else unsetenv("PATH");
            char buf[32];
            std::memset(buf, '#', sizeof buf);
            EXPECT_EQ(tav_plat_inhibit_on(0, c.null_buffer ? nullptr : buf, c.size), 0);
            if (c.held) {
                EXPECT_EQ(wait_runs(++starts).size(), starts) << "a child was started";
            }
            if (!c.text) {
                EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
            } else {
                const size_t len = std::strlen(c.text);
                EXPECT_STREQ(buf, c.text);
                EXPECT_EQ(std::string(buf + len + 1, sizeof buf - len - 1), std::string(sizeof buf - len - 1, '#'))
                    << "written past the terminator";
            }
            tav_plat_inhibit_off();
        }
    });
}

// ---- a failing fork -------------------------------------------------------------

TEST_F(Inhibit, FailedForkReportsAndHoldsNothing) {
    run_isolated(kFakeAtUsrBin, [] {
        stranger s;
        const int fds = open_fd_count();
        EXPECT_EQ(take().mech, "systemd-inhibit");
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);

        tav_sys_fail("posix_spawn", 1, EAGAIN, TAV_FAIL_PERSIST);
        tav_clear_error();
        char buf[TAV_MECHANISM_SIZE] = "previous";
        EXPECT_EQ(tav_plat_inhibit_on(0, buf, sizeof buf), -1);
        tav_sys_reset();
        EXPECT_STREQ(tav_last_error(), "fork failed: Resource temporarily unavailable");
        EXPECT_STREQ(buf, "previous");
        // The take released the child it found held, then held nothing.
        EXPECT_TRUE(wait_gone(runs[0].pid, 100));
        EXPECT_CHILDREN(s.pid);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_LT(timed_release(), 500);  // no wait for any child
        EXPECT_TRUE(s.untouched());
        EXPECT_EQ(read_runs().size(), 1u);
    });
}

// ---- a host short of descriptors ------------------------------------------------

// The lowest descriptor number that is free.
int lowest_free_fd() {
    int fd = 0;
    while (fcntl(fd, F_GETFD) >= 0) ++fd;
    return fd;
}

// RLIMIT_NOFILE lowered so that no pipe can be made: none or only one more
// descriptor fits.
TEST_F(Inhibit, PipeFailureReportsAndHoldsNothing) {
    for (const int room : {0, 1}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " descriptors");
        run_isolated(kFakeAtUsrBin, [room] {
            const int fds = open_fd_count();
            rlimit old;
            ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
            rlimit low = old;
            low.rlim_cur = static_cast<rlim_t>(lowest_free_fd() + room);
            tav_clear_error();
            char mech[TAV_MECHANISM_SIZE] = "previous";
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
            const int rc = tav_plat_inhibit_on(0, mech, sizeof mech);
            setrlimit(RLIMIT_NOFILE, &old);
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(tav_last_error(), "pipe failed: Too many open files");
            EXPECT_STREQ(mech, "previous");
            EXPECT_TRUE(read_runs().empty()) << "a child was started";
            tav_plat_inhibit_off();
            expect_no_children();
            EXPECT_EQ(open_fd_count(), fds);
        });
    }
}

// ---- the grant check ---------------------------------------------------------------

// What the child does, and what the take and then the watcher see.
struct grant_case {
    const char *mode;
    const char *ms;             // TAV_FAKE_MS
    int32_t state;              // right after the take
    int event;                  // then seen by watching
    int32_t later;              // the state after that event
    const char *reason;         // "": none
};

// Checks the inhibitor right after a take that took take_ms: its state, its
// names, and that the grant check ended as soon as the answer was known.
void expect_taken(const grant_case &c, int64_t take_ms) {
    const tav_inhibit_info i = inhibit_info();
    EXPECT_EQ(i.state, c.state) << i.reason;
    EXPECT_STREQ(i.why, "render job");
    EXPECT_STREQ(i.who, "velmora-tavrin");
    EXPECT_STREQ(i.what, "idle:sleep");
    // The check ends as soon as the answer is known, at 100 ms at the latest.
    if (c.state != TAV_INHIBIT_PENDING) { EXPECT_LT(take_ms, 80); }
    if (c.state == TAV_INHIBIT_HELD) { EXPECT_LE(i.granted_ms, take_ms); }
    EXPECT_LT(take_ms, 400);
}

// Watches for the case's event, then checks the state it leaves.
void expect_watched(const grant_case &c) {
    EXPECT_EQ(watch_inhibitor(c.event == TAV_INHIBIT_EVENT_NONE ? 150 : 5000), c.event);
    const tav_inhibit_info i = inhibit_info();
    EXPECT_EQ(i.state, c.later);
    EXPECT_STREQ(i.reason, c.reason);
    if (c.event == TAV_INHIBIT_EVENT_GRANTED) { EXPECT_GE(i.granted_ms, 250); }
    if (c.later == TAV_INHIBIT_HELD) { EXPECT_GT(i.pid, 0); }
    if (c.later == TAV_INHIBIT_STUB) { EXPECT_EQ(i.pid, 0); }
}

TEST_F(Inhibit, GrantIsSeenByTheEchoAndTimed) {
    // logind's refusal, as the stand-in writes it, is named as one.
    const std::string refused = tavtest::reason("login_refused", "Access denied");
    const grant_case cases[] = {
        {"hold", "0", TAV_INHIBIT_HELD, TAV_INHIBIT_EVENT_NONE, TAV_INHIBIT_HELD, ""},
        {"noisy", "0", TAV_INHIBIT_HELD, TAV_INHIBIT_EVENT_NONE, TAV_INHIBIT_HELD, ""},
        {"grant_after", "300", TAV_INHIBIT_PENDING, TAV_INHIBIT_EVENT_GRANTED, TAV_INHIBIT_HELD, ""},
        {"fail_after", "0", TAV_INHIBIT_STUB, TAV_INHIBIT_EVENT_NONE, TAV_INHIBIT_STUB, refused.c_str()},
        {"fail_after", "300", TAV_INHIBIT_PENDING, TAV_INHIBIT_EVENT_LOST, TAV_INHIBIT_STUB,
         refused.c_str()},
        {"exit", "0", TAV_INHIBIT_STUB, TAV_INHIBIT_EVENT_NONE, TAV_INHIBIT_STUB, "systemd-inhibit ended: exit status 0"},
    };
    for (const grant_case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.ms);
        run_isolated(kFakeAtUsrBin, [&c] {
            setenv("TAV_FAKE_MODE", c.mode, 1);
            setenv("TAV_FAKE_MS", c.ms, 1);
            const int64_t t0 = mono_ms();
            ASSERT_EQ(tav_plat_inhibit_take(0, "render job"), 0);
            expect_taken(c, mono_ms() - t0);
            expect_watched(c);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].args.at(6), "render job");
            tav_plat_inhibit_off();
            EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_NONE);
            expect_no_children();
        });
    }
}

// An echo read only after its child has ended is no grant: the inhibitor
// went with the child (the echo can come from the cat of a systemd-inhibit
// killed just after its grant).  The watcher's look reaps the child and
// reports a loss; the state is stub, never held.
TEST_F(Inhibit, EchoOfAnEndedChildIsNoGrant) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "grant_then_exit", 1);
        setenv("TAV_FAKE_MS", "200", 1);  // after the take's check
        ASSERT_EQ(tav_plat_inhibit_take(0, "render job"), 0);
        ASSERT_EQ(inhibit_info().state, TAV_INHIBIT_PENDING);
        // The echo and the end both come before the watcher looks: wait for
        // the child's end without reaping it.
        const pid_t pid = inhibit_info().pid;
        siginfo_t si{};
        for (int i = 0; i < 5000 && si.si_pid == 0; ++i) {
            waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
            if (si.si_pid == 0) usleep(1000);
        }
        ASSERT_EQ(si.si_pid, pid) << "the stand-in did not end";
        EXPECT_EQ(tav_plat_inhibit_poll(), TAV_INHIBIT_EVENT_LOST);
        const tav_inhibit_info i = inhibit_info();
        EXPECT_EQ(i.state, TAV_INHIBIT_STUB);
        EXPECT_EQ(i.pid, 0);
        EXPECT_STREQ(i.reason, "systemd-inhibit ended: exit status 0");
        tav_plat_inhibit_off();
        expect_no_children();
    });
}

// A long message of two-byte characters: the reason is its first line, cut
// short on a character boundary, without the line's end or what follows.
TEST_F(Inhibit, LongReasonIsCutOnACharacterBoundary) {
    for (const char *lead : {"", "x"}) {
        SCOPED_TRACE(std::string("lead '") + lead + "'");
        run_isolated(kFakeAtUsrBin, [lead] {
            std::string msg = lead;
            for (int k = 0; k < 300; ++k) msg += "\xc3\xa9";  // é
            msg += "\nsecond line";
            setenv("TAV_FAKE_MODE", "fail_after", 1);
            setenv("TAV_FAKE_MS", "0", 1);
            setenv("TAV_FAKE_MSG", msg.c_str(), 1);
            ASSERT_EQ(tav_plat_inhibit_take(0, nullptr), 0);
            const tav_inhibit_info i = inhibit_info();
            EXPECT_EQ(i.state, TAV_INHIBIT_STUB);
            const std::string r = i.reason;
            EXPECT_GT(r.size(), 100u);
            EXPECT_EQ(msg.compare(0, r.size(), r), 0) << "not a prefix of the message: " << r;
            EXPECT_EQ((r.size() - std::strlen(lead)) % 2, 0u) << "cut inside a character";
            tav_plat_inhibit_off();
        });
    }
}

// posix_spawn copies no page tables: a take in a host with gigabytes touched
// costs about what it costs in a small one.
TEST_F(Inhibit, BigHostSpawnsAsFastAsASmallOne) {
    run_isolated(kFakeAtUsrBin, [] {
        auto best_take = [] {
            int64_t best = 1 << 30;
            for (int i = 0; i < 5; ++i) {
                const take_result r = take();
                EXPECT_EQ(r.mech, "systemd-inhibit");
                best = std::min(best, r.ms);
                tav_plat_inhibit_off();
            }
            return best;
        };
        const int64_t small = best_take();
        constexpr size_t kBig = size_t{4} << 30;
        char *big = static_cast<char *>(std::malloc(kBig));
        ASSERT_NE(big, nullptr);
        for (size_t off = 0; off < kBig; off += 4096) big[off] = 1;
        const int64_t large = best_take();
        std::free(big);
        // Whole milliseconds: a take of a few ms each way; fork took 100+ ms more.
        EXPECT_LE(large, 3 * small + 20) << "small host " << small << " ms, 4 GB host " << large << " ms";
    });
}

}  // namespace
