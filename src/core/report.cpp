// SPDX-License-Identifier: MIT
// The reports: tav_status and tav_report, and the part tracks they show
// (how long each part's state has stood, how often it was lost).

#include "core/core.h"

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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
// the inhibitor and the display part.  needs_reap: a watcher has left its
// loop by itself and nobody is joining it yet.  The record comes first, so
// that tav_status copies only the words up to its end.
struct report_snap {
    tav_state st;
    int32_t needs_reap;
    tav_inhibit_info inhibit;
    tav_display_info display;
    part_track inhibit_track, display_track;
};

constexpr size_t kSnapWords = (sizeof(report_snap) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
constexpr size_t kStatusWords = (offsetof(report_snap, needs_reap) + sizeof(int32_t) + sizeof(uint64_t) - 1) /
                                sizeof(uint64_t);

// The published copy of what reports show, for readers that take no lock: a
// sequence lock like the error slot's.  Only holders of g_mu write it (so
// writers never meet), marking seq odd, storing the words with release and
// marking seq even again; a reader keeps a copy taken with acquire loads only
// if seq was even and unchanged across it.  Readers never write to it, so
// reports on many threads share its cache lines instead of taking turns on
// g_mu.  g_last is the writers' own copy of what was published (g_mu), so
// that an unlock that changed nothing leaves seq alone.
struct published_report {
    alignas(64) uint64_t seq;
    uint64_t words[kSnapWords];
};
published_report g_pub;
uint64_t g_last[kSnapWords];

// Copies the words of the published report up to count into out; the copy
// may be torn, the caller checks seq.
void copy_words(uint64_t *out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = __atomic_load_n(&g_pub.words[i], __ATOMIC_ACQUIRE);
}

constexpr int kOptimisticReads = 64;

}  // namespace

// Publishes the record and the parts' states for the lock-free reports, if
// they changed since the last time.  Called by every holder of g_mu as it
// lets go of the lock (and by the child of a fork, after its reset).
void publish_report() {
    assert_locked();
    union {
        report_snap snap;
        uint64_t words[kSnapWords];
    } now;
    std::memset(&now, 0, sizeof now);
    now.snap.st = g_st;
    now.snap.needs_reap = g_watch.have_thread && !g_watch.running && !g_watch.joining;
    tav_plat_inhibit_get(&now.snap.inhibit);
    tav_display_get(&now.snap.display);
    now.snap.inhibit_track = g_inhibit_track;
    now.snap.display_track = g_display_track;
    if (std::memcmp(now.words, g_last, sizeof g_last) == 0) return;
    std::memcpy(g_last, now.words, sizeof g_last);
    const uint64_t seq = __atomic_load_n(&g_pub.seq, __ATOMIC_RELAXED);
    __atomic_store_n(&g_pub.seq, seq + 1, __ATOMIC_RELAXED);
    for (size_t i = 0; i < kSnapWords; ++i) __atomic_store_n(&g_pub.words[i], now.words[i], __ATOMIC_RELEASE);
    __atomic_store_n(&g_pub.seq, seq + 2, __ATOMIC_RELEASE);
}

