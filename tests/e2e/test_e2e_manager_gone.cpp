// SPDX-License-Identifier: MIT
// The login manager killed while a hold holds its inhibitor, against the real
// one of the harness that runs this program: systemd-logind
// (tests/e2e/with-logind.sh) or elogind (tests/e2e/with-elogind.sh).  The
// inhibitor program outlives it with a dead descriptor, so the library learns
// of the loss from the system bus: the inhibitor part leaves "held" with the
// reason, the loss is counted and notified, and the useless child is ended.
// Where the harness's manager can be started again (systemd-logind), the
// inhibitor is taken again and listed.  Each run kills its manager, so this
// program holds this one test.
#include "tav_logind_util.h"
#include "tav_reasons.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using namespace tave2e;

// A login manager as its harness names it.
struct Manager {
    const char *run_var;  // set by the harness for the run with this manager
    const char *pid_var;  // the manager's pid
    const char *program;  // the inhibitor program the library runs
    const char *daemon;   // how to start it again, NULL where the harness does not say
};

const Manager kManagers[] = {
    {"TAV_E2E_LOGIND", "TAV_E2E_LOGIND_PID", "systemd-inhibit", "/lib/systemd/systemd-logind"},
    {"TAV_E2E_ELOGIND", "TAV_E2E_ELOGIND_PID", "elogind-inhibit", nullptr},
};

// The manager of this run, or NULL outside both harnesses.
const Manager *this_run() {
    for (const Manager &m : kManagers)
        if (std::getenv(m.run_var)) return &m;
    return nullptr;
}

// The single running child of this process named program, or -1.
pid_t running_child(const char *program) {
    pid_t found = -1;
    int n = 0;
    for (const Proc &p : children_of(getpid(), program))
        if (p.state != 'Z') found = p.pid, ++n;
    return n == 1 ? found : -1;
}

// Empties the notification descriptor of what it announced so far.
void drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(ManagerGone, KilledManagerIsALossAndTheHoldIsTakenAgain) {
    const Manager *m = this_run();
    if (!m) TAV_SKIP_OR_FAIL("needs a private login manager: run through tests/e2e/with-logind.sh or with-elogind.sh");
    const char *pid_text = std::getenv(m->pid_var);
    const pid_t manager = pid_text ? static_cast<pid_t>(std::atoi(pid_text)) : 0;
    ASSERT_GT(manager, 0) << m->pid_var << " is not set";
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0) << tav_last_error();

    ASSERT_EQ(tav_on(R"({"name":"manager gone"})"), 1) << tav_last_error();
    ASSERT_GE(wait_ms([] { return report_field("inhibitor", "state") == "held"; }, 3000), 0)
        << report_field("inhibitor", "reason");
    EXPECT_EQ(status_field("mechanism"), m->program);
    const pid_t child = running_child(m->program);
    ASSERT_GT(child, 0) << "children:" << names(children_of(getpid()));
    ASSERT_NO_FATAL_FAILURE(expect_listed(child, "sleep:idle", "manager gone"));
    EXPECT_EQ(report_field("inhibitor", "losses"), "0");
    drain(fd);

    const auto t0 = Clock::now();
    kill(manager, SIGKILL);
    const long long left = wait_ms([] { return report_field("inhibitor", "state") != "held"; }, 3000);
    report("the inhibitor left \"held\" after the manager was killed", left);
    ASSERT_GE(left, 0) << "still held, its child running: " << running(child);
    // The retake waits for the manager (or the back-off's first second), so
    // the loss and its reason stand at first.
    EXPECT_EQ(report_field("inhibitor", "state"), "stub");
    EXPECT_EQ(report_field("inhibitor", "reason"), tavtest::reason("manager_gone"));
    EXPECT_EQ(report_field("inhibitor", "losses"), "1");
    EXPECT_EQ(status_field("mechanism"), "stub");
    EXPECT_TRUE(readable(fd)) << "no notification of the loss";
    EXPECT_GE(wait_ms([&] { return !running(child); }, 2000), 0) << "the useless child still runs";
    EXPECT_EQ(status_field("name"), "manager gone");
    EXPECT_FALSE(list_inhibitors().ok) << "the manager still answers";
    report("the loss told, from the kill", ms_since(t0));

    if (!m->daemon) {
        EXPECT_EQ(tav_off(), 1);
        EXPECT_GE(wait_ms([] { return running_child("elogind-inhibit") < 0; }, 2000), 0);
        return;
    }
    // Started again: its arrival on the bus brings the retake, listed by a
    // new child.
    pid_t again = -1;
    char *const argv[] = {const_cast<char *>(m->daemon), nullptr};
    ASSERT_EQ(posix_spawn(&again, argv[0], nullptr, nullptr, argv, environ), 0);
    ASSERT_GE(wait_ms([] { return list_inhibitors().ok; }, 10000), 0) << "the new manager did not answer";
    const auto t1 = Clock::now();
    const long long held = wait_ms([] { return report_field("inhibitor", "state") == "held"; }, 5000);
    report("held again after the new manager answered", held < 0 ? -1 : ms_since(t1));
    EXPECT_GE(held, 0) << report_field("inhibitor", "reason");
    const pid_t second = running_child(m->program);
    EXPECT_GT(second, 0) << "children:" << names(children_of(getpid()));
    EXPECT_NE(second, child);
    if (second > 0) {
        EXPECT_NO_FATAL_FAILURE(expect_listed(second, "sleep:idle", "manager gone"));
    }
    EXPECT_GE(std::atoi(report_field("inhibitor", "retakes").c_str()), 1);
    EXPECT_EQ(report_field("inhibitor", "losses"), "1");
    EXPECT_EQ(status_field("mechanism"), m->program);
    EXPECT_EQ(tav_off(), 1);
    EXPECT_GE(wait_unlisted(2000), 0);
    kill(again, SIGTERM);
    waitpid(again, nullptr, 0);
}

}  // namespace
