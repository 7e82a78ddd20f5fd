// SPDX-License-Identifier: MIT
// The one thread that serves every handle hold: it sleeps in poll() on each
// hold's inhibitor descriptor (logind closing its end is a loss), each
// watched process's pidfd and the nearest due time (a deadline, a retake, a
// look), and wakes for nothing else.  Its start, its stop and join, and the
// handle holds' part of the fork handlers.

#include "core/holds.h"

#include "common/tav_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

namespace tav_core {

holds_watcher_state g_holds_watcher = {
    .have_thread = 0,
    .stop = 0,
    .joining = 0,
    .thread = {},
    .joined = PTHREAD_COND_INITIALIZER,
    .wake_fd = -1,
    .sleeping = 0,
    .passes = 0,
    .woke = PTHREAD_COND_INITIALIZER,
};

namespace {

// Without a pidfd, a watched process is looked at at this cadence (ms).
constexpr int64_t kCadenceProcessMs = 500;
// In an "any" hold's grace, the name is looked up again at this cadence.
constexpr int64_t kCadenceGraceMs = 200;
// A failing poll() is never spun on: the thread pauses this long (ms).
constexpr int kPollFailPauseMs = 500;
// How long a retake waits for logind's answer (the thread's other holds wait
// meanwhile, so less than a take's).
constexpr int kRetakeBoundMs = 500;

// What each polled descriptor stands for: its slot and generation, and
// whether it is the inhibitor's (else the watched process's pidfd).
struct poll_ref {
    int32_t slot;
    uint32_t gen;
    bool inhibitor;
};

struct sleep_plan {
    pollfd fds[1 + 2 * kMaxHolds];
    poll_ref refs[1 + 2 * kMaxHolds];
    int nfds;
    int64_t timeout_ms;  // -1: none
};

void due(sleep_plan *p, int64_t at, int64_t now) {
    if (at < 0) return;
    const int64_t left = at > now ? at - now : 0;
    if (p->timeout_ms < 0 || left < p->timeout_ms) p->timeout_ms = left;
}

void add_fd(sleep_plan *p, int fd, short events, int slot, bool inhibitor) {
    p->fds[p->nfds] = pollfd{fd, events, 0};
    p->refs[p->nfds] = poll_ref{slot, g_holds[slot].gen, inhibitor};
    ++p->nfds;
}

// What the thread waits for: its wake descriptor, then each live hold's
// descriptors and times.  g_holds_mu held.
void plan_sleep(sleep_plan *p, int64_t now) {
    p->nfds = 0;
    p->timeout_ms = -1;
    add_fd(p, g_holds_watcher.wake_fd, POLLIN, 0, false);
    for (int i = 0; i < kMaxHolds; ++i) {
        handle_hold &h = g_holds[i];
        if (h.phase != HOLD_LIVE) continue;
        // Events 0: a write end wakes only with POLLERR, once logind closes its end.
        if (h.inhibit_fd >= 0) add_fd(p, h.inhibit_fd, 0, i, true);
        due(p, h.retake_ms, now);
        if (h.req.mode == MODE_MINUTES) due(p, h.deadline_ms, now);
        if (!hold_watches(h)) continue;
        if (h.watch.fd >= 0) add_fd(p, h.watch.fd, h.in_zombie ? 0 : POLLIN, i, false);
        else if (h.look_ms < 0 && h.grace_end_ms == 0) h.look_ms = now + kCadenceProcessMs;
        due(p, h.look_ms, now);
        if (h.grace_end_ms > 0) due(p, h.grace_end_ms, now);
    }
}

// Sleeps in poll() on the plan; empties the wake descriptor.
void sleep_poll(sleep_plan *p) {
    const int64_t t = p->timeout_ms;
    const int timeout = t < 0 ? -1 : t > INT32_MAX ? INT32_MAX : static_cast<int>(t);
    if (tav_sys.poll(p->fds, static_cast<nfds_t>(p->nfds), timeout) < 0) {
        if (errno != EINTR) tav_sys_default.poll(nullptr, 0, kPollFailPauseMs);
        for (int i = 0; i < p->nfds; ++i) p->fds[i].revents = 0;
    }
    if (p->fds[0].revents != 0) {
        uint64_t count;
        while (tav_sys.read(p->fds[0].fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
}

// Moves an "any" hold's watch to the next process of its name, or into its
// grace, or ends it.  Returns true (the report changed either way).
bool follow_or_end(handle_hold *h, int64_t now) {
    tav_proc_watch_close(&h->watch);
    h->in_zombie = 0;
    tav_backoff_reset(&h->zombie);
    const int next = tav_plat_find_process(h->req.name);
    if (next > 0 && tav_proc_watch_open(&h->watch, next) == 0) {
        h->pid = next;
        h->grace_end_ms = 0;
        h->look_ms = -1;
        return true;
    }
    h->pid = 0;
    if (h->grace_end_ms == 0 && h->req.grace_ms > 0) h->grace_end_ms = now + h->req.grace_ms;
    if (h->grace_end_ms > 0 && now < h->grace_end_ms) {
        h->look_ms = now + kCadenceGraceMs;
        return true;
    }
    end_handle_hold(h, "no process named %s is left", h->req.name);
    return true;
}

// The watched process's turn: gone, a zombie to look at again, or a grace's
// look.  fired: its pidfd was seen readable.  Returns true when the report
// changed.  g_holds_mu held.
bool serve_process(handle_hold *h, bool fired, int64_t now) {
    const bool looked = h->look_ms >= 0 && now >= h->look_ms;
    if (h->grace_end_ms > 0) return looked || now >= h->grace_end_ms ? follow_or_end(h, now) : false;
    if (!fired && !looked) return false;
    h->look_ms = -1;
    if (tav_proc_watch_alive(&h->watch)) {
        // A readable pidfd of a process still alive: an unreaped zombie,
        // looked at again after a growing pause, its pidfd polled for
        // POLLHUP alone meanwhile.
        if (h->watch.fd >= 0) {
            h->in_zombie = 1;
            h->look_ms = now + tav_backoff_step(&h->zombie);
        }
        return false;
    }
    if (h->req.mode == MODE_WHILE_PROCESS && h->req.any) return follow_or_end(h, now);
    end_handle_hold(h, "process %d ended", static_cast<int>(h->pid));
    return true;
}

// What the sleep found for each live hold: a closed inhibitor, a deadline
// passed, a watched process's end.  Returns true when a report changed.
// g_holds_mu held.
bool serve(const sleep_plan *p, int64_t now) {
    bool changed = false;
    bool fired[kMaxHolds] = {};
    for (int i = 1; i < p->nfds; ++i) {
        const poll_ref &r = p->refs[i];
        handle_hold &h = g_holds[r.slot];
        if (p->fds[i].revents == 0 || h.phase != HOLD_LIVE || h.gen != r.gen) continue;
        if (!r.inhibitor) {
            fired[r.slot] = h.watch.fd == p->fds[i].fd;
        } else if (h.inhibit_fd == p->fds[i].fd) {
            // logind let go of its end: it stopped, or dropped the inhibitor.
            h.inhibit_fd = tav_safe_close(h.inhibit_fd);
            {
                tav_reason_scope into(h.inhibit.reason);
                tav_fail_inhibitor_closed();
            }
            set_hold_inhibit_state(&h, TAV_INHIBIT_STUB, now);
            h.retake_ms = now;  // at once, then on the back-off
            changed = true;
        }
    }
    for (int i = 0; i < kMaxHolds; ++i) {
        handle_hold &h = g_holds[i];
        if (h.phase != HOLD_LIVE) continue;
        if (h.req.mode == MODE_MINUTES && now >= h.deadline_ms) {
            end_handle_hold(&h, "%s", "its time ran out");
            changed = true;
        } else if (hold_watches(h)) {
            changed |= serve_process(&h, fired[i], now);
        }
    }
    return changed;
}

// Takes again, one by one, the inhibitors whose retake is due, each with the
// lock let go of for logind's answer.  Returns true when a report changed.
// g_holds_mu held.
bool retake_due(int64_t now) {
    bool changed = false;
    for (int i = 0; i < kMaxHolds && !g_holds_watcher.stop; ++i) {
        handle_hold &h = g_holds[i];
        if (h.phase != HOLD_LIVE || h.retake_ms < 0 || now < h.retake_ms) continue;
        const uint32_t gen = h.gen;
        tav_inhibit_info names = h.inhibit;
        h.retake_ms = -1;
        unlock_holds();
        int fd = -1;
        int taken;
        {
            tav_reason_scope into(names.reason);
            taken = tav_logind_inhibit(names.what, names.who, names.why, kRetakeBoundMs, &fd);
        }
        const int64_t done = tav_now_ms();
        lock_holds();
        if (h.phase != HOLD_LIVE || h.gen != gen) {
            tav_safe_close(fd);  // ended meanwhile
            continue;
        }
        ++h.inhibit.retakes;
        if (taken == TAV_LOGIND_TAKEN) {
            h.inhibit_fd = fd;
            h.inhibit.reason[0] = '\0';
            h.inhibit.granted_ms = done - now;
            tav_backoff_reset(&h.retake);
            set_hold_inhibit_state(&h, TAV_INHIBIT_HELD, done);
            changed = true;
        } else {
            std::snprintf(h.inhibit.reason, sizeof h.inhibit.reason, "%s", names.reason);
            h.retake_ms = done + tav_backoff_step(&h.retake);
        }
    }
    return changed;
}

void *holds_main(void *) {
    // Every failure met here belongs in a hold's report, never in the host's
    // error slot.
    char failures[TAV_REASON_SIZE];
    tav_reason_scope into(failures);
    sleep_plan plan;
    lock_holds();
    while (!g_holds_watcher.stop) {
        plan_sleep(&plan, tav_now_ms());
        g_holds_watcher.sleeping = 1;
        unlock_holds();
        sleep_poll(&plan);
        const int64_t now = tav_now_ms();
        lock_holds();
        g_holds_watcher.sleeping = 0;
        ++g_holds_watcher.passes;
        pthread_cond_broadcast(&g_holds_watcher.woke);
        if (g_holds_watcher.stop) break;
        bool changed = serve(&plan, now);
        changed |= retake_due(now);
        if (changed) notify_host_unlocked();
    }
    unlock_holds();
    return nullptr;
}

}  // namespace

void wake_holds_watcher() {
    if (g_holds_watcher.wake_fd < 0) return;
    const uint64_t one = 1;
    while (tav_sys.write(g_holds_watcher.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void flush_holds_poll() {
    if (!g_holds_watcher.have_thread || !g_holds_watcher.sleeping) return;
    const uint64_t passes = g_holds_watcher.passes;
    wake_holds_watcher();
    while (g_holds_watcher.have_thread && g_holds_watcher.sleeping && g_holds_watcher.passes == passes)
        pthread_cond_wait(&g_holds_watcher.woke, &g_holds_mu);
}

int ensure_holds_watcher() {
    while (g_holds_watcher.joining) pthread_cond_wait(&g_holds_watcher.joined, &g_holds_mu);
    if (g_holds_watcher.have_thread) return 1;
    int fd = tav_sys.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || !tav_move_above_stdio(fd)) {
        tav_fail_eventfd_failed(errno);
        return 0;
    }
    g_holds_watcher.wake_fd = fd;
    g_holds_watcher.stop = 0;
    // Every signal blocked on it, as on the default hold's watcher.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = tav_sys.pthread_create(&g_holds_watcher.thread, nullptr, holds_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        g_holds_watcher.wake_fd = tav_safe_close(g_holds_watcher.wake_fd);
        tav_fail_thread_failed(rc);
        return 0;
    }
    g_holds_watcher.have_thread = 1;
    return 1;
}

void retire_holds_watcher() {
    if (g_holds_used > 0 || !g_holds_watcher.have_thread || g_holds_watcher.joining) return;
    g_holds_watcher.stop = 1;
    wake_holds_watcher();
    g_holds_watcher.joining = 1;
    const pthread_t thread = g_holds_watcher.thread;
    unlock_holds();
    pthread_join(thread, nullptr);
    lock_holds();
    g_holds_watcher.have_thread = 0;
    g_holds_watcher.joining = 0;
    g_holds_watcher.stop = 0;
    g_holds_watcher.wake_fd = tav_safe_close(g_holds_watcher.wake_fd);
    pthread_cond_broadcast(&g_holds_watcher.joined);
}

// Only close() and plain stores: async-signal-safe, as a fork handler must be.
void forget_holds() {
    for (handle_hold &h : g_holds) {
        // A free slot's descriptors are not its own (one never used reads 0);
        // a slot being taken has none yet: its taker keeps them.
        if (h.phase == HOLD_LIVE || h.phase == HOLD_ENDED) {
            h.inhibit_fd = tav_safe_close(h.inhibit_fd);
            h.watch.fd = tav_safe_close(h.watch.fd);
        }
        h.phase = HOLD_FREE;
    }
    g_holds_used = 0;
    g_holds_live = 0;
    g_holds_watcher.wake_fd = tav_safe_close(g_holds_watcher.wake_fd);
    g_holds_watcher.have_thread = g_holds_watcher.joining = g_holds_watcher.stop = 0;
    g_holds_watcher.sleeping = 0;
    pthread_cond_init(&g_holds_watcher.joined, nullptr);
    pthread_cond_init(&g_holds_watcher.woke, nullptr);
}

}  // namespace tav_core
