// SPDX-License-Identifier: MIT
// Handle holds (tav_hold_on / tav_hold_off / tav_hold_report of the shared
// library) against the real systemd-logind of tests/e2e/with-logind.sh: holds
// of every mode listed side by side, each under its own name, each ending on
// its own; the default hold beside them and tav_report's "holds"; the limit
// of 64; a child forked without exec; the serving thread idle while holds
// wait; logind killed and started again.  Without a bus, a stub hold and a
// strict one that fails.
//
// The test that ends logind is defined last (a suite of its own): gtest runs
// the suites in the order of the file.
#include "tav_logind_util.h"
#include "tav_reasons.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using namespace tave2e;
using Names = std::set<std::string>;

// The value of "key" in text between from and to, without quotes; "" when
// absent.  The reports are compact JSON; the names used here need no escapes.
std::string value_in(const std::string &text, const char *key, size_t from = 0, size_t to = std::string::npos) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = text.find(k, from);
    if (at == std::string::npos || at >= to) return "";
    const size_t i = at + k.size();
    if (text[i] == '"') return text.substr(i + 1, text.find('"', i + 1) - i - 1);
    return text.substr(i, text.find_first_of(",}]", i) - i);
}

// The value of key in the object member obj ("inhibitor") of a report; obj
// NULL: the first key of that name, which the status members at its head hold.
std::string member(const std::string &text, const char *obj, const char *key) {
    if (!obj) return value_in(text, key);
    const size_t at = text.find(std::string("\"") + obj + "\":{");
    return at == std::string::npos ? "" : value_in(text, key, at, text.find('}', at));
}

// A report text taken from the library and freed, or why there is none.
std::string text_of(char *r) {
    if (!r) return std::string("<no report: ") + tav_last_error() + ">";
    std::string text = r;
    tav_free_string(r);
    return text;
}

std::string hold_report(const tav_hold *h) { return text_of(tav_hold_report(h)); }

using Entry = std::map<std::string, std::string>;

// The entries of tav_report's "holds", its last member, by name; one named
// "?" holding the report when that member is missing or not last.
std::map<std::string, Entry> report_holds() {
    const std::string text = text_of(tav_report());
    const size_t at = text.find(",\"holds\":[");
    if (at == std::string::npos || text.size() < 2 || text.compare(text.size() - 2, 2, "]}") != 0)
        return {{"?", {{"report", text}}}};
    std::map<std::string, Entry> out;
    for (size_t open = text.find('{', at); open < text.size() - 2; open = text.find('{', open + 1)) {
        Entry e;
        for (const char *key : {"name", "mode", "remaining_s", "what", "inhibitor", "display"})
            e[key] = value_in(text, key, open, text.find('}', open));
        out[e["name"]] = e;
    }
    return out;
}

// The keys of a map: the names it holds.
template <class Map>
Names keys(const Map &m) {
    Names out;
    for (const auto &kv : m) out.insert(kv.first);
    return out;
}

// Expects the report of a live hold held through logind.
void expect_held(const std::string &r, const std::string &name) {
    SCOPED_TRACE(r);
    EXPECT_EQ(member(r, nullptr, "active"), "1");
    EXPECT_EQ(member(r, nullptr, "name"), name);
    EXPECT_EQ(member(r, nullptr, "mechanism"), "logind");
    EXPECT_EQ(member(r, "inhibitor", "state"), "held");
    EXPECT_EQ(member(r, "inhibitor", "interface"), "org.freedesktop.login1");
    EXPECT_EQ(member(r, "inhibitor", "who"), "velmora-tavrin");
    EXPECT_EQ(member(r, "inhibitor", "why"), name);
    EXPECT_EQ(member(r, nullptr, "ended"), "");
}

// The inhibitors that logind lists for pid, by why; one named "?" when the
// list could not be read.
std::map<std::string, Inhibitor> listed_for(pid_t pid) {
    const Listing l = list_inhibitors();
    std::map<std::string, Inhibitor> out;
    if (!l.ok) out["?"].what = l.error;
    for (const Inhibitor &in : l.items)
        if (in.pid == static_cast<unsigned long>(pid)) out[in.why] = in;
    return out;
}

// Waits up to timeout_ms for logind to list exactly names for this process;
// returns the time, or -1 (with a failure that shows the list).
long long wait_listed(const Names &names, long long timeout_ms = 3000) {
    const long long ms = wait_ms([&] { return keys(listed_for(getpid())) == names; }, timeout_ms);
    EXPECT_GE(ms, 0) << "want " << names.size() << " named holds, logind lists " << describe(list_inhibitors());
    return ms;
}

