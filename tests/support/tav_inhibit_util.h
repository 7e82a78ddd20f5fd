/* SPDX-License-Identifier: MIT */
// What the sleep-inhibitor tests (test_inhibit_*.cpp) share: the namespaced
// runner, the layouts of systemd-inhibit's fixed places, and readers of the
// stand-in's log and of this process's children.
//
// Every test runs its body in a child that has its own mount namespace (the
// fixed places of systemd-inhibit get a fake, a non-executable file or a
// directory bind-mounted over them) and its own pid namespace, where it is
// pid 1: a runaway kill can reach nothing outside, orphans come back to the
// body for reaping, pids are handed out in order (so a test can put a
// stranger on a pid that the library knew), and whatever the body leaves
// behind dies with it.  The body reports through gtest in the child; its exit
// status tells the parent whether anything failed.
#ifndef TAV_INHIBIT_UTIL_H
#define TAV_INHIBIT_UTIL_H

#include "tav_internal.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tavtest {

// Scratch space inside the namespace, on the tmpfs that covers /usr/local/bin.
inline const std::string kStage = "/usr/local/bin/.tav";
inline const std::string kLog = kStage + "/log";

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

// ---- inside the namespace ----------------------------------------------------

void write_file(const std::string &path, const std::string &text, mode_t mode);

// Makes path run the fake: an empty file with the fake bind-mounted over it.
void place_fake(const std::string &path);

void make_dirs(const std::string &path);

// One start of the fake, as it logged it.
struct fake_run {
    int pid = -1;
    std::vector<std::string> args;
    std::vector<int> fds;
    std::string in, out, err, exe, sigblk, sigign;
    std::string env_log;  // the SYSTEMD_LOG_* variables it was given, one per line
};

std::vector<fake_run> read_runs();

// Pids of the fakes that logged an end of their own ("slow_eof" mode).
std::vector<pid_t> read_ended();

// Waits until the fake has logged n starts (it logs after its own start-up,
// which may outlast the library's 100 ms start check on a loaded machine).
std::vector<fake_run> wait_runs(size_t n);

// The state letter of /proc/PID/stat, or 0 when there is no such process.
char proc_state(pid_t pid);

// Pids whose parent is this process, zombies included.
std::vector<pid_t> my_children();

// "pid state cmdline" for each pid, for failure messages.
std::string describe(const std::vector<pid_t> &pids);

std::string logged_pids();

// The children of this process are exactly want.
#define EXPECT_CHILDREN(...)                                                  \
    do {                                                                      \
        const std::vector<pid_t> kids = my_children();                        \
        EXPECT_EQ(kids, (std::vector<pid_t>{__VA_ARGS__})) << describe(kids) << logged_pids(); \
    } while (0)

int open_fd_count();

// Polls until pid no longer exists at all (not even as a zombie).
bool wait_gone(pid_t pid, int timeout_ms);

// A child of the body that only waits; it dies from the first signal it gets.
// Stands in for a process that the library must never signal.
struct stranger {
    pid_t pid = -1;

    // Starts it at pid want when want > 0.  The pid namespace is fresh and
    // only the body forks in it, so the pid after want - 1 is want, once the
    // kernel has freed it: an ended process vanishes from kill() a moment
    // before its number is free again, hence the retries.
    explicit stranger(pid_t want = 0);
    ~stranger();
    stranger(const stranger &) = delete;
    stranger &operator=(const stranger &) = delete;

    // Makes last the pid handed out last in this pid namespace.
    static void set_last_pid(pid_t last);
    // Still running, unsignalled.
    bool untouched() const;
};

// The result of one take: its return value, the mechanism and its duration.
struct take_result {
    int rc;
    std::string mech;
    int64_t ms;
};

take_result take(int keep_display = 0);

int64_t timed_release();

// Nothing of the library is left among this process's children.
void expect_no_children();

// ---- the runner --------------------------------------------------------------

constexpr int kBodyTimeoutMs = 60000;

// Runs body in fresh mount and pid namespaces prepared by l; the test fails
// when the body reported a failure, crashed or hung.
void run_isolated(const layout &l, const std::function<void()> &body);

class Inhibit : public ::testing::Test {
protected:
    void SetUp() override { TAV_REQUIRE_MOUNT_PID_NS(); }
};

inline const layout kFakeAtUsrBin{slot::fake, slot::none};
inline const layout kNoFixedPath{slot::noexec, slot::none};

}  // namespace tavtest

#endif
