// SPDX-License-Identifier: MIT
// The reports' documents: the members of the status and detailed reports in
// their order, the text written from them, and the detailed report rendered
// once per publication with its live numbers left as zeros.

#include "core/report.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace tav_core {

namespace {

// Adds the eight members of the status report, in their order, remaining
// being the seconds left.
bool add_status_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const tav_state &snap, int32_t remaining) {
    bool ok = true;
    ok &= yyjson_mut_obj_add_int(doc, root, "active", snap.active ? 1 : 0);
    ok &= yyjson_mut_obj_add_strcpy(doc, root, "mode", snap.mode_name[0] ? snap.mode_name : "none");
    ok &= yyjson_mut_obj_add_int(doc, root, "remaining_s", remaining);
    ok &= yyjson_mut_obj_add_int(doc, root, "keep_display", snap.keep_display ? 1 : 0);
    if (const char *platform = tav_plat_name()) ok &= yyjson_mut_obj_add_strcpy(doc, root, "platform", platform);
    ok &= yyjson_mut_obj_add_strcpy(doc, root, "mechanism", snap.mechanism[0] ? snap.mechanism : "none");
    ok &= yyjson_mut_obj_add_int(doc, root, "pid", snap.pid);
    ok &= yyjson_mut_obj_add_strcpy(doc, root, "name", snap.name);
    return ok;
}


// A member of a part's object: a text, or a number where text is NULL.
struct member {
    const char *key;
    const char *text;
    int64_t number;
};

// Adds the object key of a part's report to root: its "state", named from
// states ("none" for a state out of range), then members in their order.
// Returns false when any could not be added.
template <size_t N>
bool add_part(yyjson_mut_doc *doc, yyjson_mut_val *root, const char *key, const char *const (&states)[N],
              int32_t state, std::initializer_list<member> members) {
    yyjson_mut_val *obj = yyjson_mut_obj_add_obj(doc, root, key);
    if (!obj) return false;
    const bool known = state >= 0 && state < static_cast<int32_t>(N);
    bool ok = yyjson_mut_obj_add_strcpy(doc, obj, "state", known ? states[state] : "none");
    for (const member &m : members) {
        ok &= m.text ? yyjson_mut_obj_add_strcpy(doc, obj, m.key, m.text)
                     : yyjson_mut_obj_add_int(doc, obj, m.key, m.number);
    }
    return ok;
}

// Adds the "power" object: the source as followed, and the rules that
// follow it.
bool add_power(yyjson_mut_doc *doc, yyjson_mut_val *root, const report_snap &snap, int64_t power_ms) {
    const tav_power_info &pw = snap.power;
    yyjson_mut_val *obj = yyjson_mut_obj_add_obj(doc, root, "power");
    if (!obj) return false;
    const bool known = pw.source >= 0 && pw.source < static_cast<int32_t>(std::size(kPowerSources));
    bool ok = yyjson_mut_obj_add_strcpy(doc, obj, "source", kPowerSources[known ? pw.source : 0]);
    ok &= yyjson_mut_obj_add_int(doc, obj, "percent", pw.percent);
    ok &= yyjson_mut_obj_add_int(doc, obj, "since_ms", power_ms);
    ok &= yyjson_mut_obj_add_int(doc, obj, "ac_only", snap.st.ac_only ? 1 : 0);
    ok &= yyjson_mut_obj_add_int(doc, obj, "battery_floor", snap.st.battery_floor);
    ok &= yyjson_mut_obj_add_strcpy(doc, obj, "reason", pw.reason);
    return ok;
}

// Adds the "inhibitor", "display" and "power" objects of the detailed
// report, with the times their states have stood.
bool add_part_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const report_snap &snap, const stood_times &stood) {
    const int64_t inhibit_ms = stood.inhibit_ms, display_ms = stood.display_ms;
    const tav_inhibit_info &in = snap.inhibit;
    const tav_display_info &di = snap.display;
    bool ok = add_part(doc, root, "inhibitor", kInhibitStates, in.state,
                       {{"what", in.what, 0},
                        {"who", in.who, 0},
                        {"why", in.why, 0},
                        {"interface", in.interface, 0},
                        {"pid", nullptr, in.pid},
                        {"granted_ms", nullptr, in.granted_ms},
                        {"retakes", nullptr, in.retakes},
                        {"reason", in.reason, 0},
                        {"since_ms", nullptr, inhibit_ms},
                        {"losses", nullptr, snap.inhibit_track.losses}});
    ok &= add_part(doc, root, "display", kDisplayStates, di.state,
                   {{"interface", di.interface, 0},
                    {"reason", di.reason, 0},
                    {"since_ms", nullptr, display_ms},
                    {"losses", nullptr, di.losses}});
    ok &= add_power(doc, root, snap, stood.power_ms);
    return ok;
}