// Logind's fixture; every handle taken through take() is ended at the end.
class Holds : public Logind {
protected:
    void TearDown() override {
        for (tav_hold *h : taken_) tav_hold_off(h);
        taken_.clear();
        Logind::TearDown();
    }
    tav_hold *take(const std::string &options) {
        tav_hold *h = tav_hold_on(options.c_str());
        if (h) taken_.push_back(h);
        return h;
    }
    // tav_hold_off(h), for a handle of take().
    int off(tav_hold *h) {
        std::erase(taken_, h);
        return tav_hold_off(h);
    }
    std::vector<tav_hold *> taken_;
};

// Replaces the first PID in text with pid.
std::string with_pid(std::string text, pid_t pid) {
    if (const size_t at = text.find("PID"); at != std::string::npos) text.replace(at, 3, std::to_string(pid));
    return text;
}

// Holds of different modes and kinds side by side: each is listed under its
// own name and kinds, and each ends on its own (its time, its process, or
// tav_hold_off) while the others stay listed and held; one that ended by
// itself reports why, its handle valid until tav_hold_off.
TEST_F(Holds, SeveralHoldsEachListedAndEndingOnItsOwn) {
    enum End { Off, Time, Process };
    struct Case {
        const char *name, *options, *listed;  // listed: logind's "what", in its own order
        End end;                               // in the order of the table
        const char *ended;                     // its report's "ended" (PID: the child's pid)
    };
    const Case cases[] = {
        {"beta", R"({"mode":"minutes","seconds":2,"name":"beta"})", "sleep:idle", Time, "its time ran out"},
        {"gamma", R"({"mode":"while_pid","pid":PID,"name":"gamma"})", "sleep:idle", Process, "process PID ended"},
        {"alpha", R"({"name":"alpha"})", "sleep:idle", Off, nullptr},
        {"delta", R"({"lid":true,"name":"delta"})", "sleep:idle:handle-lid-switch", Off, nullptr},
        {"epsilon", R"({"shutdown":true,"name":"epsilon"})", "shutdown:sleep:idle", Off, nullptr},
    };
    Sleeper child("/bin/sleep", "sleep");
    ASSERT_GT(child.pid, 0);
    const pid_t child_pid = child.pid;
    std::map<std::string, tav_hold *> h;
    Names live;
    const auto t0 = Clock::now();
    for (const Case &c : cases) {
        ASSERT_NE(h[c.name] = take(with_pid(c.options, child_pid)), nullptr) << c.name << ": " << tav_last_error();
        live.insert(c.name);
    }
    for (const Case &c : cases) expect_held(hold_report(h[c.name]), c.name);
    ASSERT_GE(wait_listed(live), 0);
    const std::map<std::string, Inhibitor> listed = listed_for(getpid());
    for (const Case &c : cases) {
        const Inhibitor &in = listed.at(c.name);
        EXPECT_EQ(in.what + " " + in.who + " " + in.mode, std::string(c.listed) + " velmora-tavrin block") << c.name;
    }
    EXPECT_EQ(keys(report_holds()), live);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        live.erase(c.name);
        if (c.end == Off) {
            EXPECT_EQ(off(h[c.name]), 1);
        } else if (c.end == Process) {
            child.end();
        }
        const auto t1 = Clock::now();
        ASSERT_GE(wait_listed(live, c.end == Time ? 5000 : 3000), 0);
        if (c.end == Time) {
            report("the 2 s hold gone from logind's list, from its take", ms_since(t0));
            EXPECT_GE(ms_since(t0), 1900) << "ended before its time";
        } else {
            report((std::string(c.name) + " gone from logind's list").c_str(), ms_since(t1));
        }
        EXPECT_EQ(keys(report_holds()), live);
        if (c.end != Off) {
            const std::string r = hold_report(h[c.name]);
            EXPECT_EQ(member(r, nullptr, "active"), "0") << r;
            EXPECT_EQ(member(r, nullptr, "mechanism"), "none") << r;
            EXPECT_EQ(member(r, nullptr, "ended"), with_pid(c.ended, child_pid)) << r;
        }
        for (const std::string &other : live) expect_held(hold_report(h[other]), other);
    }
    EXPECT_EQ(off(h["beta"]), 1);
    EXPECT_EQ(off(h["gamma"]), 1);
}

