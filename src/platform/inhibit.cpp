// SPDX-License-Identifier: MIT
// The sleep inhibitor's take and its interface (platform.h): the record, the
// way chosen for a take (the inhibitor program, found by program.cpp and run
// as the child of inhibit_child.cpp, or where no program can hold it, inside
// a Flatpak sandbox or with none found, the Inhibit portal of portal.cpp),
// the grant check, the watcher's sleep and turn, and the events that
// tav_plat_inhibit_poll() makes of what either way saw.  The inhibitor alone
// drives the portal: the display part asks it through
// tav_plat_inhibit_portal_idle().  The reasons made of the child's words are
// in inhibit_output.cpp.

#include "common/tav_backoff.h"
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/inhibit_internal.h"
#include "platform/platform.h"
#include "platform/portal.h"

#include <atomic>
#include <new>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace tav_inhibit {

pid_t g_child_pids[kMaxInhibitors] = {-1};

namespace {

// The default hold's inhibitor, the calling thread's choice, and which
// places of g_child_pids are taken (the default's is 0).
tav_inhibitor g_default;
tav_inhibitor g_none;  // never taken: tav_inhibitor_none
thread_local tav_inhibitor *t_current;
int32_t g_place_used[kMaxInhibitors] = {1};

}  // namespace

tav_inhibitor &cur() { return t_current ? *t_current : g_default; }

