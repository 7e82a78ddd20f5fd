// SPDX-License-Identifier: MIT
// Fault injection through the tav_sys seam against the real platform layer,
// and how a hold ends when its host execs, forks or is killed; the X
// libraries' load tried again after a failure.
//
// The process enters a private mount namespace of its own once, before any
// test, and lays the stand-in systemd-inhibit (tests/standins/fake_inhibit.cpp) over
// /usr/bin/systemd-inhibit there; without a fixed path it is found through
// PATH instead.  Tests that need the stand-in skip (fail under CI=true) when
// neither can be arranged.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "core_fixture.h"
#include "platform/x11.h"
#include "tav_internal.h"
#include "tav_sys_fail.h"
#include "tav_reasons.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tavtest::reason;

using coretest::kResetReport;
using coretest::status_text;
using tavtest::count_children;
using tavtest::count_dir;
using tavtest::read_file;

constexpr const char *kFixed = "/usr/bin/systemd-inhibit";

// Set up once by FaultEnv: whether the stand-in is what the library finds.
bool g_fake_found = false;
std::string g_dir;

// Pids of the stand-ins started so far, from the log they append to.
std::vector<int> fake_pids(const std::string &log) {
    std::vector<int> pids;
    std::istringstream in(read_file(log));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("pid=", 0) == 0) pids.push_back(std::atoi(line.c_str() + 4));
    return pids;
}

// True once pid has ended: gone, or a zombie nobody has reaped yet.
bool ended(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const std::string st = read_file(path);
    if (st.empty()) return true;
    const size_t paren = st.rfind(')');
    return paren != std::string::npos && paren + 2 < st.size() && (st[paren + 2] == 'Z' || st[paren + 2] == 'X');
}

bool ends_within(int pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (ended(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended(pid);
}

class FaultEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/tav-faults-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        g_dir = tmpl;
        if (access(kFixed, F_OK) != 0) {
            // No fixed path: PATH leads to the stand-in.
            const std::string bin = g_dir + "/bin";
            mkdir(bin.c_str(), 0755);
            g_fake_found = symlink(TAV_FAKE_INHIBIT, (bin + "/systemd-inhibit").c_str()) == 0 &&
                           setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1) == 0;
            return;
        }
        // Still one thread here, so the whole process enters the namespace.
        if (!tavtest::can_unshare_mounts()) return;
        g_fake_found = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(TAV_FAKE_INHIBIT, kFixed, nullptr, MS_BIND, nullptr) == 0;
    }
    void TearDown() override {
        if (!g_dir.empty()) {
            unlink((g_dir + "/bin/systemd-inhibit").c_str());
            rmdir((g_dir + "/bin").c_str());
            rmdir(g_dir.c_str());
        }
    }
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new FaultEnv);

#define REQUIRE_FAKE_INHIBIT()                                                                           \
    do {                                                                                                 \
        if (!g_fake_found)                                                                               \
            TAV_SKIP_OR_FAIL("needs the stand-in systemd-inhibit (root and a private mount namespace)"); \
    } while (0)

// Each test gets its own stand-in log, in mode "hold" (reads its input until
// end of file), and the real system calls back afterwards.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = g_dir + "/fake-" + std::to_string(counter_++) + ".log";
        setenv("TAV_FAKE_LOG", log_.c_str(), 1);
        setenv("TAV_FAKE_MODE", "hold", 1);
        tav_off();
    }
    void TearDown() override {
        // The hold (and its watcher, which reads the clock) ends before the
        // seam is written.
        tav_off();
        tav_sys_reset();
        for (pid_t p : kill_) kill(p, SIGKILL);
        for (pid_t p : kill_) waitpid(p, nullptr, WNOHANG);
        unlink(log_.c_str());
        unsetenv("TAV_FAKE_LOG");
    }
    std::string log_;
    std::vector<pid_t> kill_;
    static inline int counter_ = 0;
};

// ---- fault injection ----------------------------------------------------------

// The faults that pick their victims by path or descriptor, which a count of
// calls (tav_sys_fail) cannot: an openat that fails for paths with a given
// ending, and a read interrupted once per descriptor.
const char *g_fail_suffix = nullptr;
int openat_fails_for_suffix(int dirfd, const char *path, int flags, ...) {
    const size_t n = std::strlen(path), m = std::strlen(g_fail_suffix);
    if (n >= m && std::strcmp(path + n - m, g_fail_suffix) == 0) {
        errno = EACCES;
        return -1;
    }
    return tav_sys_default.openat(dirfd, path, flags);
}

