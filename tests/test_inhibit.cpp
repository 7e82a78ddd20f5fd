// SPDX-License-Identifier: MIT
// The sleep inhibitor against real processes: which systemd-inhibit is run and
// how, stub mode, the release and its timing, and hosts that reap or ignore
// their children.
//
// Every test runs its body in a child that has its own mount namespace (the
// fixed places of systemd-inhibit get a fake, a non-executable file or a
// directory bind-mounted over them) and its own pid namespace, where it is
// pid 1: a runaway kill can reach nothing outside, orphans come back to the
// body for reaping, pids are handed out in order (so a test can put a
// stranger on a pid that the library knew), and whatever the body leaves
// behind dies with it.  The body reports through gtest in the child; its exit
// status tells the parent whether anything failed.
#include "tav_internal.h"
#include "tav_test_util.h"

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

namespace {

// Scratch space inside the namespace, on the tmpfs that covers /usr/local/bin.
const std::string kStage = "/usr/local/bin/.tav";
const std::string kLog = kStage + "/log";

constexpr const char *kUsrBin = "/usr/bin/systemd-inhibit";
constexpr const char *kUsrLocal = "/usr/local/bin/systemd-inhibit";

// What a fixed place of systemd-inhibit holds inside the namespace.
enum class slot {
    fake,    // the fake program
    noexec,  // a file of mode 0644: access(X_OK) fails even for root
    dir,     // a directory (only at /usr/local/bin): passes X_OK, exec fails
    none,    // nothing (only at /usr/local/bin)
};

// /usr/bin/systemd-inhibit also stands for /bin/systemd-inhibit here.
struct layout {
    slot usr_bin = slot::noexec;
    slot usr_local = slot::none;
};

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- inside the namespace ----------------------------------------------------

void write_file(const std::string &path, const std::string &text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(fd, mode);
    close(fd);
}

// Makes path run the fake: an empty file with the fake bind-mounted over it.
void place_fake(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) write_file(path, "", 0755);
    ASSERT_EQ(mount(TAV_FAKE_INHIBIT, path.c_str(), nullptr, MS_BIND, nullptr), 0)
        << path << ": " << std::strerror(errno);
}

void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void apply_layout(const layout &l) {
    ASSERT_EQ(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0)
        << "mount proc: " << std::strerror(errno);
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
    unsetenv("PATH");
    unsetenv("TAV_FAKE_MODE");
    unsetenv("TAV_FAKE_MS");
    setenv("TAV_FAKE_LOG", kLog.c_str(), 1);
}

// One start of the fake, as it logged it.
struct fake_run {
    int pid = -1;
    std::vector<std::string> args;
    std::vector<int> fds;
    std::string in, out, err, exe, sigblk, sigign;
};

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
        const std::string key = line.substr(0, eq + 1), value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (line == "end") {
            runs.push_back(cur);
            cur = fake_run{};
        } else if (key == "pid=") {
            cur.pid = std::atoi(value.c_str());
        } else if (key == "fd=") {
            cur.fds.push_back(std::atoi(value.c_str()));
        } else if (key.rfind("arg", 0) == 0) {
            cur.args.push_back(value);
        } else {
            for (const auto &[name, member] : texts)
                if (key == name) cur.*member = value;
        }
    }
    return runs;
}

// Pids of the fakes that logged an end of their own ("slow_eof" mode).
std::vector<pid_t> read_ended() {
    std::vector<pid_t> out;
    std::ifstream f(kLog);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("ended=", 0) == 0) out.push_back(std::atoi(line.c_str() + 6));
    return out;
}

// Waits until the fake has logged n starts (it logs after its own start-up,
// which may outlast the library's 100 ms start check on a loaded machine).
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

// The state letter of /proc/PID/stat, or 0 when there is no such process.
char proc_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(f, text)) return 0;
    const size_t close_paren = text.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= text.size() ? 0 : text[close_paren + 2];
}

