// SPDX-License-Identifier: MIT
// The hold's end as a part of the watcher's: the deadline of a "minutes"
// hold (on the boot clock, with a timer that wakes the sleep after a
// suspend), the watched process of a process-bound one, and for an "any"
// hold the next process of its name, looked for at once and through its
// grace, or the first one through its wait to start.

#include "core/core.h"

#include <cstring>

namespace tav_core {

namespace {

// Where the kernel's process events tell of new processes instead, a look
// that found some lets more gather for this long before the next, so that a
// busy system wakes the watcher at most this often.
constexpr int64_t kGraceGatherMs = 50;
// A match that ends between its lookup and its watch is looked for again at
// once, up to this many times in a row.
constexpr int kRelookMax = 3;

// What the part copies from the record before the sleep, to test with g_mu
// released after it, and what it carries from pass to pass.  The watcher's
// alone while it runs; begin() starts it afresh.
struct end_state {
    int32_t mode;
    int64_t deadline_ms;       // on the boot clock
    int timer_fd = -1;         // the boot clock's timer at the deadline, -1: none (before any hold too)
    int at_timer;              // its index in the wait, -1: not polled
    int match;                 // TAV_MATCH_* of the name
    bool follow;               // a gone process is followed by the next one of the name
    char name[TAV_NAME_SIZE];  // that name, when follow
    bool first;                // no pass has tested the watched process yet
    int at_proc;               // the pidfd's index in the wait, -1: not polled
    // A readable pidfd of a process that is still an unreaped zombie is looked
    // at again after 1 ms, doubling up to 500 ms; meanwhile the pidfd is polled
    // for POLLHUP alone, which kernels that report the reap give at once.
    tav_backoff zombie;
    int64_t zombie_ms;         // the pause under way, 0: not in one
    bool in_grace;             // any: no process of the name left, waiting
    bool waiting;              // the grace's wait (tav_proc_wait_*) is under way
    bool wait_busy;            // its last look handled events
    int64_t grace_end_ms;      // when that wait ends
    int relooks;               // matches lost before their watch, in a row
    bool relook_now;           // look the name up again without a sleep
    // What the work step found, for the publish step.
    int next_pid;
};

end_state g_end;

bool watched_mode(int32_t mode) { return mode == MODE_WHILE_PID || mode == MODE_WHILE_PROCESS; }

void end_begin() {
    assert_locked();
    g_end = end_state{};
    g_end.first = true;
    g_end.at_proc = -1;
    g_end.at_timer = -1;
    g_end.zombie = tav_backoff_make(1, 500);
    g_end.timer_fd = -1;
    if (g_st.mode == MODE_MINUTES) {
        // Without the timer the deadline is still met on the monotonic
        // wait's due time, late only by a suspend.
        g_end.timer_fd = tav_boot_timer_open();
        if (tav_boot_timer_set(g_end.timer_fd, g_st.deadline_ms) != 0) g_end.timer_fd = tav_safe_close(g_end.timer_fd);
    }
    if (g_st.mode == MODE_WHILE_PROCESS && g_st.any && g_st.pid <= 0 && g_st.wait_ms > 0) {
        // No process of the name yet: the wait for the first one is a grace
        // that began with the hold.
        g_end.in_grace = true;
        g_end.grace_end_ms = tav_now_ms() + g_st.wait_ms;
    }
}

void end_wait(tav_wait *w, int64_t now) {
    assert_locked();
    tav_wait_clear(w);
    g_end.mode = g_st.mode;
    g_end.deadline_ms = g_st.deadline_ms;
    g_end.follow = g_st.mode == MODE_WHILE_PROCESS && g_st.any;
    if (g_end.follow) std::memcpy(g_end.name, g_st.name, sizeof g_end.name);
    g_end.match = g_st.match_args ? TAV_MATCH_ARGS : TAV_MATCH_NAME;
    g_end.at_proc = -1;
    if (g_end.mode == MODE_MINUTES) {
        tav_wait_due(w, tav_boot_due(g_end.deadline_ms, now, tav_boot_ms()));
        g_end.at_timer = tav_wait_fd(w, g_end.timer_fd, POLLIN);
    }
    if (!watched_mode(g_end.mode)) return;
    if (g_end.first || g_end.relook_now) tav_wait_due(w, now);
    g_end.relook_now = false;
    const int pidfd = tav_plat_watched_fd();
    if (g_end.zombie_ms > 0) {
        // A zombie: its pidfd stays readable until the parent reaps it.
        // Polled with no events it wakes only with POLLHUP, which newer
        // kernels raise at the reap; elsewhere the pause is the bound.
        tav_wait_due(w, now + g_end.zombie_ms);
        g_end.at_proc = tav_wait_fd(w, pidfd, 0);
    } else {
        g_end.at_proc = tav_wait_fd(w, pidfd, POLLIN);
    }
    if (pidfd < 0) tav_wait_due(w, now + kCadenceProcessMs);
    if (g_end.in_grace) {
        // The wait's events wake the sleep; a wait that walks /proc looks
        // again at the cadence.
        const int events_fd = g_end.waiting ? tav_proc_wait_fd() : -1;
        if (events_fd < 0) tav_wait_due(w, now + kCadenceGraceMs);
        else if (g_end.wait_busy) tav_wait_due(w, now + kGraceGatherMs);
        else tav_wait_fd(w, events_fd, POLLIN);
        tav_wait_due(w, g_end.grace_end_ms);
    }
}

// Whether the watched process's pidfd has said it ended: it turned readable
// in this pass, or a zombie back-off is under way.
bool pidfd_fired(const tav_wait *w) { return g_end.zombie_ms > 0 || tav_wait_ready(w, g_end.at_proc); }

// Tests the watched process (the watcher alone uses the watch while it
// runs).  Returns true when it is gone; keeps the zombie back-off.
bool watched_gone(const tav_wait *w) {
    if (!tav_plat_watched_alive()) return true;
    const bool ended = tav_plat_watched_fd() >= 0 && pidfd_fired(w);
    if (ended) {
        g_end.zombie_ms = tav_backoff_step(&g_end.zombie);
    } else {
        g_end.zombie_ms = 0;
        tav_backoff_reset(&g_end.zombie);
    }
    return false;
}

// Looks for the next process of an "any" hold's name: in a grace through
// its wait (begun at the grace's first look), else, and after a match that
// ended before its watch, by a walk of /proc.
int look_for_next(const char *name) {
    g_end.wait_busy = false;
    if (!g_end.in_grace || g_end.relooks > 0) return tav_proc_find(name, g_end.match);
    if (!g_end.waiting) {
        g_end.waiting = true;
        return tav_proc_wait_begin(name, g_end.match);
    }
    int busy = 0;
    const int pid = tav_proc_wait_next(&busy);
    g_end.wait_busy = busy != 0;
    return pid;
}

// With g_mu released: whether the deadline passed or the watched process is
// gone (then, for an "any" hold, the next one of the name is looked for;
// the walk of /proc is made here so that reports are not held up by it).
int end_work(const tav_wait *w, int64_t) {  // the deadline is read on the boot clock
    const bool check_proc = watched_mode(g_end.mode) && (g_end.first || tav_plat_watched_fd() < 0 || pidfd_fired(w));
    g_end.first = false;
    if (tav_wait_ready(w, g_end.at_timer)) tav_boot_timer_clear(g_end.timer_fd);
    const bool expired =
        check_proc ? watched_gone(w) : g_end.mode == MODE_MINUTES && tav_boot_ms() >= g_end.deadline_ms;
    g_end.next_pid = expired && g_end.follow ? look_for_next(g_end.name) : 0;
    return expired ? kWorkEndsPass : 0;
}

// After the watched process of an "any" hold is gone: moves the watch to
// the next process found (none: 0 or less), or counts the grace.  Returns
// true when the hold goes on.
bool follow_next(int next_pid, int64_t now) {
    assert_locked();
    g_end.zombie_ms = 0;
    tav_backoff_reset(&g_end.zombie);
    if (next_pid > 0 && tav_plat_watched_open(next_pid) == 0) {
        g_st.pid = next_pid;
        g_end.in_grace = false;
        g_end.relooks = 0;
        if (g_end.waiting) tav_proc_wait_end();
        g_end.waiting = false;
        return true;
    }
    tav_plat_watched_close();
    g_st.pid = 0;
    // A match that ended before it could be watched: the name may have others.
    if (next_pid > 0 && ++g_end.relooks < kRelookMax) {
        g_end.relook_now = true;
        return true;
    }
    g_end.relooks = 0;
    if (!g_end.in_grace) {
        if (g_st.grace_ms <= 0) return false;
        g_end.in_grace = true;
        g_end.grace_end_ms = now + g_st.grace_ms;
        g_end.relook_now = true;  // the wait begins at once
    }
    return now < g_end.grace_end_ms;
}

int end_publish(int worked, int64_t now) {
    assert_locked();
    bool expired = worked != 0;
    if (expired && g_end.follow) {
        // The report's pid follows the watch: a move to the next process,
        // or the start of a grace, is news to the host.
        const int32_t pid_before = g_st.pid;
        expired = !follow_next(g_end.next_pid, now);
        if (!expired && g_st.pid != pid_before) notify_host();
    }
    if (!expired) return PART_GOES_ON;
    if (g_st.active) {
        end_hold();
        notify_host();
    }
    return PART_HOLD_OVER;
}

void end_finish() {
    if (g_end.waiting) tav_proc_wait_end();
    g_end.waiting = false;
    g_end.timer_fd = tav_safe_close(g_end.timer_fd);
}

// The watch's pidfd, a grace's event socket and the timer are the parent's.
void end_forget() {
    tav_plat_watched_forget();
    g_end.timer_fd = tav_safe_close(g_end.timer_fd);
}

}  // namespace

const part_ops kEndPart = {
    .name = "end",
    .begin = end_begin,
    .wait = end_wait,
    .work = end_work,
    .publish = end_publish,
    .observe = nullptr,
    .finish = end_finish,
    .forget = end_forget,
};

}  // namespace tav_core
