// SPDX-License-Identifier: MIT
// The watcher against real processes and the real platform layer: it sleeps
// without periodic wake-ups, sees a watched process end at once, keeps a hold
// while its process is an unreaped zombie; and forks at any moment leave the
// child a library with no hold, no lock held and none of the parent's
// descriptors.
#include "tav_internal.h"
#include "core_fixture.h"
#include "tav_inhibit_util.h"
#include "tav_process_util.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

using coretest::status_text;

using tavtest::hold_active;

using tavtest::context_switches;
using tavtest::new_thread;
using tavtest::thread_ids;
using tavtest::ms_until_inactive;

// Each test runs without systemd-inhibit on PATH (the hold goes on in stub
// mode, no child) unless it puts the stand-in there itself.
class Supervise : public tavtest::NoInhibitorOnPath {};

// An idle watcher sleeps in poll() with nothing due: a 60-minute hold, a
// watched process that lives on and an indefinite hold, each with its
// inhibitor granted (the stand-in at the fixed place), cost at most two
// wake-ups over two seconds.  (A stub hold is not idle: it retakes.)  A
// suite of its own, first in the file: this process has not called the
// library before the namespaced child is forked (a sanitizer build would
// take the fork handlers' lock and re-made mutex for a double lock).
TEST(SuperviseHeld, IdleWatcherMakesNoPeriodicWakeUps) {
    TAV_REQUIRE_MOUNT_PID_NS();
    tavtest::run_isolated(tavtest::kFakeAtUsrBin, [] {
        const pid_t child = tavtest::pausing_child();
        ASSERT_GT(child, 0);
        const std::string kinds[] = {R"({"mode":"minutes","minutes":60})",
                                     R"({"mode":"while_pid","pid":)" + std::to_string(child) + "}", "{}"};
        // A sanitizer starts its own helper thread with the first thread of the
        // process; let that happen before the watcher is looked for.
        std::thread([] {}).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const std::string &options : kinds) {
            SCOPED_TRACE(options);
            const std::set<int> before = thread_ids();
            ASSERT_EQ(tav_on(options.c_str()), 1) << tav_last_error();
            EXPECT_NE(status_text().find(R"("mechanism":"systemd-inhibit")"), std::string::npos);
            const int tid = new_thread(before);
            ASSERT_GT(tid, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its first pass is done
            const long s0 = context_switches(tid);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_LE(context_switches(tid) - s0, 2);
            EXPECT_TRUE(hold_active());
            tav_off();
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    });
}

// The end of a watched process (reaped by the host) ends the hold within tens
// of milliseconds; the bound is generous for a loaded machine.
TEST_F(Supervise, WatchedProcessEndIsSeenAtOnce) {
    const pid_t child = tavtest::pausing_child();
    ASSERT_EQ(tav_on((R"({"mode":"while_pid","pid":)" + std::to_string(child) + "}").c_str()), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(hold_active());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const int64_t took = ms_until_inactive(3000);
    EXPECT_GE(took, 0) << "the hold outlived its process";
    EXPECT_LE(took, 500);
}

// An ended child of the host that is not reaped yet still counts as alive;
// the hold ends once the host reaps it.
TEST_F(Supervise, ZombieChildKeepsTheHoldUntilReaped) {
    const pid_t child = fork();
    if (child == 0) {
        usleep(100 * 1000);
        _exit(0);
    }
    ASSERT_EQ(tav_on((R"({"mode":"while_pid","pid":)" + std::to_string(child) + "}").c_str()), 1);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(hold_active()) << "a zombie child ended the hold";
    waitpid(child, nullptr, 0);
    const int64_t took = ms_until_inactive(3000);
    EXPECT_GE(took, 0);
    EXPECT_LE(took, 1000);
}

// Whether this kernel raises POLLHUP on a pidfd when its process is reaped
// (and not before): a zombie's pidfd polled with no events stays quiet, and
// wakes once the zombie is reaped.
bool kernel_reports_reap() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd p{fd, 0, 0};
    const bool quiet_zombie = fd >= 0 && poll(&p, 1, 0) == 0;
    waitpid(child, nullptr, 0);
    p.revents = 0;
    const bool hup = fd >= 0 && poll(&p, 1, 1000) == 1 && (p.revents & POLLHUP);
    if (fd >= 0) close(fd);
    return quiet_zombie && hup;
}

// However late the host reaps its ended child, the hold ends within
// milliseconds of the reap (where the kernel reports reaps on the pidfd):
// the watcher waits for the reap itself, not on growing pauses.  The bound
// is generous for a loaded machine; the pauses alone would miss it at the
// longer delays.
TEST_F(Supervise, HoldEndsAtTheReapWhateverItsDelay) {
    if (!kernel_reports_reap()) GTEST_SKIP() << "this kernel raises no POLLHUP on a pidfd at the reap";
    for (const int delay_ms : {0, 10, 100, 300, 1000}) {
        SCOPED_TRACE("reap " + std::to_string(delay_ms) + " ms after the end");
        const pid_t child = tavtest::pausing_child();
        ASSERT_EQ(tav_on((R"({"mode":"while_pid","pid":)" + std::to_string(child) + "}").c_str()), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(child, SIGKILL);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        EXPECT_TRUE(hold_active()) << "a zombie ended the hold";
        waitpid(child, nullptr, 0);
        const int64_t took = ms_until_inactive(3000);
        EXPECT_GE(took, 0) << "the hold outlived the reap";
        EXPECT_LE(took, 50);
        tav_off();
    }
}

// 300 forks from one thread while another thread takes, reports and ends
// holds: each child finds the library free and reset, and may call every
// function (alarm(5) turns a hang into a failure).
TEST_F(Supervise, ForkStormLeavesEveryChildAWorkingLibrary) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 0; !stop.load(); ++i) {
            tav_on(i % 2 ? R"({"mode":"minutes","minutes":5})" : nullptr);
            char *t = tav_status();
            tav_free_string(t);
            if (i % 3 == 0) tav_off();
        }
    });
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(5);
            const bool none = status_text().rfind("{\"active\":0,\"mode\":\"none\"", 0) == 0;
            char *r = tav_report();
            const bool report = r && std::strstr(r, "\"inhibitor\":{\"state\":\"none\"");
            tav_free_string(r);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
            // The sanitizers' runtimes cannot start a thread in a child of a
            // threaded process: TSan finds a parent's thread id in use, and
            // ASan's allocator lock may be inherited taken.
            const bool on = true;