// The default hold beside handle holds: neither's end touches the other.
// tav_report's last member "holds" lists exactly the live handle holds, and
// is [] without one.
TEST_F(Holds, DefaultHoldBesideHandleHolds) {
    EXPECT_TRUE(report_holds().empty()) << text_of(tav_report());
    ASSERT_EQ(tav_on(R"({"name":"default"})"), 1) << tav_last_error();
    EXPECT_EQ(status_field("mechanism"), "systemd-inhibit");
    const pid_t child = our_inhibit_child();
    ASSERT_GT(child, 0);
    ASSERT_NO_FATAL_FAILURE(expect_listed(child, "sleep:idle", "default"));
    EXPECT_TRUE(report_holds().empty());

    struct Want {
        const char *name, *options, *mode, *what, *display;
        long remaining_min, remaining_max;
    };
    const Want wants[] = {
        {"one", R"({"name":"one"})", "indefinite", "idle:sleep", "none", 0, 0},
        {"two", R"({"mode":"minutes","minutes":10,"lid":true,"name":"two"})", "minutes",
         "idle:sleep:handle-lid-switch", "none", 590, 600},
        {"three", R"({"keep_display":true,"shutdown":true,"name":"three"})", "indefinite",
         "idle:sleep:shutdown:handle-lid-switch", "unavailable", 0, 0},
    };
    std::map<std::string, tav_hold *> h;
    for (const Want &w : wants) ASSERT_NE(h[w.name] = take(w.options), nullptr) << w.name << ": " << tav_last_error();
    // The display part of its own is "pending" until the holds' thread has
    // tried the session (there is none here).
    const int64_t until = tavtest::mono_ms() + 5000;
    while (report_holds().at("three").at("display") == "pending" && tavtest::mono_ms() < until) usleep(2000);
    const std::map<std::string, Entry> holds = report_holds();
    ASSERT_EQ(holds.size(), 3u);
    for (const Want &w : wants) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(holds.count(w.name), 1u);
        const Entry &e = holds.at(w.name);
        EXPECT_EQ(e.at("mode"), w.mode);
        EXPECT_EQ(e.at("what"), w.what);
        EXPECT_EQ(e.at("inhibitor"), "held");
        EXPECT_EQ(e.at("display"), w.display);
        const long left = std::atol(e.at("remaining_s").c_str());
        EXPECT_GE(left, w.remaining_min);
        EXPECT_LE(left, w.remaining_max);
    }
    ASSERT_GE(wait_listed({"one", "two", "three"}), 0);

    EXPECT_EQ(off(h["one"]), 1);
    EXPECT_GE(wait_listed({"two", "three"}), 0);
    EXPECT_EQ(status_field("mechanism"), "systemd-inhibit");
    EXPECT_EQ(status_field("name"), "default");
    EXPECT_EQ(our_inhibit_child(), child);
    EXPECT_EQ(keys(listed_for(child)), Names{"default"}) << describe(list_inhibitors());
    EXPECT_EQ(keys(report_holds()), (Names{"two", "three"}));

    EXPECT_EQ(tav_off(), 1);
    EXPECT_GE(wait_ms([&] { return listed_for(child).empty(); }, 3000), 0) << describe(list_inhibitors());
    EXPECT_EQ(keys(listed_for(getpid())), (Names{"two", "three"}));
    EXPECT_EQ(keys(report_holds()), (Names{"two", "three"}));
    expect_held(hold_report(h["two"]), "two");
    expect_held(hold_report(h["three"]), "three");

    EXPECT_EQ(off(h["two"]), 1);
    EXPECT_EQ(off(h["three"]), 1);
    EXPECT_TRUE(report_holds().empty());
    EXPECT_GE(wait_unlisted(3000), 0);
}

// The threads of this process named as the handle holds' thread.
int holds_threads() {
    int n = 0;
    for (int tid : tavtest::thread_ids()) {
        const std::string comm = tavtest::read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
        n += comm == "tav-holds\n";
    }
    return n;
}

