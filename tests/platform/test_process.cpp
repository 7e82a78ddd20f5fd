// SPDX-License-Identifier: MIT
// Process lookup by name, the liveness test and the identity of a pid,
// against real processes with names made unique per run, and against the
// inhibitor's own processes.
#include "tav_inhibit_util.h"
#include "tav_internal.h"
#include "tav_logind_util.h"
#include "tav_sys_fail.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using tavtest::unique_name;

// A child process for the length of a test; killed and reaped at the end.
struct child {
    pid_t pid = -1;
    child() = default;
    child(child &&o) noexcept : pid(o.pid) { o.pid = -1; }
    child &operator=(child &&o) noexcept {
        std::swap(pid, o.pid);
        return *this;
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Forks a child that renames itself (its comm) to name, then waits.
child spawn_named(const std::string &name) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
        prctl(PR_SET_NAME, name.c_str());
        const char ok = 1;
        (void)!write(p[1], &ok, 1);
        for (;;) pause();
    }
    close(p[1]);
    char ok = 0;
    EXPECT_EQ(read(p[0], &ok, 1), 1);
    close(p[0]);
    return c;
}

// Executes path with argv in a child and waits until the child's command line
// starts with arg0 (argv[0] when empty): the exec, or the last of several.
child spawn_exec(const std::string &path, const std::vector<std::string> &argv, std::string arg0 = "") {
    if (arg0.empty()) arg0 = argv[0];
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // kept across the exec
        execv(path.c_str(), args.data());
        _exit(127);
    }
    const std::string cmdline = "/proc/" + std::to_string(c.pid) + "/cmdline";
    for (int i = 0; i < 5000 && tavtest::read_file(cmdline).compare(0, arg0.size() + 1, arg0 + '\0') != 0; ++i)
        usleep(1000);
    EXPECT_EQ(tavtest::read_file(cmdline).compare(0, arg0.size() + 1, arg0 + '\0'), 0) << "exec of " << path;
    return c;
}

std::string upper(std::string s) {
    for (char &ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// ---- lookup by name ------------------------------------------------------------

// One set of processes for all lookups:
//   by_comm   a fork renamed by prctl; its command line is this test program
//   by_long   /bin/sleep run through a symlink with a name of 16+ characters,
//             argv[0] the symlink's full path; comm holds its first 15
//   by_arg0   /bin/sleep with a chosen argv[0] and a unique later argument
//   deep      sleep started by bash's "exec -a" through a path of more than
//             255 bytes, whose last part starts 13 bytes before the 255-byte
//             mark
//   paged     /bin/sleep with an argv[0] of more than a page, whose last part
//             runs across the 4096-byte mark; a longer name was cut before it
//   dups      three forks with the same comm
class ProcLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tav-proc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        comm_ = unique_name("tvc-");
        long_ = unique_name("tl") + "-long-name-xyz";  // unique within 15
        arg0_ = unique_name("tva-");
        later_ = "300." + std::to_string(std::random_device{}() % 1000000);
        deep_ = unique_name("tc") + "-tail-of-it";
        paged_ = unique_name("tp") + "-across-the-page";
        dup_ = unique_name("tvd-");
        const std::string link = dir_ + "/" + long_;
        ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0);

        by_comm_ = new child(spawn_named(comm_));
        by_long_ = new child(spawn_exec(link, {link, "300"}));
        by_arg0_ = new child(spawn_exec("/bin/sleep", {arg0_, later_}));
        const std::string deep_arg0 = "/very/long/" + std::string(230, 'p') + "/" + deep_;
        ASSERT_EQ(deep_arg0.find(deep_), 242u);
        ASSERT_GT(deep_arg0.size(), 255u);
        deep_proc_ = new child(spawn_exec("/bin/bash", {"bash", "-c", "exec -a \"$0\" sleep 300", deep_arg0}, deep_arg0));
        const std::string paged_arg0 = "/" + std::string(2000, 'q') + "/" + std::string(2080, 'r') + "/" + paged_;
        ASSERT_EQ(paged_arg0.find(paged_), 4083u);
        ASSERT_GT(paged_arg0.size(), 4096u);
        paged_proc_ = new child(spawn_exec("/bin/sleep", {paged_arg0, "300"}));
        dups_ = new std::vector<child>();
        for (int i = 0; i < 3; ++i) dups_->push_back(spawn_named(dup_));
        // The exec is done; comm and command line stay without the link.
        unlink(link.c_str());
        rmdir(dir_.c_str());
    }

    static void TearDownTestSuite() {
        delete by_comm_;
        delete by_long_;
        delete by_arg0_;
        delete deep_proc_;
        delete paged_proc_;
        delete dups_;
    }

    static pid_t lowest_dup() {
        pid_t low = INT_MAX;
        for (const child &c : *dups_) low = std::min(low, c.pid);
        return low;
    }

    static inline std::string dir_, comm_, long_, arg0_, later_, deep_, paged_, dup_;
    static inline child *by_comm_, *by_long_, *by_arg0_, *deep_proc_, *paged_proc_;
    static inline std::vector<child> *dups_;
};

