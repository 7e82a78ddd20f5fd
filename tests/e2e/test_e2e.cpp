// SPDX-License-Identifier: MIT
// End-to-end tests of the shared library: real systemd-inhibit children
// against a real systemd-logind, observed through logind's own list of
// inhibitors (busctl ... ListInhibitors) and through /proc.
//
// Run through tests/e2e/with-logind.sh, which starts a private system bus and
// logind in fresh namespaces and runs this program twice: the NoLogind tests
// before any bus exists (TAV_E2E_NOLOGIND=1), every other test once logind
// answers (TAV_E2E_LOGIND=1).  Run directly, all of them skip.
#include <velmora_tavrin.h>

#include "tav_logind_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tave2e;

// ---- indefinite holds and tav_off ---------------------------------------------------

struct HoldCase {
    const char *options;  // nullptr: tav_on(NULL)
    const char *what;     // as logind lists the kinds
    const char *asked;    // as the library asks for them (the report's "what")
    bool display;         // the display part is asked for as well
};

const HoldCase kHoldCases[] = {
    {nullptr, "sleep:idle", "idle:sleep", false},
    {"", "sleep:idle", "idle:sleep", false},
    {R"({"mode":"indefinite"})", "sleep:idle", "idle:sleep", false},
    {R"({"keep_display":false})", "sleep:idle", "idle:sleep", false},
    {R"({"keep_display":true})", "sleep:idle:handle-lid-switch", "idle:sleep:handle-lid-switch", true},
    {R"({"mode":"indefinite","keep_display":1})", "sleep:idle:handle-lid-switch", "idle:sleep:handle-lid-switch",
     true},
    {R"({"lid":true})", "sleep:idle:handle-lid-switch", "idle:sleep:handle-lid-switch", false},
    {R"({"shutdown":true})", "shutdown:sleep:idle", "idle:sleep:shutdown", false},
    {R"({"lid":true,"shutdown":true})", "shutdown:sleep:idle:handle-lid-switch",
     "idle:sleep:shutdown:handle-lid-switch", false},
    {R"({"keep_display":true,"shutdown":true})", "shutdown:sleep:idle:handle-lid-switch",
     "idle:sleep:shutdown:handle-lid-switch", true},
    {R"({"keep_display":true,"lid":true})", "sleep:idle:handle-lid-switch", "idle:sleep:handle-lid-switch", true},
    {R"({"lid":1,"shutdown":"yes"})", "sleep:idle", "idle:sleep", false},
};

// A hold is one inhibitor in logind, held by our own systemd-inhibit child
// (whose command, cat, reads the library's pipe); tav_off removes it and
// leaves no process: the child is reaped at once, its cat ends as well.
TEST_F(Logind, HoldListsOneInhibitorAndOffRemovesIt) {
    for (const HoldCase &c : kHoldCases) {
        SCOPED_TRACE(c.options ? c.options : "NULL");
        ASSERT_EQ(tav_on(c.options), 1) << tav_last_error();
        EXPECT_EQ(status_field("mechanism"), "systemd-inhibit");
        EXPECT_EQ(status_field("active"), "1");
        const pid_t child = our_inhibit_child();
        ASSERT_GT(child, 0) << "children:" << names(children_of(getpid()));
        ASSERT_NO_FATAL_FAILURE(expect_listed(child, c.what));
        EXPECT_EQ(report_field("inhibitor", "what"), c.asked);
        // The lid switch alone never asks for the display.
        EXPECT_EQ(status_field("keep_display"), c.display ? "1" : "0");
        EXPECT_EQ(report_field("display", "state") == "none", !c.display);

        std::vector<Proc> cats;
        EXPECT_GE(wait_ms([&] { return !(cats = children_of(child, "cat")).empty(); }, 2000), 0)
            << "systemd-inhibit runs no cat";
        for (const Proc &cat : cats) {
            char link[256] = "";
            const std::string fd0 = "/proc/" + std::to_string(cat.pid) + "/fd/0";
            const ssize_t n = readlink(fd0.c_str(), link, sizeof link - 1);
            if (n > 0) link[n] = '\0';
            EXPECT_EQ(std::strncmp(link, "pipe:", 5), 0) << "cat reads " << link;
        }

        const auto t0 = Clock::now();
        EXPECT_EQ(tav_off(), 1);
        report("tav_off", ms_since(t0));
        errno = 0;
        EXPECT_EQ(kill(child, 0), -1) << "the systemd-inhibit child is still there after tav_off";
        EXPECT_EQ(errno, ESRCH);
        EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
        EXPECT_EQ(status_field("active"), "0");
        EXPECT_EQ(status_field("mechanism"), "none");
        report("inhibitor gone after tav_off", wait_unlisted(2000));
        for (const Proc &cat : cats)
            EXPECT_GE(wait_ms([&] { return !running(cat.pid); }, 2000), 0) << "cat " << cat.pid << " still runs";
    }
}

