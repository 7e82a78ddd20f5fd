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

#include "tav_test_util.h"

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

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Polls pred every 10 ms for up to timeout_ms.  Returns the milliseconds until
// it first held, or -1 when it never did.
template <class Pred>
long long wait_ms(Pred pred, long long timeout_ms) {
    const auto t0 = Clock::now();
    for (;;) {
        if (pred()) return ms_since(t0);
        if (ms_since(t0) > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Prints a measured time beside the test's output (-1: never happened).
void report(const char *what, long long ms) { std::printf("[ measured ] %s: %lld ms\n", what, ms); }

// ---- logind's list of inhibitors ---------------------------------------------

struct Inhibitor {
    std::string what, who, why, mode;
    unsigned long uid = 0, pid = 0;
};

struct Listing {
    bool ok = false;
    std::string error;  // busctl's output when the call or the parse failed
    std::vector<Inhibitor> items;
};

// Splits busctl's reply text into words; quoted strings lose their quotes and
// backslash escapes.
std::vector<std::string> split_reply(const std::string &s) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\n' || s[i] == '\t') {
            ++i;
        } else if (s[i] == '"') {
            std::string w;
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                w += s[i];
            }
            ++i;
            words.push_back(w);
        } else {
            const size_t start = i;
            while (i < s.size() && s[i] != ' ' && s[i] != '\n' && s[i] != '\t') ++i;
            words.push_back(s.substr(start, i - start));
        }
    }
    return words;
}

// Asks logind for its inhibitors, e.g. the reply
//   a(ssssuu) 1 "sleep:idle" "velmora-tavrin" "keep-awake" "block" 0 2047
Listing list_inhibitors() {
    Listing l;
    FILE *p = popen("busctl --system call org.freedesktop.login1 /org/freedesktop/login1 "
                    "org.freedesktop.login1.Manager ListInhibitors 2>&1",
                    "r");
    if (!p) {
        l.error = std::string("popen failed: ") + std::strerror(errno);
        return l;
    }
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int st = pclose(p);
    l.error = text;
    if (st != 0) return l;
    const std::vector<std::string> w = split_reply(text);
    if (w.size() < 2 || w[0] != "a(ssssuu)") return l;
    const unsigned long count = std::strtoul(w[1].c_str(), nullptr, 10);
    if (w.size() != 2 + 6 * count) return l;
    for (unsigned long k = 0; k < count; ++k) {
        const std::string *f = &w[2 + 6 * k];
        Inhibitor in;
        in.what = f[0];
        in.who = f[1];
        in.why = f[2];
        in.mode = f[3];
        in.uid = std::strtoul(f[4].c_str(), nullptr, 10);
        in.pid = std::strtoul(f[5].c_str(), nullptr, 10);
        l.items.push_back(in);
    }
    l.ok = true;
    l.error.clear();
    return l;
}

std::string describe(const Listing &l) {
    if (!l.ok) return "busctl failed: " + l.error;
    std::string s = std::to_string(l.items.size()) + " inhibitor(s)";
    for (const Inhibitor &in : l.items)
        s += " [" + in.what + " " + in.who + " " + in.why + " " + in.mode + " uid " + std::to_string(in.uid) +
             " pid " + std::to_string(in.pid) + "]";
    return s;
}

// True when the list was read and names exactly one inhibitor, held by pid.
bool only_inhibitor_of(const Listing &l, pid_t pid) {
    return l.ok && l.items.size() == 1 && l.items[0].pid == static_cast<unsigned long>(pid);
}

bool no_inhibitor(const Listing &l) { return l.ok && l.items.empty(); }

// ---- processes -------------------------------------------------------------------

struct Proc {
    pid_t pid = 0, ppid = 0, pgrp = 0;
    char state = '?';
    std::string comm;
};

bool read_proc(pid_t pid, Proc &p) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "PID (COMM) S PPID PGRP ..."; COMM may hold spaces and parentheses.
    char *open = std::strchr(buf, '(');
    char *close = std::strrchr(buf, ')');
    if (!open || !close || close < open) return false;
    p.pid = pid;
    p.comm.assign(open + 1, close);
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &p.state, &ppid, &pgrp) != 3) return false;
    p.ppid = ppid;
    p.pgrp = pgrp;
    return true;
}

std::vector<Proc> all_procs() {
    std::vector<Proc> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long v = std::strtol(e->d_name, &end, 10);
        Proc p;
        if (v > 0 && *end == '\0' && read_proc(static_cast<pid_t>(v), p)) out.push_back(p);
    }
    closedir(d);
    return out;
}

// Children of parent (zombies included: an unreaped child is still a child).
std::vector<Proc> children_of(pid_t parent, const char *comm = nullptr) {
    std::vector<Proc> out;
    for (const Proc &p : all_procs())
        if (p.ppid == parent && (!comm || p.comm == comm)) out.push_back(p);
    return out;
}

// A process that still runs: it exists and is not a zombie waiting for its
// reaper (a zombie holds no descriptors, so no inhibitor either).
bool running(pid_t pid) {
    Proc p;
    return read_proc(pid, p) && p.state != 'Z' && p.state != 'X';
}