// Finds the value of the member key (a quoted key and its colon) at or after
// from in text; a rendered key's closing quote is the only unescaped quote
// followed by a colon, so no string value can be taken for it.  Returns the
// value's offset, or 0 when there is none or the value is not the lone 0 of
// a live number.
size_t find_live_zero(const char *text, size_t len, size_t from, const char *key) {
    const size_t key_len = std::strlen(key);
    for (size_t i = from; i + key_len + 1 < len; ++i) {
        if (std::memcmp(text + i, key, key_len) != 0) continue;
        const size_t at = i + key_len;
        return text[at] == '0' && (text[at + 1] == ',' || text[at + 1] == '}') ? at : 0;
    }
    return 0;
}

}  // namespace

bool add_report_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const report_snap &snap, int detailed,
                        int32_t remaining, const stood_times &stood) {
    bool ok = add_status_members(doc, root, snap.st, remaining);
    if (ok && detailed) ok = add_part_members(doc, root, snap, stood);
    return ok;
}

char *write_report(const report_snap &snap, int detailed, int32_t remaining, const stood_times &stood,
                   const yyjson_alc *doc_alc, const yyjson_alc *text_alc, size_t *len,
                   bool *built) {
    *built = false;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(doc_alc);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    bool ok = root != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = add_report_members(doc, root, snap, detailed, remaining, stood);
        // The handle holds' member, empty: tav_report fills it in when any
        // is live, so that a report without them copies the text alone.
        if (ok && detailed) ok = yyjson_mut_obj_add_arr(doc, root, "holds") != nullptr;
    }
    char *text = ok ? yyjson_mut_write_opts(doc, 0, text_alc, len, nullptr) : nullptr;
    yyjson_mut_doc_free(doc);
    *built = ok;
    return text;
}


// The heap, not a buffer of the library's own, holds the rendered text: its
// pages are mostly in use already.
char *render_report(const report_snap &snap, rendered_head *head) {
    *head = rendered_head{};
    head->deadline_ms = snap.st.deadline_ms;
    head->inhibit_since_ms = snap.inhibit_track.since_ms;
    head->display_since_ms = snap.display_track.since_ms;
    head->power_since_ms = snap.power.since_ms;
    head->active = snap.st.active;
    head->needs_reap = snap.needs_reap;
    size_t len = 0;
    bool built = false;
    char *out = write_report(snap, 1, 0, stood_times{0, 0, 0}, nullptr, nullptr, &len, &built);
    if (!out) return nullptr;
    head->slot[SLOT_REMAINING] = find_live_zero(out, len, 0, "\"remaining_s\":");
    head->slot[SLOT_INHIBIT_SINCE] = find_live_zero(out, len, head->slot[SLOT_REMAINING], "\"since_ms\":");
    head->slot[SLOT_DISPLAY_SINCE] = find_live_zero(out, len, head->slot[SLOT_INHIBIT_SINCE] + 1, "\"since_ms\":");
    head->slot[SLOT_POWER_SINCE] = find_live_zero(out, len, head->slot[SLOT_DISPLAY_SINCE] + 1, "\"since_ms\":");
    const char *inhibitor = std::strstr(out, ",\"inhibitor\":{");
    const bool found = head->slot[SLOT_REMAINING] && head->slot[SLOT_INHIBIT_SINCE] &&
                       head->slot[SLOT_DISPLAY_SINCE] && head->slot[SLOT_POWER_SINCE] && inhibitor;
    if (!found || len >= kTextWords * sizeof(uint64_t)) {
        std::free(out);
        return nullptr;
    }
    head->status_len = static_cast<uint64_t>(inhibitor - out);
    head->text_len = len;
    return out;
}


}  // namespace tav_core