// The host's PATH cannot turn a grant into stub mode: cat is given to
// systemd-inhibit by its path, whatever PATH holds (none of these has cat).
TEST_F(Logind, PathWithoutCatStillGetsTheGrant) {
    const char *saved = std::getenv("PATH");
    const std::string keep = saved ? saved : "";
    for (const char *path : {"/opt/app/bin", "", "relative/bin:."}) {
        SCOPED_TRACE(std::string("PATH=") + path);
        setenv("PATH", path, 1);
        ASSERT_EQ(tav_on(R"({"name":"no cat on PATH"})"), 1) << tav_last_error();
        EXPECT_EQ(status_field("mechanism"), "systemd-inhibit") << report_field("inhibitor", "reason");
        EXPECT_EQ(tav_off(), 1);
    }
    setenv("PATH", keep.c_str(), 1);
}

// An unprivileged caller that logind turns away reads as refused, not as
// absent.
TEST_F(Logind, RefusalOfAnUnprivilegedUserIsNamedAsOne) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A fresh program: the library of this test process is not used
        // again in a forked copy.
        dup2(out[1], 1);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        execl(TAV_TEST_HELPER, TAV_TEST_HELPER, "report", R"({"name":"nobody"})", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    std::printf("[ report ] %s\n", text.c_str());
    if (text.find(R"("state":"held")") != std::string::npos) GTEST_SKIP() << "logind grants nobody a block inhibitor here";
    EXPECT_NE(text.find("the login manager refused the sleep inhibitor: "), std::string::npos) << text;
}

// A new tav_on replaces the hold: the old child is gone when it returns, and
// logind ends up with only the new inhibitor.
TEST_F(Logind, SecondOnReplacesTheInhibitor) {
    ASSERT_EQ(tav_on(nullptr), 1) << tav_last_error();
    const pid_t first = our_inhibit_child();
    ASSERT_GT(first, 0);
    ASSERT_NO_FATAL_FAILURE(expect_listed(first, "sleep:idle"));

    ASSERT_EQ(tav_on(R"({"keep_display":true})"), 1) << tav_last_error();
    EXPECT_EQ(kill(first, 0), -1) << "the first child outlives its hold";
    const pid_t second = our_inhibit_child();
    ASSERT_GT(second, 0) << "children:" << names(children_of(getpid()));
    EXPECT_NE(second, first);
    ASSERT_NO_FATAL_FAILURE(expect_listed(second, "sleep:idle:handle-lid-switch"));

    tav_off();
    wait_unlisted(2000);
    EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
}

