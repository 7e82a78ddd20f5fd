/* SPDX-License-Identifier: MIT */
// Helpers of the tests that run against the private systemd-logind of
// tests/e2e/with-logind.sh: logind's list of inhibitors (busctl ...
// ListInhibitors), processes from /proc, the library's status fields, and the
// Logind / NoLogind fixtures.
#ifndef TAV_LOGIND_UTIL_H
#define TAV_LOGIND_UTIL_H

#include "velmora_tavrin.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tave2e {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t0);

// Polls pred every 10 ms for up to timeout_ms.  Returns the milliseconds until
// it first held, or -1 when it never did.
template <class Pred>
inline long long wait_ms(Pred pred, long long timeout_ms) {
    const auto t0 = Clock::now();
    for (;;) {
        if (pred()) return ms_since(t0);
        if (ms_since(t0) > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Prints a measured time beside the test's output (-1: never happened).
void report(const char *what, long long ms);

// ---- logind's list of inhibitors ---------------------------------------------

struct Inhibitor {
    std::string what, who, why, mode;
    unsigned long uid = 0, pid = 0;
};

struct Listing {
    bool ok = false;
    std::string error;  // busctl's output when the call or the parse failed
    std::vector<Inhibitor> items;
};

// Asks logind for its inhibitors, e.g. the reply
//   a(ssssuu) 1 "sleep:idle" "velmora-tavrin" "keep-awake" "block" 0 2047
Listing list_inhibitors();

std::string describe(const Listing &l);

// True when the list was read and names exactly one inhibitor, held by pid.
bool only_inhibitor_of(const Listing &l, pid_t pid);

bool no_inhibitor(const Listing &l);

// ---- processes -------------------------------------------------------------------

struct Proc {
    pid_t pid = 0, ppid = 0, pgrp = 0;
    char state = '?';
    std::string comm;
};

bool read_proc(pid_t pid, Proc &p);

// Children of parent (zombies included: an unreaped child is still a child).
std::vector<Proc> children_of(pid_t parent, const char *comm = nullptr);

// A process that still runs: it exists and is not a zombie waiting for its
// reaper (a zombie holds no descriptors, so no inhibitor either).
bool running(pid_t pid);

// Running processes of the process group pgrp.
std::vector<Proc> running_in_group(pid_t pgrp);

std::string names(const std::vector<Proc> &ps);

// Reaps pid, waiting up to timeout_ms, then kills it.  Returns its status.
int reap(pid_t pid, long long timeout_ms = 5000);

// Starts argv[0] at path with standard input from the read end of in_pipe
// (when given) and standard output into out_pipe (when given), in a process
// group of its own.  Returns the pid, or -1.
pid_t spawn(const char *path, const std::vector<std::string> &args, int in_fd = -1, int out_fd = -1);

// A child that runs until it is killed; killed and reaped when dropped.
struct Sleeper {
    pid_t pid = -1;
    explicit Sleeper(const char *path, const char *argv0) { pid = spawn(path, {argv0, "600"}); }
    ~Sleeper() { end(); }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;
    // Kills and reaps it now.
    void end();
};

// ---- the library's status -------------------------------------------------------

// The value of "key" in the status report, without quotes ("" when absent).
std::string status_field(const char *key);

// The value of key inside the object member obj of tav_report ("inhibitor",
// "display"), without quotes; "" when absent.  The report is compact JSON
// whose nested objects hold plain values only.
std::string report_field(const char *obj, const char *key);

// The single systemd-inhibit child of this process, or -1.
pid_t our_inhibit_child();

// ---- a stand-in for systemd-inhibit -------------------------------------------

inline constexpr char kInhibitPath[] = "/usr/bin/systemd-inhibit";

// The stand-in of tests/standins/fake_inhibit.cpp laid over the real systemd-inhibit
// (the first place the library looks) while it lives.  Only for the private
// mount namespaces of the harnesses in tests/e2e/.
struct StandIn {
    bool ok = false;
    // mode and ms go to the stand-in as TAV_FAKE_MODE and TAV_FAKE_MS.
    StandIn(const char *mode, const char *ms);
    ~StandIn();
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;
};

// Waits for logind to list exactly the one inhibitor of pid; checks it.
// why is the hold's name, "keep-awake" for a hold without one.
void expect_listed(pid_t pid, const std::string &what, const std::string &why = "keep-awake");

// Waits up to timeout_ms for logind's list to be empty; returns the time.
long long wait_unlisted(long long timeout_ms);

// ---- fixtures ---------------------------------------------------------------------

class Logind : public ::testing::Test {
protected:
    // Skips (fails under CI=true) outside the harness's logind run; waits
    // for logind's list to be empty.
    void SetUp() override;
    void TearDown() override;
};

class NoLogind : public ::testing::Test {
protected:
    // Skips (fails under CI=true) outside the harness's run without a bus.
    void SetUp() override;
    void TearDown() override;
};
}  // namespace tave2e

#endif  // TAV_LOGIND_UTIL_H
