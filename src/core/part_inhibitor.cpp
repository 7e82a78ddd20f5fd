// SPDX-License-Identifier: MIT
// The sleep inhibitor as parts of the watcher's: the login manager's watch,
// whose departure is the loss of a child's inhibitor and whose arrival has a
// stub one taken again, and the inhibitor itself with its grant, its losses
// and the retakes of a lost one on their back-off.

#include "core/core.h"

#include <cerrno>

namespace tav_core {

namespace {

// The retake schedule of a lost inhibitor: when the next is due (-1: none)
// and the back-off of the pause after a failed one.  g_mu.
int64_t g_retake_due_ms = -1;
tav_backoff g_retake_pause = tav_backoff_retry();

// What the login manager's watch saw in this pass, for the inhibitor's turn
// right after it: logind left with the child's inhibitor, or came back.
bool g_manager_gone;
bool g_manager_back;
// Whether the watch's connection is wanted: 1 open, -1 closed, 0 as it is.
// Set under g_mu by its wait, acted on by its work (the watcher's alone).
int g_manager_want;
bool g_manager_tried;  // an open was tried since it was last unwanted

// A held inhibitor ended in this pass, for its track.
bool g_lost;

}  // namespace

void schedule_retake(int64_t now) {
    assert_locked();
    g_retake_due_ms = now + tav_backoff_step(&g_retake_pause);
}

void reset_retakes() {
    g_retake_due_ms = -1;
    tav_backoff_reset(&g_retake_pause);
}

namespace {

// ---- the login manager's watch ----------------------------------------------

void login_manager_wait(tav_wait *w, int64_t now) {
    assert_locked();
    // A stub inhibitor is taken again as soon as logind appears on the
    // system bus, and one held by a child is lost when logind leaves it; a
    // portal's hold has no use for the connection.
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    g_manager_want = info.state == TAV_INHIBIT_STUB || info.pid > 0 ? 1 : tav_inhibit_kept(info.state) ? -1 : 0;
    if (g_manager_want <= 0) g_manager_tried = false;
    tav_login_manager_wait(w);
    // The connection is opened in the work step, at once the first time it
    // is wanted (its first use loads libsystemd, which no report should wait
    // for); where it cannot be had, later passes try again as they come.
    if (g_manager_want > 0 && w->nfds == 0 && !g_manager_tried) tav_wait_due(w, now);
}

// Opens or closes the connection as the wait found it wanted, with g_mu
// released; what arrived on it is handled under g_mu, in the publish step.
// Nothing here waits for the bus.
int login_manager_work(const tav_wait *w, int64_t now) {
    if (g_manager_want > 0) {
        tav_login_manager_open();
        g_manager_tried = true;
    } else if (g_manager_want < 0) {
        tav_login_manager_close();
    }
    return tav_wait_fired(w, now) ? 1 : 0;
}

int login_manager_publish(int worked, int64_t now) {
    assert_locked();
    g_manager_gone = g_manager_back = false;
    const int bits = worked ? tav_login_manager_process() : 0;
    // logind left the bus: its child holds nothing any more.  Taken again
    // when logind is back, else on the back-off.
    g_manager_gone = (bits & TAV_LOGIND_VANISHED) && tav_plat_inhibit_manager_gone();
    if (g_manager_gone) {
        write_mechanism("stub");
        schedule_retake(now);
    }
    g_manager_back = (bits & TAV_LOGIND_APPEARED) != 0;
    return PART_GOES_ON;
}

// ---- the inhibitor ---------------------------------------------------------

// Takes the inhibitor again after a loss; schedules the next retake when this
// one did not get it.
void retake(int64_t now) {
    assert_locked();
    g_retake_due_ms = -1;
    const bool started = tav_plat_inhibit_retake() == 0;
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    write_mechanism(started ? tav_inhibit_mechanism(info) : "stub");
    if (started && tav_inhibit_kept(info.state)) {
        tav_backoff_reset(&g_retake_pause);
        return;
    }
    if (started && info.state == TAV_INHIBIT_PENDING) return;  // the grant or a loss follows
    schedule_retake(now);
}

void inhibitor_wait(tav_wait *w, int64_t now) {
    assert_locked();
    tav_plat_inhibit_wait(w, now);
    tav_wait_due(w, g_retake_due_ms);
}

int inhibitor_work(const tav_wait *w, int64_t now) { return tav_plat_inhibit_work(w, now); }

int inhibitor_publish(int worked, int64_t now) {
    assert_locked();
    tav_inhibit_info before;
    tav_plat_inhibit_get(&before);
    const bool was_stub = before.state == TAV_INHIBIT_STUB || g_manager_gone;
    if (g_manager_back && was_stub && g_retake_due_ms >= 0)
        g_retake_due_ms = now;  // logind is back: the retake is due at once
    if ((worked & TAV_INHIBIT_WORK_APPEARED) && before.state == TAV_INHIBIT_STUB && g_retake_due_ms >= 0)
        g_retake_due_ms = now;  // so is the portal
    const int ev = g_manager_gone ? TAV_INHIBIT_EVENT_NONE : tav_plat_inhibit_poll();
    g_lost = g_manager_gone || (ev == TAV_INHIBIT_EVENT_LOST && tav_inhibit_kept(before.state));
    if (ev == TAV_INHIBIT_EVENT_GRANTED) {
        note_mechanism();
        tav_backoff_reset(&g_retake_pause);
    } else if (ev == TAV_INHIBIT_EVENT_LOST && before.state == TAV_INHIBIT_PENDING) {
        // Refused after the start check: a failed take, tried again on the
        // back-off; at once, a child that always fails late would be
        // started anew every few hundred milliseconds.
        schedule_retake(now);
    } else if (ev == TAV_INHIBIT_EVENT_LOST) {
        retake(now);
    } else if (g_retake_due_ms >= 0 && now >= g_retake_due_ms) {
        retake(now);
    }
    g_manager_gone = g_manager_back = false;
    return PART_GOES_ON;
}

bool inhibitor_observe(int64_t now) {
    const bool lost = g_lost;
    g_lost = false;
    return track_inhibitor(now, lost);
}

void inhibitor_forget() { tav_plat_inhibit_forget(); }

void login_manager_forget() { tav_login_manager_forget(); }

}  // namespace

const part_ops kLoginManagerPart = {
    .name = "login manager",
    .begin = nullptr,
    .wait = login_manager_wait,
    .work = login_manager_work,
    .publish = login_manager_publish,
    .observe = nullptr,
    .finish = nullptr,
    .forget = login_manager_forget,
};

const part_ops kInhibitorPart = {
    .name = "inhibitor",
    .begin = nullptr,
    .wait = inhibitor_wait,
    .work = inhibitor_work,
    .publish = inhibitor_publish,
    .observe = inhibitor_observe,
    .finish = nullptr,
    .forget = inhibitor_forget,
};

void drive_pending_inhibitor(int64_t end_ms, tav_inhibit_info *info) {
    // What the portal meets on the way is the inhibitor's reason; the error
    // slot gets the verdict alone.
    char met[TAV_REASON_SIZE];
    tav_reason_scope into(met);
    for (;;) {
        tav_plat_inhibit_get(info);
        const int64_t now = tav_now_ms();
        if (info->state != TAV_INHIBIT_PENDING || now >= end_ms) break;
        tav_wait w;
        tav_plat_inhibit_wait(&w, now);
        pollfd p[TAV_WAIT_FDS];
        for (int i = 0; i < w.nfds; ++i) p[i] = pollfd{w.fd[i], w.events[i], 0};
        int64_t wait_ms = end_ms - now;
        if (w.due_ms >= 0 && w.due_ms - now < wait_ms) wait_ms = w.due_ms > now ? w.due_ms - now : 0;
        // Never spin on a failing poll: pause with the real call, as the
        // watcher does, since the seam's may be the one that fails.
        const int ms = static_cast<int>(wait_ms);
        if (ms > 0 && tav_sys.poll(p, static_cast<nfds_t>(w.nfds), ms) < 0 && errno != EINTR)
            tav_sys_default.poll(nullptr, 0, ms);
        for (int i = 0; i < w.nfds; ++i) w.revents[i] = p[i].revents;
        tav_plat_inhibit_work(&w, tav_now_ms());
        tav_plat_inhibit_poll();
    }
}

}  // namespace tav_core