// At most 64 handle holds at once, each its own inhibitor, one thread for
// all: the 65th fails and is not listed, one ended makes room for another,
// and the thread stays, asleep, once all are off.
TEST_F(Holds, SixtyFourHoldsAtMost) {
    const std::set<int> threads = tavtest::thread_ids();
    const int before = holds_threads();
    std::vector<tav_hold *> h;
    Names names;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "hold " + std::to_string(i);
        ASSERT_NE(h.emplace_back(take(R"({"name":")" + name + "\"}")), nullptr) << name << ": " << tav_last_error();
        names.insert(name);
    }
    EXPECT_EQ(holds_threads(), 1) << "one thread serves them all";
    EXPECT_EQ(tavtest::thread_ids().size(), threads.size() + (before ? 0 : 1));
    ASSERT_GE(wait_listed(names), 0);
    EXPECT_EQ(tav_hold_on(R"({"name":"one too many"})"), nullptr);
    EXPECT_EQ(std::string(tav_last_error()), tavtest::reason("too_many_holds", 64));
    EXPECT_EQ(keys(listed_for(getpid())), names);
    EXPECT_EQ(report_holds().size(), 64u);

    EXPECT_EQ(off(h[10]), 1);
    names.erase("hold 10");
    ASSERT_NE(take(R"({"name":"in its place"})"), nullptr) << tav_last_error();
    names.insert("in its place");
    EXPECT_GE(wait_listed(names), 0);
    EXPECT_EQ(tav_hold_on(nullptr), nullptr);
    EXPECT_EQ(std::string(tav_last_error()), tavtest::reason("too_many_holds", 64));

    for (tav_hold *x : std::vector<tav_hold *>(taken_)) EXPECT_EQ(off(x), 1);
    EXPECT_GE(wait_unlisted(3000), 0);
    EXPECT_TRUE(report_holds().empty());
    EXPECT_EQ(holds_threads(), 1) << "the serving thread is for the next holds too";
}

using Inodes = std::set<std::pair<dev_t, ino_t>>;

// What the descriptors of pid that are logind's inhibitor FIFOs open, as
// (device, inode).
Inodes inhibitor_fifos(pid_t pid) {
    Inodes out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d ? readdir(d) : nullptr) {
        char target[256];
        const ssize_t n = readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
        struct stat st;
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("/run/systemd/inhibit/", 0) == 0 &&
            stat((dir + e->d_name).c_str(), &st) == 0)
            out.insert({st.st_dev, st.st_ino});
    }
    if (d) closedir(d);
    return out;
}

// What a forked child finds, as one line: "ok", or what went wrong.
std::string child_checks(const Inodes &parents_fifos, tav_hold *parents) {
    std::string bad;
    for (const auto &fifo : inhibitor_fifos(getpid()))
        if (parents_fifos.count(fifo)) bad += " a descriptor of the parent's inhibitor FIFO is open;";
    if (tav_hold_report(parents) != nullptr) bad += " tav_hold_report answered for the parent's hold;";
    if (tav_hold_off(parents) != 0) bad += " tav_hold_off of the parent's hold returned 1;";
    if (std::string(tav_last_error()) != tavtest::reason("not_a_hold"))
        bad += std::string(" tav_hold_off said \"") + tav_last_error() + "\";";
    const tav_hold *own = tav_hold_on(R"({"name":"child"})");
    if (!own) bad += std::string(" its own tav_hold_on failed: ") + tav_last_error() + ";";
    else if (const std::string r = hold_report(own); member(r, "inhibitor", "state") != "held")
        bad += " its own hold is not held: " + r + ";";
    return bad.empty() ? "ok" : bad;
}

