// SPDX-License-Identifier: MIT
// Whole holds (tav_on / tav_status / tav_report / tav_off of the shared
// library) against the real systemd-logind of tests/e2e/with-logind.sh: a
// lost inhibitor taken again in every mode, logind gone, grants that come
// late or never (a stand-in laid over /usr/bin/systemd-inhibit), strict
// holds, a hold on any cat beside systemd-inhibit's own, and a worker forked
// without exec that outlives its taker.
//
// The harness runs this program in a private mount namespace of its own, so
// a stand-in bind-mounted here is seen by this run alone.  The test that ends
// logind is defined last: gtest runs the tests in the order of the file.
#include "tav_logind_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tave2e;

// logind's pid as the harness started it; 0 when not told.
pid_t logind_pid() {
    const char *v = std::getenv("TAV_E2E_LOGIND_PID");
    return v ? static_cast<pid_t>(std::atoi(v)) : 0;
}

// Stops logind while it lives, so that a grant asked for meanwhile waits;
// logind goes on when dropped.
struct LogindPause {
    pid_t pid;
    explicit LogindPause(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
    ~LogindPause() { resume(); }
    LogindPause(const LogindPause &) = delete;
    LogindPause &operator=(const LogindPause &) = delete;
    void resume() {
        if (pid > 0) kill(pid, SIGCONT);
        pid = 0;
    }
};

// Samples the mechanism every 20 ms for ms; returns the first value other
// than want, or want when it held throughout.
std::string mechanism_stays(const char *want, long long ms) {
    const auto t0 = Clock::now();
    while (ms_since(t0) < ms) {
        const std::string m = status_field("mechanism");
        if (m != want) return m;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return want;
}

// Waits up to timeout_ms for a systemd-inhibit child other than old that
// logind lists alone; returns it, or -1.
pid_t wait_new_listed_child(pid_t old, long long timeout_ms) {
    pid_t now = -1;
    wait_ms([&] {
        now = our_inhibit_child();
        return now > 0 && now != old && only_inhibitor_of(list_inhibitors(), now);
    }, timeout_ms);
    return now > 0 && now != old && only_inhibitor_of(list_inhibitors(), now) ? now : -1;
}

// What must not change when the inhibitor is lost and taken again.
struct HoldFacts {
    std::string mode, pid, name;
    long remaining = 0;
};

HoldFacts facts() {
    return {status_field("mode"), status_field("pid"), status_field("name"),
            std::atol(status_field("remaining_s").c_str())};
}

void expect_same_hold(const HoldFacts &before) {
    const HoldFacts now = facts();
    EXPECT_EQ(now.mode, before.mode);
    EXPECT_EQ(now.pid, before.pid);
    EXPECT_EQ(now.name, before.name);
    EXPECT_LE(now.remaining, before.remaining);
    EXPECT_GE(now.remaining, before.remaining - 15) << "the deadline moved";
}

struct ModeCase {
    const char *label;
    const char *options;  // "PID" stands for the sleeper's pid
};

const ModeCase kModes[] = {
    {"indefinite", R"({"name":"e2e indefinite"})"},
    {"minutes", R"({"mode":"minutes","seconds":600,"name":"e2e minutes"})"},
    {"while_pid", R"({"mode":"while_pid","pid":PID,"name":"e2e while_pid"})"},
};

// The child SIGKILLed in each mode: with logind answering, a new inhibitor is
// listed and reported within 1.5 s; with logind paused, the hold says "stub"
// (the retake waits for its grant) until logind answers again.  Mode,
// deadline and name stay; the report counts both retakes.
TEST_F(Logind, KilledChildIsTakenAgainInEveryMode) {
    const pid_t logind = logind_pid();
    ASSERT_GT(logind, 0) << "TAV_E2E_LOGIND_PID is not set";
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(c.label);
        Sleeper target("/bin/sleep", "sleep");
        std::string opts = c.options;
        if (const size_t at = opts.find("PID"); at != std::string::npos)
            opts.replace(at, 3, std::to_string(target.pid));
        ASSERT_EQ(tav_on(opts.c_str()), 1) << tav_last_error();
        const std::string name = status_field("name");
        pid_t child = our_inhibit_child();
        ASSERT_GT(child, 0);
        ASSERT_NO_FATAL_FAILURE(expect_listed(child, "sleep:idle", name));
        const HoldFacts before = facts();

        auto t0 = Clock::now();
        kill(child, SIGKILL);
        const pid_t second = wait_new_listed_child(child, 3000);
        report((std::string(c.label) + ": killed child listed again").c_str(), ms_since(t0));
        ASSERT_GT(second, 0) << describe(list_inhibitors());
        EXPECT_LE(ms_since(t0), 1500);
        // logind lists the inhibitor before systemd-inhibit has started cat,
        // whose echo is the grant for the library: wait for it, or the pause
        // below could find a grant still on its way.
        EXPECT_GE(wait_ms([] { return status_field("mechanism") == "systemd-inhibit"; }, 1500), 0);
        EXPECT_EQ(report_field("inhibitor", "retakes"), "1");

        LogindPause pause(logind);
        t0 = Clock::now();
        kill(second, SIGKILL);
        EXPECT_GE(wait_ms([] { return status_field("mechanism") == "stub"; }, 1500), 0);
        report((std::string(c.label) + ": stub after the loss").c_str(), ms_since(t0));
        EXPECT_EQ(report_field("inhibitor", "state"), "pending");
        EXPECT_EQ(mechanism_stays("stub", 400), "stub") << "reported held while logind was paused";
        pause.resume();
        EXPECT_GT(wait_new_listed_child(second, 3000), 0) << describe(list_inhibitors());
        EXPECT_GE(wait_ms([] { return status_field("mechanism") == "systemd-inhibit"; }, 1500), 0);
        EXPECT_EQ(report_field("inhibitor", "state"), "held");
        EXPECT_EQ(report_field("inhibitor", "retakes"), "2");
        expect_same_hold(before);
        ASSERT_EQ(tav_off(), 1);
        wait_unlisted(2000);
    }
}

struct LateCase {
    const char *mode;      // of the stand-in, answering after 300 ms
    const char *finally;   // the mechanism once it has answered
    const char *state;     // the report's inhibitor state then
};

// A grant that comes after the start check is not claimed before it comes:
// tav_on returns in stub mode with the grant pending, and the hold becomes
// "systemd-inhibit" when it arrives.  A refusal keeps it "stub" throughout
// (the retakes on the back-off are refused too) with the reason kept.
TEST_F(Logind, LateGrantOrRefusal) {
    const LateCase cases[] = {
        {"grant_after", "systemd-inhibit", "held"},
        {"fail_after", "stub", "stub"},
    };
    for (const LateCase &c : cases) {
        SCOPED_TRACE(c.mode);
        StandIn fake(c.mode, "300");
        ASSERT_TRUE(fake.ok) << "bind mount over " << kInhibitPath << ": " << std::strerror(errno);
        const auto t0 = Clock::now();
        ASSERT_EQ(tav_on(R"({"name":"e2e late"})"), 1) << tav_last_error();
        const long long took = ms_since(t0);
        report((std::string(c.mode) + ": tav_on").c_str(), took);
        EXPECT_LT(took, 250) << "tav_on waited for the grant";
        EXPECT_EQ(status_field("mechanism"), "stub");
        if (took < 280) {
            EXPECT_EQ(report_field("inhibitor", "state"), "pending");
        }
        EXPECT_GE(wait_ms([&] { return report_field("inhibitor", "state") == c.state; }, 2000), 0)
            << report_field("inhibitor", "state");
        EXPECT_EQ(status_field("mechanism"), c.finally);
        if (std::strcmp(c.mode, "fail_after") == 0) {
            EXPECT_EQ(report_field("inhibitor", "reason"), "the login manager refused the sleep inhibitor: Access denied");
            EXPECT_EQ(mechanism_stays("stub", 2500), "stub");
            // Refused takes are tried again after 1 s, 2 s, ...: not anew
            // after each refusal.
            EXPECT_LE(std::atoi(report_field("inhibitor", "retakes").c_str()), 2);
            EXPECT_GE(wait_ms([] { return report_field("inhibitor", "state") == "stub"; }, 2000), 0);
            EXPECT_EQ(report_field("inhibitor", "reason"), "the login manager refused the sleep inhibitor: Access denied");
        } else {
            EXPECT_GE(std::atol(report_field("inhibitor", "granted_ms").c_str()), 250);
            EXPECT_EQ(report_field("inhibitor", "reason"), "");
        }
        EXPECT_EQ(tav_off(), 1);
        EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
    }
}

// The notification descriptor against the real logind: the child killed
// makes it readable, the report reads "stub" (a loss counted), and the
// retake's grant makes it readable again with the report "held".
TEST_F(Logind, NotifyDescriptorTellsTheLossAndTheRetake) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0) << tav_last_error();
    char buf[16];
    ASSERT_EQ(tav_on(R"({"name":"e2e notify"})"), 1) << tav_last_error();
    const pid_t child = our_inhibit_child();
    ASSERT_GT(child, 0);
    while (read(fd, buf, sizeof buf) > 0) {
    }
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "readable with nothing changed";
    kill(child, SIGKILL);
    ASSERT_EQ(poll(&p, 1, 1500), 1) << "the loss was not told";
    EXPECT_EQ(report_field("inhibitor", "losses"), "1");
    EXPECT_GE(wait_ms([&] {
                  while (read(fd, buf, sizeof buf) > 0) {
                  }
                  return report_field("inhibitor", "state") == "held";
              }, 1500), 0);
    EXPECT_EQ(report_field("inhibitor", "retakes"), "1");
    EXPECT_EQ(tav_off(), 1);
}

