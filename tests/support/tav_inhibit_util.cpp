// SPDX-License-Identifier: MIT
// The bodies of tav_inhibit_util.h's helpers (declared and described there).
#include "tav_inhibit_util.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tavtest {

// Runs a test body as pid 1 of fresh mount and pid namespaces and observes what the library does
// there. run_isolated forks a child that unshares; that child forks the namespace's pid 1, which
// lays out the fake, runs the body and turns new gtest failures into an exit status that travels
// back up. The fake's log is the state shared with the body: the layout step exports its path, and
// the readers parse it afresh on each call. The process readers rely on the layout having mounted
// a /proc for the new pid namespace.
void write_file(const std::string &path, const std::string &text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // open applies the umask to mode, and uses mode only when it creates the file; fchmod sets the
    // exact bits in both cases.
    fchmod(fd, mode);
    close(fd);
}

void place_fake(const std::string &path) {
    struct stat st;
    // A bind mount needs an existing target, so a missing path first gets an empty file. An
    // existing file is left as it is, merely hidden by the mount.
    if (stat(path.c_str(), &st) != 0) write_file(path, "", 0755);
    ASSERT_EQ(mount(TAV_FAKE_INHIBIT, path.c_str(), nullptr, MS_BIND, nullptr), 0)
        << path << ": " << std::strerror(errno);
}

// Calls mkdir on each prefix that ends before a slash or at the end of path: "/a/b" gives "/a",
// then "/a/b". Starting at 1 skips the empty prefix before the leading slash. Results are ignored
// because parents usually exist already.
void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

static void apply_layout(const layout &l) {
    // The inherited /proc still shows the outer pid namespace. With this mount its numbers agree
    // with what fork and getpid return in the body.
    ASSERT_EQ(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0)
        << "mount proc: " << std::strerror(errno);
    // Must come before the stage is made, which lies under this directory. The real directory is
    // only covered, and only in this namespace.
    ASSERT_EQ(mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0)
        << "mount tmpfs: " << std::strerror(errno);
    make_dirs(kStage);
    write_file(kStage + "/noexec", "#!/bin/sh\nexit 0\n", 0644);
    // Outside the tmpfs nothing is created: a fixed place that is missing
    // already counts as not executable, and only an existing file can have
    // the fake laid over it.
    struct stat st;
    const bool have_usr_bin = stat(kUsrBin, &st) == 0;
    if (l.usr_bin == slot::fake) {
        ASSERT_TRUE(have_usr_bin) << kUsrBin << " must exist for the fake to be laid over it";
        place_fake(kUsrBin);
    } else {
        ASSERT_EQ(l.usr_bin, slot::noexec) << "/usr/bin can only hold the fake or a non-executable file";
        if (have_usr_bin) {
            // The bind mount shows the mode of its source, so an installed program appears here as
            // a 0644 file.
            ASSERT_EQ(mount((kStage + "/noexec").c_str(), kUsrBin, nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
        }
    }
    switch (l.usr_local) {
        case slot::fake: place_fake(kUsrLocal); break;
        case slot::noexec: write_file(kUsrLocal, "#!/bin/sh\nexit 0\n", 0644); break;
        case slot::dir: mkdir(kUsrLocal, 0755); break;
        case slot::none: break;
    }
    // Gives every body the same start, whatever the caller's shell had set; a test that wants a
    // fake mode sets it itself.
    unsetenv("PATH");
    unsetenv("TAV_FAKE_MODE");
    unsetenv("TAV_FAKE_MS");
    setenv("TAV_FAKE_LOG", kLog.c_str(), 1);
}

// Collects lines into cur and stores it only at an "end" line, so a start that is still being
// logged is left out. A log that does not exist yet gives an empty list.
std::vector<fake_run> read_runs() {
    static const std::pair<const char *, std::string fake_run::*> texts[] = {
        {"stdin=", &fake_run::in},   {"stdout=", &fake_run::out},    {"stderr=", &fake_run::err},
        {"exe=", &fake_run::exe},    {"sigblk=", &fake_run::sigblk}, {"sigign=", &fake_run::sigign},
    };
    std::vector<fake_run> runs;
    std::ifstream f(kLog);
    std::string line;
    fake_run cur;
    while (std::getline(f, line)) {
        const size_t eq = line.find('=');
        // The key keeps its '=': "pid=42" splits into "pid=" and "42". In a line without '=', eq +
        // 1 wraps to 0, which leaves an empty key that matches nothing below.
        const std::string key = line.substr(0, eq + 1), value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (line == "end") {
            runs.push_back(cur);
            cur = fake_run{};
        } else if (key == "pid=") {
            cur.pid = std::atoi(value.c_str());
        } else if (key == "fd=") {
            cur.fds.push_back(std::atoi(value.c_str()));
        } else if (key.rfind("arg", 0) == 0) {
            // The key only has to begin with "arg"; values are kept in the order of the log.
            cur.args.push_back(value);
        } else if (key == "env=") {
            cur.env_log += value + "\n";
        } else {
            for (const auto &[name, member] : texts)
                if (key == name) cur.*member = value;
        }
    }
    return runs;
}

std::vector<pid_t> read_ended() {
    std::vector<pid_t> out;
    std::ifstream f(kLog);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("ended=", 0) == 0) out.push_back(std::atoi(line.c_str() + 6));
    return out;
}

// Rereads the log every 2 ms for up to 10 s and stops once n complete starts are there. More than
// n starts fail the check as well. The check is not fatal, so a caller can get fewer than n runs
// back and must look at the size before indexing.
std::vector<fake_run> wait_runs(size_t n) {
    const int64_t until = mono_ms() + 10000;
    std::vector<fake_run> runs = read_runs();
    while (runs.size() < n && mono_ms() < until) {
        usleep(2000);
        runs = read_runs();
    }
    EXPECT_EQ(runs.size(), n) << "starts of the fake logged";
    return runs;
}

char proc_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(f, text)) return 0;
    // The command name may itself hold spaces and ')', so the last ')' counts. In "7 (a) b) S 1"
    // the state 'S' stands two places after it.
    const size_t close_paren = text.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= text.size() ? 0 : text[close_paren + 2];
}

