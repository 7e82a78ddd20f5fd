// SPDX-License-Identifier: MIT
// The lookup by any argument (TAV_MATCH_ARGS): a script's name in the
// command line of its interpreter, against real processes (python3 and sh
// running temporary scripts, sh given chosen arguments), beside the lookup
// by name, which does not find them; and the grace's wait asked for it.
#include "tav_internal.h"
#include "tav_sys_fail.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tavtest::unique_name;


// A child that executes path with argv, its input a pipe that this process
// holds open (sh's "read" waits on it), killed and reaped when dropped.
struct child {
    pid_t pid = -1;
    int input = -1;
    child() = default;
    child(child &&o) noexcept : pid(o.pid), input(o.input) { o.pid = o.input = -1; }
    child &operator=(child &&o) noexcept {
        std::swap(pid, o.pid);
        std::swap(input, o.input);
        return *this;
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (input >= 0) close(input);
    }
};

// The command line argv makes: each argument and its NUL.
std::string joined(const std::vector<std::string> &argv) {
    std::string out;
    for (const std::string &a : argv) out += a + '\0';
    return out;
}

// Starts path with argv and returns once the child's command line is argv's
// (the exec is done); without wait, at once after the fork.
child spawn_argv(const std::string &path, const std::vector<std::string> &argv, bool wait = true) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // kept across the exec
        dup2(p[0], 0);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    close(p[0]);
    c.input = p[1];
    if (!wait) return c;
    const std::string cmdline = "/proc/" + std::to_string(c.pid) + "/cmdline";
    const std::string want = joined(argv);
    for (int i = 0; i < 5000 && tavtest::read_file(cmdline) != want; ++i) usleep(1000);
    EXPECT_EQ(tavtest::read_file(cmdline), want) << "exec of " << path;
    return c;
}

// sh waiting on its input, with the arguments after its own name ($1 on).
child spawn_sh_with(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"sh", "-c", "read _", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_argv("/bin/sh", argv);
}

// ---- the lookup ------------------------------------------------------------------

// One set of processes for all lookups:
//   py       python3 running <dir>/<py_>, a script that sleeps
//   sh       /bin/sh running <dir>/<shs_>, a script that reads its input
//   plain    sh with an argument without a slash (plain_), after an empty one
//   arg0     sh under argv[0] arg0_ (found by either match)
//   slashed  sh with an argument "/x/<slashed_>/": its last part is empty
//   far      sh with an argument past the first 4096 bytes (far_)
//   cut      sh with an argument across the 4096-byte mark: its part before
//            the mark is cut_, the whole of it cut_ + "-rest"
//   dups     three sh with the same argument dup_
class ArgsLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tav-args-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        py_ = unique_name("tvp-") + "-backup.py";
        shs_ = unique_name("tvn-") + "-nightly.sh";
        plain_ = unique_name("tvj-") + "-server.js";
        arg0_ = unique_name("tv0-");
        slashed_ = unique_name("tvt-");
        far_ = unique_name("tvf-");
        cut_ = unique_name("tvk-");
        dup_ = unique_name("tvd-") + ".sh";
        tavtest::write_file(dir_ + "/" + py_, "import time\ntime.sleep(300)\n");
        tavtest::write_file(dir_ + "/" + shs_, "read _\n");

        py_proc_ = new child(spawn_argv("/usr/bin/python3", {"/usr/bin/python3", dir_ + "/" + py_}));
        sh_proc_ = new child(spawn_argv("/bin/sh", {"/bin/sh", dir_ + "/" + shs_}));
        plain_proc_ = new child(spawn_sh_with({"", plain_}));
        arg0_proc_ = new child(spawn_argv("/bin/sh", {arg0_, "-c", "read _"}));
        slashed_proc_ = new child(spawn_sh_with({"/x/" + slashed_ + "/"}));
        far_proc_ = new child(spawn_sh_with({std::string(5000, 'z'), far_}));
        // "sh\0-c\0read _\0sh\0" is 16 bytes; the long argument's last part
        // starts 12 bytes before the mark.
        const std::string across = "/" + std::string(4066, 'y') + "/" + cut_ + "-rest";
        ASSERT_EQ(16 + across.find(cut_) + 12, 4096u);
        cut_proc_ = new child(spawn_sh_with({across}));
        dups_ = new std::vector<child>();
        for (int i = 0; i < 3; ++i) dups_->push_back(spawn_sh_with({"./" + dup_}));
    }

    static void TearDownTestSuite() {
        for (child *c : {py_proc_, sh_proc_, plain_proc_, arg0_proc_, slashed_proc_, far_proc_, cut_proc_}) delete c;
        delete dups_;
        for (const std::string &f : {py_, shs_}) unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }

    static pid_t lowest_dup() {
        pid_t low = INT_MAX;
        for (const child &c : *dups_) low = std::min(low, c.pid);
        return low;
    }

    static inline std::string dir_, py_, shs_, plain_, arg0_, slashed_, far_, cut_, dup_;
    static inline child *py_proc_, *sh_proc_, *plain_proc_, *arg0_proc_, *slashed_proc_, *far_proc_, *cut_proc_;
    static inline std::vector<child> *dups_;
};