// With logind a strict hold is an ordinary one.
TEST_F(Logind, StrictHoldWithLogind) {
    ASSERT_EQ(tav_on(R"({"strict":true})"), 1) << tav_last_error();
    EXPECT_EQ(status_field("mechanism"), "systemd-inhibit");
    const pid_t child = our_inhibit_child();
    ASSERT_GT(child, 0);
    expect_listed(child, "sleep:idle");
}

// Without a login manager a strict hold fails with the reason, the record is
// reset and no child is left.
TEST_F(NoLogind, StrictHoldFails) {
    EXPECT_EQ(tav_on(R"({"strict":true,"mode":"minutes","seconds":60})"), 0);
    const std::string err = tav_last_error();
    EXPECT_EQ(err.rfind("sleep inhibitor not taken: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::strlen("sleep inhibitor not taken: ")) << "no reason given";
    EXPECT_EQ(status_field("active"), "0");
    EXPECT_EQ(status_field("mode"), "none");
    EXPECT_EQ(status_field("mechanism"), "none");
    EXPECT_EQ(report_field("inhibitor", "state"), "none");
    EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
}

// Writes all of text to fd (a pipe of the test).
void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The taker: holds, forks a worker without exec that reports its tav_status
// and then lives on, and ends without tav_off once the worker has reported.
[[noreturn]] void taker(int out) {
    if (tav_on(R"({"mode":"minutes","seconds":600,"name":"e2e taker"})") != 1) _exit(3);
    const pid_t worker = fork();
    if (worker < 0) _exit(4);
    if (worker == 0) {
        char *s = tav_status();
        write_all(out, std::to_string(getpid()) + " " + (s ? s : "null") + "\n");
        tav_free_string(s);
        close(out);
        for (;;) pause();
    }
    close(out);
    _exit(0);
}

// A worker forked without exec holds nothing of its taker: once the taker
// has ended, logind drops the inhibitor within about a second although the
// worker lives, and the worker's copy of the library reports no hold.
TEST_F(Logind, WorkerThatOutlivesItsTakerKeepsNoInhibitor) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "TSan cannot follow a watcher started in a forked child";
#endif
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        close(p[0]);
        taker(p[1]);
    }
    close(p[1]);
    std::string line;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) line.append(buf, static_cast<size_t>(n));
    close(p[0]);
    const int st = reap(host);
    const auto t0 = Clock::now();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "taker status " << st;
    const pid_t worker = static_cast<pid_t>(std::atoi(line.c_str()));
    ASSERT_GT(worker, 0) << "the worker said: " << line;
    const long long gone = wait_unlisted(3000);
    report("inhibitor gone after the taker ended", gone < 0 ? -1 : ms_since(t0));
    EXPECT_LE(ms_since(t0), 1200);
    EXPECT_EQ(kill(worker, 0), 0) << "the worker did not outlive its taker";
    EXPECT_NE(line.find("\"active\":0"), std::string::npos) << line;
    EXPECT_NE(line.find("\"mode\":\"none\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"mechanism\":\"none\""), std::string::npos) << line;
    kill(worker, SIGKILL);  // an orphan now: the harness's shell reaps it
}