// Pids whose parent is this process, zombies included.
std::vector<pid_t> my_children() {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        if (!std::getline(f, text)) continue;
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) out.push_back(pid);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// "pid state cmdline" for each pid, for failure messages.
std::string describe(const std::vector<pid_t> &pids) {
    std::string out;
    for (pid_t pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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

// The children of this process are exactly want.
#define EXPECT_CHILDREN(...)                                                  \
    do {                                                                      \
        const std::vector<pid_t> kids = my_children();                        \
        EXPECT_EQ(kids, (std::vector<pid_t>{__VA_ARGS__})) << describe(kids) << logged_pids(); \
    } while (0)

int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the listing's own descriptor
}

// Polls until pid no longer exists at all (not even as a zombie).
bool wait_gone(pid_t pid, int timeout_ms) {
    const int64_t until = mono_ms() + timeout_ms;
    while (kill(pid, 0) == 0) {
        if (mono_ms() >= until) return false;
        usleep(2000);
    }
    return errno == ESRCH;
}

// A child of the body that only waits; it dies from the first signal it gets.
// Stands in for a process that the library must never signal.
struct stranger {
    pid_t pid = -1;

    // Starts it at pid want when want > 0.  The pid namespace is fresh and
    // only the body forks in it, so the pid after want - 1 is want, once the
    // kernel has freed it: an ended process vanishes from kill() a moment
    // before its number is free again, hence the retries.
    explicit stranger(pid_t want = 0) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (want > 0) set_last_pid(want - 1);
            pid = fork();
            if (pid == 0) {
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

    static void set_last_pid(pid_t last) {
        const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "ns_last_pid: " << std::strerror(errno);
        const std::string text = std::to_string(last);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    // Still running, unsignalled.
    bool untouched() const {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    ~stranger() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the stranger ended on status " << st;
    }
    stranger(const stranger &) = delete;
    stranger &operator=(const stranger &) = delete;
};

// The result of one take: its return value, the mechanism and its duration.
struct take_result {
    int rc;
    std::string mech;
    int64_t ms;
};

take_result take(int keep_display = 0) {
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

// Nothing of the library is left among this process's children.
void expect_no_children() {
    EXPECT_CHILDREN();
    int st;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// ---- the runner --------------------------------------------------------------

constexpr int kBodyTimeoutMs = 60000;

int failed_parts() {
    const ::testing::TestResult *r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
}

// Runs body in fresh mount and pid namespaces prepared by l; the test fails
// when the body reported a failure, crashed or hung.
void run_isolated(const layout &l, const std::function<void()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t outer = fork();
    ASSERT_GE(outer, 0) << std::strerror(errno);
    if (outer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
            std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
            _exit(10);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "make / private: %s\n", std::strerror(errno));
            _exit(11);
        }
        const pid_t init = fork();
        if (init < 0) _exit(12);
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // and with it the whole namespace
            // Failures of earlier cases of the same test are inherited: count
            // only the new ones.
            const int before = failed_parts();
            // An exception must not climb back into gtest here: this copy
            // would go on to run the remaining tests.
            try {
                apply_layout(l);
                if (failed_parts() == before) body();
            } catch (const std::exception &e) {
                ADD_FAILURE() << "exception in the namespaced body: " << e.what();
            } catch (...) {
                ADD_FAILURE() << "exception in the namespaced body";
            }
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(failed_parts() == before ? 0 : 1);
        }
        // Ending the namespace's pid 1 from out here ends all it left behind.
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
        if (WIFEXITED(st)) _exit(WEXITSTATUS(st));
        std::fprintf(stderr, "namespaced body ended on signal %d\n", WIFSIGNALED(st) ? WTERMSIG(st) : -1);
        _exit(14);
    }
    int st = 0;
    ASSERT_EQ(waitpid(outer, &st, 0), outer);
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    switch (WEXITSTATUS(st)) {
        case 0: break;
        case 1: ADD_FAILURE() << "the namespaced body reported failures (above)"; break;
        case 13: ADD_FAILURE() << "the namespaced body hung for " << kBodyTimeoutMs << " ms"; break;
        default: ADD_FAILURE() << "namespace setup or body failed, code " << WEXITSTATUS(st);
    }
}

class Inhibit : public ::testing::Test {
protected:
    void SetUp() override { TAV_REQUIRE_MOUNT_PID_NS(); }
};

const layout kFakeAtUsrBin{slot::fake, slot::none};
const layout kNoFixedPath{slot::noexec, slot::none};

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
                                                   "block",           "cat"};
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

// Hosts whose state must not leak into the child: descriptors without
// close-on-exec, a blocked and ignored SIGTERM, closed standard descriptors.
TEST_F(Inhibit, ChildStartsCleanWhateverTheHostState) {
    struct host_case {
        const char *name;
        std::function<void()> prepare;
    };
    const host_case cases[] = {
        {"inheritable descriptors, the lowest free one and 200",
         [] {
             const int fd = open("/dev/null", O_RDONLY);  // deliberately no O_CLOEXEC
             ASSERT_GE(fd, 3);
             ASSERT_EQ(dup2(fd, 200), 200);
         }},
        {"SIGTERM blocked and ignored, SIGPIPE ignored",
         [] {
             sigset_t set;
             sigemptyset(&set);
             sigaddset(&set, SIGTERM);
             sigaddset(&set, SIGUSR1);
             ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
             signal(SIGTERM, SIG_IGN);
             signal(SIGPIPE, SIG_IGN);
         }},
        {"standard descriptors closed", nullptr},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated(kFakeAtUsrBin, [&c] {
            setenv("TAV_FAKE_MODE", "pause", 1);  // ends on SIGTERM only
            if (c.prepare) c.prepare();
            take_result r;
            int64_t release_ms;
            if (c.prepare) {
                r = take();
                wait_runs(1);
                release_ms = timed_release();
            } else {
                // The take runs with 0, 1 and 2 closed, the first numbers its
                // pipe and pidfd would get; the output comes back only after
                // the release.
                const int out = fcntl(1, F_DUPFD_CLOEXEC, 10);
                const int err = fcntl(2, F_DUPFD_CLOEXEC, 10);
                close(0);
                close(1);
                close(2);
                r = take();
                const int64_t until = mono_ms() + 10000;
                while (read_runs().empty() && mono_ms() < until) usleep(2000);
                release_ms = timed_release();
                dup2(out, 1);
                dup2(err, 2);
                EXPECT_EQ(open("/dev/null", O_RDONLY), 0);
            }
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.mech, "systemd-inhibit");
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].fds, (std::vector<int>{0, 1, 2}));
            EXPECT_EQ(runs[0].in.rfind("pipe:", 0), 0u) << "stdin is " << runs[0].in;
            EXPECT_EQ(runs[0].out.rfind("pipe:", 0), 0u) << "stdout is " << runs[0].out;
            EXPECT_EQ(runs[0].err, runs[0].out);
            EXPECT_EQ(runs[0].sigblk, "0000000000000000");
            const unsigned long long ign = std::stoull(runs[0].sigign, nullptr, 16);
            EXPECT_EQ(ign & (1ULL << (SIGTERM - 1)), 0u) << "SIGTERM still ignored in the child";
            EXPECT_EQ(ign & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored in the child";
            // The pausing fake ends only by the SIGTERM, well before the
            // one-second grace that would lead to SIGKILL.
            EXPECT_LT(release_ms, 800);
            EXPECT_TRUE(wait_gone(runs[0].pid, 100));
            expect_no_children();
        });
    }
}