int g_last_interrupted_fd = -1;
ssize_t read_interrupted_once(int fd, void *buf, size_t n) {
    if (fd != g_last_interrupted_fd) {
        g_last_interrupted_fd = fd;
        errno = EINTR;
        return -1;
    }
    return tav_sys_default.read(fd, buf, n);
}

TEST_F(Faults, ForkFailureFailsTheTakeAndHoldsNothing) {
    REQUIRE_FAKE_INHIBIT();
    const int fds = count_dir("/proc/self/fd");
    tav_sys_fail("posix_spawn", 1, EAGAIN, TAV_FAIL_PERSIST);
    EXPECT_EQ(tav_on(nullptr), 0);
    EXPECT_STREQ(tav_last_error(), (std::string("fork failed: ") + std::strerror(EAGAIN)).c_str());
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_EQ(count_dir("/proc/self/fd"), fds) << "pipe ends left open";
    EXPECT_EQ(count_children(), 0);
    EXPECT_TRUE(fake_pids(log_).empty()) << "a child was started";
    // The seam restored, the next take works.
    tav_sys_reset();
    EXPECT_EQ(tav_on(nullptr), 1) << tav_last_error();
    EXPECT_NE(status_text().find("\"mechanism\":\"systemd-inhibit\""), std::string::npos);
}

TEST_F(Faults, ThreadFailureReleasesTheInhibitorAndResets) {
    REQUIRE_FAKE_INHIBIT();
    const int threads = count_dir("/proc/self/task");
    tav_sys_fail("pthread_create", 1, EAGAIN, TAV_FAIL_PERSIST);
    for (const char *opts : {"{\"mode\":\"minutes\",\"minutes\":5}", "{\"mode\":\"while_pid\",\"pid\":1}"}) {
        SCOPED_TRACE(opts);
        EXPECT_EQ(tav_on(opts), 0);
        EXPECT_STREQ(tav_last_error(), "pthread_create failed (11)");
        EXPECT_EQ(status_text(), kResetReport);
        EXPECT_EQ(count_dir("/proc/self/task"), threads);
        const std::vector<int> pids = fake_pids(log_);
        ASSERT_FALSE(pids.empty()) << "the inhibitor was never started";
        EXPECT_TRUE(ended(pids.back()) && kill(pids.back(), 0) != 0) << "inhibitor child not ended and reaped";
    }
    EXPECT_EQ(count_children(), 0);
}

// A way for the lookup in /proc to fail, and whether it still finds its process.
struct lookup_fault {
    const char *what;
    const char *entry;  // failed with err from its first call on, or none
    int err;
    const char *suffix;  // openat fails for paths with this ending, or none
    bool interrupt;      // each descriptor's first read interrupted
    bool still_found;
};

// Puts the fault's stand-ins into the seam, over a fresh one.
void install_fault(const lookup_fault &c) {
    tav_sys_reset();
    if (c.entry) {
        ASSERT_EQ(tav_sys_fail(c.entry, 1, c.err, TAV_FAIL_PERSIST), 0);
    }
    if (c.suffix) tav_sys.openat = openat_fails_for_suffix;
    if (c.interrupt) tav_sys.read = read_interrupted_once;
    g_fail_suffix = c.suffix;
    g_last_interrupted_fd = -1;
}

// Checks that a while_process hold on self is taken exactly when the lookup
// still finds it, and otherwise fails with its reason and holds nothing.
void expect_hold_on(const char *self, bool still_found) {
    const std::string opts = std::string("{\"mode\":\"while_process\",\"name\":\"") + self + "\"}";
    const int ok = tav_on(opts.c_str());
    if (still_found) {
        EXPECT_EQ(ok, 1) << tav_last_error();
    } else {
        EXPECT_EQ(ok, 0);
        EXPECT_STREQ(tav_last_error(), (std::string("process not found: ") + self).c_str());
        EXPECT_EQ(status_text(), kResetReport);
    }
}