// A hold on any process named cat never binds itself to the cat that the real
// systemd-inhibit runs once granted: when the host's own cat ends, the hold
// ends and logind drops the inhibitor.
TEST_F(Logind, AnyHoldOnCatEndsWithTheHostsCat) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const pid_t cat = spawn("/usr/bin/cat", {"cat"}, in[0]);
    close(in[0]);
    ASSERT_GT(cat, 0);
    ASSERT_EQ(tav_on(R"({"mode":"while_process","any":true,"name":"cat"})"), 1) << tav_last_error();
    EXPECT_EQ(status_field("pid"), std::to_string(cat));
    EXPECT_EQ(status_field("mechanism"), "systemd-inhibit");
    const pid_t child = our_inhibit_child();
    EXPECT_GT(child, 0);
    EXPECT_GE(wait_ms([&] { return children_of(child, "cat").size() == 1; }, 2000), 0) << "systemd-inhibit runs no cat";
    close(in[1]);  // the host's cat reads its end and exits
    reap(cat);
    EXPECT_GE(wait_ms([] { return status_field("active") == "0"; }, 3000), 0)
        << "the hold went on with pid " << status_field("pid");
    EXPECT_GE(wait_unlisted(3000), 0);
    tav_off();
}

// Near the end of the file: logind ends here.  Killed, then the child:
// "stub" within 1.5 s, and no claim of "systemd-inhibit" afterwards while
// the retakes fail.
TEST_F(Logind, LogindGoneThenChildKilled) {
    const pid_t logind = logind_pid();
    ASSERT_GT(logind, 0) << "TAV_E2E_LOGIND_PID is not set";
    ASSERT_EQ(tav_on(R"({"name":"e2e orphaned"})"), 1) << tav_last_error();
    const pid_t child = our_inhibit_child();
    ASSERT_GT(child, 0);
    ASSERT_NO_FATAL_FAILURE(expect_listed(child, "sleep:idle", "e2e orphaned"));
    kill(logind, SIGKILL);
    EXPECT_GE(wait_ms([] { return !list_inhibitors().ok; }, 3000), 0) << "logind still answers";
    const auto t0 = Clock::now();
    kill(child, SIGKILL);
    const long long stub = wait_ms([] { return status_field("mechanism") == "stub"; }, 1500);
    report("stub after the child of a dead logind was killed", stub < 0 ? -1 : ms_since(t0));
    EXPECT_GE(stub, 0);
    EXPECT_EQ(mechanism_stays("stub", 4000), "stub");
    EXPECT_NE(report_field("inhibitor", "state"), "held");
    EXPECT_GE(std::atoi(report_field("inhibitor", "retakes").c_str()), 2) << "the retakes stopped";
    EXPECT_EQ(status_field("name"), "e2e orphaned");
    EXPECT_EQ(tav_off(), 1);
    EXPECT_GE(wait_ms([] { return children_of(getpid()).empty(); }, 1000), 0)
        << "children:" << names(children_of(getpid()));
}