namespace {

constexpr int kStartCheckMs = 100;

// Where no pidfd can be polled, the watcher looks at the child at these
// cadences (ms): while its grant is pending, and for its end.
constexpr int64_t kCadencePendingMs = 100;
constexpr int64_t kCadenceChildMs = 500;

// Forgets the child (drop_child) and its pid in the record.
// Async-signal-safe.
void forget_child() {
    drop_child();
    cur().info.pid = 0;
}

// ---- the program's way --------------------------------------------------------

// The child has been granted the inhibitor: state held, the wait recorded.
void set_held() {
    cur().info.state = TAV_INHIBIT_HELD;
    cur().info.granted_ms = tav_now_ms() - cur().child.spawned_ms;
}

// The echo has been read: returns 1 when the child that was granted still
// runs, so that the grant holds.  The echo proves only that logind granted
// it once; a child killed just after the grant leaves a cat behind that
// echoes the marker on its way out, and that inhibitor went with the child.
// Such a child is reaped and the state is stub, as for a held inhibitor that
// ended (returns 0).
int take_grant() {
    if (!reap_nohang()) return 1;
    read_output();
    forget_child();
    set_stub(1);
    return 0;
}

// The child ended, or closed its output, before any grant: ended for good
// (reaped, after the release steps if it lingers), stub with its words.
void fail_pending() {
    while (read_output() == 0 && !reap_nohang()) {
        pollfd p = {cur().child.output, POLLIN, 0};
        if (tav_sys.poll(&p, 1, kEofGraceMs) <= 0) break;
    }
    end_child();
    forget_child();
    set_stub(0);
}

// The start check: waits at most 100 ms after the spawn for the echo (held),
// end of file or the child's end (stub); no answer by then leaves it pending.
void grant_check() {
    cur().info.state = TAV_INHIBIT_PENDING;
    for (;;) {
        const int r = read_output();
        if (r == 1) {
            if (take_grant()) set_held();
            return;
        }
        if (r < 0) return fail_pending();
        if (reap_nohang()) {
            read_output();
            forget_child();
            return set_stub(0);
        }
        const int64_t left = cur().child.spawned_ms + kStartCheckMs - tav_now_ms();
        if (left <= 0) return;
        pollfd p[2] = {{cur().child.output, POLLIN, 0}, {cur().child.pidfd, POLLIN, 0}};
        // Without a pidfd the child's end shows through its output only, or
        // through the reap above: look again at least every 10 ms then.
        const int64_t slice = cur().child.pidfd >= 0 ? left : (left < 10 ? left : 10);
        tav_sys.poll(p, cur().child.pidfd >= 0 ? 2 : 1, static_cast<int>(slice));
    }
}

// What the child of a pending or held take saw.  Returns a
// TAV_INHIBIT_EVENT_* code.
int child_poll() {
    if (!child_is_ours()) return TAV_INHIBIT_EVENT_NONE;
    if (cur().info.state == TAV_INHIBIT_PENDING) {
        const int r = read_output();
        if (r == 1) {
            if (!take_grant()) return TAV_INHIBIT_EVENT_LOST;
            set_held();
            return TAV_INHIBIT_EVENT_GRANTED;
        }
        // End of file: nothing will come any more (cat never ran, so closing
        // the read end harms nobody) and a readable end must not spin the
        // watcher; the child's end follows.
        if (r < 0) cur().child.output = tav_safe_close(cur().child.output);
    }
    if (!reap_nohang()) return TAV_INHIBIT_EVENT_NONE;
    // Ended unasked.  Closing its input ends a cat that systemd-inhibit left
    // behind, which would keep the output pipe open for ever.
    const int was_held = cur().info.state == TAV_INHIBIT_HELD;
    if (cur().child.output >= 0) read_output();
    forget_child();
    set_stub(was_held);
    return TAV_INHIBIT_EVENT_LOST;
}

// ---- the portal's way -----------------------------------------------------------

// Asks the portal (see portal.h): pending until the watcher has its answer.
// It is told suspend, and idle when the display is to stay on; the name in
// cur().info.why goes as the reason.
void take_portal(int kinds, bool no_program) {
    cur().way.portal = 1;
    cur().way.portal_no_program = no_program;
    std::snprintf(cur().info.program, sizeof cur().info.program, "%s", TAV_PORTAL_MECHANISM);
    std::snprintf(cur().info.interface, sizeof cur().info.interface, "%s", TAV_PORTAL_INTERFACE);
    const bool idle = (kinds & TAV_WHAT_IDLE) != 0;
    std::snprintf(cur().info.what, sizeof cur().info.what, "%s", idle ? "suspend:idle" : "suspend");
    tav_portal_take(TAV_PORTAL_SUSPEND | (idle ? TAV_PORTAL_IDLE : 0), cur().info.why);
    cur().info.state = TAV_INHIBIT_PENDING;
}

// Takes over what the portal's last tav_portal_process() left: its answer
// (held, unconfirmed, or stub with the reason) or the loss of one it had
// given.  Returns a TAV_INHIBIT_EVENT_* code.
int portal_poll() {
    tav_portal_info p;
    tav_portal_get(&p);
    if (p.state == cur().info.state) return TAV_INHIBIT_EVENT_NONE;
    if (tav_inhibit_kept(p.state) && cur().info.state == TAV_INHIBIT_PENDING) {
        cur().info.state = p.state;
        cur().info.granted_ms = p.granted_ms;
        cur().info.reason[0] = '\0';
        return TAV_INHIBIT_EVENT_GRANTED;
    }
    if (p.state != TAV_INHIBIT_STUB) return TAV_INHIBIT_EVENT_NONE;
    {
        tav_reason_scope into(cur().info.reason);
        if (cur().way.portal_no_program) tav_fail_no_program_portal(p.reason);
        else tav_fail("%s", p.reason);
    }
    cur().info.state = TAV_INHIBIT_STUB;
    return TAV_INHIBIT_EVENT_LOST;
}

// ---- the take ---------------------------------------------------------------------

// Takes the inhibitor with the kinds and names in cur().info (see the interface).
// With wait_for_grant 0 the start check is left to the watcher: the child is
// started and the take returns at once, pending.  Inside a sandbox, or where
// no program is found, the portal is asked instead when a session bus is
// there; it always answers later, on the watcher.
int take_inhibitor(int kinds, int wait_for_grant) {
    char found[kCandidateSize], cat[kCandidateSize];
    clear_output();
    const char *program = find_inhibit_program(found);
    const bool sandboxed = tav_portal_sandboxed();
    if (!cur().way.bare && (!program || sandboxed) && tav_portal_reachable()) {
        take_portal(kinds, !program && !sandboxed);
        return 0;
    }
    std::snprintf(cur().info.interface, sizeof cur().info.interface, "%s", "org.freedesktop.login1");
    if (!program) {
        tav_fail_inhibit_not_found();
        cur().info.state = TAV_INHIBIT_STUB;
        return 0;
    }
    std::snprintf(cur().info.program, sizeof cur().info.program, "%s", program);
    // The inhibitor program would look cat up in the host's PATH, which may
    // not hold it: found here as the inhibitor is, and given by its path.
    if (!find_program("cat", cat)) {
        tav_fail_cat_not_found();
        cur().info.state = TAV_INHIBIT_STUB;
        return 0;
    }
    char *const argv[] = {cur().info.program, const_cast<char *>("--what"), cur().info.what,
                          const_cast<char *>("--who"), cur().info.who, const_cast<char *>("--why"), cur().info.why,
                          const_cast<char *>("--mode"), const_cast<char *>("block"), cat, nullptr};
    const int rc = start_child(found, argv);
    if (rc < 0) return -1;
    if (rc > 0) {
        cur().info.state = TAV_INHIBIT_STUB;
        return 0;
    }
    cur().info.pid = cur().child.pid;
    if (wait_for_grant) {
        grant_check();
    } else {
        cur().info.state = TAV_INHIBIT_PENDING;
    }
    return 0;
}

// Ends the way taken, the child or the portal's request, and forgets it; the
// record stays.  A copy of the host made by fork without exec is not the
// child's parent: it only drops its copies of the descriptors.
void release_way() {
    if (child_is_ours()) end_child();
    forget_child();
    if (cur().way.portal) tav_portal_release();
    cur().way.portal = 0;
}

// Clears the record; the count of retakes goes with it (it is the hold's).
// Async-signal-safe.
void reset_info() {
    std::memset(&cur().info, 0, sizeof cur().info);
    cur().info.granted_ms = -1;
}

// Clears what the last take found (state, child, grant, reason, way) for a
// retake, and names what it blocks again; the hold's name stays.
void clear_for_retake(int kinds) {
    cur().info.state = TAV_INHIBIT_NONE;
    cur().info.pid = 0;
    cur().info.granted_ms = -1;
    cur().info.reason[0] = cur().info.program[0] = cur().info.interface[0] = '\0';
    tav_inhibit_what(&cur().info, kinds);  // the portal's way renames it
}

// Takes the inhibitor as tav_plat_inhibit_take does, recording retakes as
// the count of retakes so far; wait_for_grant as in take_inhibitor().  A
// first take names the record after why; a retake (or a resume) keeps the
// name of the take before.  Every failure text of the take goes into the record's
// reason.  A failed retake keeps the record (its names for the next retake,
// the reason, state stub) and leaves the error slot alone; a failed first
// take puts its reason there and clears the record.
int take_named(int kinds, const char *why, int wait_for_grant, int32_t retakes, bool first_take) {
    cur().way.child_quiet_ms = 0;
    tav_backoff_reset(&cur().way.child_quiet);
    cur().way.child_ready = false;
    {
        tav_no_cancel no_cancel;
        release_way();
    }
    if (first_take) {
        reset_info();
        tav_inhibit_name(&cur().info, kinds, why);
    } else {
        clear_for_retake(kinds);
    }
    cur().info.retakes = retakes;
    cur().way.kinds = kinds;
    int rc;
    {
        tav_reason_scope into(cur().info.reason);
        rc = take_inhibitor(kinds, wait_for_grant);
    }
    if (rc == 0) return 0;
    cur().info.state = TAV_INHIBIT_STUB;
    if (first_take) {
        tav_fail("%s", cur().info.reason);
        reset_info();
    }
    return -1;
}

}  // namespace

}  // namespace tav_inhibit