namespace {

// Copies the published report (for detailed the whole of it, else the record
// only) into *out.  Takes no lock: a copy is kept when no publication was
// under way before it and none began during it.  A reader that keeps losing
// to publications takes g_mu, which holds every writer off, for one copy.
void read_published(report_snap *out, int detailed) {
    union {
        report_snap snap;
        uint64_t words[kSnapWords];
    } copy;
    const size_t count = detailed ? kSnapWords : kStatusWords;
    for (int attempt = 0; attempt < kOptimisticReads; ++attempt) {
        const uint64_t before = __atomic_load_n(&g_pub.seq, __ATOMIC_ACQUIRE);
        if (!(before & 1)) {
            copy_words(copy.words, count);
            if (__atomic_load_n(&g_pub.seq, __ATOMIC_RELAXED) == before) {
                std::memcpy(out, &copy.snap, sizeof *out);
                return;
            }
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock_mu();
    copy_words(copy.words, count);
    unlock_mu();
    std::memcpy(out, &copy.snap, sizeof *out);
}

// Copies what a report shows, first joining a watcher that has left its loop
// by itself.  The published copy tells when one has; whether this reader is
// the one that joins it is decided under g_mu as before (g_watch.joining), so each
// watcher is still joined exactly once, and the unlock after the join
// publishes the record without it.
void snapshot(report_snap *out, int detailed) {
    read_published(out, detailed);
    if (!out->needs_reap) return;
    lock_mu();
    if (g_watch.have_thread && !g_watch.running && !g_watch.joining) join_watcher();
    unlock_mu();
    read_published(out, detailed);
}

// Adds the eight members of the status report, in their order.
bool add_status_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const tav_state &snap) {
    bool ok = true;
    int32_t remaining = 0;
    if (snap.deadline_ms > 0 && snap.active) {
        const int64_t left = snap.deadline_ms - tav_now_ms();
        if (left > 0) remaining = static_cast<int32_t>((left + 999) / 1000);
    }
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

constexpr const char *kInhibitStates[] = {"none", "pending", "held", "stub", "unconfirmed"};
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
    return yyjson_mut_obj_add_strcpy(doc, obj, "state", known ? states[state] : "none") ? obj : nullptr;
}

// How long a part's state has stood at now, in ms; 0 without a hold.
int64_t stood_ms(const part_track &t, int64_t now) { return t.since_ms > 0 && now > t.since_ms ? now - t.since_ms : 0; }

// Adds the "inhibitor" and "display" objects of the detailed report.
bool add_part_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const report_snap &snap) {
    bool ok = true;
    const int64_t now = snap.st.active ? tav_now_ms() : 0;
    const tav_inhibit_info &in = snap.inhibit;
    yyjson_mut_val *inh = add_part(doc, root, "inhibitor", kInhibitStates, in.state);
    ok &= inh != nullptr;
    if (inh) {
        ok &= yyjson_mut_obj_add_strcpy(doc, inh, "what", in.what);
        ok &= yyjson_mut_obj_add_strcpy(doc, inh, "who", in.who);
        ok &= yyjson_mut_obj_add_strcpy(doc, inh, "why", in.why);
        ok &= yyjson_mut_obj_add_strcpy(doc, inh, "interface", in.interface);
        ok &= yyjson_mut_obj_add_int(doc, inh, "pid", in.pid);
        ok &= yyjson_mut_obj_add_int(doc, inh, "granted_ms", in.granted_ms);
        ok &= yyjson_mut_obj_add_int(doc, inh, "retakes", in.retakes);
        ok &= yyjson_mut_obj_add_strcpy(doc, inh, "reason", in.reason);
        ok &= yyjson_mut_obj_add_int(doc, inh, "since_ms", stood_ms(snap.inhibit_track, now));
        ok &= yyjson_mut_obj_add_int(doc, inh, "losses", snap.inhibit_track.losses);
    }
    const tav_display_info &di = snap.display;
    yyjson_mut_val *dis = add_part(doc, root, "display", kDisplayStates, di.state);
    ok &= dis != nullptr;
    if (dis) {
        ok &= yyjson_mut_obj_add_strcpy(doc, dis, "interface", di.interface);
        ok &= yyjson_mut_obj_add_strcpy(doc, dis, "reason", di.reason);
        ok &= yyjson_mut_obj_add_int(doc, dis, "since_ms", stood_ms(snap.display_track, now));
        ok &= yyjson_mut_obj_add_int(doc, dis, "losses", di.losses);
    }
    return ok;
}

// The document of a report is built in a buffer on the caller's stack, so a
// report allocates nothing but its text: heap blocks that many threads took
// and gave back at once for each report's values cost more than the rest of
// it.  The buffer fits any report (the texts are bounded by the record); if
// it ever did not, the report is built again on the heap.
constexpr size_t kDocBufferSize = 8192;

// Builds the report of snap into a document made with alc (NULL: the heap)
// and writes it.  Returns the heap text, or NULL with *built false when the
// document could not be made, true when only the writing failed.
char *write_report(const report_snap &snap, int detailed, const yyjson_alc *alc, bool *built) {
    *built = false;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(alc);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    bool ok = root != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = add_status_members(doc, root, snap.st);
        if (ok && detailed) ok = add_part_members(doc, root, snap);
    }
    char *text = ok ? yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr) : nullptr;
    yyjson_mut_doc_free(doc);
    *built = ok;
    return text;
}

// Builds the status report (detailed: with the "inhibitor" and "display"
// objects) as a new heap text for tav_free_string, or NULL with the error set.
char *build_report(int detailed) {
    enter_library();
    report_snap snap;
    snapshot(&snap, detailed);
    alignas(16) char buffer[kDocBufferSize];
    yyjson_alc alc;
    bool built = false;
    char *text = nullptr;
    if (yyjson_alc_pool_init(&alc, buffer, sizeof buffer)) text = write_report(snap, detailed, &alc, &built);
    if (!text && !built) {
        text = write_report(snap, detailed, nullptr, &built);
        if (!text && !built) {
            tav_fail_out_of_memory();
            return nullptr;
        }
    }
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