TEST_F(ProcLookup, MatchesCommOrArgv0Exactly) {
    ASSERT_GE(long_.size(), 17u);
    ASSERT_EQ(tavtest::read_file("/proc/" + std::to_string(by_long_->pid) + "/comm"), long_.substr(0, 15) + "\n");
    struct lookup_case {
        const char *what;
        std::string name;
        pid_t want;
    };
    const lookup_case cases[] = {
        {"comm", comm_, by_comm_->pid},
        {"comm in other case", upper(comm_), -1},
        {"comm with a trailing space", comm_ + " ", -1},
        {"comm prefix", comm_.substr(0, comm_.size() - 1), -1},
        {"16+ characters through argv[0] after its last slash", long_, by_long_->pid},
        {"the first 15 characters through comm", long_.substr(0, 15), by_long_->pid},
        {"16 characters: neither comm nor argv[0]", long_.substr(0, 16), -1},
        {"long name in other case", upper(long_), -1},
        {"full path finds nothing", dir_ + "/" + long_, -1},
        {"a name with a slash", "x/" + long_, -1},
        {"argv[0] without a slash", arg0_, by_arg0_->pid},
        {"a later argument is never looked at", later_, -1},
        {"last part of a path past 255 bytes, whole", deep_, deep_proc_->pid},
        {"its first 13 bytes, where 255 bytes end", deep_.substr(0, 13), -1},
        {"last part across the page mark, whole", paged_, paged_proc_->pid},
        {"its part before the page mark", paged_.substr(0, 4096 - 4083), -1},
        {"the path's earlier parts", std::string(2080, 'r'), -1},
        {"of several, the lowest pid", dup_, lowest_dup()},
    };
    // The grace's looks judge names alike: a scan that reads every command
    // line finds what the lookup finds, and so does the test of one pid.
    static std::vector<tav_proc_seen> out(16384);
    for (const lookup_case &c : cases) {
        EXPECT_EQ(tav_plat_find_process(c.name.c_str()), c.want) << c.what << ": " << c.name;
        int count = 0;
        EXPECT_EQ(tav_proc_scan(c.name.c_str(), nullptr, 0, out.data(), static_cast<int>(out.size()), &count), c.want)
            << "scan, " << c.what;
        if (c.want > 0) {
            EXPECT_EQ(tav_proc_named(-1, c.want, c.name.c_str()), 1) << "one pid, " << c.what;
        }
    }
}

// A scan given the last one's processes reads the command line only of a
// process it lacks or lists under another comm; a comm that names the
// process is found whatever the list says.
TEST_F(ProcLookup, ScanReadsCommandLinesOfNewOrRenamedProcesses) {
    std::vector<tav_proc_seen> first(16384), next(16384);
    int first_count = 0, next_count = 0;
    ASSERT_EQ(tav_proc_scan("tav-no-such-name", nullptr, 0, first.data(), 16384, &first_count), -1);
    auto at = std::find_if(first.begin(), first.begin() + first_count,
                           [](const tav_proc_seen &r) { return r.pid == by_arg0_->pid; });
    ASSERT_NE(at, first.begin() + first_count) << "the first scan did not record pid " << by_arg0_->pid;
    const tav_proc_seen kept = *at;
    struct scan_case {
        const char *what;
        std::string name;
        void (*change)(std::vector<tav_proc_seen> &, std::vector<tav_proc_seen>::iterator, int &);
        pid_t want;
    };
    const scan_case cases[] = {
        {"argv[0] of a process met before under the same comm", arg0_, nullptr, -1},
        {"argv[0] of a process met under another comm",
         arg0_, [](std::vector<tav_proc_seen> &, std::vector<tav_proc_seen>::iterator r, int &) { r->comm[0] ^= 1; },
         by_arg0_->pid},
        {"argv[0] of a new process", arg0_,
         [](std::vector<tav_proc_seen> &v, std::vector<tav_proc_seen>::iterator r, int &n) {
             v.erase(r);
             --n;
         },
         by_arg0_->pid},
        {"a comm met before", comm_, nullptr, by_comm_->pid},
    };
    for (const scan_case &c : cases) {
        std::vector<tav_proc_seen> seen(first);
        int count = first_count;
        auto r = std::find_if(seen.begin(), seen.begin() + count, [&](const tav_proc_seen &x) { return x.pid == kept.pid; });
        if (c.change) c.change(seen, r, count);
        EXPECT_EQ(tav_proc_scan(c.name.c_str(), seen.data(), count, next.data(), 16384, &next_count), c.want) << c.what;
    }
}

