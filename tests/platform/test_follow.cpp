// SPDX-License-Identifier: MIT
// "while_process" holds with "any" against real processes and the real
// platform layer: the hold moves from one process of the name to the next as
// they end, ends with the last one (or after its grace), follows a restart
// made within the grace, and keeps the old meaning without "any".  Stub mode
// (no systemd-inhibit on PATH) but for the wake-up count: only the watcher is
// under test.
#include "tav_internal.h"
#include "tav_inhibit_util.h"
#include "tav_process_util.h"
#include "tav_sys_fail.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavtest::hold_active;
using tavtest::ms_until_inactive;
using Clock = std::chrono::steady_clock;

// The status report's "pid", or -1 without a report.
int status_pid() {
    char *t = tav_status();
    if (!t) return -1;
    const char *p = std::strstr(t, "\"pid\":");
    const int pid = p ? std::atoi(p + 6) : -1;
    tav_free_string(t);
    return pid;
}

// Waits up to timeout_ms for the report's pid to read want; the ms it took,
// or -1.
long long ms_until_pid(int want, long long timeout_ms) {
    const auto t0 = Clock::now();
    for (;;) {
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (status_pid() == want) return ms;
        if (ms > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

using tavtest::named_child;

// Children of one name, killed and reaped when dropped.
struct Named {
    std::string comm;
    std::vector<pid_t> pids;  // in the order started, so ascending but for a pid wrap
    explicit Named(std::string c) : comm(std::move(c)) {}
    ~Named() {
        for (pid_t p : pids) end(p);
    }
    Named(const Named &) = delete;
    Named &operator=(const Named &) = delete;
    pid_t start() {
        const pid_t p = named_child(comm);
        if (p > 0) pids.push_back(p);
        return p;
    }
    // Kills and reaps p: once it is reaped, nothing of it is left to watch.
    void end(pid_t p) {
        auto it = std::find(pids.begin(), pids.end(), p);
        if (it == pids.end()) return;
        pids.erase(it);
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    pid_t lowest() const { return pids.empty() ? -1 : *std::min_element(pids.begin(), pids.end()); }
};

// A name of this test run's own, so that no other process matches it.
std::string own_name(const char *tag) { return std::string("tavf") + tag + std::to_string(getpid() % 100000); }

std::string any_options(const std::string &name, const char *extra = "") {
    return R"({"mode":"while_process","any":true,"name":")" + name + "\"" + extra + "}";
}

class Follow : public tavtest::NoInhibitorOnPath {};

struct EndingCase {
    const char *label;
    int processes;
    std::vector<int> order;  // indexes into the started processes, in the order they are ended
};

// Two and three processes of a name ending in turn, the watched one first or
// another first: the hold watches the lowest pid, moves to the next match
// within a moment of the watched one's end, never moves for another's end,
// and ends with the last.
TEST_F(Follow, AnyHoldEndsWithTheLastProcessOfTheName) {
    const EndingCase cases[] = {
        {"two, the watched first", 2, {0, 1}},
        {"two, the other first", 2, {1, 0}},
        {"three, the watched first", 3, {0, 1, 2}},
        {"three, the last first, then the watched", 3, {2, 0, 1}},
    };
    for (const EndingCase &c : cases) {
        SCOPED_TRACE(c.label);
        Named procs(own_name("a"));
        std::vector<pid_t> started;
        for (int i = 0; i < c.processes; ++i) started.push_back(procs.start());
        for (pid_t p : started) ASSERT_GT(p, 0);
        ASSERT_EQ(tav_on(any_options(procs.comm).c_str()), 1) << tav_last_error();
        EXPECT_EQ(status_pid(), procs.lowest());
        for (size_t k = 0; k < c.order.size(); ++k) {
            const bool last = k + 1 == c.order.size();
            procs.end(started[c.order[k]]);
            if (last) {
                const long long ms = ms_until_inactive(3000);
                EXPECT_GE(ms, 0) << "the hold outlived the last process of the name";
                EXPECT_LE(ms, 1000);
                break;
            }
            // The lowest left is the one watched now, whichever ended.
            const long long ms = ms_until_pid(procs.lowest(), 3000);
            EXPECT_GE(ms, 0) << "the hold did not move to pid " << procs.lowest() << " (reports " << status_pid()
                             << ")";
            EXPECT_LE(ms, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(hold_active()) << "the hold ended while a process of the name ran";
            EXPECT_EQ(status_pid(), procs.lowest());
        }
        tav_off();
    }
}

// Without "any" (or with a value that is not true) the hold keeps its old
// meaning: it ends with the first process found, though another still runs.
TEST_F(Follow, FirstHoldEndsWithTheFirstProcess) {
    for (const char *extra : {"", R"(,"any":false)", R"(,"any":1)", R"(,"any":"true")"}) {
        SCOPED_TRACE(extra);
        Named procs(own_name("f"));
        const pid_t first = procs.start(), second = procs.start();
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        const std::string opts = R"({"mode":"while_process","grace_s":5,"name":")" + procs.comm + "\"" + extra + "}";
        ASSERT_EQ(tav_on(opts.c_str()), 1) << tav_last_error();
        EXPECT_EQ(status_pid(), std::min(first, second));
        procs.end(std::min(first, second));
        const long long ms = ms_until_inactive(3000);
        EXPECT_GE(ms, 0) << "the hold moved on, or waited for a grace it was not given";
        EXPECT_LE(ms, 1000);
        tav_off();
    }
}

// A process of the name that comes back within the grace keeps the hold,
// which reports pid 0 while it waits and the new process once found; once
// none comes back, the hold ends when its grace is over.
TEST_F(Follow, RestartWithinTheGraceKeepsTheHold) {
    Named procs(own_name("g"));
    const pid_t first = procs.start();
    ASSERT_GT(first, 0);
    ASSERT_EQ(tav_on(any_options(procs.comm, R"(,"grace_s":2)").c_str()), 1) << tav_last_error();
    EXPECT_EQ(status_pid(), first);

    procs.end(first);
    EXPECT_GE(ms_until_pid(0, 1000), 0) << "no wait for a new process (pid " << status_pid() << ")";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(hold_active()) << "the hold ended within its grace";
    const pid_t again = procs.start();
    ASSERT_GT(again, 0);
    const long long found = ms_until_pid(again, 3000);
    EXPECT_GE(found, 0) << "the restarted process was not followed";
    EXPECT_LE(found, 1000);

    // The grace starts afresh with the next end, and runs out.
    procs.end(again);
    const auto t0 = Clock::now();
    const long long ms = ms_until_inactive(6000);
    ASSERT_GE(ms, 0) << "the hold outlived its grace";
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(took, 1500) << "the grace was cut short";
    EXPECT_LE(took, 4000);
}

// How a process of the name turns up during a grace.
enum class Arrival { by_exec, by_fork_and_rename, none };

struct GraceCase {
    const char *label;
    Arrival arrival;
};

// Waits up to a second for the grace's wait to have begun; its kind.
int wait_kind_soon() {
    for (int i = 0; i < 500; ++i) {
        if (const int kind = tav_proc_wait_kind()) return kind;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return TAV_PROC_WAIT_NONE;
}

// A child that waits on a pipe, then execs sleep under argv[0] name (its
// comm turns "sleep"); killed and reaped when dropped.
struct Execer {
    pid_t pid = -1;
    int go = -1;
    explicit Execer(const std::string &name) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[1]);
            char c;
            if (read(p[0], &c, 1) == 1) execl("/bin/sleep", name.c_str(), "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[0]);
        go = p[1];
    }
    ~Execer() {
        if (go >= 0) close(go);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Execer(const Execer &) = delete;
    Execer &operator=(const Execer &) = delete;
    void exec_now() { ASSERT_EQ(write(go, "x", 1), 1); }
};

// During a grace a process of the name that comes by exec (of a process that
// was there before, under another name), or by a fork of this process that
// renames itself, is found within a moment; with none the hold ends with the
// grace.  walks: the kernel's process events are refused (every recv fails),
// so the wait walks /proc.
void grace_table(bool walks) {
    const GraceCase cases[] = {
        {"exec", Arrival::by_exec},
        {"fork and rename", Arrival::by_fork_and_rename},
        {"none", Arrival::none},
    };
    for (const GraceCase &c : cases) {
        SCOPED_TRACE(c.label);
        Named procs(own_name("e"));
        Execer execer(procs.comm);
        ASSERT_GT(execer.pid, 0);
        ASSERT_GT(procs.start(), 0);
        if (walks) {
            ASSERT_EQ(tav_sys_fail("recv", 1, EPERM, TAV_FAIL_PERSIST), 0);
        }
        ASSERT_EQ(tav_on(any_options(procs.comm, R"(,"grace_s":2)").c_str()), 1) << tav_last_error();
        procs.end(procs.lowest());
        ASSERT_GE(ms_until_pid(0, 1000), 0) << "no grace began (pid " << status_pid() << ")";
        const auto t0 = Clock::now();
        const int kind = wait_kind_soon();
        if (!walks && kind == TAV_PROC_WAIT_WALKS) {
            tav_off();
            TAV_SKIP_OR_FAIL("no process events for this process (root in the initial namespaces needed)");
        }
        EXPECT_EQ(kind, walks ? TAV_PROC_WAIT_WALKS : TAV_PROC_WAIT_EVENTS);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the wait is idle first
        pid_t want = -1;
        if (c.arrival == Arrival::by_exec) {
            execer.exec_now();
            want = execer.pid;
        } else if (c.arrival == Arrival::by_fork_and_rename) {
            want = procs.start();
        }
        if (want != -1) {
            ASSERT_GT(want, 0);
            const long long ms = ms_until_pid(want, 3000);
            EXPECT_GE(ms, 0) << "pid " << want << " not followed (reports " << status_pid() << ")";
            EXPECT_LE(ms, 1000);
            EXPECT_TRUE(hold_active());
        } else {
            const long long ms = ms_until_inactive(5000);
            EXPECT_GE(ms, 0) << "the hold outlived its grace";
            const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            EXPECT_GE(took, 1300) << "the grace was cut short";
        }
        tav_off();
        EXPECT_EQ(tav_proc_wait_kind(), TAV_PROC_WAIT_NONE) << "the wait outlived the hold";
        tav_sys_reset();
    }
}

TEST_F(Follow, GraceWaitFindsNewProcessesByEvents) {
    if (geteuid() != 0) {
        TAV_SKIP_OR_FAIL("process events need root");
    }
    grace_table(false);
}

TEST_F(Follow, GraceWaitFindsNewProcessesByWalks) { grace_table(true); }

// A watched process of an "any" hold is waited on in poll() like any other:
// no periodic wake-ups while it lives.  The inhibitor is granted (a stand-in at
// /usr/bin, in private namespaces), since a stub hold would wake to retry.
TEST_F(Follow, AnyHoldMakesNoPeriodicWakeUps) {
    TAV_REQUIRE_MOUNT_PID_NS();
    tavtest::run_isolated(tavtest::kFakeAtUsrBin, [] {
        Named procs(own_name("w"));
        ASSERT_GT(procs.start(), 0);
        std::thread([] {}).join();  // a sanitizer's helper thread starts first
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::set<int> before = tavtest::thread_ids();
        ASSERT_EQ(tav_on(any_options(procs.comm, R"(,"grace_s":60)").c_str()), 1) << tav_last_error();
        const int tid = tavtest::new_thread(before);
        ASSERT_GT(tid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long s0 = tavtest::context_switches(tid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_LE(tavtest::context_switches(tid) - s0, 2);
        EXPECT_TRUE(hold_active());
        char *t = tav_status();
        EXPECT_TRUE(t && std::strstr(t, R"("mechanism":"systemd-inhibit")")) << (t ? t : "no report");
        tav_free_string(t);
        tav_off();
    });
}

// A hold on any process named cat never binds itself to the cat that its own
// systemd-inhibit runs (the stand-in runs the real cat, in private
// namespaces, at a pid above the host's cats): it moves between the host's
// cats only, and ends with the last of them.
TEST_F(Follow, AnyHoldNeverFollowsItsOwnInhibitorsCat) {
    TAV_REQUIRE_MOUNT_PID_NS();
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count == 1 ? "one cat of the host's" : "two cats of the host's");
        tavtest::run_isolated(tavtest::kFakeAtUsrBin, [count] {
            setenv("TAV_FAKE_MODE", "run", 1);
            Named cats("cat");
            for (int i = 0; i < count; ++i) ASSERT_GT(cats.start(), 0);
            ASSERT_EQ(tav_on(any_options(cats.comm).c_str()), 1) << tav_last_error();
            char *t = tav_status();
            EXPECT_TRUE(t && std::strstr(t, R"("mechanism":"systemd-inhibit")")) << (t ? t : "no report");
            tav_free_string(t);
            EXPECT_EQ(status_pid(), cats.lowest());
            for (int left = count; left > 1; --left) {
                cats.end(cats.lowest());
                EXPECT_GE(ms_until_pid(cats.lowest(), 3000), 0) << "the hold went to pid " << status_pid();
            }
            cats.end(cats.lowest());
            EXPECT_GE(ms_until_inactive(3000), 0) << "the hold went on with pid " << status_pid();
            tav_off();
        });
    }
}

}  // namespace