// Each look judges a name alike by its match: the lookup, a scan that reads
// every command line, and the test of one pid; the lookup by name stays as
// it was (tav_plat_find_process is it).
TEST_F(ArgsLookup, MatchesAnyArgumentsLastPartWhole) {
    ASSERT_EQ(tavtest::read_file("/proc/" + std::to_string(py_proc_->pid) + "/comm"), "python3\n");
    struct args_case {
        const char *what;
        std::string name;
        pid_t by_args;
        pid_t by_name;
    };
    const args_case cases[] = {
        {"python3's script, after the last '/'", py_, py_proc_->pid, -1},
        {"sh's script, after the last '/'", shs_, sh_proc_->pid, -1},
        {"an argument without a slash, after an empty one", plain_, plain_proc_->pid, -1},
        {"argv[0]", arg0_, arg0_proc_->pid, arg0_proc_->pid},
        {"the script's full path: a name with a slash", dir_ + "/" + py_, -1, -1},
        {"the script's path after its first '/'", dir_.substr(1) + "/" + py_, -1, -1},
        {"the directory of the script", dir_.substr(dir_.rfind('/') + 1), -1, -1},
        {"a prefix of the script's name", py_.substr(0, py_.size() - 3), -1, -1},
        {"its name and more", py_ + "c", -1, -1},
        {"a suffix of the script's name", py_.substr(4), -1, -1},
        {"an argument's part before a trailing '/'", slashed_, -1, -1},
        {"an argument past the first 4096 bytes", far_, -1, -1},
        {"the part before the 4096-byte mark of an argument across it", cut_, -1, -1},
        {"the whole argument across the mark", cut_ + "-rest", -1, -1},
        {"of several, the lowest pid", dup_, lowest_dup(), -1},
    };
    static std::vector<tav_proc_seen> out(16384);
    for (const args_case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.name.substr(0, 80));
        EXPECT_EQ(tav_proc_find(c.name.c_str(), TAV_MATCH_ARGS), c.by_args);
        EXPECT_EQ(tav_proc_find(c.name.c_str(), TAV_MATCH_NAME), c.by_name);
        EXPECT_EQ(tav_plat_find_process(c.name.c_str()), c.by_name);
        int count = 0;
        const int cap = static_cast<int>(out.size());
        EXPECT_EQ(tav_proc_scan(c.name.c_str(), nullptr, 0, out.data(), cap, &count, TAV_MATCH_ARGS), c.by_args)
            << "scan";
        EXPECT_EQ(tav_proc_scan(c.name.c_str(), nullptr, 0, out.data(), cap, &count), c.by_name) << "scan by name";
        if (c.by_args > 0) {
            EXPECT_EQ(tav_proc_named(-1, c.by_args, c.name.c_str(), TAV_MATCH_ARGS), 1) << "one pid";
            EXPECT_EQ(tav_proc_named(-1, c.by_args, c.name.c_str()), c.by_name == c.by_args ? 1 : 0)
                << "one pid by name";
        }
    }
}