// A daemon that took the hold with 0, 1 and 2 closed and then points them at
// /dev/null, as daemons do: the library's descriptors must not have been
// among 0, 1 and 2, or the dup2 calls would have replaced them (the pipe
// closed under the hold, the pidfd swapped for /dev/null) and the release
// would close the daemon's new standard descriptors.
TEST_F(Inhibit, HostReopeningStdioAfterTheTakeKeepsTheHold) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "slow_eof", 1);  // ends on end of input, logging it
        const int out = fcntl(1, F_DUPFD_CLOEXEC, 10);
        const int err = fcntl(2, F_DUPFD_CLOEXEC, 10);
        close(0);
        close(1);
        close(2);
        const take_result r = take();
        const int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
        const int nul_fd = nul >= 0 ? nul : 99;
        int reopened = 0;
        for (int fd = 0; fd <= 2; ++fd) reopened += dup2(nul_fd, fd) == fd;
        if (nul > 2) close(nul);
        const int64_t until = mono_ms() + 10000;
        while (read_runs().empty() && mono_ms() < until) usleep(2000);
        usleep(100000);  // time for the child to notice a closed input
        const std::vector<pid_t> ended_before = read_ended();
        tav_plat_inhibit_off();
        bool std_open[3];
        for (int fd = 0; fd <= 2; ++fd) std_open[fd] = fcntl(fd, F_GETFD) >= 0;
        dup2(out, 1);
        dup2(err, 2);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.mech, "systemd-inhibit");
        EXPECT_EQ(reopened, 3);
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(ended_before, std::vector<pid_t>{}) << "the hold ended when the host reopened its stdio";
        for (int fd = 0; fd <= 2; ++fd) EXPECT_TRUE(std_open[fd]) << "the release closed the host's fd " << fd;
        EXPECT_TRUE(wait_gone(runs[0].pid, 100)) << "the release left the child running";
        expect_no_children();
    });
}

// ---- stub mode ----------------------------------------------------------------

TEST_F(Inhibit, ChildThatEndsAtOnceMeansStub) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "exit", 1);
        const int fds = open_fd_count();
        const take_result r = take();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.mech, "stub");
        EXPECT_EQ(wait_runs(1).size(), 1u) << "the fake was run";
        expect_no_children();
        EXPECT_EQ(open_fd_count(), fds);
        tav_plat_inhibit_off();
    });
}

TEST_F(Inhibit, DirectoryAtFixedPathMeansStub) {
    run_isolated({slot::noexec, slot::dir}, [] {
        const int fds = open_fd_count();
        const take_result r = take();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.mech, "stub");
        expect_no_children();  // the child that failed to exec was reaped
        EXPECT_EQ(open_fd_count(), fds);
        tav_plat_inhibit_off();
    });
}

// ---- the search: fixed places, then PATH --------------------------------------

