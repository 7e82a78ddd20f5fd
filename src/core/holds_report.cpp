// SPDX-License-Identifier: MIT
// The handle holds' reports: tav_hold_report (a hold's detailed report, the
// shape of tav_report's, with why it ended) and the "holds" member that
// tav_report adds (one entry per live handle hold).

#include "core/holds.h"
#include "core/report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tav_core {

namespace {

// The seconds left of a live "minutes" hold at boot (the boot clock's now);
// 0 for any other.
int32_t hold_remaining_s(const handle_hold &h, int64_t boot) {
    if (h.phase != HOLD_LIVE || h.req.mode != MODE_MINUTES) return 0;
    const int64_t left = h.deadline_ms - boot;
    return left > 0 ? static_cast<int32_t>((left + 999) / 1000) : 0;
}

// The display part's state of h as its reports show it.
int32_t display_state(const handle_hold &h) { return h.phase == HOLD_LIVE ? h.display.state : TAV_DISPLAY_NONE; }

// The report record of a handle hold, as the default hold's reports read
// theirs.
void snap_of(const handle_hold &h, report_snap *snap) {
    *snap = report_snap{};
    tav_state &st = snap->st;
    const bool live = h.phase == HOLD_LIVE;
    st.active = live ? 1 : 0;
    st.mode = h.req.mode;
    st.keep_display = h.req.keep_display;
    st.deadline_ms = h.deadline_ms;
    st.pid = h.pid;
    std::snprintf(st.name, sizeof st.name, "%s", h.req.name);
    std::snprintf(st.mode_name, sizeof st.mode_name, "%s", kModeNames[h.req.mode]);
    std::snprintf(st.mechanism, sizeof st.mechanism, "%s", live ? tav_inhibit_mechanism(h.inhibit) : "none");
    snap->inhibit = h.inhibit;
    if (!live) snap->inhibit.state = TAV_INHIBIT_NONE;
    snap->inhibit_track = h.track;
    if (live) snap->display = h.display;
    st.ac_only = h.req.ac_only;
    st.battery_floor = h.req.battery_floor;
    snap->power = h.power;
    if (!live) snap->power = tav_power_info{TAV_POWER_UNKNOWN, -1, 0, ""};
}

// Writes doc (built: every member went in) as a new heap text, or NULL with
// the error set as the default hold's reports set it; frees doc.
char *write_doc(yyjson_mut_doc *doc, bool built) {
    char *text = built ? yyjson_mut_write(doc, 0, nullptr) : nullptr;
    yyjson_mut_doc_free(doc);
    if (!built) tav_fail_out_of_memory();
    else if (!text) tav_fail_serialize_failed();
    return text;
}

// Adds one "holds" entry for h to arr.
bool add_entry(yyjson_mut_doc *doc, yyjson_mut_val *arr, const handle_hold &h, int64_t boot) {
    yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
    if (!o) return false;
    const int32_t display = display_state(h);
    bool ok = yyjson_mut_obj_add_strcpy(doc, o, "name", h.req.name);
    ok &= yyjson_mut_obj_add_strcpy(doc, o, "mode", kModeNames[h.req.mode]);
    ok &= yyjson_mut_obj_add_int(doc, o, "remaining_s", hold_remaining_s(h, boot));
    ok &= yyjson_mut_obj_add_strcpy(doc, o, "what", h.inhibit.what);
    ok &= yyjson_mut_obj_add_strcpy(doc, o, "inhibitor", kInhibitStates[h.inhibit.state]);
    ok &= yyjson_mut_obj_add_strcpy(doc, o, "display", kDisplayStates[display]);
    return ok;
}

// The "holds" array of the live handle holds as a heap text, or NULL with
// the error set.  Takes g_holds_mu.
char *holds_array() {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) {
        tav_fail_out_of_memory();
        return nullptr;
    }
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    bool ok = arr != nullptr;
    if (ok) yyjson_mut_doc_set_root(doc, arr);
    const int64_t boot = tav_boot_ms();
    lock_holds();
    for (int i = 0; i < kMaxHolds && ok; ++i)
        if (g_holds[i].phase == HOLD_LIVE) ok = add_entry(doc, arr, g_holds[i], boot);
    unlock_holds();
    return write_doc(doc, ok);
}

}  // namespace

char *with_holds_member(char *text) {
    // No live handle hold (the usual case): the text already ends with the
    // empty member, as rendered.
    if (!text || __atomic_load_n(&g_holds_live, __ATOMIC_ACQUIRE) == 0) return text;
    char *arr = holds_array();
    if (!arr) {
        std::free(text);
        return nullptr;
    }
    // The text ends with "[]}", the empty member and the root's brace.
    const size_t keep = std::strlen(text) - 3;
    const size_t add = std::strlen(arr);
    char *out = static_cast<char *>(std::realloc(text, keep + add + 2));
    if (!out) {
        std::free(text);
        std::free(arr);
        tav_fail_out_of_memory();
        return nullptr;
    }
    std::snprintf(out + keep, add + 2, "%s}", arr);
    std::free(arr);
    return out;
}

}  // namespace tav_core

extern "C" {

using namespace tav_core;

char *tav_hold_report(const tav_hold *hold) {
    tav_no_cancel no_cancel;
    enter_library();
    handle_hold h;
    if (!copy_handle_hold(hold, &h)) return nullptr;
    report_snap snap;
    snap_of(h, &snap);
    const int64_t now = tav_now_ms();
    const int64_t inhibit_ms = h.phase == HOLD_LIVE ? stood_ms(h.track.since_ms, now) : 0;
    const int64_t display_ms = h.phase == HOLD_LIVE && h.disp ? stood_ms(h.display_since_ms, now) : 0;
    const int64_t power_ms = h.phase == HOLD_LIVE ? stood_ms(h.power.since_ms, now) : 0;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) {
        tav_fail_out_of_memory();
        return nullptr;
    }
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    bool ok = root != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = add_report_members(doc, root, snap, 1, hold_remaining_s(h, tav_boot_ms()),
                                stood_times{inhibit_ms, display_ms, power_ms});
        ok &= yyjson_mut_obj_add_strcpy(doc, root, "ended", h.ended);
    }
    return write_doc(doc, ok);
}

}  // extern "C"
