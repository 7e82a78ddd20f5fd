// SPDX-License-Identifier: MIT
// The one thread that serves every handle hold, its loop: it sleeps in
// epoll_wait() on each hold's inhibitor descriptor (logind closing its end is
// a loss), its own inhibitor's and display part's descriptors, each watched
// process's pidfd, the power source's follower, a timer on the boot clock at
// the nearest deadline (which a suspend does not hold up) and the nearest due
// time (a retake, a look), and wakes for nothing else; then it serves what
// it saw.  Its start and the registrations are in holds_thread.cpp, the
// battery rules in holds_power.cpp.

#include "core/holds.h"

#include "common/tav_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

namespace tav_core {

namespace {

// A hold whose descriptors could not be registered is looked at at
// kCadenceProcessMs, as a watched process without a pidfd is (core.h).
// A failing epoll_wait() is never spun on: the thread pauses this long (ms).
constexpr int kWaitFailPauseMs = 500;
// How long a retake waits for logind's answer (the thread's other holds wait
// meanwhile, so less than a take's).
constexpr int kRetakeBoundMs = 500;

// Arms the boot clock's timer at the nearest deadline of a live hold, when
// that moved.  g_holds_mu held.
void arm_boot_timer(holds_generation *gen) {
    int64_t at = 0;
    for (const handle_hold &h : g_holds)
        if (h.phase == HOLD_LIVE && h.req.mode == MODE_MINUTES && (at == 0 || h.deadline_ms < at)) at = h.deadline_ms;
    if (at == gen->timer_at) return;
    if (tav_boot_timer_set(gen->boot_timer, at) == 0) gen->timer_at = at;
}

// The nearest due time of every live hold, as a timeout from now (-1: none);
// boot: the boot clock's now, for the deadlines.  g_holds_mu held.
int64_t plan_timeout(holds_generation *gen, int64_t now, int64_t boot) {
    int64_t timeout = -1;
    auto due = [&](int64_t at) {
        if (at < 0) return;
        const int64_t left = at > now ? at - now : 0;
        if (timeout < 0 || left < timeout) timeout = left;
    };
    arm_boot_timer(gen);
    due(plan_power(gen, now));
    for (handle_hold &h : g_holds) {
        if (h.phase != HOLD_LIVE) continue;
        if (h.inh) {
            tav_inhibitor_scope use(h.inh);
            tav_plat_inhibit_wait(&h.wait, now);
            register_wait(&h, h.wait, &h.reg, KIND_WAIT);
            due(h.wait.due_ms);
        }
        if (h.disp) {
            tav_inhibitor_scope use(display_inhibitor(h));
            tav_display_scope show(h.disp);
            tav_display_wait(&h.disp_wait, now);
            register_wait(&h, h.disp_wait, &h.disp_reg, KIND_DISPLAY);
            due(h.disp_wait.due_ms);
        }
        due(h.retake_ms);
        if (h.req.mode == MODE_MINUTES) due(tav_boot_due(h.deadline_ms, now, boot));
        if (h.unregistered) due(now + kCadenceProcessMs);
        if (!hold_watches(h)) continue;
        if (h.watch.fd < 0 && h.look_ms < 0 && h.grace_end_ms == 0) h.look_ms = now + kCadenceProcessMs;
        due(h.look_ms);
        if (h.grace_end_ms > 0) due(h.grace_end_ms);
    }
    return timeout;
}

// What one sleep saw, per slot: its inhibitor's end closed, its pidfd ready,
// what its own inhibitor's descriptors showed.
struct sleep_seen {
    bool closed[kMaxHolds];
    bool ready[kMaxHolds];
    short wait_revents[kMaxHolds][TAV_WAIT_FDS];
    short disp_revents[kMaxHolds][TAV_WAIT_FDS];
    uint32_t gen[kMaxHolds];  // the generation of the hold the events were for
};

// Forgets what the sleep saw of slot i when it was for an earlier hold of
// the slot.  g_holds_mu held.
void drop_stale(sleep_seen *seen, int i) {
    if (seen->gen[i] == g_holds[i].gen) return;
    seen->closed[i] = seen->ready[i] = false;
    for (int k = 0; k < TAV_WAIT_FDS; ++k) seen->wait_revents[i][k] = seen->disp_revents[i][k] = 0;
}

// What one epoll_wait() returned.
struct sleep_events {
    epoll_event ev[kMaxHolds * 2 + 2 + TAV_WAIT_FDS];
    int n;
};

// What the sleep saw of the power follower's descriptors, by index.
void power_revents(const sleep_events &events, short *out) {
    for (int i = 0; i < TAV_WAIT_FDS; ++i) out[i] = 0;
    for (int i = 0; i < events.n; ++i) {
        const uint64_t d = events.ev[i].data.u64;
        if (d <= kPowerData && d > kPowerData - TAV_WAIT_FDS)
            out[kPowerData - d] = static_cast<short>(events.ev[i].events);
    }
}

// Sleeps in epoll_wait() on gen until a registered descriptor is ready or the
// timeout passes.  g_holds_mu released; nothing but the wait, so that every
// other step of the thread (the seam's calls among them) is made under the
// lock.  epoll_wait stays outside the seam: the seam has no epoll.
void sleep_wait(const holds_generation *gen, int64_t timeout_ms, sleep_events *out) {
    const int timeout = timeout_ms < 0 ? -1 : timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(timeout_ms);
    out->n = epoll_wait(gen->epfd, out->ev, static_cast<int>(sizeof out->ev / sizeof out->ev[0]), timeout);
}

// Notes what the sleep saw of which hold, and empties the wake descriptor.
// g_holds_mu held.
void note_events(const holds_generation *gen, const sleep_events &events, sleep_seen *seen) {
    *seen = sleep_seen{};
    if (events.n < 0 && errno != EINTR) tav_sys_default.poll(nullptr, 0, kWaitFailPauseMs);
    for (int i = 0; i < events.n; ++i) {
        const uint64_t d = events.ev[i].data.u64;
        if (d == kWakeData) {
            uint64_t count;
            while (tav_sys.read(gen->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
            }
            continue;
        }
        if (d == kTimerData) {
            tav_boot_timer_clear(gen->boot_timer);
            continue;
        }
        if (d > kPowerData - TAV_WAIT_FDS) continue;  // the follower's: seen before the lock
        const uint64_t kind = d & ((1u << kKindBits) - 1);
        const int slot = static_cast<int>((d & 0xffffffffu) >> kKindBits);
        if (slot >= kMaxHolds) continue;
        seen->gen[slot] = static_cast<uint32_t>(d >> 32);  // held against the slot's (drop_stale)
        const short revents = static_cast<short>(events.ev[i].events);
        if (kind == KIND_INHIBITOR) seen->closed[slot] = true;
        else if (kind == KIND_WATCH) seen->ready[slot] = true;
        else if (kind < KIND_DISPLAY) seen->wait_revents[slot][kind - KIND_WAIT] = revents;
        else if (kind - KIND_DISPLAY < TAV_WAIT_FDS) seen->disp_revents[slot][kind - KIND_DISPLAY] = revents;
    }
}

// Moves an "any" hold's watch to the next process of its name, or into its
// grace, or ends it.  Returns true (the report changed either way).
bool follow_or_end(handle_hold *h, int64_t now) {
    h->watch.fd = close_hold_fd(h->watch.fd);
    tav_proc_watch_close(&h->watch);
    h->in_zombie = 0;
    tav_backoff_reset(&h->zombie);
    const int next = tav_proc_find(h->req.name, h->req.match_args ? TAV_MATCH_ARGS : TAV_MATCH_NAME);
    if (next > 0 && tav_proc_watch_open(&h->watch, next) == 0) {
        watch_hold_fd(h, h->watch.fd, EPOLLIN, false);
        h->pid = next;
        h->grace_end_ms = 0;
        h->look_ms = -1;
        h->never_watched = 0;
        return true;
    }
    h->pid = 0;
    if (h->grace_end_ms == 0 && h->req.grace_ms > 0) h->grace_end_ms = now + h->req.grace_ms;
    if (h->grace_end_ms > 0 && now < h->grace_end_ms) {
        h->look_ms = now + kCadenceGraceMs;
        return true;
    }
    if (h->never_watched) end_handle_hold(h, "%s", "process did not start");
    else end_handle_hold(h, "no process named %s is left", h->req.name);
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
        // looked at again after a growing pause, its pidfd waited on for a
        // hang-up alone from now on (the reap, on kernels that tell it).
        if (h->watch.fd >= 0) {
            if (!h->in_zombie) watch_hold_fd(h, h->watch.fd, 0, false);
            h->in_zombie = 1;
            h->look_ms = now + tav_backoff_step(&h->zombie);
        }
        return false;
    }
    if (h->req.mode == MODE_WHILE_PROCESS && h->req.any) return follow_or_end(h, now);
    end_handle_hold(h, "process %d ended", static_cast<int>(h->pid));
    return true;
}

// Hands w what the sleep saw of its descriptors (look: they could not all
// be registered, so each is looked at now).
void take_revents(tav_wait *w, const short *revents, bool look) {
    for (int i = 0; i < w->nfds; ++i) {
        w->revents[i] = revents[i];
        pollfd p = {w->fd[i], w->events[i], 0};
        if (look && tav_sys.poll(&p, 1, 0) == 1) w->revents[i] = p.revents;
    }
}

// The turn of a hold's own inhibitor after the sleep: what its descriptors
// showed, then what that changed (a grant, a loss: a retake planned, at once,
// then on the back-off).  Returns true when its report changed.
bool serve_own_inhibitor(handle_hold *h, const short *revents, int64_t now) {
    tav_wait &w = h->wait;
    take_revents(&w, revents, h->unregistered);
    if (!tav_wait_fired(&w, now)) return false;
    tav_inhibitor_scope use(h->inh);
    tav_plat_inhibit_work(&w, now);
    const int event = tav_plat_inhibit_poll();
    const int32_t retakes = h->inhibit.retakes;
    tav_plat_inhibit_get(&h->inhibit);
    h->inhibit.retakes = retakes;
    if (event == TAV_INHIBIT_EVENT_LOST && h->retake_ms < 0) h->retake_ms = now;
    if (event == TAV_INHIBIT_EVENT_GRANTED) tav_backoff_reset(&h->retake);
    const bool changed = h->inhibit.state != h->track.state || event != TAV_INHIBIT_EVENT_NONE;
    set_hold_inhibit_state(h, h->inhibit.state, now);
    return changed;
}

// The turn of a hold's display part after the sleep, as the default hold's
// watcher gives it.  Returns true when its report changed.
bool serve_display(handle_hold *h, const short *revents, int64_t now) {
    tav_wait &w = h->disp_wait;
    take_revents(&w, revents, h->unregistered);
    tav_inhibitor_scope use(display_inhibitor(*h));
    tav_display_scope show(h->disp);
    const int32_t before = h->display.state;
    const bool changed = tav_display_work(&w, now) != 0;
    tav_display_publish();
    tav_display_get(&h->display);
    if (h->display.state != before) h->display_since_ms = now;
    return changed;
}

// Whether fd shows events (a registration that failed: looked at instead).
bool shows(int fd, short events) {
    pollfd p = {fd, events, 0};
    return fd >= 0 && tav_sys.poll(&p, 1, 0) == 1;
}

// What the sleep found for each live hold: a closed inhibitor, a deadline
// passed (boot: the boot clock's now), a watched process's end.  Returns
// true when a report changed.  g_holds_mu held.
bool serve(sleep_seen *seen, int64_t now, int64_t boot) {
    bool changed = false;
    for (int i = 0; i < kMaxHolds; ++i) {
        handle_hold &h = g_holds[i];
        if (h.phase != HOLD_LIVE) continue;
        drop_stale(seen, i);
        if (h.inh) changed |= serve_own_inhibitor(&h, seen->wait_revents[i], now);
        if (h.disp) changed |= serve_display(&h, seen->disp_revents[i], now);
        if (h.unregistered) {
            seen->closed[i] |= shows(h.inhibit_fd, 0);
            seen->ready[i] |= shows(h.watch.fd, POLLIN);
        }
        if (seen->closed[i] && h.inhibit_fd >= 0 && shows(h.inhibit_fd, 0)) {
            // logind let go of its end: it stopped, or dropped the inhibitor.
            h.inhibit_fd = close_hold_fd(h.inhibit_fd);
            {
                tav_reason_scope into(h.inhibit.reason);
                tav_fail_inhibitor_closed();
            }
            set_hold_inhibit_state(&h, TAV_INHIBIT_STUB, now);
            h.retake_ms = now;  // at once, then on the back-off
            changed = true;
        }
        if (h.req.mode == MODE_MINUTES && boot >= h.deadline_ms) {
            end_handle_hold(&h, "%s", "its time ran out");
            changed = true;
        } else if (hold_watches(h)) {
            changed |= serve_process(&h, seen->ready[i], now);
        }
    }
    return changed;
}

// Takes again, one by one, the inhibitors whose retake is due at *clock,
// each with the lock let go of for logind's answer (*clock then the time
// after the last).  Returns true when a report changed.  g_holds_mu held.
bool retake_due(int64_t *clock) {
    const int64_t now = *clock;
    bool changed = false;
    for (int i = 0; i < kMaxHolds; ++i) {
        handle_hold &h = g_holds[i];
        if (h.phase != HOLD_LIVE || h.retake_ms < 0 || now < h.retake_ms) continue;
        h.retake_ms = -1;
        if (h.inh) {
            changed |= retake_own(&h, now, false);
            continue;
        }
        const uint32_t gen = h.gen;
        tav_inhibit_info names = h.inhibit;
        unlock_holds();
        int fd = -1;
        int taken;
        {
            tav_reason_scope into(names.reason);
            taken = tav_logind_inhibit(names.what, names.who, names.why, kRetakeBoundMs, &fd);
        }
        const int64_t done = tav_now_ms();
        *clock = done;  // the thread's next plan counts from here
        lock_holds();
        if (h.phase != HOLD_LIVE || h.gen != gen) {
            tav_safe_close(fd);  // ended meanwhile
            continue;
        }
        // A resume after a battery rule let go is no retake of a loss.
        if (!h.resuming) ++h.inhibit.retakes;
        const bool resumed = h.resuming != 0;
        h.resuming = 0;
        if (h.inhibit.state == TAV_INHIBIT_PAUSED && !resumed) continue;  // paused again meanwhile
        if (taken == TAV_LOGIND_TAKEN) {
            h.inhibit_fd = fd;
            watch_hold_fd(&h, fd, 0, true);
            h.inhibit.reason[0] = '\0';
            h.inhibit.granted_ms = done - now;
            tav_backoff_reset(&h.retake);
            set_hold_inhibit_state(&h, TAV_INHIBIT_HELD, done);
            changed = true;
        } else {
            std::snprintf(h.inhibit.reason, sizeof h.inhibit.reason, "%s", names.reason);
            h.retake_ms = done + tav_backoff_step(&h.retake);
            if (resumed) {
                set_hold_inhibit_state(&h, TAV_INHIBIT_STUB, done);
                changed = true;
            }
        }
    }
    return changed;
}

}  // namespace

bool retake_own(handle_hold *h, int64_t now, bool resume) {
    tav_inhibitor_scope use(h->inh);
    const int32_t retakes = h->inhibit.retakes + (resume ? 0 : 1);
    char reason[TAV_REASON_SIZE];
    {
        tav_reason_scope into(reason);
        if (resume) tav_plat_inhibit_resume();
        else tav_plat_inhibit_retake();
    }
    tav_plat_inhibit_get(&h->inhibit);
    h->inhibit.retakes = retakes;
    if (h->inhibit.state == TAV_INHIBIT_STUB) h->retake_ms = now + tav_backoff_step(&h->retake);
    set_hold_inhibit_state(h, h->inhibit.state, now);
    return true;
}

// The thread: it serves the holds for the life of the process.
void *holds_main(void *arg) {
    holds_generation *gen = static_cast<holds_generation *>(arg);
    // Named, so that a look at the host's threads tells what it is.
    pthread_setname_np(pthread_self(), kHoldsThreadName);
    // Every failure met here belongs in a hold's report, never in the host's
    // error slot.
    char failures[TAV_REASON_SIZE];
    tav_reason_scope into(failures);
    sleep_seen seen;
    sleep_events events;
    // The clock is read with the lock let go of, as the default hold's
    // watcher reads it: a slow clock holds up no caller.
    int64_t now = tav_now_ms();
    int64_t boot = tav_boot_ms();
    short power_seen[TAV_WAIT_FDS];
    lock_holds();
    for (;;) {
        const int64_t timeout = plan_timeout(gen, now, boot);
        gen->asleep = 1;
        ++gen->naps;
        pthread_cond_broadcast(&g_holds_napped);
        unlock_holds();
        sleep_wait(gen, timeout, &events);
        const int wait_errno = errno;
        now = tav_now_ms();
        boot = tav_boot_ms();
        power_revents(events, power_seen);
        power_turn(gen, power_seen, now);
        lock_holds();
        gen->asleep = 0;
        errno = wait_errno;
        note_events(gen, events, &seen);
        bool changed = serve(&seen, now, boot);
        if (gen->power_want) changed |= apply_power(gen, now);
        changed |= retake_due(&now);
        if (changed) notify_host_unlocked();
    }
}

}  // namespace tav_core