TEST_F(Inhibit, SearchesPathOnlyAsTheRulesSay) {
    run_isolated(kNoFixedPath, [] {
        // cwd holds systemd-inhibit itself and bin/systemd-inhibit; p0 holds a
        // non-executable one, p1 an executable one.
        const std::string cwd = kStage + "/cwd";
        make_dirs(cwd + "/bin");
        make_dirs(kStage + "/p0");
        make_dirs(kStage + "/p1");
        place_fake(cwd + "/systemd-inhibit");
        place_fake(cwd + "/bin/systemd-inhibit");
        write_file(kStage + "/p0/systemd-inhibit", "#!/bin/sh\n", 0644);
        place_fake(kStage + "/p1/systemd-inhibit");
        ASSERT_EQ(chdir(cwd.c_str()), 0);

        struct path_case {
            const char *name;
            const char *path;  // null: PATH unset
            const char *exe;   // null: stub
        };
        const std::string p1 = kStage + "/p1/systemd-inhibit";
        const std::string p0p1 = kStage + "/p0:" + kStage + "/p1";
        const std::string gap_p1 = ":/nonexistent::" + kStage + "/p1:";
        const std::string rel = cwd + "/bin/systemd-inhibit";
        const path_case cases[] = {
            {"unset", nullptr, nullptr},
            {"empty", "", nullptr},
            {"separators only", ":::", nullptr},
            {"empty element is not the current directory", "a::b", nullptr},
            {"leading and trailing separators", ":nowhere:", nullptr},
            {"relative element, against the working directory", "bin", rel.c_str()},
            {"non-executable candidate passed over", p0p1.c_str(), p1.c_str()},
            {"empty and missing elements skipped", gap_p1.c_str(), p1.c_str()},
        };
        size_t starts = 0;
        for (const path_case &c : cases) {
            SCOPED_TRACE(c.name);
            if (c.path) setenv("PATH", c.path, 1);
            else unsetenv("PATH");
            const take_result r = take();
            EXPECT_EQ(r.rc, 0);
            if (!c.exe) {
                EXPECT_EQ(r.mech, "stub");
                // Nothing to start, so no start check either.
                EXPECT_LT(r.ms, 80);
                EXPECT_EQ(read_runs().size(), starts) << "a program was started";
            } else {
                EXPECT_EQ(r.mech, "systemd-inhibit");
                const std::vector<fake_run> runs = wait_runs(++starts);
                if (!runs.empty()) {
                    EXPECT_EQ(runs.back().exe, c.exe);
                }
            }
            tav_plat_inhibit_off();
            expect_no_children();
        }
    });
}