using namespace tav_inhibit;

tav_portal_state *tav_portal_current() { return &cur().portal; }

extern "C" {

tav_inhibitor *tav_inhibitor_new(void) {
    for (int i = 1; i < kMaxInhibitors; ++i) {
        int32_t free_place = 0;
        if (!__atomic_compare_exchange_n(&g_place_used[i], &free_place, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            continue;
        tav_inhibitor *inh = new (std::nothrow) tav_inhibitor;
        if (!inh) {
            __atomic_store_n(&g_place_used[i], 0, __ATOMIC_RELEASE);
            return nullptr;
        }
        inh->place = i;
        __atomic_store_n(&g_child_pids[i], -1, __ATOMIC_RELAXED);
        return inh;
    }
    return nullptr;
}

void tav_inhibitor_free(tav_inhibitor *inh) {
    if (!inh || inh == &g_default || inh == &g_none) return;
    __atomic_store_n(&g_child_pids[inh->place], -1, __ATOMIC_RELAXED);
    __atomic_store_n(&g_place_used[inh->place], 0, __ATOMIC_RELEASE);
    delete inh;
}

tav_inhibitor *tav_inhibitor_none(void) { return &g_none; }

void tav_inhibitor_forget(tav_inhibitor *inh) {
    if (!inh || inh == &g_default || inh == &g_none) return;
    g_child_pids[inh->place] = -1;
    g_place_used[inh->place] = 0;
}

tav_inhibitor *tav_inhibitor_use(tav_inhibitor *inh) {
    tav_inhibitor *prev = t_current;
    t_current = inh;
    return prev;
}

int tav_plat_inhibit_children(int *out, int cap) {
    int n = 0;
    for (int i = 0; i < kMaxInhibitors && n < cap; ++i) {
        const pid_t pid = __atomic_load_n(&g_child_pids[i], __ATOMIC_RELAXED);
        if (pid > 0) out[n++] = pid;
    }
    return n;
}

int tav_plat_inhibit_on(int keep_display, char *mechanism_out, size_t mechanism_size) {
    tav_no_cancel no_cancel;
    // The portal answers on the watcher, which a bare take has none of.
    cur().way.bare = 1;
    const int rc = tav_plat_inhibit_take(keep_display ? TAV_WHAT_LID : 0, nullptr);
    cur().way.bare = 0;
    if (rc != 0) return -1;
    if (mechanism_out && mechanism_size > 0)
        std::snprintf(mechanism_out, mechanism_size, "%s", tav_inhibit_mechanism(cur().info));
    return 0;
}

void tav_plat_inhibit_off(void) {
    tav_no_cancel no_cancel;
    release_way();
    reset_info();
}

int tav_plat_inhibit_take(int kinds, const char *why) { return take_named(kinds, why, 1, 0, true); }

int tav_plat_inhibit_retake(void) {
    // The watcher calls this with g_mu held: the grant is not waited for here,
    // so that tav_status is not kept waiting; the watcher sees it arrive.
    return take_named(cur().way.kinds, nullptr, 0, cur().info.retakes + 1, false);
}

void tav_plat_inhibit_pause(const char *reason) {
    if (cur().info.state != TAV_INHIBIT_PAUSED) {
        tav_no_cancel no_cancel;
        release_way();
        cur().info.state = TAV_INHIBIT_PAUSED;
        cur().info.pid = 0;
        cur().info.granted_ms = -1;
        cur().info.program[0] = cur().info.interface[0] = '\0';
    }
    std::snprintf(cur().info.reason, sizeof cur().info.reason, "%s", reason ? reason : "");
}

int tav_plat_inhibit_resume(void) {
    if (cur().info.state != TAV_INHIBIT_PAUSED) return 0;
    return take_named(cur().way.kinds, nullptr, 0, cur().info.retakes, false);
}

void tav_plat_inhibit_get(tav_inhibit_info *out) { *out = cur().info; }

void tav_plat_inhibit_wait(tav_wait *w, int64_t now) {
    tav_wait_clear(w);
    // A portal hold has no child: the portal's own descriptor tells instead.
    const bool has_child = cur().info.pid > 0 && (cur().info.state == TAV_INHIBIT_HELD || cur().info.state == TAV_INHIBIT_PENDING);
    const int child_fd = cur().child.pid > 0 ? cur().child.pidfd : -1;
    const int grant_fd = cur().info.state == TAV_INHIBIT_PENDING ? cur().child.output : -1;
    // A child descriptor that stayed readable with nothing to tell is left
    // out of the sleep for the quiet back-off's pause.
    cur().way.wait_child = cur().way.child_quiet_ms > 0 ? -1 : tav_wait_fd(w, child_fd, POLLIN);
    if (cur().way.child_quiet_ms > 0) tav_wait_due(w, now + cur().way.child_quiet_ms);
    tav_wait_fd(w, grant_fd, POLLIN);
    if (has_child && child_fd < 0) tav_wait_due(w, now + kCadenceChildMs);
    if (has_child && cur().info.state == TAV_INHIBIT_PENDING && grant_fd < 0) tav_wait_due(w, now + kCadencePendingMs);
    int fd = -1;
    short events = 0;
    tav_portal_poll_args(&fd, &events, &cur().way.portal_due_ms);
    cur().way.wait_portal = tav_wait_fd(w, fd, events);
    tav_wait_due(w, cur().way.portal_due_ms);
}

int tav_plat_inhibit_work(const tav_wait *w, int64_t now) {
    cur().way.child_ready = tav_wait_ready(w, cur().way.wait_child);
    const bool portal_due = tav_wait_ready(w, cur().way.wait_portal) || (cur().way.portal_due_ms >= 0 && now >= cur().way.portal_due_ms);
    cur().way.wait_child = cur().way.wait_portal = -1;
    cur().way.portal_due_ms = -1;
    if (!portal_due) return 0;
    const int bits = tav_portal_process();
    if (bits & TAV_PORTAL_CHANGED) __atomic_add_fetch(&cur().way.portal_changes, 1, __ATOMIC_RELAXED);
    return (bits & TAV_PORTAL_APPEARED) ? TAV_INHIBIT_WORK_APPEARED : 0;
}

int tav_plat_inhibit_portal_idle(void) { return cur().way.portal ? tav_portal_idle() : -1; }

uint32_t tav_plat_inhibit_portal_changes(void) { return __atomic_load_n(&cur().way.portal_changes, __ATOMIC_RELAXED); }

int tav_plat_inhibit_poll(void) {
    const int ev = cur().way.portal ? portal_poll() : child_poll();
    // A child descriptor that stays readable with nothing to report is looked
    // at on a back-off instead of spinning the watcher.
    if (ev == TAV_INHIBIT_EVENT_NONE && (cur().way.child_ready || cur().way.child_quiet_ms > 0)) {
        cur().way.child_quiet_ms = tav_backoff_step(&cur().way.child_quiet);
    } else {
        tav_backoff_reset(&cur().way.child_quiet);
        cur().way.child_quiet_ms = 0;
    }
    cur().way.child_ready = false;
    return ev;
}

int tav_plat_inhibit_manager_gone(void) {
    if (cur().way.portal || !child_is_ours()) return 0;
    if (cur().info.state != TAV_INHIBIT_HELD) return 0;  // a pending child fails by itself
    end_child();
    forget_child();
    {
        tav_reason_scope into(cur().info.reason);
        tav_fail_manager_gone();
    }
    cur().info.state = TAV_INHIBIT_STUB;
    return 1;
}

void tav_plat_inhibit_forget(void) {
    // forget_child and reset_info make only close() calls and plain stores:
    // this runs in a forked child, where another thread of the parent may
    // have been anywhere.
    forget_child();
    tav_portal_forget();
    cur().way.portal = 0;
    reset_info();
}

}  // extern "C"