// A name, a comm and an unknown match: nothing is looked up for an empty
// name or a match that is neither; a comm finds its process either way.
TEST_F(ArgsLookup, EmptyNameOrUnknownMatchFindsNothing) {
    const std::string comm = unique_name("tvc-");
    child named;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    named.pid = fork();
    if (named.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, comm.c_str());
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
    }
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(tav_proc_find(comm.c_str(), TAV_MATCH_ARGS), named.pid) << "by comm";
    struct bad_case {
        const char *what;
        const char *name;
        int match;
    };
    const bad_case cases[] = {
        {"null name", nullptr, TAV_MATCH_ARGS},
        {"empty name", "", TAV_MATCH_ARGS},
        {"match 2", py_.c_str(), 2},
        {"match -1", py_.c_str(), -1},
        {"match 2, a comm", comm.c_str(), 2},
    };
    std::vector<tav_proc_seen> out(16);
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tav_proc_find(c.name, c.match), -1);
        int count = 5;
        EXPECT_EQ(tav_proc_scan(c.name, nullptr, 0, out.data(), 16, &count, c.match), -1);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(tav_proc_named(-1, py_proc_->pid, c.name, c.match), 0);
        EXPECT_EQ(tav_proc_wait_begin(c.name, c.match), -1);
        EXPECT_EQ(tav_proc_wait_kind(), TAV_PROC_WAIT_NONE) << "a wait began";
        tav_proc_wait_end();
    }
}

// ---- the grace's wait --------------------------------------------------------------

// The wait by argument finds a script's process that was there at its begin,
// and one started after it (fork, then exec of python3 with the script) by
// its later looks; walks: the kernel's process events refused, so it walks.
void wait_by_script(bool walks) {
    char tmpl[] = "/tmp/tav-argw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string before = unique_name("tvb-") + "-job.py";
    const std::string after = unique_name("tvw-") + "-job.py";
    for (const std::string &s : {before, after}) tavtest::write_file(dir + "/" + s, "import time\ntime.sleep(300)\n");
    if (walks) {
        ASSERT_EQ(tav_sys_fail("recv", 1, EPERM, TAV_FAIL_PERSIST), 0);
    }
    {
        child there = spawn_argv("/usr/bin/python3", {"python3", dir + "/" + before});
        EXPECT_EQ(tav_proc_wait_begin(before.c_str(), TAV_MATCH_ARGS), there.pid) << "there at the begin";
        const int kind = tav_proc_wait_kind();
        tav_proc_wait_end();
        if (!walks && kind != TAV_PROC_WAIT_EVENTS) {
            for (const std::string &s : {before, after}) unlink((dir + "/" + s).c_str());
            rmdir(dir.c_str());
            TAV_SKIP_OR_FAIL("no process events for this process (root in the initial namespaces needed)");
        }
        EXPECT_EQ(kind, walks ? TAV_PROC_WAIT_WALKS : TAV_PROC_WAIT_EVENTS);
    }
    ASSERT_EQ(tav_proc_wait_begin(after.c_str(), TAV_MATCH_ARGS), -1);
    EXPECT_EQ(tav_proc_wait_next(nullptr), -1) << "nothing started yet";
    child late = spawn_argv("/usr/bin/python3", {"python3", dir + "/" + after}, false);
    int found = -1;
    // Not a timing test: the bound only ends a wait that never finds it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (found < 0 && std::chrono::steady_clock::now() < until) {
        found = tav_proc_wait_next(nullptr);
        if (found < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(found, late.pid) << "the script started after the begin";
    tav_proc_wait_end();
    tav_sys_reset();
    for (const std::string &s : {before, after}) unlink((dir + "/" + s).c_str());
    rmdir(dir.c_str());
}

TEST(ArgsWait, FindsAScriptStartedLaterByEvents) {
    if (geteuid() != 0) {
        TAV_SKIP_OR_FAIL("process events need root");
    }
    wait_by_script(false);
}

TEST(ArgsWait, FindsAScriptStartedLaterByWalks) { wait_by_script(true); }

}  // namespace