TEST_F(Inhibit, FixedPathWinsOverPathListedFirst) {
    struct win_case {
        layout l;
        const char *exe;
    };
    const win_case cases[] = {
        {{slot::noexec, slot::fake}, kUsrLocal},
        {{slot::fake, slot::fake}, kUsrBin},
    };
    for (const win_case &c : cases) {
        SCOPED_TRACE(c.exe);
        run_isolated(c.l, [&c] {
            make_dirs(kStage + "/p1");
            place_fake(kStage + "/p1/systemd-inhibit");
            setenv("PATH", (kStage + "/p1:/usr/local/bin:/usr/bin").c_str(), 1);
            const take_result r = take();
            EXPECT_EQ(r.mech, "systemd-inhibit");
            const std::vector<fake_run> runs = wait_runs(1);
            if (!runs.empty()) {
                EXPECT_EQ(runs[0].exe, c.exe);
            }
            tav_plat_inhibit_off();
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

int spawn_fails(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *, char *const[],
                char *const[]) {
    return EAGAIN;
}

TEST_F(Inhibit, FailedForkReportsAndHoldsNothing) {
    run_isolated(kFakeAtUsrBin, [] {
        stranger s;
        const int fds = open_fd_count();
        EXPECT_EQ(take().mech, "systemd-inhibit");
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);

        tav_sys.posix_spawn = spawn_fails;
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

// ---- a host short of descriptors, a kernel without pidfds ---------------------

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

// Kernels the library must also work on, imitated with a seccomp filter that
// this process and its children inherit.
enum class old_kernel {
    no_pidfd_open,  // before 5.3: pidfd_open fails with ENOSYS
    no_waitid_pidfd,  // 5.3: pidfd_open works, waitid(P_PIDFD) fails with EINVAL
};

// Installs the filter; false where it cannot be built for this machine.
bool imitate(old_kernel k) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    std::printf("no seccomp architecture constant for this machine: kernel not imitated\n");
    return false;
#endif
    const bool pidfd_open_fails = k == old_kernel::no_pidfd_open;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // pidfd_open: ENOSYS, or allowed
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, pidfd_open_fails ? SECCOMP_RET_ERRNO | ENOSYS : SECCOMP_RET_ALLOW),
        // waitid(P_PIDFD, ...): EINVAL; any other waitid: allowed
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, P_PIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    EXPECT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    EXPECT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0) << std::strerror(errno);
    // The filter is in force: pidfd_open, then waitid on its result, as imitated.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    const bool open_failed = pidfd < 0 && errno == ENOSYS;
    siginfo_t info;
    const bool wait_failed = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 && errno == EINVAL;
    if (pidfd >= 0) close(pidfd);
    EXPECT_EQ(open_failed, pidfd_open_fails);
    EXPECT_TRUE(wait_failed);
    return open_failed == pidfd_open_fails && wait_failed;
}

// Without pidfds the start check pauses and reaps with waitpid, the release
// signals with kill and polls with waitpid; on 5.3 a pidfd exists but cannot
// be waited on, so the same must happen.
TEST_F(Inhibit, WorksOnOlderKernels) {
    struct kernel_case {
        old_kernel kernel;
        const char *mode;
        const char *mech;
        int64_t min_ms, max_ms;  // of the release
    };
    const kernel_case cases[] = {
        {old_kernel::no_pidfd_open, "exit", "stub", 0, 500},
        {old_kernel::no_pidfd_open, "hold", "systemd-inhibit", 0, 800},
        {old_kernel::no_pidfd_open, "pause", "systemd-inhibit", 0, 800},
        {old_kernel::no_pidfd_open, "silent", "stub", 0, 800},  // never echoes: pending
        {old_kernel::no_pidfd_open, "ignore_term", "systemd-inhibit", 800, 3000},
        {old_kernel::no_waitid_pidfd, "exit", "stub", 0, 500},
        {old_kernel::no_waitid_pidfd, "pause", "systemd-inhibit", 0, 800},
        {old_kernel::no_waitid_pidfd, "ignore_term", "systemd-inhibit", 800, 3000},
    };
    for (const kernel_case &c : cases) {
        SCOPED_TRACE(std::string(c.kernel == old_kernel::no_pidfd_open ? "no pidfd_open, " : "no waitid(P_PIDFD), ") +
                     c.mode);
        run_isolated(kFakeAtUsrBin, [&c] {
            if (!imitate(c.kernel)) return;
            setenv("TAV_FAKE_MODE", c.mode, 1);
            stranger s;
            const int fds = open_fd_count();
            const take_result r = take();
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.mech, c.mech);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const int64_t ms = timed_release();
            EXPECT_GE(ms, c.min_ms);
            EXPECT_LE(ms, c.max_ms);
            EXPECT_EQ(kill(runs[0].pid, 0), -1) << "the child is still there (or a zombie)";
            EXPECT_CHILDREN(s.pid);
            EXPECT_EQ(open_fd_count(), fds);
            EXPECT_TRUE(s.untouched());
        });
    }
}

// ---- the release ------------------------------------------------------------------

TEST_F(Inhibit, ReleaseEndsTheChildAndLeavesNothing) {
    struct release_case {
        const char *mode;  // the fake's behaviour
        bool ended_first;  // it ends on its own before the release
        int64_t min_ms, max_ms;
        const char *mech;  // what the take reported: pending counts as stub
    };
    const release_case cases[] = {
        {"hold", false, 0, 800, "systemd-inhibit"},            // ends at end of input
        {"slow_eof", false, 0, 800, "systemd-inhibit"},        // ends shortly after end of input, unsignalled
        {"pause", false, 0, 800, "systemd-inhibit"},           // ignores end of input, ends on SIGTERM
        {"silent", false, 0, 800, "stub"},                     // never answers (pending), ends on SIGTERM
        {"linger", true, 0, 500, "stub"},                      // already ended: reaped at once
        {"ignore_term", false, 800, 3000, "systemd-inhibit"},  // SIGKILL after about a second
    };
    for (const release_case &c : cases) {
        SCOPED_TRACE(c.mode);
        run_isolated(kFakeAtUsrBin, [&c] {
            setenv("TAV_FAKE_MODE", c.mode, 1);
            // A short wind-up leaves the most room within the library's wait
            // for an end of its own on a loaded machine.
            if (std::strcmp(c.mode, "slow_eof") == 0) setenv("TAV_FAKE_MS", "10", 1);
            stranger s;
            const int fds = open_fd_count();
            EXPECT_EQ(take().mech, c.mech);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const pid_t child = runs[0].pid;
            if (c.ended_first) {
                const int64_t until = mono_ms() + 10000;
                while (proc_state(child) != 'Z' && mono_ms() < until) usleep(2000);
                EXPECT_EQ(proc_state(child), 'Z');
            }
            const int64_t ms = timed_release();
            EXPECT_GE(ms, c.min_ms);
            EXPECT_LE(ms, c.max_ms);
            EXPECT_EQ(kill(child, 0), -1) << "child " << child << " still there (or a zombie)";
            if (std::strcmp(c.mode, "slow_eof") == 0) {
                // Given the time to wind up after its input closed, it was
                // not signalled while doing so.
                EXPECT_EQ(read_ended(), std::vector<pid_t>{child});
            }
            EXPECT_CHILDREN(s.pid);
            EXPECT_EQ(open_fd_count(), fds);
            EXPECT_LT(timed_release(), 500) << "second release";
            EXPECT_TRUE(s.untouched());
        });
    }
}

TEST_F(Inhibit, ReleaseInStubModeTouchesNoProcess) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "exit", 1);
        stranger s;
        EXPECT_EQ(take().mech, "stub");
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        // A stranger now holds the pid the stub child had.
        stranger reuse(runs[0].pid);
        tav_plat_inhibit_off();
        tav_plat_inhibit_off();
        EXPECT_TRUE(s.untouched());
        EXPECT_TRUE(reuse.untouched());
    });
}

TEST_F(Inhibit, TakeWhileHeldReplacesTheChild) {
    run_isolated(kFakeAtUsrBin, [] {
        EXPECT_EQ(take().mech, "systemd-inhibit");
        ASSERT_EQ(wait_runs(1).size(), 1u);
        EXPECT_EQ(take(1).mech, "systemd-inhibit");
        const std::vector<fake_run> runs = wait_runs(2);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_NE(runs[0].pid, runs[1].pid);
        EXPECT_EQ(kill(runs[0].pid, 0), -1) << "the first child is still there";
        EXPECT_EQ(runs[1].args.at(2), "idle:sleep:handle-lid-switch");
        EXPECT_CHILDREN(runs[1].pid);
        tav_plat_inhibit_off();
        expect_no_children();
    });
}