// Running processes of the process group pgrp.
std::vector<Proc> running_in_group(pid_t pgrp) {
    std::vector<Proc> out;
    for (const Proc &p : all_procs())
        if (p.pgrp == pgrp && p.state != 'Z' && p.state != 'X') out.push_back(p);
    return out;
}

std::string names(const std::vector<Proc> &ps) {
    std::string s;
    for (const Proc &p : ps) {
        s += ' ';
        s += std::to_string(p.pid);
        s += ':';
        s += p.comm;
        s += ':';
        s += p.state;
    }
    return s.empty() ? " none" : s;
}

// Reaps pid, waiting up to timeout_ms, then kills it.  Returns its status.
int reap(pid_t pid, long long timeout_ms = 5000) {
    int st = 0;
    const auto t0 = Clock::now();
    for (;;) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return st;
        if (ms_since(t0) > timeout_ms) {
            ADD_FAILURE() << "pid " << pid << " did not end within " << timeout_ms << " ms";
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Starts argv[0] at path with standard input from the read end of in_pipe
// (when given) and standard output into out_pipe (when given), in a process
// group of its own.  Returns the pid, or -1.
pid_t spawn(const char *path, const std::vector<std::string> &args, int in_fd = -1, int out_fd = -1) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &fa, &at, argv.data(), environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// A child that runs until it is killed; killed and reaped when dropped.
struct Sleeper {
    pid_t pid = -1;
    explicit Sleeper(const char *path, const char *argv0) { pid = spawn(path, {argv0, "600"}); }
    ~Sleeper() { end(); }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;
    void end() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// ---- the library's status -------------------------------------------------------

// The value of "key" in the status report, without quotes ("" when absent).
std::string status_field(const char *key) {
    char *s = tav_status();
    if (!s) return "<tav_status failed: " + std::string(tav_last_error()) + ">";
    const std::string text = s;
    tav_free_string(s);
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = text.find(k);
    if (at == std::string::npos) return "";
    size_t i = at + k.size();
    if (text[i] == '"') {
        const size_t end = text.find('"', i + 1);
        return text.substr(i + 1, end - i - 1);
    }
    const size_t end = text.find_first_of(",}", i);
    return text.substr(i, end - i);
}

// The single systemd-inhibit child of this process, or -1.
pid_t our_inhibit_child() {
    const std::vector<Proc> kids = children_of(getpid(), "systemd-inhibit");
    return kids.size() == 1 ? kids[0].pid : -1;
}

// ---- fixtures ---------------------------------------------------------------------

class Logind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_LOGIND"))
            TAV_SKIP_OR_FAIL("needs a private systemd-logind: run through tests/e2e/with-logind.sh");
        tav_off();
        Listing l;
        ASSERT_GE(wait_ms([&] { return no_inhibitor(l = list_inhibitors()); }, 3000), 0)
            << "logind is not empty at the start: " << describe(l);
    }
    void TearDown() override { tav_off(); }

    // Waits for logind to list exactly the one inhibitor of pid; checks it.
    // why is the hold's name, "keep-awake" for a hold without one.
    void expect_listed(pid_t pid, const std::string &what, const std::string &why = "keep-awake") {
        Listing l;
        const long long ms = wait_ms([&] { return only_inhibitor_of(l = list_inhibitors(), pid); }, 3000);
        ASSERT_GE(ms, 0) << "expected one inhibitor held by pid " << pid << ", got " << describe(l);
        const Inhibitor &in = l.items[0];
        EXPECT_EQ(in.what, what);
        EXPECT_EQ(in.who, "velmora-tavrin");
        EXPECT_EQ(in.why, why);
        EXPECT_EQ(in.mode, "block");
        EXPECT_EQ(in.uid, static_cast<unsigned long>(getuid()));
    }

    // Waits up to timeout_ms for logind's list to be empty; returns the time.
    long long wait_unlisted(long long timeout_ms) {
        Listing l;
        const long long ms = wait_ms([&] { return no_inhibitor(l = list_inhibitors()); }, timeout_ms);
        EXPECT_GE(ms, 0) << "inhibitor still listed after " << timeout_ms << " ms: " << describe(l);
        return ms;
    }
};

class NoLogind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_NOLOGIND"))
            TAV_SKIP_OR_FAIL("needs a namespace without a system bus: run through tests/e2e/with-logind.sh");
        struct stat sb;
        ASSERT_NE(stat("/run/dbus/system_bus_socket", &sb), 0) << "a system bus exists here";
    }
    void TearDown() override { tav_off(); }
};

// ---- indefinite holds and tav_off ---------------------------------------------------

struct HoldCase {
    const char *options;  // nullptr: tav_on(NULL)
    const char *what;     // as logind lists the kinds
};

