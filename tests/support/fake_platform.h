/* SPDX-License-Identifier: MIT */
// The one fake platform layer, of the hold-core tests (their fixture and
// report helpers are in core_fixture.h), the leak tests and the fuzz target.
// fake_platform.cpp defines the platform layer's functions (tav_plat_*,
// tav_now_ms, tav_display_*, ...) with no processes, no forks and no sleeps:
// the inhibitor is a set of counters, the clock is settable, and the process
// table is a map the test fills.  Everything here may be called from any
// thread; the watcher calls the clock and the liveness test from its own.
#ifndef TAV_FAKE_PLATFORM_H
#define TAV_FAKE_PLATFORM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fake {

// Puts every setting and counter back to its default and makes the calling
// thread the "home" thread (calls from other threads are counted apart).
// Defaults: frozen clock at kStartMs, takes succeed with "systemd-inhibit",
// empty process table, clock gate open.  Call only with no hold and no watcher.
void reset();

inline constexpr int64_t kStartMs = 10'000'000;

// After reset(), the fixed world of the fuzz target and the leak tests: the
// process table 1 "systemd", 321 "sshd", 4242 "worker", 5000 and 5001 "twin"
// (alive) and 77777 "dead" (found by name, not alive); the real clock; a stub
// take says "fake stub"; the display part is unavailable ("no session bus");
// and no call logs, whose growth would read as a leak.
void use_fixed_world();

// ---- clock ------------------------------------------------------------------

// tav_now_ms reads CLOCK_MONOTONIC from now on.
void use_real_clock();
// tav_now_ms returns ms from now on, until changed again.
void set_clock_ms(int64_t ms);
int64_t clock_ms();

// Arms the gate: the next tav_now_ms call made by a thread other than the
// caller blocks (before reading the clock) until open_clock_gate().  This holds
// the watcher between its copy of the record and its expiry test.
void arm_clock_gate();
// Waits until a thread is blocked in the gate; false after timeout_ms.
bool wait_gate_entered(int timeout_ms);
// Lets the blocked thread (if any) go on and disarms the gate.
void open_clock_gate();
// Thread id of the last thread that entered the gate (0 if none).
pid_t gate_tid();

// Arms the release gate: the next tav_plat_inhibit_off blocks, after the
// release has counted, until open_release_gate().  This holds the party that
// ends a hold inside its holding of g_mu.
void arm_release_gate();
// Waits until a release is blocked in the gate; false after timeout_ms.
bool wait_release_gate_entered(int timeout_ms);
// Lets the blocked release (if any) go on and disarms the gate.
void open_release_gate();

// ---- inhibitor ----------------------------------------------------------------

// Takes fail with -1 and write text into the error slot; nullptr makes them
// succeed again.
void set_take_error(const char *text);
// Every nth take fails (with the take error text, or "fake take failed"); 0 off.
void set_fail_every(int n);
// Text a successful take writes into the mechanism buffer ("" writes nothing).
void set_mechanism(const char *text);

struct Counts {
    int takes;               // tav_plat_inhibit_on calls
    int failed_takes;        // of which returned -1
    int releases;            // tav_plat_inhibit_off calls
    int effective_releases;  // of which found an inhibitor held
    int held;                // inhibitors held now
    int max_held;            // most ever held at once
    int overlaps;            // inhibitor calls that began while another was inside
    int last_keep_display;   // keep_display of the last take (-1 if none)
    size_t last_mechanism_size;  // mechanism_size of the last take
};
Counts counts();

// Thread ids of every tav_plat_inhibit_off call that found an inhibitor held
// (capped at a few thousand entries).
std::vector<pid_t> effective_release_tids();
// Thread ids of every tav_plat_inhibit_off call (capped likewise).
std::vector<pid_t> release_tids();

// The state every take (and retake) ends in, TAV_INHIBIT_*, with the stub
// reason; -1 goes back to the mechanism text ("stub", "pending", else held).
void set_take_state(int state, const char *reason = "");
// The platform reports event (TAV_INHIBIT_EVENT_*) at its next poll, and its
// child descriptor turns readable so that the watcher wakes up for it.  A
// loss leaves the inhibitor stub; a grant turns a pending one held.
void fire_inhibit_event(int event);
// tav_plat_inhibit_retake calls so far.
int retakes();
// tav_plat_inhibit_poll calls so far.
int inhibit_polls();

// From now on every take is the portal's (program "portal", no child),
// pending until tav_portal_process() runs answer_after_ms after it (-1:
// never), then the next tav_plat_inhibit_poll() ends it as answer says:
// TAV_INHIBIT_HELD granted, else stub with "fake portal refused".
void use_portal(int answer, int64_t answer_after_ms);

// The display part's state after each take (default held by
// "org.freedesktop.ScreenSaver").
void set_display_result(int state, const char *interface, const char *reason);
struct DisplayCounts {
    int takes;         // tav_display_take calls
    int releases;      // tav_display_release calls
    int state;         // TAV_DISPLAY_* now
    std::string why;   // argument of the last take
};
DisplayCounts display_counts();

// ---- logind, for the handle holds ------------------------------------------------

// What every tav_logind_inhibit gives from now on: TAV_LOGIND_TAKEN (a pipe
// whose read end the fake keeps), or that failure with reason.
void set_logind_result(int result, const char *reason = "");
// Inhibitors that their holder still keeps open.
int logind_listed();
// tav_logind_inhibit calls so far.
int logind_calls();
// logind lets go of every inhibitor's end, as it does when it stops.
void logind_drop_all();

// ---- processes ----------------------------------------------------------------

// find_process(name) gives pid; pid_alive(pid) gives alive.
void add_process(const std::string &name, int pid, bool alive = true);
// Marks a pid alive or dead (it need not have a name).
void set_alive(int pid, bool alive);
// Makes pid alive for the home thread only: every other thread (the
// watcher) finds it gone from its first test on.
void set_alive_for_home_only(int pid);
// find_process(name) with "match":"args" also gives pid: a script of that
// name (the plain lookup does not find it).
void add_script(const std::string &name, int pid);
// Names passed to tav_plat_find_process, in order (capped); a lookup that
// matches arguments too is logged as "args:NAME".
std::vector<std::string> lookups();

// ---- power source and boot clock ---------------------------------------------

// What every power follower tells from now on (TAV_POWER_*, percent -1:
// unknown); wakes the sleeps they are in.  reset(): unknown, with a reason.
void set_power(int source, int percent);
// Followers made and not yet freed.
int power_followers();
// A suspend of ms: the boot clock moves that far ahead of the monotonic one.
void pass_asleep(int64_t ms);

// Calls of tav_now_ms / tav_plat_pid_alive made by threads other than home.
int clock_calls_off_home();
int alive_calls_off_home();
// tav_plat_inhibit_poll calls made by threads other than the test's (the watcher's).
int inhibit_polls_off_home();

// The calling thread's kernel thread id.
pid_t tid();

}  // namespace fake

#endif