// After the test above logind is gone: a hold taken now starts in stub mode
// and keeps trying; once a new logind answers on the bus, the inhibitor is
// held within 1.5 s (its arrival is seen on the bus, not left to the
// back-off, which by then waits 4 s).  The notification descriptor turns
// readable for it.
// Runs after every Logind test (a suite of its own, defined after theirs),
// once logind has been killed by the last of them.
class LogindGone : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_LOGIND"))
            TAV_SKIP_OR_FAIL("needs a private systemd-logind: run through tests/e2e/with-logind.sh");
        tav_off();
    }
    void TearDown() override { tav_off(); }
};

TEST_F(LogindGone, HoldTakenWhileLogindStoppedIsHeldOnceItStarts) {
    ASSERT_FALSE(list_inhibitors().ok) << "logind still answers";
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0) << tav_last_error();
    ASSERT_EQ(tav_on(R"({"name":"e2e before logind"})"), 1) << tav_last_error();
    EXPECT_GE(wait_ms([] { return report_field("inhibitor", "state") == "stub"; }, 1500), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // two failed retakes: next in 4 s
    EXPECT_EQ(report_field("inhibitor", "state"), "stub");
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    pid_t logind = -1;
    char *const argv[] = {const_cast<char *>("/lib/systemd/systemd-logind"), nullptr};
    ASSERT_EQ(posix_spawn(&logind, argv[0], nullptr, nullptr, argv, environ), 0);
    const long long answers = wait_ms([] { return list_inhibitors().ok; }, 10000);
    ASSERT_GE(answers, 0) << "the new logind did not answer";
    const auto t0 = Clock::now();
    const long long held = wait_ms([] { return report_field("inhibitor", "state") == "held"; }, 5000);
    report("held after logind started answering", held < 0 ? -1 : ms_since(t0));
    EXPECT_GE(held, 0);
    EXPECT_LE(ms_since(t0), 1500);
    EXPECT_EQ(status_field("mechanism"), "systemd-inhibit");
    EXPECT_EQ(report_field("inhibitor", "why"), "e2e before logind");
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "no notification of the grant";
    EXPECT_EQ(tav_off(), 1);
    kill(logind, SIGTERM);
    waitpid(logind, nullptr, 0);
}

}  // namespace
