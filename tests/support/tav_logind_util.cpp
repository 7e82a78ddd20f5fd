// SPDX-License-Identifier: MIT
// The bodies of tav_logind_util.h's helpers (declared and described there).
#include "tav_logind_util.h"

#include <velmora_tavrin.h>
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

// Checks the library from outside, through logind's inhibitor list, the process table and the
// library's own status texts. Listings come from busctl and process snapshots from /proc; both are
// taken anew on each call, so the expectations poll until the wanted state shows. The checks
// demand exactly one inhibitor, or none, in the whole list, which is why the Logind fixture turns
// the library off and waits for an empty list before each test. Both fixtures turn it off again
// afterwards.
extern char **environ;

namespace tave2e {

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void report(const char *what, long long ms) { std::printf("[ measured ] %s: %lld ms\n", what, ms); }

// Splits busctl's reply text into words; quoted strings lose their quotes and
// backslash escapes.
static std::vector<std::string> split_reply(const std::string &s) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\n' || s[i] == '\t') {
            ++i;
        } else if (s[i] == '"') {
            std::string w;
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                // A backslash makes the next character literal, so the reply "a\"b" in quotes
                // becomes a"b instead of ending at the inner quote.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                w += s[i];
            }
            // Steps over the closing quote. An empty pair of quotes still yields a word, which
            // keeps the word count of an entry right.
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