// Makes this process the reaper of its orphaned descendants while it lives.
struct SubreaperScope {
    SubreaperScope() { ok = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    SubreaperScope(const SubreaperScope &) = delete;
    SubreaperScope &operator=(const SubreaperScope &) = delete;
    bool ok;
};

// The release orphans no process of the hold: systemd-inhibit must not die
// before it has reaped its cat, or the cat lands on the host when the host is
// a child subreaper (and stays a zombie under an init that never reaps).
// As the subreaper here, any child of ours after tav_off is such an orphan.
TEST_F(Logind, OffOrphansNoProcess) {
    SubreaperScope reaper;
    ASSERT_TRUE(reaper.ok) << std::strerror(errno);
    std::string strays;
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(tav_on(nullptr), 1) << tav_last_error();
        const pid_t child = our_inhibit_child();
        ASSERT_GT(child, 0);
        EXPECT_GE(wait_ms([&] { return !children_of(child, "cat").empty(); }, 2000), 0);
        tav_off();
        // An orphan is reparented when its parent dies, so before tav_off
        // returned; running or not, it is our child by now.
        for (const Proc &p : children_of(getpid())) {
            strays += " " + p.comm + "(" + p.state + ")";
            reap(p.pid);
        }
    }
    EXPECT_EQ(strays, "") << "tav_off left orphans of its systemd-inhibit to the host";
}

// ---- the host ends without tav_off --------------------------------------------------

struct HostEnd {
    const char *label;
    const char *action;  // tav_test_helper action
    bool killed;         // ended by SIGKILL; otherwise by closing its stdin
};

const HostEnd kHostEnds[] = {
    {"killed by SIGKILL", "pause", true},
    {"returns from main", "wait-return", false},
    {"_exit without tav_off", "wait-_exit", false},
};

// A host whose standard input and output are pipes to this process.
struct StartedHost {
    pid_t pid = -1;
    int in = -1;       // the write end of its standard input
    pid_t child = -1;  // its systemd-inhibit
    std::string line;  // its first line
};

// Starts the host for case c and reads its first line, "ok STATUS_JSON".
// Fails fatally, the host ended, when it holds no systemd-inhibit child.
void start_host(const HostEnd &c, StartedHost *h) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    h->pid = spawn(TAV_TEST_HELPER, {"tav_test_helper", c.action}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    ASSERT_GT(h->pid, 0);
    h->in = in[1];
    FILE *from = fdopen(out[0], "r");
    pollfd pf = {out[0], POLLIN, 0};
    char line[1024] = "";
    const bool got = poll(&pf, 1, 10000) == 1 && std::fgets(line, sizeof line, from) != nullptr;
    std::fclose(from);
    h->line = line;
    const std::vector<Proc> inhibits = children_of(h->pid, "systemd-inhibit");
    h->child = inhibits.size() == 1 ? inhibits[0].pid : -1;
    if (!got || std::strncmp(line, "ok ", 3) != 0 || h->child <= 0) {
        close(h->in);
        kill(h->pid, SIGKILL);
        reap(h->pid);
        FAIL() << "host said: " << line << " children:" << names(children_of(h->pid));
    }
}

// Checks the host's hold: its report, its child leading a process group of
// its own with its cat in it, the inhibitor listed.
void expect_host_holds(const StartedHost &h) {
    EXPECT_NE(h.line.find("\"mechanism\":\"systemd-inhibit\""), std::string::npos) << h.line;
    Proc cp;
    ASSERT_TRUE(read_proc(h.child, cp));
    EXPECT_EQ(cp.pgrp, h.child) << "systemd-inhibit shares the host's process group";
    const std::vector<Proc> cats = children_of(h.child, "cat");
    EXPECT_TRUE(cats.size() == 1 && cats[0].pgrp == h.child) << "cat:" << names(cats);
    expect_listed(h.child, "sleep:idle");
}