pid_t g_unreadable_pid;
int openat_hiding_one_pid(int dirfd, const char *path, int flags, ...) {
    const std::string prefix = std::to_string(g_unreadable_pid) + "/";
    if (std::strncmp(path, prefix.c_str(), prefix.size()) == 0) {
        errno = EACCES;
        return -1;
    }
    return tav_sys_default.openat(dirfd, path, flags);
}

TEST_F(ProcLookup, NullOrEmptyNameOpensNothing) {
    tav_sys_fail("opendir", 0, 0, TAV_FAIL_ONCE);  // count only
    EXPECT_EQ(tav_plat_find_process(nullptr), -1);
    EXPECT_EQ(tav_plat_find_process(""), -1);
    EXPECT_EQ(tav_sys_calls("opendir"), 0);
    EXPECT_EQ(tav_plat_find_process(comm_.c_str()), by_comm_->pid);
    EXPECT_EQ(tav_sys_calls("opendir"), 1);
    tav_sys_reset();
}

TEST_F(ProcLookup, UnopenableProcFindsNothing) {
    tav_sys_fail("opendir", 1, EMFILE, TAV_FAIL_PERSIST);
    EXPECT_EQ(tav_plat_find_process(comm_.c_str()), -1);
    EXPECT_EQ(tav_sys_calls("opendir"), 1);
    tav_sys_reset();
}

// An entry whose files cannot be opened is passed over; the walk goes on.
TEST_F(ProcLookup, UnreadableEntryIsPassedOver) {
    g_unreadable_pid = lowest_dup();
    tav_sys.openat = openat_hiding_one_pid;
    const pid_t found = tav_plat_find_process(dup_.c_str());
    tav_sys_reset();
    std::vector<pid_t> pids;
    for (const child &c : *dups_) pids.push_back(c.pid);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(found, pids[1]);
}

// The lookup never returns the calling process (tavrin -p tavrin, a host
// looking for its own name): the child named so does not find itself, while
// its parent finds it.
TEST(ProcLookupSelf, NeverFindsTheCallingProcess) {
    const std::string name = unique_name("tvs-");
    int looked[2], done[2];  // child to parent, parent to child
    ASSERT_EQ(pipe(looked), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name.c_str());
        const int mine = tav_plat_find_process(name.c_str());
        (void)!write(looked[1], "x", 1);
        char c;
        (void)!read(done[0], &c, 1);  // stay until the parent has looked
        _exit(mine == -1 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(looked[0], &c, 1), 1);
    EXPECT_EQ(tav_plat_find_process(name.c_str()), pid);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    for (int fd : {looked[0], looked[1], done[0], done[1]}) close(fd);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child found itself; status " << st;
}

// The lookup passes over the inhibitor child and the cat it runs, so that no
// hold binds itself to its own inhibitor (tavrin -p cat); a process of the
// host's with the name is found, though its pid is higher.  The stand-in runs
// the real cat as systemd-inhibit does.  By any argument, the child's own
// command line names cat too (its last argument, cat's path).
using tavtest::Inhibit;
TEST_F(Inhibit, LookupPassesOverTheInhibitorsOwnProcesses) {
    struct own_case {
        const char *label;
        const char *name;
        bool host_has_one;  // a child of the host's own with the name
        int match;          // TAV_MATCH_*
    };
    const own_case cases[] = {
        {"the cat it runs", "cat", false, TAV_MATCH_NAME},
        {"the child itself", "systemd-inhibit", false, TAV_MATCH_NAME},
        {"the cat it runs, and the host's", "cat", true, TAV_MATCH_NAME},
        {"the child itself, and the host's", "systemd-inhibit", true, TAV_MATCH_NAME},
        {"by any argument, the cat and the child naming it", "cat", false, TAV_MATCH_ARGS},
        {"by any argument, the cat and the child naming it, and the host's", "cat", true, TAV_MATCH_ARGS},
    };
    for (const own_case &c : cases) {
        SCOPED_TRACE(c.label);
        tavtest::run_isolated(tavtest::kFakeAtUsrBin, [&c] {
            setenv("TAV_FAKE_MODE", "run", 1);
            ASSERT_EQ(tavtest::take().mech, "systemd-inhibit");
            const std::vector<tavtest::fake_run> runs = tavtest::wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            ASSERT_EQ(tave2e::children_of(runs[0].pid, "cat").size(), 1u) << "the stand-in runs no cat";
            child mine;
            if (c.host_has_one) mine = spawn_named(c.name);
            const int found =
                c.match == TAV_MATCH_NAME ? tav_plat_find_process(c.name) : tav_proc_find(c.name, c.match);
            EXPECT_EQ(found, c.host_has_one ? mine.pid : -1);
            tav_plat_inhibit_off();
        });
    }
}

