// SPDX-License-Identifier: MIT
// The handle holds: the table of a process's holds and its lock, and the
// public calls that take and end one (tav_hold_on, tav_hold_off).  A take
// reserves a slot, finds and watches its process and takes logind's
// descriptor with the lock let go of, then hands the hold to the thread that
// serves them all (holds_watch.cpp).

#include "core/holds.h"

#include "common/tav_sys.h"
#include "common/tav_text.h"
#include "platform/portal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/epoll.h>
#include <unistd.h>

namespace tav_core {

handle_hold g_holds[kMaxHolds];
pthread_mutex_t g_holds_mu = PTHREAD_MUTEX_INITIALIZER;
int32_t g_holds_used;
int32_t g_holds_live;

void lock_holds() { pthread_mutex_lock(&g_holds_mu); }
void unlock_holds() { pthread_mutex_unlock(&g_holds_mu); }

void set_hold_inhibit_state(handle_hold *h, int32_t state, int64_t now) {
    h->inhibit.state = state;
    if (h->track.state == state) return;
    // A pause is the hold's own rule at work, not a loss.
    if (tav_inhibit_kept(h->track.state) && !tav_inhibit_kept(state) && state != TAV_INHIBIT_PAUSED) ++h->track.losses;
    h->track.state = state;
    h->track.since_ms = now;
}

void end_handle_hold(handle_hold *h, const char *why, ...) {
    drop_hold_parts(h);
    h->inhibit_fd = close_hold_fd(h->inhibit_fd);
    h->watch.fd = close_hold_fd(h->watch.fd);
    tav_proc_watch_close(&h->watch);
    h->inhibit.state = h->track.state = TAV_INHIBIT_NONE;
    h->track.since_ms = 0;
    h->retake_ms = h->look_ms = -1;
    h->grace_end_ms = 0;
    h->pid = 0;
    va_list ap;
    va_start(ap, why);
    tav_vformat_reason(h->ended, sizeof h->ended, why, ap);
    va_end(ap);
    h->phase = HOLD_ENDED;
    __atomic_store_n(&g_holds_live, g_holds_live - 1, __ATOMIC_RELEASE);
}

namespace {

// How long a take waits for logind's answer; it answers in milliseconds.
constexpr int kTakeBoundMs = 1000;

// Reserves a free slot for a take.  Returns its index, or -1 with the error
// set.  g_holds_mu held.
int reserve_slot() {
    for (int i = 0; i < kMaxHolds; ++i) {
        handle_hold &h = g_holds[i];
        if (h.phase != HOLD_FREE) continue;
        h.phase = HOLD_TAKING;
        ++h.gen;
        // A slot never used is all zero bytes: no descriptor is 0's.
        h.inhibit_fd = -1;
        h.watch = TAV_PROC_WATCH_NONE;
        h.inh = nullptr;
        h.reg.n = 0;
        h.disp = nullptr;
        h.disp_reg.n = 0;
        ++g_holds_used;
        return i;
    }
    tav_fail_too_many_holds(kMaxHolds);
    return -1;
}

// Closes what the slot holds and frees it.  g_holds_mu held.
void free_slot(handle_hold *h) {
    drop_hold_parts(h);
    h->inhibit_fd = close_hold_fd(h->inhibit_fd);
    h->watch.fd = close_hold_fd(h->watch.fd);
    tav_proc_watch_close(&h->watch);
    if (h->phase == HOLD_LIVE) __atomic_store_n(&g_holds_live, g_holds_live - 1, __ATOMIC_RELEASE);
    h->phase = HOLD_FREE;
    --g_holds_used;
}

// Reads the options into *req: NULL or "" ask for an indefinite hold.
// Returns true, or false with the error set.
bool read_request(const char *options_json, hold_request *req) {
    if (options_json == nullptr || options_json[0] == '\0') {
        *req = kIndefiniteRequest;
        return true;
    }
    parsed_options parsed;
    parse_options(options_json, &parsed);
    if (parsed.result != PARSE_OK) {
        fail_parse(parsed);
        return false;
    }
    *req = parsed.req;
    return true;
}

// Finds the process of a process-bound request and ties h's watch to it.
// Returns true, or false with the error set.
bool watch_process(handle_hold *h) {
    hold_request &req = h->req;
    if (req.mode == MODE_WHILE_PROCESS) {
        req.pid = tav_proc_find(req.name, req.match_args ? TAV_MATCH_ARGS : TAV_MATCH_NAME);
        if (req.pid <= 0 && req.any && req.wait_ms > 0) {
            // Waited for: the hold begins in the wait for its first process.
            req.pid = 0;
            h->never_watched = 1;
            return true;
        }
        if (req.pid <= 0) {
            tav_fail_process_not_found(req.name);
            return false;
        }
    }
    if (!hold_watches(*h)) return true;
    if (tav_proc_watch_open(&h->watch, req.pid) != 0) {
        if (errno == ESRCH) tav_fail_pid_not_alive(req.pid);
        else tav_fail_watch_failed(req.pid, std::strerror(errno));
        return false;
    }
    h->pid = req.pid;
    return true;
}

// Where no call to logind can be made: takes an inhibitor of the hold's own
// as the default hold does (the login manager's program, or the portal in a
// sandbox), waiting for a strict hold's portal as tav_on does.  The hold's
// names stay; its record is the inhibitor's.  Returns false (error set) when
// nothing could be started or there is no room for one.
bool take_own_inhibitor(handle_hold *h) {
    h->inh = tav_inhibitor_new();
    if (!h->inh) {
        tav_fail_out_of_memory();
        return false;
    }
    tav_inhibitor_scope use(h->inh);
    if (tav_plat_inhibit_take(h->kinds, h->req.name) != 0) {
        tav_inhibitor_free(h->inh);
        h->inh = nullptr;
        return false;
    }
    tav_plat_inhibit_get(&h->inhibit);
    const bool portal = std::strcmp(h->inhibit.program, TAV_PORTAL_MECHANISM) == 0;
    if (h->req.strict && h->inhibit.state == TAV_INHIBIT_PENDING && portal)
        drive_pending_inhibitor(tav_now_ms() + kStrictPortalMs, &h->inhibit);
    return true;
}

// A keep_display hold's own display part, asked for (the thread makes the
// calls); without memory for one it reads unavailable.
void take_display(handle_hold *h) {
    if (!h->req.keep_display) return;
    h->disp = tav_display_part_new();
    if (!h->disp) {
        h->display.state = TAV_DISPLAY_UNAVAILABLE;
        std::snprintf(h->display.reason, sizeof h->display.reason, "out of memory");
        return;
    }
    tav_inhibitor_scope use(h->inh ? h->inh : tav_inhibitor_none());
    tav_display_scope show(h->disp);
    tav_display_take(h->req.name);
    tav_display_get(&h->display);
    h->display_since_ms = tav_now_ms();
}

// Releases an inhibitor of the hold's own that no thread has seen yet.
void drop_own_inhibitor(handle_hold *h) {
    if (!h->inh) return;
    {
        tav_inhibitor_scope use(h->inh);
        tav_plat_inhibit_off();
    }
    tav_inhibitor_free(h->inh);
    h->inh = nullptr;
}

// Builds the hold that req asks for in *h, with no lock held: its process,
// its inhibitor (logind's answer, or a stub with its reason) and its times.
// Returns true, or false with the error set and nothing left open.
bool build_hold(const hold_request &req, handle_hold *h) {
    *h = handle_hold{};
    h->req = req;
    h->inhibit_fd = -1;
    h->watch = TAV_PROC_WATCH_NONE;
    h->retake = tav_backoff_retry();
    h->zombie = tav_backoff_make(1, 500);
    h->retake_ms = h->look_ms = -1;
    h->kinds = request_kinds(req);
    h->power = kPowerUnknown;
    // Deadlines and the report's times are on the monotonic clock; without
    // it no hold is taken.
    timespec ts;
    if (tav_sys.clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        tav_fail_clock_failed(std::strerror(errno));
        return false;
    }
    if (!watch_process(h)) return false;
    tav_inhibit_info &in = h->inhibit;
    tav_inhibit_name(&in, h->kinds, req.name);
    std::snprintf(in.program, sizeof in.program, "%s", "logind");
    std::snprintf(in.interface, sizeof in.interface, "%s", "org.freedesktop.login1");
    const int64_t asked = tav_now_ms();
    int taken;
    {
        tav_reason_scope into(in.reason);
        taken = tav_logind_inhibit(in.what, in.who, in.why, kTakeBoundMs, &h->inhibit_fd);
    }
    in.granted_ms = taken == TAV_LOGIND_TAKEN ? tav_now_ms() - asked : -1;
    if (taken == TAV_LOGIND_UNREACHABLE && !take_own_inhibitor(h)) {
        tav_proc_watch_close(&h->watch);
        return false;
    }
    const int64_t now = tav_now_ms();
    if (taken != TAV_LOGIND_TAKEN && h->inh == nullptr) in.state = TAV_INHIBIT_STUB;
    if (taken == TAV_LOGIND_TAKEN) in.state = TAV_INHIBIT_HELD;
    if (req.strict && !tav_inhibit_kept(in.state)) {
        if (in.state == TAV_INHIBIT_PENDING && std::strcmp(in.program, TAV_PORTAL_MECHANISM) == 0)
            tav_fail_portal_not_at_start();
        else if (in.state == TAV_INHIBIT_PENDING) tav_fail_not_answered();
        else tav_fail_not_taken(in.reason);
        drop_own_inhibitor(h);
        tav_proc_watch_close(&h->watch);
        return false;
    }
    take_display(h);
    h->track.state = in.state;
    h->track.since_ms = now;
    if (in.state == TAV_INHIBIT_STUB) h->retake_ms = now + tav_backoff_step(&h->retake);
    h->start_ms = now;
    // A deadline counts time asleep: it is on the boot clock.
    h->deadline_ms = req.mode == MODE_MINUTES ? tav_boot_ms() + static_cast<int64_t>(req.seconds) * 1000 : 0;
    if (h->never_watched) {
        h->grace_end_ms = now + req.wait_ms;
        h->look_ms = now;  // the first look at once
    }
    return true;
}

// Gives back a reservation whose take failed.  g_holds_mu held.
void cancel_reservation(int slot) { free_slot(&g_holds[slot]); }

// The slot of a handle of this process's, or NULL with the error set.
// g_holds_mu held.
handle_hold *slot_of(const tav_hold *handle) {
    if (handle && handle->owner == getpid() && handle->slot >= 0 && handle->slot < kMaxHolds) {
        handle_hold *h = &g_holds[handle->slot];
        if ((h->phase == HOLD_LIVE || h->phase == HOLD_ENDED) && h->gen == handle->gen) return h;
    }
    tav_fail_not_a_hold();
    return nullptr;
}

}  // namespace

// A copy of a handle's hold into *out, for its report.  Returns true, or
// false with the error set.
bool copy_handle_hold(const tav_hold *handle, handle_hold *out) {
    lock_holds();
    const handle_hold *h = slot_of(handle);
    if (h) *out = *h;
    unlock_holds();
    return h != nullptr;
}

}  // namespace tav_core