std::vector<pid_t> my_children() {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        // Entries such as "self" convert to 0 and are passed over.
        if (pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        // A process can end between the listing and this read; it is then skipped.
        if (!std::getline(f, text)) continue;
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) out.push_back(pid);
    }
    closedir(d);
    // readdir promises no order, and EXPECT_CHILDREN compares whole vectors, so its arguments must
    // be in ascending order too.
    std::sort(out.begin(), out.end());
    return out;
}

std::string describe(const std::vector<pid_t> &pids) {
    std::string out;
    for (pid_t pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The kernel separates the arguments with NUL bytes; spaces make them readable in a
        // message.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out += std::to_string(pid) + " " + proc_state(pid) + " " + cmd + "; ";
    }
    return out;
}

std::string logged_pids() {
    std::string out = "fake starts logged:";
    for (const fake_run &r : read_runs()) {
        out += ' ';
        out += std::to_string(r.pid);
    }
    return out;
}

int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the listing's own descriptor
}

bool wait_gone(pid_t pid, int timeout_ms) {
    const int64_t until = mono_ms() + timeout_ms;
    // Signal 0 delivers nothing and only tests for existence. A zombie still exists, so a child of
    // this process must be reaped before the wait can succeed.
    while (kill(pid, 0) == 0) {
        if (mono_ms() >= until) return false;
        usleep(2000);
    }
    // Other errors end the loop too: EPERM, for example, means that the process is still there.
    return errno == ESRCH;
}

take_result take(int keep_display) {
    // If the library leaves the buffer alone, the result reads "unset", which a test can tell from
    // an empty mechanism.
    char mech[TAV_MECHANISM_SIZE] = "unset";
    const int64_t t0 = mono_ms();
    const int rc = tav_plat_inhibit_on(keep_display, mech, sizeof mech);
    return {rc, mech, mono_ms() - t0};
}

int64_t timed_release() {
    const int64_t t0 = mono_ms();
    tav_plat_inhibit_off();
    return mono_ms() - t0;
}

void expect_no_children() {
    EXPECT_CHILDREN();
    int st;
    errno = 0;
    // ECHILD is the kernel's own word that no child is left in any state, independent of the /proc
    // scan above. Clearing errno first keeps an older ECHILD from passing.
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Counts the failed assertions of the running test so far, fatal or not. run_as_init compares two
// such counts to find new failures.
static int failed_parts() {
    const ::testing::TestResult *r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
}

// The namespace's pid 1: lays out l, runs body, exits 0 when the body added
// no failure, 1 otherwise.
[[noreturn]] static void run_as_init(const layout &l, const std::function<void()> &body) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // and with it the whole namespace
    // Failures of earlier cases of the same test are inherited: count only
    // the new ones.
    const int before = failed_parts();
    // An exception must not climb back into gtest here: this copy would go
    // on to run the remaining tests.
    try {
        apply_layout(l);
        // A failed ASSERT in apply_layout only returns from that function, so the count is what
        // keeps the body from running in a half-made layout.
        if (failed_parts() == before) body();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "exception in the namespaced body: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "exception in the namespaced body";
    }
    // _exit writes out no stdio buffers, so failure messages would be lost without these flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(failed_parts() == before ? 0 : 1);
}