TEST_F(Faults, ProcLookupPassesOverFilesItCannotRead) {
    // This process's comm and the base name of its first argument are both
    // "tav_fault_tests", and so are its forked child's: the lookup, which
    // never returns the caller, finds the child (or an earlier one).
    const char *self = "tav_fault_tests";
    EXPECT_NE(tav_plat_find_process(self), getpid());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    const int found = tav_plat_find_process(self);
    ASSERT_GT(found, 0);
    ASSERT_LE(found, child);
    const lookup_fault cases[] = {
        {"opendir fails", "opendir", EMFILE, nullptr, false, false},
        {"every openat fails", "openat", EACCES, nullptr, false, false},
        {"every read fails", "read", EIO, nullptr, false, false},
        {"comm files fail: found by cmdline", nullptr, 0, "/comm", false, true},
        {"cmdline files fail: found by comm", nullptr, 0, "/cmdline", false, true},
        {"reads interrupted once: retried", nullptr, 0, nullptr, true, true},
    };
    for (const lookup_fault &c : cases) {
        SCOPED_TRACE(c.what);
        const int fds = count_dir("/proc/self/fd");
        ASSERT_NO_FATAL_FAILURE(install_fault(c));
        EXPECT_EQ(tav_plat_find_process(self), c.still_found ? found : -1);
        expect_hold_on(self, c.still_found);
        tav_off();  // no watcher left to read the seam while it is written
        tav_sys_reset();
        EXPECT_EQ(count_dir("/proc/self/fd"), fds) << "descriptor left open";
    }
    g_fail_suffix = nullptr;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// pidfd_open failing for a reason other than "no such process" (no
// descriptor left, a sandbox) never reads as the process's death: the watch
// falls back to the pid and its start time, and where that fails too the
// failure says why.
TEST_F(Faults, PidfdOpenFailureIsNotDeath) {
    const std::string opts = "{\"mode\":\"while_pid\",\"pid\":" + std::to_string(getpid()) + "}";
    struct pidfd_case {
        const char *what;
        int pidfd_err;
        int openat_err;  // 0: /proc readable
        std::string want;  // "" : taken
    };
    const pidfd_case cases[] = {
        {"EMFILE: pid and start time", EMFILE, 0, ""},
        {"EACCES: pid and start time", EACCES, 0, ""},
        {"EMFILE and no /proc: the real reason", EMFILE, EMFILE,
         reason("watch_failed", static_cast<int>(getpid()), std::strerror(EMFILE))},
        {"ESRCH: gone", ESRCH, 0, reason("pid_not_alive", static_cast<int>(getpid()))},
    };
    for (const pidfd_case &c : cases) {
        SCOPED_TRACE(c.what);
        tav_sys_fail("pidfd_open", 1, c.pidfd_err, TAV_FAIL_PERSIST);
        if (c.openat_err) tav_sys_fail("openat", 1, c.openat_err, TAV_FAIL_PERSIST);
        const int ok = tav_on(opts.c_str());
        if (c.want.empty()) {
            EXPECT_EQ(ok, 1) << tav_last_error();
            EXPECT_NE(status_text().find("\"mode\":\"while_pid\""), std::string::npos);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(std::string(tav_last_error()), c.want);
        }
        tav_off();
        tav_sys_reset();
    }
}

// Without the monotonic clock no hold is taken (its deadline would be on
// another scale), and tav_now_ms stands still at its last value instead of
// jumping to the wall clock's.
TEST_F(Faults, BrokenMonotonicClockRefusesTheHold) {
    const int64_t last = tav_now_ms();
    tav_sys_fail("clock_gettime", 1, EINVAL, TAV_FAIL_PERSIST);
    const int64_t now = tav_now_ms();
    EXPECT_GE(now, last);
    EXPECT_LT(now, last + 1000);
    EXPECT_EQ(tav_on("{\"mode\":\"minutes\",\"minutes\":1}"), 0);
    EXPECT_EQ(std::string(tav_last_error()), reason("clock_failed", std::strerror(EINVAL)));
    EXPECT_EQ(status_text(), kResetReport);
    tav_sys_reset();
    ASSERT_EQ(tav_on("{\"mode\":\"minutes\",\"seconds\":0}"), 1) << tav_last_error();
    std::string end;
    for (int i = 0; i < 500 && (end = status_text()) != kResetReport; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(end, kResetReport);
}

// A failed load of the X server's libraries is no verdict for the process's
// life: the next use loads them again through the seam (a library installed
// meanwhile is found).  No X server is needed: the display named has none.
TEST(X11Load, FailedLoadIsTriedAgain) {
    const char *was = std::getenv("DISPLAY");
    const std::string saved = was ? was : "";
    setenv("DISPLAY", ":4093", 1);
    tav_sys_fail("dlopen", 1, ENOENT, TAV_FAIL_ONCE);
    char why[TAV_REASON_SIZE] = "";
    ASSERT_EQ(tav_x11_start(why, sizeof why), -1);
    EXPECT_STREQ(why, "cannot load libxcb.so.1");
    ASSERT_EQ(tav_sys_calls("dlopen"), 1) << "the X libraries were loaded before this test";
    why[0] = '\0';
    EXPECT_EQ(tav_x11_start(why, sizeof why), 1) << why;  // loaded: the set-up is under way
    EXPECT_EQ(tav_sys_calls("dlopen"), 4);  // libxcb, libxcb-screensaver, libXau
    tav_x11_release();
    tav_sys_reset();
    if (was) setenv("DISPLAY", saved.c_str(), 1);
    else unsetenv("DISPLAY");
}

// ---- how the host's fate ends the inhibitor -----------------------------------

// A host (tav_test_helper) with its standard output on a pipe.
struct Host {
    pid_t pid = -1;
    int out = -1;
    std::string buffered;

    bool start(const char *action) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(p[1], 1);
            execl(TAV_TEST_HELPER, "tav_test_helper", action, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        return true;
    }
    // The next line that starts with prefix, within timeout_ms ("" if none).
    std::string line(const char *prefix, int timeout_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl;
            while ((nl = buffered.find('\n')) != std::string::npos) {
                std::string l = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                if (l.rfind(prefix, 0) == 0) return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd pf = {out, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[512];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "";
            buffered.append(buf, static_cast<size_t>(n));
        }
    }
    void kill_and_reap() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Host() {
        kill_and_reap();
        if (out >= 0) close(out);
    }
};

class HostFate : public Faults {
protected:
    // Starts the host, waits for its hold and returns the stand-in's pid.
    int start(Host &h, const char *action) {
        if (!h.start(action)) return -1;
        const std::string ok = h.line("ok ");
        if (ok.find("\"mechanism\":\"systemd-inhibit\"") == std::string::npos) return -1;
        const std::vector<int> pids = fake_pids(log_);
        if (pids.empty()) return -1;
        kill_.push_back(pids.back());
        return pids.back();
    }
    int copy_pid(Host &h, const char *prefix) {
        const std::string l = h.line(prefix);
        const int p = l.empty() ? -1 : std::atoi(l.c_str() + std::strlen(prefix));
        if (p > 0) kill_.push_back(p);
        return p;
    }
};

TEST_F(HostFate, SigkillOfTheHostEndsTheInhibitor) {
    REQUIRE_FAKE_INHIBIT();
    Host h;
    const int fake = start(h, "pause");
    ASSERT_GT(fake, 0);
    EXPECT_FALSE(ended(fake));
    h.kill_and_reap();
    EXPECT_TRUE(ends_within(fake, 3000)) << "inhibitor outlived a killed host";
}

TEST_F(HostFate, ExecOfTheHostEndsTheInhibitorAtOnce) {
    REQUIRE_FAKE_INHIBIT();
    Host h;
    const int fake = start(h, "exec");
    ASSERT_GT(fake, 0);
    // The write end is close-on-exec: the new program holds nothing.
    EXPECT_TRUE(ends_within(fake, 3000)) << "inhibitor outlived the exec";
    EXPECT_FALSE(ended(h.pid)) << "the host itself should live on";
}

// A hold belongs to the process that took it: a forked copy drops its copy of
// the write end at the fork, so the inhibitor ends with the taker.
TEST_F(HostFate, ForkedCopyDoesNotKeepTheInhibitor) {
    REQUIRE_FAKE_INHIBIT();
    Host h;
    const int fake = start(h, "fork");
    ASSERT_GT(fake, 0);
    const int copy = copy_pid(h, "copy ");
    ASSERT_GT(copy, 0);
    h.kill_and_reap();
    EXPECT_TRUE(ends_within(fake, 3000)) << "inhibitor outlived its taker in a forked copy";
    EXPECT_FALSE(ended(copy));
    kill(copy, SIGKILL);
}

TEST_F(HostFate, ForkedCopysOffSendsNoSignal) {
    REQUIRE_FAKE_INHIBIT();
    Host h;
    const int fake = start(h, "fork-copy-off");
    ASSERT_GT(fake, 0);
    ASSERT_GT(copy_pid(h, "copy-off "), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended(fake)) << "the copy's tav_off ended the taker's inhibitor";
    // The copy dropped its write end; the taker's end alone remains.
    h.kill_and_reap();
    EXPECT_TRUE(ends_within(fake, 3000));
}

TEST_F(HostFate, TakersOffEndsTheInhibitorWhileTheCopyLives) {
    REQUIRE_FAKE_INHIBIT();
    Host h;
    const int fake = start(h, "fork-taker-off");
    ASSERT_GT(fake, 0);
    const int copy = copy_pid(h, "copy ");
    ASSERT_GT(copy, 0);
    EXPECT_FALSE(h.line("taker-off").empty());
    EXPECT_TRUE(ends_within(fake, 3000)) << "taker's tav_off left the inhibitor running";
    EXPECT_FALSE(ended(copy));
}

}  // namespace