// An ended child keeps its pid and comm until reaped; its command line is
// empty, so only the comm finds it.
TEST(ProcLiveness, UnreapedChildCountsAliveReapedDead) {
    const std::string name = unique_name("tvz-");
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name.c_str());
        _exit(0);
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(tavtest::read_file("/proc/" + std::to_string(pid) + "/cmdline"), "");
    EXPECT_EQ(tav_plat_pid_alive(pid), 1);
    EXPECT_EQ(tav_plat_find_process(name.c_str()), pid);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(tav_plat_pid_alive(pid), 0);
    EXPECT_EQ(tav_plat_find_process(name.c_str()), -1);
}

TEST(ProcLiveness, TestsTheNumber) {
    struct alive_case {
        int pid;
        int want;
    };
    const alive_case cases[] = {
        {0, 0}, {-1, 0}, {INT_MIN, 0}, {INT_MAX, 0}, {getpid(), 1}, {1, 1},
    };
    for (const alive_case &c : cases) EXPECT_EQ(tav_plat_pid_alive(c.pid), c.want) << "pid " << c.pid;
}

// A process that may not signal its target (EPERM) still counts it alive.
TEST(ProcLiveness, ProcessOfAnotherUserCountsAlive) {
    if (geteuid() != 0) {
        errno = 0;
        EXPECT_EQ(kill(1, 0), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(tav_plat_pid_alive(1), 1);
        return;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        errno = 0;
        if (kill(parent, 0) != -1 || errno != EPERM) _exit(3);
        _exit(tav_plat_pid_alive(parent) == 1 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

// ---- the identity of a pid -----------------------------------------------------------

// The one identity the inhibitor's child and the watched process are known
// by without a pidfd: the same process passes, an identity that differs in
// start time (a later process given the pid) or name (one started within
// the same tick) does not, nor does the pid once reaped.  An exec renames a
// process, so only the identity without the name survives it.
TEST(ProcIdentity, TellsTheSameProcessFromALaterOne) {
    // ready: the child names itself, then writes a byte; at its exec the
    // write end closes (close-on-exec), so end of file tells the exec done.
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const std::string name = unique_name("tvi-");
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        close(ready[0]);
        close(go[1]);
        prctl(PR_SET_NAME, name.c_str());
        char b = 'r';
        if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) _exit(2);
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(3);
    }
    ASSERT_GT(c.pid, 0);
    close(ready[1]);
    close(go[0]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);

    tav_proc_id named{}, by_start{};
    ASSERT_EQ(tav_proc_identity(c.pid, 1, &named), 0);
    ASSERT_EQ(tav_proc_identity(c.pid, 0, &by_start), 0);
    EXPECT_EQ(named.pid, c.pid);
    EXPECT_STREQ(named.comm, name.c_str());
    EXPECT_EQ(by_start.start, named.start);
    EXPECT_STREQ(by_start.comm, "");

    tav_proc_id later_start = named, other_name = named, no_pid = named;
    ++later_start.start;
    std::snprintf(other_name.comm, sizeof other_name.comm, "%s", "tvi-other");
    no_pid.pid = 0;
    struct same_case {
        const char *what;
        const tav_proc_id *id;
        int want;
    };
    const same_case cases[] = {
        {"with its name", &named, 1},
        {"by start time alone", &by_start, 1},
        {"a later start time", &later_start, 0},
        {"another name", &other_name, 0},
        {"no pid", &no_pid, 0},
    };
    for (const same_case &k : cases) EXPECT_EQ(tav_proc_same(k.id), k.want) << k.what;

    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    ASSERT_EQ(read(ready[0], &b, 1), 0) << "the child did not exec";
    close(ready[0]);
    tav_proc_id after{};
    ASSERT_EQ(tav_proc_identity(c.pid, 1, &after), 0);
    ASSERT_STREQ(after.comm, "sleep");
    EXPECT_EQ(tav_proc_same(&by_start), 1) << "an exec keeps the process";
    EXPECT_EQ(tav_proc_same(&named), 0) << "an exec renames it";

    kill(c.pid, SIGKILL);
    ASSERT_EQ(waitpid(c.pid, nullptr, 0), c.pid);
    c.pid = -1;
    EXPECT_EQ(tav_proc_same(&by_start), 0) << "reaped";
    tav_proc_id gone{};
    errno = 0;
    EXPECT_EQ(tav_proc_identity(by_start.pid, 0, &gone), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gone.pid, 0);
}

}  // namespace