// Ends the host as the case says (without tav_off) and checks how it ended.
void end_host(const HostEnd &c, const StartedHost &h) {
    if (c.killed) kill(h.pid, SIGKILL);
    close(h.in);
    const int st = reap(h.pid);
    if (c.killed) {
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
    } else {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
}

// Checks that the inhibitor leaves logind's list and the process groups of
// the host and of its child empty, timed from t0; ends the groups' leftovers.
void expect_host_leaves_nothing(const HostEnd &c, pid_t host, pid_t child, Clock::time_point t0) {
    Listing l;
    const long long unlisted = wait_ms([&] { return no_inhibitor(l = list_inhibitors()); }, 3000);
    const long long unlisted_total = unlisted < 0 ? -1 : ms_since(t0);
    EXPECT_GE(unlisted, 0) << "inhibitor outlives its host: " << describe(l);
    std::vector<Proc> left;
    const auto group_left = [&] {
        left = running_in_group(host);
        const std::vector<Proc> more = running_in_group(child);
        left.insert(left.end(), more.begin(), more.end());
        return left;
    };
    const long long ended = wait_ms([&] { return group_left().empty(); }, 3000);
    const long long ended_total = ended < 0 ? -1 : ms_since(t0);
    EXPECT_GE(ended, 0) << "processes of the host outlive it:" << names(left);
    report((std::string(c.label) + ": inhibitor gone").c_str(), unlisted_total);
    report((std::string(c.label) + ": processes gone").c_str(), ended_total);
    // Leftovers would spoil the next cases: end both groups whole.
    if (!left.empty()) {
        kill(-host, SIGKILL);
        for (const Proc &p : left) kill(p.pid, SIGKILL);
        wait_ms([&] { return group_left().empty() && no_inhibitor(list_inhibitors()); }, 3000);
    }
}

// However the host ends, its inhibitor and its systemd-inhibit go with it:
// the kernel closes the pipe, cat sees its end, systemd-inhibit exits.
TEST_F(Logind, HostEndReleasesTheInhibitor) {
    for (const HostEnd &c : kHostEnds) {
        SCOPED_TRACE(c.label);
        StartedHost h;
        ASSERT_NO_FATAL_FAILURE(start_host(c, &h));
        ASSERT_NO_FATAL_FAILURE(expect_host_holds(h));
        const auto t0 = Clock::now();
        end_host(c, h);
        expect_host_leaves_nothing(c, h.pid, h.child, t0);
    }
}

// ---- holds that end by themselves ----------------------------------------------------

// A one-second timed hold leaves logind's list by itself after about a
// second, and the watcher reaps its child.
TEST_F(Logind, TimedHoldEndsByItself) {
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":1})"), 1) << tav_last_error();
    const auto t0 = Clock::now();
    const pid_t child = our_inhibit_child();
    ASSERT_GT(child, 0);
    ASSERT_NO_FATAL_FAILURE(expect_listed(child, "sleep:idle"));
    wait_unlisted(3000);
    const long long ms = ms_since(t0);
    report("1 s hold unlisted after", ms);
    EXPECT_GE(ms, 900) << "the hold ended before its second was up";
    EXPECT_LT(ms, 2500);
    EXPECT_GE(wait_ms([&] { return kill(child, 0) != 0; }, 1000), 0) << "the expired hold's child was not reaped";
    EXPECT_EQ(status_field("active"), "0");
    EXPECT_EQ(status_field("mode"), "none");
    EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
}

// A directory of its own holding one link, both removed at the end.
struct TempLink {
    char dir[32] = "/tmp/tav-e2e-XXXXXX";
    std::string path;
    ~TempLink() {
        if (!path.empty()) unlink(path.c_str());
        rmdir(dir);
    }
};

// A command name of our own, so that the lookup by name finds our sleeper:
// /bin/sleep run through a link called comm in tmp.
void link_sleep_as(const std::string &comm, TempLink *tmp) {
    ASSERT_NE(mkdtemp(tmp->dir), nullptr) << std::strerror(errno);
    const std::string link = std::string(tmp->dir) + "/" + comm;
    ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0) << std::strerror(errno);
    tmp->path = link;
}

