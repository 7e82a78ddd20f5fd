// SPDX-License-Identifier: MIT
// The reports: tav_status and tav_report, and the part tracks they show
// (how long each part's state has stood, how often it was lost).

#include "core/core.h"

#include <yyjson.h>

#include <cstdint>

namespace tav_core {

part_track g_inhibit_track;
part_track g_display_track;

// Starts both parts' clocks at now, with their current states.
void start_tracks(int64_t now) {
    assert_locked();
    tav_inhibit_info in;
    tav_display_info di;
    tav_plat_inhibit_get(&in);
    tav_display_get(&di);
    g_inhibit_track = part_track{in.state, now, 0};
    g_display_track = part_track{di.state, now, di.losses};
}

// Notes what the parts are now after the watcher worked on them (inhibitor_lost:
// a held inhibitor ended in this pass): a new state restarts its clock, and any
// change or loss makes the notification pipe readable.
void observe_parts(int64_t now, bool inhibitor_lost) {
    assert_locked();
    tav_inhibit_info in;
    tav_display_info di;
    tav_plat_inhibit_get(&in);
    tav_display_get(&di);
    bool changed = false;
    if (inhibitor_lost) ++g_inhibit_track.losses;
    if (inhibitor_lost || in.state != g_inhibit_track.state) {
        g_inhibit_track.state = in.state;
        g_inhibit_track.since_ms = now;
        changed = true;
    }
    if (di.state != g_display_track.state || di.losses != g_display_track.losses) {
        if (di.state != g_display_track.state) g_display_track.since_ms = now;
        g_display_track.state = di.state;
        g_display_track.losses = di.losses;
        changed = true;
    }
    if (changed) notify_host();
}

namespace {

// What a report shows: the record, and for the detailed report the state of
// the inhibitor and the display part.
struct report_snap {
    tav_state st;
    tav_inhibit_info inhibit;
    tav_display_info display;
    part_track inhibit_track, display_track;
};

// Copies the record (and for detailed the parts' states) for a report, first
// joining a watcher that has left its loop by itself (unless another party is
// already joining it).  Takes g_mu for the copies only, so that callers on
// many threads hardly wait.
void snapshot(report_snap *out, int detailed) {
    lock_briefly();
    if (g_watch.have_thread && !g_watch.running && !g_watch.joining) join_watcher();
    out->st = g_st;
    if (detailed) {
        tav_plat_inhibit_get(&out->inhibit);
        tav_display_get(&out->display);
        out->inhibit_track = g_inhibit_track;
        out->display_track = g_display_track;
    }
    unlock_mu();
}

// Adds the eight members of the status report, in their order.
void add_status_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const tav_state &snap) {
    int32_t remaining = 0;
    if (snap.deadline_ms > 0 && snap.active) {
        const int64_t left = snap.deadline_ms - tav_now_ms();
        if (left > 0) remaining = static_cast<int32_t>((left + 999) / 1000);
    }
    yyjson_mut_obj_add_int(doc, root, "active", snap.active ? 1 : 0);
    yyjson_mut_obj_add_strcpy(doc, root, "mode", snap.mode_name[0] ? snap.mode_name : "none");
    yyjson_mut_obj_add_int(doc, root, "remaining_s", remaining);
    yyjson_mut_obj_add_int(doc, root, "keep_display", snap.keep_display ? 1 : 0);
    if (const char *platform = tav_plat_name()) yyjson_mut_obj_add_strcpy(doc, root, "platform", platform);
    yyjson_mut_obj_add_strcpy(doc, root, "mechanism", snap.mechanism[0] ? snap.mechanism : "none");
    yyjson_mut_obj_add_int(doc, root, "pid", snap.pid);
    yyjson_mut_obj_add_strcpy(doc, root, "name", snap.name);
}

constexpr const char *kInhibitStates[] = {"none", "pending", "held", "stub"};
constexpr const char *kDisplayStates[] = {"none", "held", "unavailable", "pending"};

// Adds the object key of a part's report to root with its "state" member,
// named from states ("none" for a state out of range).  Returns
// the object, or NULL when it could not be made.
template <size_t N>
yyjson_mut_val *add_part(yyjson_mut_doc *doc, yyjson_mut_val *root, const char *key,
                         const char *const (&states)[N], int32_t state) {
    yyjson_mut_val *obj = yyjson_mut_obj_add_obj(doc, root, key);
    if (!obj) return nullptr;
    const bool known = state >= 0 && state < static_cast<int32_t>(N);
    yyjson_mut_obj_add_strcpy(doc, obj, "state", known ? states[state] : "none");
    return obj;
}

// How long a part's state has stood at now, in ms; 0 without a hold.
int64_t stood_ms(const part_track &t, int64_t now) { return t.since_ms > 0 && now > t.since_ms ? now - t.since_ms : 0; }

// Adds the "inhibitor" and "display" objects of the detailed report.
void add_part_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const report_snap &snap) {
    const int64_t now = snap.st.active ? tav_now_ms() : 0;
    const tav_inhibit_info &in = snap.inhibit;
    if (yyjson_mut_val *inh = add_part(doc, root, "inhibitor", kInhibitStates, in.state)) {
        yyjson_mut_obj_add_strcpy(doc, inh, "what", in.what);
        yyjson_mut_obj_add_strcpy(doc, inh, "who", in.who);
        yyjson_mut_obj_add_strcpy(doc, inh, "why", in.why);
        yyjson_mut_obj_add_int(doc, inh, "pid", in.pid);
        yyjson_mut_obj_add_int(doc, inh, "granted_ms", in.granted_ms);
        yyjson_mut_obj_add_int(doc, inh, "retakes", in.retakes);
        yyjson_mut_obj_add_strcpy(doc, inh, "reason", in.reason);
        yyjson_mut_obj_add_int(doc, inh, "since_ms", stood_ms(snap.inhibit_track, now));
        yyjson_mut_obj_add_int(doc, inh, "losses", snap.inhibit_track.losses);
    }
    const tav_display_info &di = snap.display;
    if (yyjson_mut_val *dis = add_part(doc, root, "display", kDisplayStates, di.state)) {
        yyjson_mut_obj_add_strcpy(doc, dis, "interface", di.interface);
        yyjson_mut_obj_add_strcpy(doc, dis, "reason", di.reason);
        yyjson_mut_obj_add_int(doc, dis, "since_ms", stood_ms(snap.display_track, now));
        yyjson_mut_obj_add_int(doc, dis, "losses", di.losses);
    }
}

// Builds the status report (detailed: with the "inhibitor" and "display"
// objects) as a new heap text for tav_free_string, or NULL with the error set.
char *build_report(int detailed) {
    enter_library();
    report_snap snap;
    snapshot(&snap, detailed);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) {
        tav_fail_out_of_memory();
        return nullptr;
    }
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        add_status_members(doc, root, snap.st);
        if (detailed) add_part_members(doc, root, snap);
    }
    char *text = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    if (!text) tav_fail_serialize_failed();
    return text;
}

}  // namespace

}  // namespace tav_core

extern "C" {

using namespace tav_core;

char *tav_status(void) {
    tav_no_cancel no_cancel;
    return build_report(0);
}

char *tav_report(void) {
    tav_no_cancel no_cancel;
    return build_report(1);
}

}  // extern "C"
