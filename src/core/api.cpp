// SPDX-License-Identifier: MIT
// The public entry points of the hold: tav_on and tav_off (taking a hold:
// lookup, watch, inhibitor, display part, record, watcher), tav_free_string
// and tav_version.  Each that can reach a cancellation point runs under a
// tav_no_cancel guard.

#include "core/core.h"

#include "common/tav_sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tav_core {

namespace {

bool is_portal(const tav_inhibit_info &info) { return std::strcmp(info.program, "portal") == 0; }

// Refuses a strict hold whose inhibitor was not granted.  Returns 1 when the
// hold may go on, or 0 after releasing everything (error set).
int strict_allows(const tav_inhibit_info &info) {
    assert_locked();
    if (tav_inhibit_kept(info.state)) return 1;
    if (info.state == TAV_INHIBIT_PENDING && is_portal(info)) tav_fail_portal_not_at_start();
    else if (info.state == TAV_INHIBIT_PENDING) tav_fail_not_answered();
    else tav_fail_not_taken(info.reason[0] ? info.reason : "systemd-inhibit not found");
    end_hold();
    return 0;
}

// A strict hold through the portal, decided before its record is committed:
// no watcher runs yet, so the portal's state is this caller's under g_mu
// (see portal.h) and its answer is driven here, up to the bound; readers
// wait meanwhile as for any take.  Returns 1 when the inhibitor is kept, or
// 0 after releasing everything (error set).
int await_strict_portal() {
    assert_locked();
    tav_inhibit_info info;
    drive_pending_inhibitor(tav_now_ms() + kStrictPortalMs, &info);
    return strict_allows(info);
}

// Takes the inhibitor, then the display part, commits the record and starts
// its watcher.  Record reset, the watch (if any) open.  Returns 1 with the
// hold on, or 0 with every part released and the error slot set.
int take_hold(const hold_request &req) {
    assert_locked();
    // Deadlines, back-offs and the report's times are on the monotonic
    // clock; without it no hold is taken (the wall clock is another scale).
    timespec ts;
    if (tav_sys.clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        tav_fail_clock_failed(std::strerror(errno));
        end_hold();
        return 0;
    }
    const int kinds = request_kinds(req);
    if (tav_plat_inhibit_take(kinds, req.name) != 0) {
        end_hold();
        return 0;
    }
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    if (req.strict && info.state == TAV_INHIBIT_PENDING && is_portal(info)) {
        if (!await_strict_portal()) return 0;
        tav_plat_inhibit_get(&info);
    } else if (req.strict && !strict_allows(info)) {
        return 0;
    }
    // A deadline counts time asleep: it is on the boot clock.
    const int64_t start_ms = req.mode == MODE_MINUTES ? tav_boot_ms() : 0;
    commit(req.mode, req.keep_display, req.seconds, start_ms, req.pid, req.name);
    g_st.any = req.mode == MODE_WHILE_PROCESS ? req.any : 0;
    g_st.grace_ms = g_st.any ? req.grace_ms : 0;
    g_st.match_args = req.mode == MODE_WHILE_PROCESS ? req.match_args : 0;
    g_st.ac_only = req.ac_only;
    g_st.battery_floor = req.battery_floor;
    g_st.wait_ms = g_st.any && req.pid <= 0 ? req.wait_ms : 0;
    // The display part comes after the sleep inhibitor and never fails the hold.
    if (req.keep_display) tav_display_take(req.name);
    const int64_t now = tav_now_ms();
    start_tracks(now);
    // A first take that ended in stub mode (logind stopped, busy, refusing)
    // is tried again on the schedule of a lost inhibitor.
    if (info.state == TAV_INHIBIT_STUB) schedule_retake(now);
    return start_watcher();
}

// Finds the process of a process-bound hold and ties the watch to it, then
// takes the hold.  Record reset.  Returns 1 with the hold on, or 0 with the
// error slot set.
int take_request(hold_request req) {
    assert_locked();
    if (req.mode == MODE_WHILE_PROCESS) {
        req.pid = tav_proc_find(req.name, req.match_args ? TAV_MATCH_ARGS : TAV_MATCH_NAME);
        // "any" with "wait_s": a process that has not started yet is waited for.
        if (req.pid <= 0 && req.any && req.wait_ms > 0) {
            req.pid = 0;
            return take_hold(req);
        }
        if (req.pid <= 0) {
            tav_fail_process_not_found(req.name);
            return 0;
        }
    }
    if ((req.mode == MODE_WHILE_PID || req.mode == MODE_WHILE_PROCESS) && tav_plat_watched_open(req.pid) != 0) {
        if (errno == ESRCH) tav_fail_pid_not_alive(req.pid);
        else tav_fail_watch_failed(req.pid, std::strerror(errno));
        return 0;
    }
    return take_hold(req);
}

// The opening of tav_on and tav_off: takes g_mu, clears the error slot, and
// ends the current hold after its watcher is gone.  Returns with g_mu held.
void begin_change() {
    enter_library();
    lock_mu();
    tav_clear_error();
    stop_all_watchers();
    end_hold();
}

}  // namespace

}  // namespace tav_core

extern "C" {

using namespace tav_core;

// free is no cancellation point: no guard, whose two atomic updates would
// cost more than the free itself.
void tav_free_string(char *text) { std::free(text); }

int tav_off(void) {
    tav_no_cancel no_cancel;
    begin_change();
    unlock_mu();
    return 1;
}

int tav_on(const char *options_json) {
    tav_no_cancel no_cancel;
    begin_change();
    int ok;
    if (options_json == nullptr || options_json[0] == '\0') {
        ok = take_hold(kIndefiniteRequest);
    } else {
        parsed_options parsed;
        parse_options(options_json, &parsed);
        ok = parsed.result == PARSE_OK ? take_request(parsed.req) : 0;
        if (parsed.result != PARSE_OK) fail_parse(parsed);
    }
    unlock_mu();
    return ok;
}

const char *tav_version(void) {
#define TAV_STR2(x) #x
#define TAV_STR(x) TAV_STR2(x)
    return TAV_STR(VELMORA_TAVRIN_VERSION_MAJOR) "." TAV_STR(VELMORA_TAVRIN_VERSION_MINOR) "." TAV_STR(
        VELMORA_TAVRIN_VERSION_PATCH);
#undef TAV_STR
#undef TAV_STR2
}

}  // extern "C"