extern "C" {

using namespace tav_core;

tav_hold *tav_hold_on(const char *options_json) {
    tav_no_cancel no_cancel;
    enter_library();
    tav_clear_error();
    hold_request req;
    if (!read_request(options_json, &req)) return nullptr;
    tav_hold *handle = static_cast<tav_hold *>(std::malloc(sizeof(tav_hold)));
    if (!handle) {
        tav_fail_out_of_memory();
        return nullptr;
    }
    lock_holds();
    const int slot = reserve_slot();
    unlock_holds();
    // The take is made with the lock let go of: other holds' calls and
    // reports never wait for logind.
    handle_hold *taken = slot >= 0 ? static_cast<handle_hold *>(std::malloc(sizeof(handle_hold))) : nullptr;
    if (slot >= 0 && !taken) tav_fail_out_of_memory();
    const bool built = taken && build_hold(req, taken);
    lock_holds();
    bool ok = slot >= 0 && built && ensure_holds_watcher();
    if (ok) {
        handle_hold &h = g_holds[slot];
        const uint32_t gen = h.gen;
        h = *taken;
        h.gen = gen;
        h.phase = HOLD_LIVE;
        __atomic_store_n(&g_holds_live, g_holds_live + 1, __ATOMIC_RELEASE);
        *handle = tav_hold{slot, gen, getpid()};
        watch_hold_fd(&h, h.inhibit_fd, 0, true);
        watch_hold_fd(&h, h.watch.fd, EPOLLIN, false);
        wake_holds_watcher();
    } else if (slot >= 0) {
        if (built) {
            taken->inhibit_fd = tav_safe_close(taken->inhibit_fd);
            tav_proc_watch_close(&taken->watch);
            drop_hold_parts(taken);  // nothing of it registered yet
        }
        cancel_reservation(slot);
    }
    unlock_holds();
    std::free(taken);
    if (!ok) {
        std::free(handle);
        return nullptr;
    }
    return handle;
}

int tav_hold_off(tav_hold *hold) {
    if (!hold) return 0;
    tav_no_cancel no_cancel;
    enter_library();
    tav_clear_error();
    lock_holds();
    handle_hold *h = slot_of(hold);
    // The thread lets go of the power source once no hold follows it.
    if (h && request_follows_power(h->req)) wake_holds_watcher();
    if (h) free_slot(h);
    unlock_holds();
    std::free(hold);
    return h ? 1 : 0;
}

}  // extern "C"