#else
            const bool on = tav_on(R"({"mode":"minutes","minutes":1})") == 1;
#endif
            const bool off = tav_off() == 1 && std::strcmp(tav_last_error(), "") == 0;
            _exit(none && report && on && off && tav_version()[0] ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
    }
    stop.store(true);
    busy.join();
    EXPECT_EQ(failed, 0);
}

// The links of this process's descriptors, by number.
std::map<int, std::string> fd_links() {
    std::map<int, std::string> out;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char link[256] = "";
            const std::string p = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
            if (n > 0) out[std::atoi(e->d_name)] = std::string(link, static_cast<size_t>(n));
        }
        closedir(d);
    }
    return out;
}

// A worker forked without exec does not report the parent's hold and holds
// none of the inhibitor's descriptors (its pipe, its pidfd, the watcher's).
TEST_F(Supervise, ForkedWorkerHasNoHoldAndNoInhibitorDescriptor) {
    char dir[] = "/tmp/tav-supervise-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/systemd-inhibit";
    ASSERT_EQ(symlink(TAV_FAKE_INHIBIT, link.c_str()), 0);
    setenv("PATH", dir, 1);
    setenv("TAV_FAKE_MODE", "hold", 1);
    const std::map<int, std::string> before = fd_links();
    ASSERT_EQ(tav_on(R"({"mode":"minutes","minutes":5})"), 1) << tav_last_error();
    std::map<int, std::string> added;
    for (const auto &[fd, target] : fd_links())
        if (!before.count(fd) || before.at(fd) != target) added[fd] = target;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        int bad = status_text().rfind("{\"active\":0", 0) == 0 ? 0 : 1;
        const std::map<int, std::string> now = fd_links();
        for (const auto &[fd, target] : added) {
            auto it = now.find(fd);
            if (it != now.end() && it->second == target) bad |= 2;
        }
        tav_off();  // touches nothing of the parent's
        _exit(bad);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the child reports a hold; 2: it holds a descriptor of the parent's hold";
    EXPECT_FALSE(added.empty()) << "the stand-in inhibitor made no descriptors";
    EXPECT_TRUE(hold_active()) << "the child's tav_off ended the parent's hold";
    tav_off();
    unsetenv("TAV_FAKE_MODE");
    unlink(link.c_str());
    rmdir(dir);
}

// A new process that gets the watched pid does not keep the hold.
TEST_F(Supervise, ReusedPidDoesNotKeepTheHold) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "TSan cannot follow a watcher started in a forked child";
#endif
    TAV_REQUIRE_MOUNT_PID_NS();
    const int st = tavtest::reused_pid_in_new_namespace(0);
    ASSERT_NE(st, -1) << "fork failed: " << std::strerror(errno);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the new process kept the hold; 2-5: set-up failed";
}

}  // namespace