// A child forked without exec owns none of its parent's holds: their
// descriptors are closed in it, their handles are not its own; its own hold
// works, is listed as its own and goes when it exits, the parent's staying.
TEST_F(Holds, ForkedChildOwnsNoneOfItsParentsHolds) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "TSan cannot follow a thread started in a forked child";
#endif
    tav_hold *first = take(R"({"name":"parent one"})");
    tav_hold *second = take(R"({"mode":"minutes","minutes":10,"name":"parent two"})");
    ASSERT_TRUE(first && second) << tav_last_error();
    ASSERT_GE(wait_listed({"parent one", "parent two"}), 0);
    const Inodes fifos = inhibitor_fifos(getpid());
    ASSERT_EQ(fifos.size(), 2u) << "one inhibitor FIFO per hold in /proc/self/fd";

    int said[2], go[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(said[0]);
        close(go[1]);
        const std::string line = child_checks(fifos, first) + "\n";
        if (write(said[1], line.data(), line.size()) < 0) _exit(2);
        close(said[1]);
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);  // without tav_hold_off: its end ends its hold
    }
    close(said[1]);
    close(go[0]);
    std::string line;
    char buf[512];
    ssize_t n;
    while ((n = read(said[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) line.append(buf, static_cast<size_t>(n));
    close(said[0]);
    EXPECT_EQ(line, "ok\n");
    EXPECT_GE(wait_ms([&] { return keys(listed_for(pid)) == Names{"child"}; }, 3000), 0) << describe(list_inhibitors());
    EXPECT_EQ(keys(listed_for(getpid())), (Names{"parent one", "parent two"}));

    close(go[1]);
    const int st = reap(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    EXPECT_GE(wait_ms([&] { return listed_for(pid).empty(); }, 3000), 0) << describe(list_inhibitors());
    EXPECT_EQ(keys(listed_for(getpid())), (Names{"parent one", "parent two"}));
    expect_held(hold_report(first), "parent one");
    expect_held(hold_report(second), "parent two");
    EXPECT_EQ(inhibitor_fifos(getpid()), fifos);
}

// Context switches of each thread of this process but the caller's, by tid.
std::map<int, long> switches_of_others() {
    const int self = static_cast<int>(syscall(SYS_gettid));
    std::map<int, long> out;
    for (int tid : tavtest::thread_ids())
        if (tid != self) out[tid] = tavtest::context_switches(tid);
    return out;
}

// Sixteen holds of every mode waiting: the threads of this process (but the
// test's own) make no context switch in 5 s.
TEST_F(Holds, ThreadsSleepWhileHoldsWait) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "TSan's own background thread wakes by itself";
#endif
    Sleeper watched("/bin/sleep", "sleep");
    ASSERT_GT(watched.pid, 0);
    std::vector<pid_t> named;  // processes of names of their own, for "while_process"
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        named.push_back(spawn("/bin/sleep", {"tav-idle-" + n, "600"}));
        ASSERT_GT(named.back(), 0);
        for (const std::string &opts : {
                 R"({"name":"idle indefinite )" + n + "\"}",
                 R"({"mode":"minutes","minutes":60,"name":"idle minutes )" + n + "\"}",
                 R"({"mode":"while_pid","pid":)" + std::to_string(watched.pid) + R"(,"name":"idle pid )" + n + "\"}",
                 R"({"mode":"while_process","name":"tav-idle-)" + n + "\"}"}) {
            tav_hold *h = take(opts);
            ASSERT_NE(h, nullptr) << opts << ": " << tav_last_error();
            EXPECT_EQ(member(hold_report(h), "inhibitor", "state"), "held") << hold_report(h);
        }
    }
    ASSERT_EQ(report_holds().size(), 16u);
    ASSERT_GE(wait_ms([] { return keys(listed_for(getpid())).size() == 16; }, 3000), 0) << describe(list_inhibitors());
    // The last take's wake-up is served before the count starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const std::map<int, long> before = switches_of_others();
    ASSERT_FALSE(before.empty()) << "no thread serves the holds";
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::string woke;
    long total = 0;
    for (const auto &[tid, now] : switches_of_others()) {
        const auto was = before.find(tid);
        const long made = was == before.end() ? now : now - was->second;
        if (made == 0 && was != before.end()) continue;
        std::string comm = tavtest::read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        woke += " " + comm + " (tid " + std::to_string(tid) + "): " + std::to_string(made) +
                (was == before.end() ? ", a new thread;" : ";");
        total += made;
    }
    std::printf("[ measured ] context switches of the other threads in 5 s: %ld\n", total);
    EXPECT_EQ(woke, "") << before.size() << " other thread(s)";
    EXPECT_EQ(report_holds().size(), 16u);
    for (const pid_t p : named) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

// With no system bus a hold goes on in stub mode, the reason in its report;
// a strict one fails with that reason.
TEST_F(NoLogind, HandleHoldIsAStubAndAStrictOneFails) {
    tav_hold *h = tav_hold_on(nullptr);
    ASSERT_NE(h, nullptr) << tav_last_error();
    const std::string r = hold_report(h);
    EXPECT_EQ(member(r, nullptr, "active"), "1") << r;
    EXPECT_EQ(member(r, nullptr, "mechanism"), "stub") << r;
    EXPECT_EQ(member(r, "inhibitor", "state"), "stub") << r;
    const std::string why = member(r, "inhibitor", "reason");
    EXPECT_NE(why, "") << r;
    const std::map<std::string, Entry> holds = report_holds();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds.begin()->second.at("inhibitor"), "stub");
    EXPECT_EQ(tav_hold_off(h), 1);

    EXPECT_EQ(tav_hold_on(R"({"strict":true})"), nullptr);
    EXPECT_EQ(std::string(tav_last_error()), tavtest::reason("not_taken", why.c_str()));
    EXPECT_TRUE(report_holds().empty());
}