Listing list_inhibitors() {
    Listing l;
    // Error output is joined to the reply, so that a failed call can be explained by its own
    // message.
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
    // Holds the raw reply until parsing succeeds: each early return below leaves it there for
    // describe to show.
    l.error = text;
    if (st != 0) return l;
    const std::vector<std::string> w = split_reply(text);
    if (w.size() < 2 || w[0] != "a(ssssuu)") return l;
    const unsigned long count = std::strtoul(w[1].c_str(), nullptr, 10);
    // The signature and the count are followed by six words per entry, so a count of 2 needs 14
    // words. This equality keeps the indexing below in range.
    if (w.size() != 2 + 6 * count) return l;
    for (unsigned long k = 0; k < count; ++k) {
        // Entry k starts after the two leading words and k entries of six: for k = 1 that is w[8].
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

// False as well when another process holds an inhibitor beside pid, or when the listing failed.
bool only_inhibitor_of(const Listing &l, pid_t pid) {
    return l.ok && l.items.size() == 1 && l.items[0].pid == static_cast<unsigned long>(pid);
}

// A failed listing is not taken for an empty one, so a wait goes on polling.
bool no_inhibitor(const Listing &l) { return l.ok && l.items.empty(); }

// Returns false when the process is gone or its line does not parse; p may then be partly filled
// and must not be used.
bool read_proc(pid_t pid, Proc &p) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // fread adds no terminator; the read stops one byte short of the buffer to leave room for it.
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

static std::vector<Proc> all_procs() {
    std::vector<Proc> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long v = std::strtol(e->d_name, &end, 10);
        Proc p;
        // Only names made wholly of digits are processes. One that ends before its stat file is
        // read drops out of the result.
        if (v > 0 && *end == '\0' && read_proc(static_cast<pid_t>(v), p)) out.push_back(p);
    }
    closedir(d);
    return out;
}

// A null comm accepts any name. Zombies are included, unlike in running_in_group.
std::vector<Proc> children_of(pid_t parent, const char *comm) {
    std::vector<Proc> out;
    for (const Proc &p : all_procs())
        if (p.ppid == parent && (!comm || p.comm == comm)) out.push_back(p);
    return out;
}

// A zombie still has a stat entry although it has ended, so finding the entry is not enough.
bool running(pid_t pid) {
    Proc p;
    return read_proc(pid, p) && p.state != 'Z' && p.state != 'X';
}

// A group can outlive its leader, so this also finds descendants that remain after the leader has
// ended.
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

int reap(pid_t pid, long long timeout_ms) {
    int st = 0;
    const auto t0 = Clock::now();
    for (;;) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        // Errors other than EINTR end the wait too: for a pid that is no child of this process,
        // the result is the initial 0.
        if (r == pid || (r < 0 && errno != EINTR)) return st;
        if (ms_since(t0) > timeout_ms) {
            ADD_FAILURE() << "pid " << pid << " did not end within " << timeout_ms << " ms";
            // The failure is already recorded; killing and reaping the child here keeps it from
            // lingering into later tests.
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Starts path in the current environment; args holds the whole argument vector, including argv[0].
// A negative in_fd or out_fd leaves that stream inherited. Returns -1 when the start fails, and
// otherwise a child that the caller must reap.
pid_t spawn(const char *path, const std::vector<std::string> &args, int in_fd, int out_fd) {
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
    // Group 0 means a new group numbered like the child's pid, so the returned pid can be given to
    // running_in_group.
    posix_spawnattr_setpgroup(&at, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &fa, &at, argv.data(), environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Finds the first "key": in the status text and returns its value as text. With {"a":12,"b":"x"},
// key a gives 12 and key b gives x without quotes. A key that is absent gives "", just like an
// empty string value.
std::string status_field(const char *key) {
    char *s = tav_status();
    if (!s) return "<tav_status failed: " + std::string(tav_last_error()) + ">";
    const std::string text = s;
    // The string goes back to the library right after the copy, so every later return is free of
    // it.
    tav_free_string(s);
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = text.find(k);
    if (at == std::string::npos) return "";
    size_t i = at + k.size();
    if (text[i] == '"') {
        const size_t end = text.find('"', i + 1);
        return text.substr(i + 1, end - i - 1);
    }
    // Numbers, booleans and null have no closing quote; they end at the next comma or brace.
    const size_t end = text.find_first_of(",}", i);
    return text.substr(i, end - i);
}

std::string report_field(const char *obj, const char *key) {
    char *r = tav_report();
    if (!r) return "<tav_report failed: " + std::string(tav_last_error()) + ">";
    const std::string text = r;
    tav_free_string(r);
    const size_t at_obj = text.find(std::string("\"") + obj + "\":{");
    if (at_obj == std::string::npos) return "";
    // The object is taken to end at the first closing brace, so it must be flat. In
    // {"a":{"x":1},"b":{"y":2}}, asking for y in a finds it beyond that brace and gives "".
    const size_t obj_end = text.find('}', at_obj);
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = text.find(k, at_obj);
    if (at == std::string::npos || at > obj_end) return "";
    const size_t i = at + k.size();
    if (text[i] == '"') return text.substr(i + 1, text.find('"', i + 1) - i - 1);
    return text.substr(i, text.find_first_of(",}", i) - i);
}

pid_t our_inhibit_child() {
    // The kernel cuts command names to 15 characters, and "systemd-inhibit" has exactly 15, so the
    // whole name can be compared. No match and several matches both give -1.
    const std::vector<Proc> kids = children_of(getpid(), "systemd-inhibit");
    return kids.size() == 1 ? kids[0].pid : -1;
}

void expect_listed(pid_t pid, const std::string &what, const std::string &why) {
    Listing l;
    // The lambda stores each listing in l, so the message and the field checks below use the last
    // one polled.
    const long long ms = wait_ms([&] { return only_inhibitor_of(l = list_inhibitors(), pid); }, 3000);
    // Must be fatal: without a match, l.items may be empty and items[0] would be out of range.
    ASSERT_GE(ms, 0) << "expected one inhibitor held by pid " << pid << ", got " << describe(l);
    const Inhibitor &in = l.items[0];
    EXPECT_EQ(in.what, what);
    EXPECT_EQ(in.who, "velmora-tavrin");
    EXPECT_EQ(in.why, why);
    EXPECT_EQ(in.mode, "block");
    EXPECT_EQ(in.uid, static_cast<unsigned long>(getuid()));
}

// Returns the time the wait took; after a timeout the failure is recorded and the result is
// negative.
long long wait_unlisted(long long timeout_ms) {
    Listing l;
    const long long ms = wait_ms([&] { return no_inhibitor(l = list_inhibitors()); }, timeout_ms);
    EXPECT_GE(ms, 0) << "inhibitor still listed after " << timeout_ms << " ms: " << describe(l);
    return ms;
}
// Clearing pid makes a second call harmless; once reaped, the number could already belong to
// another process.
void Sleeper::end() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

StandIn::StandIn(const char *mode, const char *ms) {
    // Set before the mount, so that a fake started through the path inherits its mode from the
    // first moment.
    setenv("TAV_FAKE_MODE", mode, 1);
    setenv("TAV_FAKE_MS", ms, 1);
    // The destructor unmounts only when this succeeded; otherwise it could remove a mount that was
    // there before.
    ok = mount(TAV_FAKE_INHIBIT, kInhibitPath, nullptr, MS_BIND, nullptr) == 0;
}

StandIn::~StandIn() {
    // A plain unmount fails with EBUSY while a fake still runs from the file; detaching frees the
    // path at once.
    if (ok) umount2(kInhibitPath, MNT_DETACH);
    unsetenv("TAV_FAKE_MODE");
    unsetenv("TAV_FAKE_MS");
}

void Logind::SetUp() {
    if (!std::getenv("TAV_E2E_LOGIND"))
        TAV_SKIP_OR_FAIL("needs a private systemd-logind: run through tests/e2e/with-logind.sh");
    // Ends a hold that an earlier test in this process may have left, before the list is expected
    // to be empty.
    tav_off();
    Listing l;
    ASSERT_GE(wait_ms([&] { return no_inhibitor(l = list_inhibitors()); }, 3000), 0)
        << "logind is not empty at the start: " << describe(l);
}

void Logind::TearDown() { tav_off(); }

void NoLogind::SetUp() {
    if (!std::getenv("TAV_E2E_NOLOGIND"))
        TAV_SKIP_OR_FAIL("needs a namespace without a system bus: run through tests/e2e/with-logind.sh");
    struct stat sb;
    // Here stat has to fail: a socket at this path would mean that the tests are not running
    // without a bus.
    ASSERT_NE(stat("/run/dbus/system_bus_socket", &sb), 0) << "a system bus exists here";
}

void NoLogind::TearDown() { tav_off(); }

}  // namespace tave2e
