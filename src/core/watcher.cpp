// SPDX-License-Identifier: MIT
// The watcher thread of every hold and the protocol by which it is joined
// exactly once, and its loop: the parts of the hold (kHoldParts) say what
// they wait for, the watcher sleeps in poll() on all of it at once, each
// part does its work with the lock released, then publishes under it.

#include "core/core.h"
#include "core/holds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

namespace tav_core {

watcher_state g_watcher = {
    .have_thread = 0,
    .stop = 0,
    .running = 0,
    .thread = {},
    .joining = 0,
    .gen = 0,
    .joined = PTHREAD_COND_INITIALIZER,
    .stop_fd = -1,
};

// Sets the stop flag (g_mu held); stored atomically, since the watcher
// looks at it once without the lock (stop_asked).
void set_stop(int32_t value) { __atomic_store_n(&g_watcher.stop, value, __ATOMIC_RELEASE); }

// Wakes the watcher's poll() through the stop descriptor, if there is one.
void wake_watcher() {
    assert_locked();
    if (g_watcher.stop_fd < 0) return;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = tav_sys.write(g_watcher.stop_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

// Joins the watcher thread, which this caller has claimed by finding
// g_watcher.joining clear.  Returns with g_mu held again; the lock is let go
// for the join, since the watcher takes it on its way out.  Clears the flags
// and closes the stop descriptor.
void join_watcher() {
    assert_locked();
    g_watcher.joining = 1;
    const pthread_t thread = g_watcher.thread;
    unlock_mu();
    pthread_join(thread, nullptr);  // outside the seam: a joinable thread of ours, it cannot fail
    lock_mu();
    g_watcher.have_thread = 0;
    g_watcher.running = 0;
    set_stop(0);
    g_watcher.joining = 0;
    g_watcher.stop_fd = tav_safe_close(g_watcher.stop_fd);
    pthread_cond_broadcast(&g_watcher.joined);
}

namespace {

// Stops and joins the current watcher, or waits for the party that is
// already joining it.  Called with g_watcher.have_thread set; returns with g_mu
// held again.  The callers loop until have_thread is clear (see watcher_state).
void stop_watcher() {
    assert_locked();
    set_stop(1);
    wake_watcher();
    if (g_watcher.joining) {
        const uint64_t gen = g_watcher.gen;
        while (g_watcher.have_thread && g_watcher.joining && g_watcher.gen == gen) wait_mu(&g_watcher.joined);
        return;
    }
    join_watcher();
}

}  // namespace

void stop_all_watchers() {
    assert_locked();
    while (g_watcher.have_thread) stop_watcher();
}

namespace {

// A failing poll() is never spun on: the watcher pauses this long (ms).
constexpr int kPollFailPauseMs = 500;

// What one pass of the watcher waits for: the stop descriptor first, then
// each part's descriptors in the parts' order.
struct sleep_plan {
    pollfd fds[1 + kHoldPartCount * TAV_WAIT_FDS];
    int nfds;
    int64_t timeout_ms;  // -1: no time limit
};

// Fills the plan from the parts' waits: the descriptors and the nearest due
// time, counted from now.
void plan_sleep(sleep_plan *plan, const tav_wait *waits, int64_t now) {
    plan->nfds = 0;
    plan->timeout_ms = -1;
    if (g_watcher.stop_fd >= 0) plan->fds[plan->nfds++] = pollfd{g_watcher.stop_fd, POLLIN, 0};
    for (int p = 0; p < kHoldPartCount; ++p) {
        const tav_wait &w = waits[p];
        for (int i = 0; i < w.nfds; ++i) plan->fds[plan->nfds++] = pollfd{w.fd[i], w.events[i], 0};
        if (w.due_ms < 0) continue;
        const int64_t left = w.due_ms > now ? w.due_ms - now : 0;
        if (plan->timeout_ms < 0 || left < plan->timeout_ms) plan->timeout_ms = left;
    }
}

// Sleeps in poll() until a descriptor is ready or the timeout passes; hands
// each part what its descriptors saw, and empties the stop descriptor of its
// wake-ups.
void sleep_poll(sleep_plan *plan, tav_wait *waits) {
    const int64_t t = plan->timeout_ms;
    const int timeout = t < 0 ? -1 : t > INT32_MAX ? INT32_MAX : static_cast<int>(t);
    if (tav_sys.poll(plan->fds, static_cast<nfds_t>(plan->nfds), timeout) < 0) {
        // Never spin on a failing poll: pause with the real call, since the
        // seam's may be the one that fails.
        if (errno != EINTR) tav_sys_default.poll(nullptr, 0, kPollFailPauseMs);
        for (int i = 0; i < plan->nfds; ++i) plan->fds[i].revents = 0;
    }
    int at = 0;
    if (g_watcher.stop_fd >= 0) {
        if (plan->fds[0].revents != 0) {
            uint64_t count;
            while (tav_sys.read(plan->fds[0].fd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        at = 1;
    }
    for (int p = 0; p < kHoldPartCount; ++p)
        for (int i = 0; i < waits[p].nfds; ++i) waits[p].revents[i] = plan->fds[at++].revents;
}

// Whether a stop has been asked for; any thread, with or without g_mu.
bool stop_asked() { return __atomic_load_n(&g_watcher.stop, __ATOMIC_ACQUIRE) != 0; }

// The one stretch of a pass with g_mu released: the sleep (none on the
// first pass, plan NULL: every part has its first turn at once), then each
// part's work, in order, until one says the pass goes no further.  A stop
// asked for meanwhile ends it before any work; the caller then finds it
// under g_mu.  Returns the time the works saw, for the publish steps and the
// next plan (the clock is read without g_mu: a slow clock holds up no report).
int64_t outside_lock(sleep_plan *plan, tav_wait *waits, int *worked, int64_t now) {
    unlock_mu();
    if (plan) {
        sleep_poll(plan, waits);
        now = tav_now_ms();
    }
    bool ends = stop_asked();
    for (int p = 0; p < kHoldPartCount; ++p) {
        worked[p] = ends ? 0 : kHoldParts[p]->work(&waits[p], now);
        if (worked[p] & kWorkEndsPass) ends = true;
    }
    lock_mu();
    return now;
}

// The watcher of every hold.  Each pass asks every part what it waits for,
// sleeps, lets each part work with the lock released, then under the lock
// has each publish what it found, in order; a part may end the hold.  A stop
// asked for since the sleep began wins: the stopping party ends the hold.
void *watcher_main(void *) {
    // Every failure met here (a retake's, the display part's) belongs in the
    // report; the error slot is the host's calls' alone.
    char failures[TAV_REASON_SIZE];
    tav_reason_scope into(failures);
    tav_wait waits[kHoldPartCount];
    int worked[kHoldPartCount];
    sleep_plan plan;
    bool first = true;
    int64_t now = tav_now_ms();
    lock_mu();
    while (!g_watcher.stop) {
        for (int p = 0; p < kHoldPartCount; ++p) kHoldParts[p]->wait(&waits[p], now);
        plan_sleep(&plan, waits, now);
        now = outside_lock(first ? nullptr : &plan, waits, worked, now);
        first = false;
        if (g_watcher.stop) break;
        bool over = false;
        for (int p = 0; p < kHoldPartCount && !over; ++p)
            over = kHoldParts[p]->publish(worked[p], now) == PART_HOLD_OVER;
        if (over) break;
        bool changed = false;
        for (const part_ops *part : kHoldParts)
            if (part->observe) changed |= part->observe(now);
        if (changed) notify_host();
    }
    for (const part_ops *part : kHoldParts)
        if (part->finish) part->finish();
    g_watcher.running = 0;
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
    g_watcher.stop_fd = tav_sys.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_watcher.stop_fd < 0 || !tav_move_above_stdio(g_watcher.stop_fd)) {
        tav_fail_eventfd_failed(errno);
        end_hold();
        return 0;
    }
    set_stop(0);
    g_watcher.running = 1;
    for (const part_ops *part : kHoldParts)
        if (part->begin) part->begin();
    // The watcher runs with every signal blocked, so that the host's handlers
    // never run on it; the mask is inherited from the creating thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // cannot fail with a valid set: outside the seam
    const int rc = tav_sys.pthread_create(&g_watcher.thread, nullptr, watcher_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        g_watcher.running = 0;
        for (const part_ops *part : kHoldParts)
            if (part->finish) part->finish();
        g_watcher.stop_fd = tav_safe_close(g_watcher.stop_fd);
        tav_fail_thread_failed(rc);
        end_hold();
        return 0;
    }
    g_watcher.have_thread = 1;
    ++g_watcher.gen;
    return 1;
}

}  // namespace tav_core

extern "C" void tav_core_nudge(void) {
    using namespace tav_core;
    lock_mu();
    wake_watcher();
    unlock_mu();
    // The handle holds' thread plans again only when it serves a hold: one
    // that waits for none has no time to see.
    lock_holds();
    if (g_holds_used > 0) wake_holds_watcher();
    unlock_holds();
}