// Waits for the namespace's pid 1 and exits with its status (13: hung, 14:
// killed by a signal).  Ending pid 1 from out here ends all it left behind.
[[noreturn]] static void wait_for_init(pid_t init) {
    const int64_t until = mono_ms() + kBodyTimeoutMs;
    int st = 0;
    while (waitpid(init, &st, WNOHANG) == 0) {
        if (mono_ms() > until) {
            kill(init, SIGKILL);
            waitpid(init, &st, 0);
            _exit(13);
        }
        usleep(5000);
    }
    // run_as_init itself ends with 0 or 1, apart from the codes 10 to 14 used out here.
    if (WIFEXITED(st)) _exit(WEXITSTATUS(st));
    std::fprintf(stderr, "namespaced body ended on signal %d\n", WIFSIGNALED(st) ? WTERMSIG(st) : -1);
    _exit(14);
}

// In the forked test child: makes the namespaces, then their pid 1.
[[noreturn]] static void enter_namespaces(const layout &l, const std::function<void()> &body) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    // CLONE_NEWPID does not move the caller: its next child becomes pid 1 of the new namespace.
    // This process stays outside and can time and kill that child.
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
        _exit(10);
    }
    // Where / is a shared mount, later mounts would spread to the host; this has to happen before
    // apply_layout mounts anything.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "make / private: %s\n", std::strerror(errno));
        _exit(11);
    }
    const pid_t init = fork();
    if (init < 0) _exit(12);
    if (init == 0) run_as_init(l, body);
    wait_for_init(init);
}

void run_isolated(const layout &l, const std::function<void()> &body) {
    // fork copies unwritten stdio buffers, and the child's flush would then print the same text a
    // second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t outer = fork();
    ASSERT_GE(outer, 0) << std::strerror(errno);
    // enter_namespaces never returns, so only the parent reaches the wait below.
    if (outer == 0) enter_namespaces(l, body);
    int st = 0;
    ASSERT_EQ(waitpid(outer, &st, 0), outer);
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    switch (WEXITSTATUS(st)) {
        case 0: break;
        case 1: ADD_FAILURE() << "the namespaced body reported failures (above)"; break;
        case 13: ADD_FAILURE() << "the namespaced body hung for " << kBodyTimeoutMs << " ms"; break;
        // Among these, 10 is unshare, 11 the private remount, 12 the second fork and 14 a body
        // ended by a signal.
        default: ADD_FAILURE() << "namespace setup or body failed, code " << WEXITSTATUS(st);
    }
}
// With want 50 it writes 49 as the last pid and forks; a child that lands elsewhere is killed and
// reaped before the next try, 1 ms later. After 200 misses the test fails and pid is -1, which the
// destructor passes over. Without a wanted pid the first child is kept.
stranger::stranger(pid_t want) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (want > 0) set_last_pid(want - 1);
        pid = fork();
        if (pid == 0) {
            // The child must never leave this loop, or it would go on running the test's code as a
            // second copy.
            for (;;) pause();
        }
        if (want <= 0 || pid == want) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        usleep(1000);
    }
    ADD_FAILURE() << "no stranger could take pid " << want;
    pid = -1;
}

// The kernel applies the value to the pid namespace of the writing process, so this belongs in the
// body, not in the processes outside.
void stranger::set_last_pid(pid_t last) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "ns_last_pid: " << std::strerror(errno);
    const std::string text = std::to_string(last);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

bool stranger::untouched() const {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // With WNOHANG, waitid also returns 0 when the child has not ended, and si_pid then stays 0.
    // WNOWAIT leaves an ended child unreaped, so the destructor can still read its status.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

stranger::~stranger() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    // Shows that the kill above was what ended it: had the library sent SIGTERM earlier, the
    // status would carry that signal instead.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the stranger ended on status " << st;
}

}  // namespace tavtest