const HoldCase kHoldCases[] = {
    {nullptr, "sleep:idle"},
    {"", "sleep:idle"},
    {R"({"mode":"indefinite"})", "sleep:idle"},
    {R"({"keep_display":false})", "sleep:idle"},
    {R"({"keep_display":true})", "sleep:idle:handle-lid-switch"},
    {R"({"mode":"indefinite","keep_display":1})", "sleep:idle:handle-lid-switch"},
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

// However the host ends, its inhibitor and its systemd-inhibit go with it:
// the kernel closes the pipe, cat sees its end, systemd-inhibit exits.
TEST_F(Logind, HostEndReleasesTheInhibitor) {
    for (const HostEnd &c : kHostEnds) {
        SCOPED_TRACE(c.label);
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const pid_t host = spawn(TAV_TEST_HELPER, {"tav_test_helper", c.action}, in[0], out[1]);
        close(in[0]);
        close(out[1]);
        ASSERT_GT(host, 0);
        FILE *from = fdopen(out[0], "r");

        // Its first line: "ok STATUS_JSON".
        pollfd pf = {out[0], POLLIN, 0};
        char line[1024] = "";
        const bool got = poll(&pf, 1, 10000) == 1 && std::fgets(line, sizeof line, from) != nullptr;
        std::fclose(from);
        const std::vector<Proc> inhibits = children_of(host, "systemd-inhibit");
        const pid_t child = inhibits.size() == 1 ? inhibits[0].pid : -1;
        if (!got || std::strncmp(line, "ok ", 3) != 0 || child <= 0) {
            close(in[1]);
            kill(host, SIGKILL);
            reap(host);
            FAIL() << "host said: " << line << " children:" << names(children_of(host));
        }
        EXPECT_NE(std::strstr(line, "\"mechanism\":\"systemd-inhibit\""), nullptr) << line;
        Proc cp;
        ASSERT_TRUE(read_proc(child, cp));
        EXPECT_EQ(cp.pgrp, host) << "systemd-inhibit left the host's process group";
        expect_listed(child, "sleep:idle");

        const auto t0 = Clock::now();
        if (c.killed) kill(host, SIGKILL);
        close(in[1]);
        const int st = reap(host);
        if (c.killed) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
        } else {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
        }
        Listing l;
        const long long unlisted = wait_ms([&] { return no_inhibitor(l = list_inhibitors()); }, 3000);
        const long long unlisted_total = unlisted < 0 ? -1 : ms_since(t0);
        EXPECT_GE(unlisted, 0) << "inhibitor outlives its host: " << describe(l);
        std::vector<Proc> left;
        const long long ended = wait_ms([&] { return (left = running_in_group(host)).empty(); }, 3000);
        const long long ended_total = ended < 0 ? -1 : ms_since(t0);
        EXPECT_GE(ended, 0) << "processes of the host outlive it:" << names(left);
        report((std::string(c.label) + ": inhibitor gone").c_str(), unlisted_total);
        report((std::string(c.label) + ": processes gone").c_str(), ended_total);
        // Leftovers would spoil the next cases: end the host's whole group.
        if (!left.empty()) {
            kill(-host, SIGKILL);
            wait_ms([&] { return running_in_group(host).empty() && no_inhibitor(list_inhibitors()); }, 3000);
        }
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

// A hold bound to a process (by pid, or found by its name) leaves logind's
// list soon after that process has ended and been reaped.
TEST_F(Logind, ProcessBoundHoldEndsWithItsProcess) {
    // A command name of our own, so that the lookup by name finds our
    // sleeper: /bin/sleep run through a link of that name.
    struct TempLink {
        char dir[32] = "/tmp/tav-e2e-XXXXXX";
        std::string path;
        ~TempLink() {
            if (!path.empty()) unlink(path.c_str());
            rmdir(dir);
        }
    } tmp;
    ASSERT_NE(mkdtemp(tmp.dir), nullptr) << std::strerror(errno);
    const std::string comm = "tav-e2e-" + std::to_string(getpid());
    const std::string link = std::string(tmp.dir) + "/" + comm;
    ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0) << std::strerror(errno);
    tmp.path = link;

    struct Case {
        const char *label;
        bool by_name;
    };
    for (const Case c : {Case{"while_pid", false}, Case{"while_process", true}}) {
        SCOPED_TRACE(c.label);
        Sleeper target(link.c_str(), link.c_str());
        ASSERT_GT(target.pid, 0);
        Proc tp;
        ASSERT_GE(wait_ms([&] { return read_proc(target.pid, tp) && tp.comm == comm; }, 3000), 0)
            << "the sleeper never showed its name";
        const std::string opts =
            c.by_name ? R"({"mode":"while_process","name":")" + comm + R"("})"
                      : R"({"mode":"while_pid","pid":)" + std::to_string(target.pid) + "}";
        ASSERT_EQ(tav_on(opts.c_str()), 1) << tav_last_error();
        EXPECT_EQ(status_field("mode"), c.label);
        EXPECT_EQ(status_field("pid"), std::to_string(target.pid));
        const pid_t child = our_inhibit_child();
        ASSERT_GT(child, 0);
        ASSERT_NO_FATAL_FAILURE(expect_listed(child, "sleep:idle", c.by_name ? comm : "keep-awake"));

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