// A copy of the host made by fork is not the child's parent: its release
// must neither signal nor reap the child.
TEST_F(Inhibit, ReleaseInForkedCopyLeavesTheChildAlone) {
    run_isolated(kFakeAtUsrBin, [] {
        EXPECT_EQ(take().mech, "systemd-inhibit");
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        const pid_t copy = fork();
        if (copy == 0) {
            const int64_t t0 = mono_ms();
            tav_plat_inhibit_off();
            _exit(mono_ms() - t0 < 500 ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(copy, &st, 0), copy);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the copy's release was slow or failed: " << st;
        usleep(50000);
        EXPECT_EQ(proc_state(runs[0].pid), 'S') << "the child was signalled by the copy";
        EXPECT_LT(timed_release(), 800);
        expect_no_children();
    });
}

// ---- hosts that take the reaping out of the library's hands ----------------------

TEST_F(Inhibit, HostThatReapsTheChildItself) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "linger", 1);
        EXPECT_EQ(take().mech, "stub");  // never echoes: pending until it ends
        int st = 0;
        const pid_t reaped = waitpid(-1, &st, 0);
        const std::vector<fake_run> runs = wait_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(reaped, runs[0].pid);
        // A new child of the host now has the pid the library knew.
        stranger reuse(reaped);
        EXPECT_LT(timed_release(), 500);
        EXPECT_TRUE(reuse.untouched()) << "the release signalled or reaped the stranger at pid " << reaped;
        EXPECT_CHILDREN(reuse.pid);
    });
}

TEST_F(Inhibit, HostThatIgnoresSigchld) {
    struct ign_case {
        const char *mode;
        bool ended_first;  // gone (and reaped by the system) before the release
        int64_t max_ms;
        const char *mech;
    };
    const ign_case cases[] = {
        {"hold", false, 800, "systemd-inhibit"},
        {"linger", true, 500, "stub"},
        {"ignore_term", false, 3000, "systemd-inhibit"},
    };
    for (const ign_case &c : cases) {
        SCOPED_TRACE(c.mode);
        run_isolated(kFakeAtUsrBin, [&c] {
            signal(SIGCHLD, SIG_IGN);
            setenv("TAV_FAKE_MODE", c.mode, 1);
            EXPECT_EQ(take().mech, c.mech);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const pid_t child = runs[0].pid;
            pid_t reuse_pid = 0;
            if (c.ended_first) {
                EXPECT_TRUE(wait_gone(child, 10000));
                reuse_pid = child;
            }
            stranger s(reuse_pid);
            const int64_t ms = timed_release();
            EXPECT_LE(ms, c.max_ms);
            EXPECT_TRUE(wait_gone(child, 100) || child == s.pid);
            EXPECT_TRUE(s.untouched());
            EXPECT_CHILDREN(s.pid);
            signal(SIGCHLD, SIG_DFL);  // so that the stranger's end can be read
        });
    }
}

// ---- the hold ends with the host ----------------------------------------------------

TEST_F(Inhibit, ChildEndsWhenTheHostEnds) {
    struct end_case {
        const char *name;
        bool killed;  // SIGKILL, else _exit without a release
    };
    const end_case cases[] = {{"_exit without release", false}, {"SIGKILL", true}};
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated(kFakeAtUsrBin, [&c] {
            // Pid 1 of the namespace gets the orphaned child anyway; the flag
            // keeps that true should the body ever run outside one.
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            const pid_t host = fork();
            if (host == 0) {
                const take_result r = take();
                if (r.mech != "systemd-inhibit") _exit(2);
                if (!c.killed) _exit(0);
                for (;;) pause();
            }
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const pid_t child = runs[0].pid;
            if (c.killed) {
                usleep(150000);  // past the host's start check
                kill(host, SIGKILL);
            }
            int st = 0;
            ASSERT_EQ(waitpid(host, &st, 0), host);
            if (c.killed) {
                EXPECT_TRUE(WIFSIGNALED(st)) << st;
            } else {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "host status " << st;
            }
            // The child, now ours, ends by itself once its input is closed.
            const int64_t t0 = mono_ms();
            pid_t r = 0;
            while ((r = waitpid(child, &st, WNOHANG)) == 0 && mono_ms() - t0 < 3000) usleep(2000);
            EXPECT_EQ(r, child) << "the child outlived its host by " << mono_ms() - t0 << " ms";
            if (r == child) {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
            }
            EXPECT_LT(mono_ms() - t0, 1000);
        });
    }
}

// ---- the grant check, loss, retake ---------------------------------------------

tav_inhibit_info inhibit_info() {
    tav_inhibit_info i;
    tav_plat_inhibit_get(&i);
    return i;
}

// Polls the inhibitor as the watcher does (its descriptors, then the poll
// call) until it reports an event; TAV_INHIBIT_EVENT_NONE after timeout_ms.
int watch_inhibitor(int timeout_ms) {
    const int64_t until = mono_ms() + timeout_ms;
    for (;;) {
        int child_fd, grant_fd;
        tav_plat_inhibit_fds(&child_fd, &grant_fd);
        pollfd p[2] = {{child_fd, POLLIN, 0}, {grant_fd, POLLIN, 0}};
        const int64_t left = until - mono_ms();
        poll(p, 2, static_cast<int>(std::clamp<int64_t>(left, 0, 50)));
        const int ev = tav_plat_inhibit_poll();
        if (ev != TAV_INHIBIT_EVENT_NONE || left <= 0) return ev;
    }
}