class HoldsLogindGone : public Holds {};

// Whether a process owns logind's name, asked without starting one: a call to
// logind while none runs would have dbus-daemon start another beside the
// test's own.
bool logind_owns_name() {
    return std::system("busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
                       "NameHasOwner s org.freedesktop.login1 2>/dev/null | grep -q '^b true'") == 0;
}

// logind killed: each hold's inhibitor is lost ("stub", a loss counted); a
// logind started again lists each hold again under its own name and kinds,
// taken on the retakes' back-off.
TEST_F(HoldsLogindGone, LostWithLogindAndTakenAgain) {
    const char *pid_text = std::getenv("TAV_E2E_LOGIND_PID");
    const pid_t logind = pid_text ? static_cast<pid_t>(std::atoi(pid_text)) : 0;
    ASSERT_GT(logind, 0) << "TAV_E2E_LOGIND_PID is not set";
    const Names lost = {"lost one", "lost two", "lost three"};
    const char *const options[] = {R"({"name":"lost one"})", R"({"mode":"minutes","minutes":10,"name":"lost two"})",
                                   R"({"lid":true,"name":"lost three"})"};
    std::vector<tav_hold *> h;
    for (const char *o : options) ASSERT_NE(h.emplace_back(take(o)), nullptr) << tav_last_error();
    ASSERT_GE(wait_listed(lost), 0);

    const auto t0 = Clock::now();
    kill(logind, SIGKILL);
    for (size_t i = 0; i < h.size(); ++i) {
        ASSERT_GE(wait_ms([&] { return member(hold_report(h[i]), "inhibitor", "state") == "stub"; }, 3000), 0)
            << hold_report(h[i]);
        const std::string r = hold_report(h[i]);
        EXPECT_EQ(member(r, nullptr, "mechanism"), "stub") << r;
        EXPECT_EQ(member(r, nullptr, "active"), "1") << r;
        EXPECT_EQ(member(r, "inhibitor", "losses"), "1") << r;
        // The loss, or the failure of the retake made at once after it: no
        // logind, or (when the bus was already starting the next one) no
        // answer within the retake's bound.
        const std::string why = member(r, "inhibitor", "reason");
        EXPECT_TRUE(why == tavtest::reason("inhibitor_closed") || why == tavtest::reason("logind_missing") ||
                    why == tavtest::reason("logind_silent", 500))
            << r;
    }
    report("every hold stub after logind was killed", ms_since(t0));
    EXPECT_EQ(keys(report_holds()), lost);

    pid_t again = -1;
    char *const argv[] = {const_cast<char *>("/lib/systemd/systemd-logind"), nullptr};
    ASSERT_EQ(posix_spawn(&again, argv[0], nullptr, nullptr, argv, environ), 0);
    ASSERT_GE(wait_ms(logind_owns_name, 10000), 0) << "the new logind did not take its name";
    const auto t1 = Clock::now();
    // The back-off waits 1 s, 2 s, 4 s, ... between failed retakes.
    const long long back = wait_ms([&] { return keys(listed_for(getpid())).size() == 3; }, 20000);
    report("every hold listed again after the new logind answered", back < 0 ? -1 : ms_since(t1));
    EXPECT_GE(back, 0) << describe(list_inhibitors());
    EXPECT_GE(wait_listed(lost), 0);
    EXPECT_EQ(listed_for(getpid())["lost three"].what, "sleep:idle:handle-lid-switch");
    for (tav_hold *x : h) {
        const std::string r = hold_report(x);
        expect_held(r, member(r, nullptr, "name"));
        EXPECT_EQ(lost.count(member(r, nullptr, "name")), 1u) << r;
        EXPECT_EQ(member(r, "inhibitor", "losses"), "1") << r;
        EXPECT_GE(std::atoi(member(r, "inhibitor", "retakes").c_str()), 1) << r;
        EXPECT_EQ(member(r, "inhibitor", "reason"), "") << r;
    }
    for (tav_hold *x : h) EXPECT_EQ(off(x), 1);
    EXPECT_GE(wait_unlisted(3000), 0);
    kill(again, SIGTERM);
    waitpid(again, nullptr, 0);
}

}  // namespace
