/* SPDX-License-Identifier: MIT */
// Helpers of the tests that run against the private systemd-logind of
// tests/e2e/with-logind.sh: logind's list of inhibitors (busctl ...
// ListInhibitors), processes from /proc, the library's status fields, and the
// Logind / NoLogind fixtures.
#ifndef TAV_LOGIND_UTIL_H
#define TAV_LOGIND_UTIL_H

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
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tave2e {

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Polls pred every 10 ms for up to timeout_ms.  Returns the milliseconds until
// it first held, or -1 when it never did.
template <class Pred>
inline long long wait_ms(Pred pred, long long timeout_ms) {
    const auto t0 = Clock::now();
    for (;;) {
        if (pred()) return ms_since(t0);
        if (ms_since(t0) > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Prints a measured time beside the test's output (-1: never happened).
inline void report(const char *what, long long ms) { std::printf("[ measured ] %s: %lld ms\n", what, ms); }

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
inline std::vector<std::string> split_reply(const std::string &s) {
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
inline Listing list_inhibitors() {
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

inline std::string describe(const Listing &l) {
    if (!l.ok) return "busctl failed: " + l.error;
    std::string s = std::to_string(l.items.size()) + " inhibitor(s)";
    for (const Inhibitor &in : l.items)
        s += " [" + in.what + " " + in.who + " " + in.why + " " + in.mode + " uid " + std::to_string(in.uid) +
             " pid " + std::to_string(in.pid) + "]";
    return s;
}

// True when the list was read and names exactly one inhibitor, held by pid.
inline bool only_inhibitor_of(const Listing &l, pid_t pid) {
    return l.ok && l.items.size() == 1 && l.items[0].pid == static_cast<unsigned long>(pid);
}

inline bool no_inhibitor(const Listing &l) { return l.ok && l.items.empty(); }

// ---- processes -------------------------------------------------------------------

struct Proc {
    pid_t pid = 0, ppid = 0, pgrp = 0;
    char state = '?';
    std::string comm;
};

inline bool read_proc(pid_t pid, Proc &p) {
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

inline std::vector<Proc> all_procs() {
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
inline std::vector<Proc> children_of(pid_t parent, const char *comm = nullptr) {
    std::vector<Proc> out;
    for (const Proc &p : all_procs())
        if (p.ppid == parent && (!comm || p.comm == comm)) out.push_back(p);
    return out;
}

// A process that still runs: it exists and is not a zombie waiting for its
// reaper (a zombie holds no descriptors, so no inhibitor either).
inline bool running(pid_t pid) {
    Proc p;
    return read_proc(pid, p) && p.state != 'Z' && p.state != 'X';
}

// Running processes of the process group pgrp.
inline std::vector<Proc> running_in_group(pid_t pgrp) {
    std::vector<Proc> out;
    for (const Proc &p : all_procs())
        if (p.pgrp == pgrp && p.state != 'Z' && p.state != 'X') out.push_back(p);
    return out;
}

inline std::string names(const std::vector<Proc> &ps) {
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
inline int reap(pid_t pid, long long timeout_ms = 5000) {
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
inline pid_t spawn(const char *path, const std::vector<std::string> &args, int in_fd = -1, int out_fd = -1) {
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
inline std::string status_field(const char *key) {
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

// The value of key inside the object member obj of tav_report ("inhibitor",
// "display"), without quotes; "" when absent.  The report is compact JSON
// whose nested objects hold plain values only.
inline std::string report_field(const char *obj, const char *key) {
    char *r = tav_report();
    if (!r) return "<tav_report failed: " + std::string(tav_last_error()) + ">";
    const std::string text = r;
    tav_free_string(r);
    const size_t at_obj = text.find(std::string("\"") + obj + "\":{");
    if (at_obj == std::string::npos) return "";
    const size_t obj_end = text.find('}', at_obj);
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = text.find(k, at_obj);
    if (at == std::string::npos || at > obj_end) return "";
    const size_t i = at + k.size();
    if (text[i] == '"') return text.substr(i + 1, text.find('"', i + 1) - i - 1);
    return text.substr(i, text.find_first_of(",}", i) - i);
}

// The single systemd-inhibit child of this process, or -1.
inline pid_t our_inhibit_child() {
    const std::vector<Proc> kids = children_of(getpid(), "systemd-inhibit");
    return kids.size() == 1 ? kids[0].pid : -1;
}

// ---- a stand-in for systemd-inhibit -------------------------------------------

inline constexpr char kInhibitPath[] = "/usr/bin/systemd-inhibit";

// The stand-in of tests/standins/fake_inhibit.cpp laid over the real systemd-inhibit
// (the first place the library looks) while it lives.  Only for the private
// mount namespaces of the harnesses in tests/e2e/.
struct StandIn {
    bool ok = false;
    StandIn(const char *mode, const char *ms) {
        setenv("TAV_FAKE_MODE", mode, 1);
        setenv("TAV_FAKE_MS", ms, 1);
        ok = mount(TAV_FAKE_INHIBIT, kInhibitPath, nullptr, MS_BIND, nullptr) == 0;
    }
    ~StandIn() {
        if (ok) umount2(kInhibitPath, MNT_DETACH);
        unsetenv("TAV_FAKE_MODE");
        unsetenv("TAV_FAKE_MS");
    }
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;
};

// Waits for logind to list exactly the one inhibitor of pid; checks it.
// why is the hold's name, "keep-awake" for a hold without one.
inline void expect_listed(pid_t pid, const std::string &what, const std::string &why = "keep-awake") {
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
inline long long wait_unlisted(long long timeout_ms) {
    Listing l;
    const long long ms = wait_ms([&] { return no_inhibitor(l = list_inhibitors()); }, timeout_ms);
    EXPECT_GE(ms, 0) << "inhibitor still listed after " << timeout_ms << " ms: " << describe(l);
    return ms;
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
}  // namespace tave2e

#endif  // TAV_LOGIND_UTIL_H