// What the child does, and what the take and then the watcher see.
TEST_F(Inhibit, GrantIsSeenByTheEchoAndTimed) {
    struct grant_case {
        const char *mode;
        const char *ms;             // TAV_FAKE_MS
        int32_t state;              // right after the take
        int event;                  // then seen by watching
        int32_t later;              // the state after that event
        const char *reason;         // "": none
    };
    const grant_case cases[] = {
        {"hold", "0", TAV_INHIBIT_HELD, TAV_INHIBIT_EVENT_NONE, TAV_INHIBIT_HELD, ""},
        {"noisy", "0", TAV_INHIBIT_HELD, TAV_INHIBIT_EVENT_NONE, TAV_INHIBIT_HELD, ""},
        {"grant_after", "300", TAV_INHIBIT_PENDING, TAV_INHIBIT_EVENT_GRANTED, TAV_INHIBIT_HELD, ""},
        {"fail_after", "0", TAV_INHIBIT_STUB, TAV_INHIBIT_EVENT_NONE, TAV_INHIBIT_STUB, "Failed to inhibit: Access denied"},
        {"fail_after", "300", TAV_INHIBIT_PENDING, TAV_INHIBIT_EVENT_LOST, TAV_INHIBIT_STUB,
         "Failed to inhibit: Access denied"},
        {"exit", "0", TAV_INHIBIT_STUB, TAV_INHIBIT_EVENT_NONE, TAV_INHIBIT_STUB, "systemd-inhibit ended: exit status 0"},
    };
    for (const grant_case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.ms);
        run_isolated(kFakeAtUsrBin, [&c] {
            setenv("TAV_FAKE_MODE", c.mode, 1);
            setenv("TAV_FAKE_MS", c.ms, 1);
            const int64_t t0 = mono_ms();
            ASSERT_EQ(tav_plat_inhibit_take(0, "render job"), 0);
            const int64_t take_ms = mono_ms() - t0;
            tav_inhibit_info i = inhibit_info();
            EXPECT_EQ(i.state, c.state) << i.reason;
            EXPECT_STREQ(i.why, "render job");
            EXPECT_STREQ(i.who, "velmora-tavrin");
            EXPECT_STREQ(i.what, "idle:sleep");
            // The check ends as soon as the answer is known, at 100 ms at the latest.
            if (c.state != TAV_INHIBIT_PENDING) { EXPECT_LT(take_ms, 80); }
            if (c.state == TAV_INHIBIT_HELD) { EXPECT_LE(i.granted_ms, take_ms); }
            EXPECT_LT(take_ms, 400);
            EXPECT_EQ(watch_inhibitor(c.event == TAV_INHIBIT_EVENT_NONE ? 150 : 5000), c.event);
            i = inhibit_info();
            EXPECT_EQ(i.state, c.later);
            EXPECT_STREQ(i.reason, c.reason);
            if (c.event == TAV_INHIBIT_EVENT_GRANTED) { EXPECT_GE(i.granted_ms, 250); }
            if (c.later == TAV_INHIBIT_HELD) { EXPECT_GT(i.pid, 0); }
            if (c.later == TAV_INHIBIT_STUB) { EXPECT_EQ(i.pid, 0); }
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].args.at(6), "render job");
            tav_plat_inhibit_off();
            EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_NONE);
            expect_no_children();
        });
    }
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

TEST_F(Inhibit, NotFoundIsStubWithItsReason) {
    run_isolated(kNoFixedPath, [] {
        unsetenv("PATH");
        ASSERT_EQ(tav_plat_inhibit_take(1, ""), 0);
        const tav_inhibit_info i = inhibit_info();
        EXPECT_EQ(i.state, TAV_INHIBIT_STUB);
        EXPECT_STREQ(i.reason, "systemd-inhibit not found");
        EXPECT_STREQ(i.why, "keep-awake");
        EXPECT_STREQ(i.what, "idle:sleep:handle-lid-switch");
        EXPECT_EQ(i.granted_ms, -1);
        int child_fd, grant_fd;
        tav_plat_inhibit_fds(&child_fd, &grant_fd);
        EXPECT_EQ(child_fd, -1);
        EXPECT_EQ(grant_fd, -1);
        tav_plat_inhibit_off();
    });
}

