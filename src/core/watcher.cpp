// SPDX-License-Identifier: MIT
// The watcher thread of every hold and the protocol by which it is joined
// exactly once: its sleep in poll(), the deadline and the watched process,
// the retakes of a lost inhibitor, the portal's and the display part's turns
// on the bus.

#include "core/core.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

namespace tav_core {

watcher_state g_watch = {
    .have_thread = 0,
    .stop = 0,
    .running = 0,
    .thread = {},
    .joining = 0,
    .gen = 0,
    .joined = PTHREAD_COND_INITIALIZER,
    .stop_fd = -1,
    .retake_due_ms = -1,
    .retake_delay_ms = kRetakeFirstMs,
};

namespace {

// Where no pidfd can be polled, the watcher looks again at this cadence (ms):
// for a grant still pending, and for a child or watched process.
constexpr int64_t kCadencePendingMs = 100;
constexpr int64_t kCadenceProcessMs = 500;
// While a hold on any process of a name waits for a new one (its grace), the
// name is looked up again at this cadence.
constexpr int64_t kCadenceGraceMs = 200;
// Where the kernel's process events tell of new processes instead, a look
// that found some lets more gather for this long before the next, so that a
// busy system wakes the watcher at most this often.
constexpr int64_t kGraceGatherMs = 50;
// A match that ends between its lookup and its watch is looked for again at
// once, up to this many times in a row.
constexpr int kRelookMax = 3;
// A readable pidfd of a process that is still an unreaped zombie is looked
// at again after 1 ms, doubling up to 500 ms; meanwhile the pidfd is polled
// for POLLHUP alone, which kernels that report the reap give at once.
constexpr int64_t kQuietFirstMs = 1;
constexpr int64_t kQuietMaxMs = 500;

}  // namespace

// Wakes the watcher's poll() through the stop descriptor, if there is one.
void wake_watcher() {
    assert_locked();
    if (g_watch.stop_fd < 0) return;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = tav_sys.write(g_watch.stop_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

// Joins the watcher thread, which this caller has claimed by finding
// g_watch.joining clear.  Returns with g_mu held again; the lock is let go
// for the join, since the watcher takes it on its way out.  Clears the flags
// and closes the stop descriptor.
void join_watcher() {
    assert_locked();
    g_watch.joining = 1;
    const pthread_t thread = g_watch.thread;
    unlock_mu();
    pthread_join(thread, nullptr);  // outside the seam: a joinable thread of ours, it cannot fail
    lock_mu();
    g_watch.have_thread = 0;
    g_watch.running = 0;
    g_watch.stop = 0;
    g_watch.joining = 0;
    tav_display_set_stop_fd(-1);
    g_watch.stop_fd = tav_safe_close(g_watch.stop_fd);
    pthread_cond_broadcast(&g_watch.joined);
}

namespace {

// Stops and joins the current watcher, or waits for the party that is
// already joining it.  Called with g_watch.have_thread set; returns with g_mu
// held again.  The callers loop until have_thread is clear (see watcher_state).
void stop_watcher() {
    assert_locked();
    g_watch.stop = 1;
    wake_watcher();
    if (g_watch.joining) {
        const uint64_t gen = g_watch.gen;
        while (g_watch.have_thread && g_watch.joining && g_watch.gen == gen) wait_mu(&g_watch.joined);
        return;
    }
    join_watcher();
}

}  // namespace

void stop_all_watchers() {
    assert_locked();
    while (g_watch.have_thread) stop_watcher();
}

namespace {

// What one pass of the watcher polls, and the state it carries between passes.
struct watch_pass {
    pollfd fds[8];
    int nfds;
    int at_child, at_grant, at_proc, at_display, at_logind, at_portal;  // indexes into fds, -1: not polled
    int64_t timeout_ms;                           // -1: no time limit
    int64_t proc_quiet_ms, child_quiet_ms;        // zombie back-offs, 0: not in one
    bool in_grace;                                // any: no process of the name left, waiting
    bool waiting;                                 // the grace's wait (tav_proc_wait_*) is under way
    bool wait_busy;                               // its last look handled events
    int64_t grace_end_ms;                         // when that wait ends
    int relooks;                                  // matches lost before their watch, in a row
    bool relook_now;                              // look the name up again without a sleep
    bool display_due;                             // the display part wants its turn on the bus
    bool inhibitor_lost;                          // a held inhibitor ended in this pass
};

// Lowers the pass's timeout to ms (not below 0).
void nearer(watch_pass &w, int64_t ms) {
    if (ms < 0) ms = 0;
    if (w.timeout_ms < 0 || ms < w.timeout_ms) w.timeout_ms = ms;
}

// Adds fd for events to the pass; returns its index, or -1 when fd is -1.
int add_fd(watch_pass &w, int fd, short events) {
    if (fd < 0) return -1;
    w.fds[w.nfds] = pollfd{fd, events, 0};
    return w.nfds++;
}

// Doubles a back-off (1 ms first) up to kQuietMaxMs.
int64_t next_quiet(int64_t ms) { return ms <= 0 ? kQuietFirstMs : ms * 2 > kQuietMaxMs ? kQuietMaxMs : ms * 2; }

// Fills the descriptors and the timeout of the next sleep.
void plan_sleep(watch_pass &w, int64_t now) {
    assert_locked();
    w.nfds = 0;
    w.timeout_ms = -1;
    add_fd(w, g_watch.stop_fd, POLLIN);
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    int child_fd = -1, grant_fd = -1;
    tav_plat_inhibit_fds(&child_fd, &grant_fd);
    // A portal hold has no child: the portal's own descriptor tells instead.
    const bool has_child = info.pid > 0 && (info.state == TAV_INHIBIT_HELD || info.state == TAV_INHIBIT_PENDING);
    w.at_child = w.child_quiet_ms > 0 ? -1 : add_fd(w, child_fd, POLLIN);
    w.at_grant = info.state == TAV_INHIBIT_PENDING ? add_fd(w, grant_fd, POLLIN) : -1;
    if (w.child_quiet_ms > 0) nearer(w, w.child_quiet_ms);
    if (has_child && child_fd < 0) nearer(w, kCadenceProcessMs);
    if (has_child && info.state == TAV_INHIBIT_PENDING && grant_fd < 0) nearer(w, kCadencePendingMs);
    if (g_watch.retake_due_ms >= 0) nearer(w, g_watch.retake_due_ms - now);
    if (g_st.mode == MODE_MINUTES) nearer(w, g_st.deadline_ms - now);
    w.at_proc = -1;
    if (g_st.mode == MODE_WHILE_PID || g_st.mode == MODE_WHILE_PROCESS) {
        if (w.proc_quiet_ms > 0) {
            // A zombie: its pidfd stays readable until the parent reaps it.
            // Polled with no events it wakes only with POLLHUP, which newer
            // kernels raise at the reap; elsewhere the pause is the bound.
            nearer(w, w.proc_quiet_ms);
            w.at_proc = add_fd(w, tav_plat_watch_fd(), 0);
        } else {
            w.at_proc = add_fd(w, tav_plat_watch_fd(), POLLIN);
        }
        if (tav_plat_watch_fd() < 0) nearer(w, kCadenceProcessMs);
        if (w.in_grace) {
            // The wait's events wake the sleep; a wait that walks /proc
            // looks again at the cadence.
            const int events_fd = w.waiting ? tav_proc_wait_fd() : -1;
            if (events_fd < 0) nearer(w, kCadenceGraceMs);
            else if (w.wait_busy) nearer(w, kGraceGatherMs);
            else add_fd(w, events_fd, POLLIN);
            nearer(w, w.grace_end_ms - now);
        }
        if (w.relook_now) nearer(w, 0);
        w.relook_now = false;
    }
    int dfd = -1;
    short devents = 0;
    int64_t due = -1;
    tav_display_poll_args(&dfd, &devents, &due);
    w.at_display = add_fd(w, dfd, devents);
    if (due >= 0) nearer(w, due - now);
    tav_portal_poll_args(&dfd, &devents, &due);
    w.at_portal = add_fd(w, dfd, devents);
    if (due >= 0) nearer(w, due - now);
    // A stub inhibitor is taken again as soon as logind appears on the
    // system bus, and one held by a child is lost when logind leaves it; a
    // portal's hold has no use for the connection.
    if (info.state == TAV_INHIBIT_STUB || info.pid > 0) tav_logind_watch_open();
    else if (tav_inhibit_kept(info.state)) tav_logind_watch_close();
    tav_logind_watch_poll_args(&dfd, &devents, &due);
    w.at_logind = add_fd(w, dfd, devents);
    if (due >= 0) nearer(w, due - now);
}

}  // namespace

// Plans the next retake after a failed one; the pause doubles up to
// kRetakeMaxMs.  g_mu held.
void schedule_retake(int64_t now) {
    g_watch.retake_due_ms = now + g_watch.retake_delay_ms;
    g_watch.retake_delay_ms = g_watch.retake_delay_ms * 2 > kRetakeMaxMs ? kRetakeMaxMs : g_watch.retake_delay_ms * 2;
}

namespace {

// Takes the inhibitor again after a loss; schedules the next retake when this
// one did not get it.
void retake(int64_t now) {
    assert_locked();
    g_watch.retake_due_ms = -1;
    const bool started = tav_plat_inhibit_retake() == 0;
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    write_mechanism(started ? tav_inhibit_mechanism(info) : "stub");
    if (started && tav_inhibit_kept(info.state)) {
        g_watch.retake_delay_ms = kRetakeFirstMs;
        return;
    }
    if (started && info.state == TAV_INHIBIT_PENDING) return;  // the grant or a loss follows
    schedule_retake(now);
}

// Handles what the inhibitor has to say after a sleep (portal_bits: what the
// portal's turn of this pass returned), and notes whether the display part
// wants its turn (which the watcher gives it without g_mu).
void service_parts(watch_pass &w, int64_t now, int portal_bits) {
    assert_locked();
    const bool child_ready = w.at_child >= 0 && (w.fds[w.at_child].revents != 0);
    tav_inhibit_info before;
    tav_plat_inhibit_get(&before);
    int lfd = -1;
    short levents = 0;
    int64_t ldue = -1;
    tav_logind_watch_poll_args(&lfd, &levents, &ldue);
    const bool logind_due = (w.at_logind >= 0 && w.fds[w.at_logind].revents != 0) || (ldue >= 0 && now >= ldue);
    const int logind_bits = logind_due ? tav_logind_watch_process() : 0;
    // logind left the bus: its child holds nothing any more.  Taken again
    // when logind is back (below, or on a later pass), else on the back-off.
    const bool manager_gone = (logind_bits & TAV_LOGIND_VANISHED) && tav_plat_inhibit_manager_gone();
    if (manager_gone) {
        write_mechanism("stub");
        schedule_retake(now);
    }
    if ((logind_bits & TAV_LOGIND_APPEARED) && (before.state == TAV_INHIBIT_STUB || manager_gone) &&
        g_watch.retake_due_ms >= 0)
        g_watch.retake_due_ms = now;  // logind is back: the retake is due at once
    if ((portal_bits & TAV_PORTAL_APPEARED) && before.state == TAV_INHIBIT_STUB && g_watch.retake_due_ms >= 0)
        g_watch.retake_due_ms = now;  // so is the portal
    const int ev = manager_gone ? TAV_INHIBIT_EVENT_NONE : tav_plat_inhibit_poll();
    const bool lost = manager_gone || (ev == TAV_INHIBIT_EVENT_LOST && tav_inhibit_kept(before.state));
    if (ev == TAV_INHIBIT_EVENT_GRANTED) {
        note_mechanism();
        g_watch.retake_delay_ms = kRetakeFirstMs;
    } else if (ev == TAV_INHIBIT_EVENT_LOST && before.state == TAV_INHIBIT_PENDING) {
        // Refused after the start check: a failed take, tried again on the
        // back-off; at once, a child that always fails late would be
        // started anew every few hundred milliseconds.
        schedule_retake(now);
    } else if (ev == TAV_INHIBIT_EVENT_LOST) {
        retake(now);
    } else if (g_watch.retake_due_ms >= 0 && now >= g_watch.retake_due_ms) {
        retake(now);
    }
    // A child descriptor that stays readable with nothing to report is looked
    // at on a back-off instead of spinning.
    w.child_quiet_ms = ev == TAV_INHIBIT_EVENT_NONE && (child_ready || w.child_quiet_ms > 0)
                           ? next_quiet(w.child_quiet_ms) : 0;
    bool display_due = w.at_display >= 0 && w.fds[w.at_display].revents != 0;
    int dfd = -1;
    short devents = 0;
    int64_t due = -1;
    tav_display_poll_args(&dfd, &devents, &due);
    if (due >= 0 && now >= due) display_due = true;
    // The display part may be held by the portal's request: it looks again
    // whenever that request's state changed.
    if (portal_bits & TAV_PORTAL_CHANGED) display_due = true;
    w.display_due = display_due;
    w.inhibitor_lost = lost;
}

// Whether the watched process's pidfd has said it ended: it turned readable
// in this pass, or a zombie back-off is under way.
bool pidfd_fired(const watch_pass &w) {
    return w.proc_quiet_ms > 0 || (w.at_proc >= 0 && w.fds[w.at_proc].revents != 0);
}

// Whether the watcher should test the watched process in this pass: on the
// first pass, when its pidfd has fired, and on every pass where it has no
// pidfd (the cadence).
bool proc_check_due(const watch_pass &w, bool first) {
    return first || tav_plat_watch_fd() < 0 || pidfd_fired(w);
}

// Tests the watched process without g_mu (the watcher alone uses the watch
// while it runs).  Returns true when it is gone; keeps the zombie back-off.
bool watched_gone(watch_pass &w) {
    if (!tav_plat_watch_alive()) return true;
    const bool ended = tav_plat_watch_fd() >= 0 && pidfd_fired(w);
    w.proc_quiet_ms = ended ? next_quiet(w.proc_quiet_ms) : 0;
    return false;
}

// Sleeps in poll() with g_mu released until a descriptor is ready or the
// timeout passes; empties the stop descriptor of its wake-ups.
void sleep_poll(watch_pass &w) {
    const int timeout = w.timeout_ms < 0 ? -1 : w.timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(w.timeout_ms);
    for (int i = 0; i < w.nfds; ++i) w.fds[i].revents = 0;
    if (tav_sys.poll(w.fds, static_cast<nfds_t>(w.nfds), timeout) < 0 && errno != EINTR) {
        // Never spin on a failing poll: pause with the real call, since the
        // seam's may be the one that fails.
        tav_sys_default.poll(nullptr, 0, static_cast<int>(kCadenceProcessMs));
        return;
    }
    if (w.nfds > 0 && w.fds[0].fd == g_watch.stop_fd && w.fds[0].revents != 0) {
        uint64_t count;
        while (tav_sys.read(w.fds[0].fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
}

// What a pass of the watcher copies from the record under g_mu, to test
// with the lock released.
struct pass_view {
    int32_t mode;
    int64_t deadline_ms;
    bool check_proc;  // test the watched process in this pass
    bool portal_due;  // the portal wants its turn on the bus
    bool follow;      // a gone process is followed by the next one of the name
    char name[TAV_NAME_SIZE];  // that name, when follow
};

void copy_view(const watch_pass &w, bool first, pass_view *v) {
    assert_locked();
    v->mode = g_st.mode;
    v->deadline_ms = g_st.deadline_ms;
    const bool watched = v->mode == MODE_WHILE_PID || v->mode == MODE_WHILE_PROCESS;
    v->check_proc = watched && proc_check_due(w, first);
    v->follow = v->mode == MODE_WHILE_PROCESS && g_st.any;
    // The portal's descriptor was ready in the last sleep, or its time came.
    int fd = -1;
    short events = 0;
    int64_t due = -1;
    tav_portal_poll_args(&fd, &events, &due);
    v->portal_due = (!first && w.at_portal >= 0 && w.fds[w.at_portal].revents != 0) ||
                    (due >= 0 && tav_now_ms() >= due);
    if (v->follow) std::memcpy(v->name, g_st.name, sizeof v->name);
}

// After the watched process of an "any" hold is gone: moves the watch to
// next_pid, found by a lookup made with g_mu released (0 or less: none), or
// counts the grace.  Returns true when the hold goes on.
bool follow_next(watch_pass &w, int next_pid, int64_t now) {
    assert_locked();
    w.proc_quiet_ms = 0;
    if (next_pid > 0 && tav_plat_watch_open(next_pid) == 0) {
        g_st.pid = next_pid;
        w.in_grace = false;
        w.relooks = 0;
        if (w.waiting) tav_proc_wait_end();
        w.waiting = false;
        return true;
    }
    tav_plat_watch_close();
    g_st.pid = 0;
    // A match that ended before it could be watched: the name may have others.
    if (next_pid > 0 && ++w.relooks < kRelookMax) {
        w.relook_now = true;
        return true;
    }
    w.relooks = 0;
    if (!w.in_grace) {
        if (g_st.grace_ms <= 0) return false;
        w.in_grace = true;
        w.grace_end_ms = now + g_st.grace_ms;
        w.relook_now = true;  // the wait begins at once
    }
    return now < w.grace_end_ms;
}

// Looks for the next process of an "any" hold's name, with g_mu released: in
// a grace through its wait (begun at the grace's first look), else, and
// after a match that ended before its watch, by a walk of /proc.
int look_for_next(watch_pass &w, const char *name) {
    w.wait_busy = false;
    if (!w.in_grace || w.relooks > 0) return tav_plat_find_process(name);
    if (!w.waiting) {
        w.waiting = true;
        return tav_proc_wait_begin(name);
    }
    int busy = 0;
    const int pid = tav_proc_wait_next(&busy);
    w.wait_busy = busy != 0;
    return pid;
}

// Whether the hold has run out: its deadline passed, or its process gone.
// Called with g_mu released.
bool hold_expired(watch_pass &w, const pass_view &v, int64_t now) {
    if (v.check_proc) return watched_gone(w);
    return v.mode == MODE_MINUTES && now >= v.deadline_ms;
}

// The watcher of every hold.  Each pass copies what it needs under g_mu,
// tests the deadline and the watched process with the lock released, then
// under the lock ends an expired hold or services the inhibitor and display
// part, plans the next sleep and sleeps in poll() with the lock released.  A
// stop asked for since the copy wins: the stopping party ends the hold itself.
void *watch_thread_main(void *) {
    // Every failure met here (a retake's, the display part's) belongs in the
    // report; the error slot is the host's calls' alone.
    char failures[TAV_REASON_SIZE];
    tav_reason_scope into(failures);
    watch_pass w{};
    bool first = true;
    lock_mu();
    pass_view view;
    while (!g_watch.stop) {
        copy_view(w, first, &view);
        first = false;
        unlock_mu();
        const int64_t now = tav_now_ms();
        bool expired = hold_expired(w, view, now);
        // The walk of /proc for the next process of the name is made without
        // the lock, so reports are not held up by it.
        const int next_pid = expired && view.follow ? look_for_next(w, view.name) : 0;
        // So is the portal's turn on the session bus; only this thread uses
        // its connection while it runs, and a stop asked for meanwhile wins.
        const int portal_bits = !expired && view.portal_due ? tav_portal_process() : 0;
        lock_mu();
        if (g_watch.stop) break;
        if (expired && view.follow) {
            // The report's pid follows the watch: a move to the next process,
            // or the start of a grace, is news to the host.
            const int32_t pid_before = g_st.pid;
            expired = !follow_next(w, next_pid, now);
            if (!expired && g_st.pid != pid_before) notify_host();
        }
        if (expired) {
            if (g_st.active) {
                end_hold();
                notify_host();
            }
            break;
        }
        service_parts(w, now, portal_bits);
        if (w.display_due) {
            // The session bus is talked to with the lock released, so that no
            // report and no tav_on waits for a session that is slow or frozen.
            // Only this thread uses the display part's connection while it
            // runs; a stop asked for meanwhile wins.
            unlock_mu();
            const int changed = tav_display_process();
            lock_mu();
            if (g_watch.stop) break;
            if (changed) tav_display_publish();
        }
        observe_parts(now, w.inhibitor_lost);
        plan_sleep(w, now);
        unlock_mu();
        sleep_poll(w);
        lock_mu();
    }
    if (w.waiting) tav_proc_wait_end();
    g_watch.running = 0;
    unlock_mu();
    return nullptr;
}

}  // namespace

// Starts the watcher for a committed hold.  Returns 1, or 0 after undoing the
// hold (every part released, record reset, error set).
int start_watcher() {
    assert_locked();
    // Above 2: a host that points a closed 0 at /dev/null later must not
    // take the wake of tav_off with it.
    g_watch.stop_fd = tav_sys.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_watch.stop_fd < 0 || !tav_move_above_stdio(g_watch.stop_fd)) {
        tav_fail_eventfd_failed(errno);
        end_hold();
        return 0;
    }
    g_watch.stop = 0;
    g_watch.running = 1;
    tav_display_set_stop_fd(g_watch.stop_fd);
    // The watcher runs with every signal blocked, so that the host's handlers
    // never run on it; the mask is inherited from the creating thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // cannot fail with a valid set: outside the seam
    const int rc = tav_sys.pthread_create(&g_watch.thread, nullptr, watch_thread_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        g_watch.running = 0;
        tav_display_set_stop_fd(-1);
        g_watch.stop_fd = tav_safe_close(g_watch.stop_fd);
        tav_fail_thread_failed(rc);
        end_hold();
        return 0;
    }
    g_watch.have_thread = 1;
    ++g_watch.gen;
    return 1;
}

}  // namespace tav_core

extern "C" void tav_core_nudge(void) {
    using namespace tav_core;
    lock_mu();
    wake_watcher();
    unlock_mu();
}