struct BoundCase {
    const char *label;
    bool by_name;
};

// Takes a hold bound to target as the case says and checks its report and
// its listing; *child gets the systemd-inhibit child.
void take_bound_hold(const BoundCase &c, const Sleeper &target, const std::string &comm, pid_t *child) {
    const std::string opts = c.by_name ? R"({"mode":"while_process","name":")" + comm + R"("})"
                                       : R"({"mode":"while_pid","pid":)" + std::to_string(target.pid) + "}";
    ASSERT_EQ(tav_on(opts.c_str()), 1) << tav_last_error();
    EXPECT_EQ(status_field("mode"), c.label);
    EXPECT_EQ(status_field("pid"), std::to_string(target.pid));
    *child = our_inhibit_child();
    ASSERT_GT(*child, 0);
    ASSERT_NO_FATAL_FAILURE(expect_listed(*child, "sleep:idle", c.by_name ? comm : "keep-awake"));
}

// Checks that the hold lasts while target lives and leaves logind's list
// soon after target is killed and reaped, its child reaped too.
void expect_hold_ends_with(const BoundCase &c, Sleeper &target, pid_t child) {
    // Still held while the process lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(only_inhibitor_of(list_inhibitors(), child)) << "the hold ended while its process lived";
    target.end();  // killed and reaped: the pid no longer names anything
    const auto t0 = Clock::now();
    const long long ms = wait_unlisted(3000);
    report((std::string(c.label) + ": unlisted after the process ended").c_str(), ms < 0 ? -1 : ms_since(t0));
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_GE(wait_ms([&] { return kill(child, 0) != 0; }, 1000), 0) << "the ended hold's child was not reaped";
    EXPECT_EQ(status_field("active"), "0");
}

// A hold bound to a process (by pid, or found by its name) leaves logind's
// list soon after that process has ended and been reaped.
TEST_F(Logind, ProcessBoundHoldEndsWithItsProcess) {
    TempLink tmp;
    const std::string comm = "tav-e2e-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(link_sleep_as(comm, &tmp));
    for (const BoundCase c : {BoundCase{"while_pid", false}, BoundCase{"while_process", true}}) {
        SCOPED_TRACE(c.label);
        Sleeper target(tmp.path.c_str(), tmp.path.c_str());
        ASSERT_GT(target.pid, 0);
        Proc tp;
        ASSERT_GE(wait_ms([&] { return read_proc(target.pid, tp) && tp.comm == comm; }, 3000), 0)
            << "the sleeper never showed its name";
        pid_t child = -1;
        ASSERT_NO_FATAL_FAILURE(take_bound_hold(c, target, comm, &child));
        expect_hold_ends_with(c, target, child);
    }
}

// ---- no login manager ----------------------------------------------------------------

// Without a bus, systemd-inhibit gives up at once: the hold goes on as
// "stub", and no process is left behind.
TEST_F(NoLogind, HoldFallsBackToStub) {
    for (const char *opts : {static_cast<const char *>(nullptr), R"({"keep_display":true})"}) {
        SCOPED_TRACE(opts ? opts : "NULL");
        // systemd-inhibit fails within milliseconds here, well inside the
        // 100 ms start check; only on a machine so loaded that it took longer
        // does the take see it still running.  Such a try is taken again.
        long long took = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto t0 = Clock::now();
            ASSERT_EQ(tav_on(opts), 1) << tav_last_error();
            took = ms_since(t0);
            if (status_field("mechanism") == "stub" || took < 100) break;
            std::printf("[ note     ] start check ran out after %lld ms; trying again\n", took);
            tav_off();
        }
        report("tav_on without logind", took);
        EXPECT_EQ(status_field("mechanism"), "stub");
        EXPECT_EQ(status_field("active"), "1");
        EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
        tav_off();
        EXPECT_EQ(status_field("active"), "0");
        EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
    }
}

}  // namespace