// The child killed during a hold: the watcher's poll reaps it and says so, the
// retake holds again with the same arguments.
TEST_F(Inhibit, LostChildIsReportedAndRetaken) {
    run_isolated(kFakeAtUsrBin, [] {
        ASSERT_EQ(tav_plat_inhibit_take(1, "db dump"), 0);
        tav_inhibit_info i = inhibit_info();
        ASSERT_EQ(i.state, TAV_INHIBIT_HELD);
        const pid_t first = i.pid;
        EXPECT_EQ(watch_inhibitor(50), TAV_INHIBIT_EVENT_NONE);
        kill(first, SIGKILL);
        const int64_t t0 = mono_ms();
        EXPECT_EQ(watch_inhibitor(5000), TAV_INHIBIT_EVENT_LOST);
        EXPECT_LT(mono_ms() - t0, 1000);
        i = inhibit_info();
        EXPECT_EQ(i.state, TAV_INHIBIT_STUB);
        EXPECT_STREQ(i.reason, "systemd-inhibit ended: killed by signal 9");
        EXPECT_EQ(i.pid, 0);
        expect_no_children();  // reaped

        ASSERT_EQ(tav_plat_inhibit_retake(), 0);
        i = inhibit_info();
        EXPECT_EQ(i.state, TAV_INHIBIT_HELD);
        EXPECT_EQ(i.retakes, 1);
        EXPECT_NE(i.pid, first);
        EXPECT_STREQ(i.why, "db dump");
        EXPECT_STREQ(i.what, "idle:sleep:handle-lid-switch");
        EXPECT_EQ(wait_runs(2).size(), 2u);
        tav_plat_inhibit_off();
        expect_no_children();
    });
}

// Denies one system call with ENOSYS in this process and its children.
bool deny_syscall(long nr) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    (void)nr;
    std::printf("no seccomp architecture constant for this machine\n");
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    EXPECT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    EXPECT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0) << std::strerror(errno);
    return true;
}

// A sandbox that refuses pidfd_send_signal: the release still ends a child
// that ignores end of input (SIGTERM) or SIGTERM too (SIGKILL), by kill.
TEST_F(Inhibit, SignalsReachTheChildWithoutPidfdSendSignal) {
    struct sig_case {
        const char *mode;
        int64_t min_ms, max_ms;
    };
    const sig_case cases[] = {{"pause", 0, 800}, {"ignore_term", 800, 3000}};
    for (const sig_case &c : cases) {
        SCOPED_TRACE(c.mode);
        run_isolated(kFakeAtUsrBin, [&c] {
            if (!deny_syscall(SYS_pidfd_send_signal)) return;
            setenv("TAV_FAKE_MODE", c.mode, 1);
            stranger s;
            ASSERT_EQ(tav_plat_inhibit_take(0, nullptr), 0);
            const std::vector<fake_run> runs = wait_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            const int64_t ms = timed_release();
            EXPECT_GE(ms, c.min_ms);
            EXPECT_LE(ms, c.max_ms);
            EXPECT_TRUE(wait_gone(runs[0].pid, 100)) << "the release left the child running";
            EXPECT_CHILDREN(s.pid);
            EXPECT_TRUE(s.untouched());
        });
    }
}

int pidfd_open_fails(pid_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}

// Without pidfds the child is known by its pid and start time: once the host
// has reaped it and a new child of the host got its pid, neither the watcher's
// poll nor the release may signal or reap that one.
TEST_F(Inhibit, ReusedPidWithoutPidfdsGetsNoSignal) {
    run_isolated(kFakeAtUsrBin, [] {
        tav_sys.pidfd_open = pidfd_open_fails;
        setenv("TAV_FAKE_MODE", "pause", 1);
        ASSERT_EQ(tav_plat_inhibit_take(0, nullptr), 0);
        const tav_inhibit_info i = inhibit_info();
        int child_fd, grant_fd;
        tav_plat_inhibit_fds(&child_fd, &grant_fd);
        EXPECT_EQ(child_fd, -1);
        ASSERT_GT(i.pid, 0);
        kill(i.pid, SIGKILL);
        int st = 0;
        EXPECT_EQ(waitpid(i.pid, &st, 0), i.pid);  // the host reaps it itself
        stranger reuse(i.pid);
        EXPECT_EQ(tav_plat_inhibit_poll(), TAV_INHIBIT_EVENT_LOST);
        EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_STUB);
        EXPECT_TRUE(reuse.untouched()) << "the poll signalled or reaped the stranger at pid " << i.pid;
        tav_plat_inhibit_off();
        EXPECT_TRUE(reuse.untouched()) << "the release signalled or reaped the stranger at pid " << i.pid;
        tav_sys_reset();
    });
}

// In a forked copy of the host: forget closes its copies of the descriptors,
// touches nothing of the parent's child, and the record reads none.
TEST_F(Inhibit, ForgetInForkedCopyClosesOnlyItsCopies) {
    run_isolated(kFakeAtUsrBin, [] {
        const int fds = open_fd_count();
        ASSERT_EQ(tav_plat_inhibit_take(0, nullptr), 0);
        const pid_t child = inhibit_info().pid;
        const pid_t copy = fork();
        if (copy == 0) {
            tav_plat_inhibit_forget();
            tav_inhibit_info i;
            tav_plat_inhibit_get(&i);
            const bool ok = open_fd_count() == fds && i.state == TAV_INHIBIT_NONE && i.pid == 0 &&
                            tav_plat_inhibit_poll() == TAV_INHIBIT_EVENT_NONE;
            tav_plat_inhibit_off();
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(copy, &st, 0), copy);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
        EXPECT_EQ(watch_inhibitor(100), TAV_INHIBIT_EVENT_NONE) << "the copy ended the child";
        EXPECT_EQ(inhibit_info().state, TAV_INHIBIT_HELD);
        EXPECT_EQ(inhibit_info().pid, child);
        tav_plat_inhibit_off();
        expect_no_children();
    });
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
