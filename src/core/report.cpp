// SPDX-License-Identifier: MIT
// The reports: tav_status and tav_report, and the part tracks they show
// (how long each part's state has stood, how often it was lost).

#include "core/core.h"

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
// writers never meet): seq turns odd as a party takes g_mu, the words are
// stored with release as it lets go, if they changed, and seq turns even
// again; a reader keeps a copy taken with acquire loads only if seq was even
// and unchanged across it.  So a report waits for a holder at work, as it
// would for the lock, and never shows a hold that the holder has already
// begun to end.  Readers never write to it, so reports on many threads share
// its cache lines instead of taking turns on g_mu.  g_last is the writers'
// own copy of what was published (g_mu), so that an unlock that changed
// nothing stores no words.
//
// Beside the record, every publication also renders the detailed report once
// (writers are rare, readers many): its text with a single 0 for each live
// number, the offsets of those zeros and where the status report's members
// end.  A reader then copies text and writes the live numbers in, which costs
// a fraction of building and writing a document per call.  A text that could
// not be rendered (a name cut inside a character, no room) is published as
// absent, and readers build their report from the record as before, which
// also gives them the failure they must report.
enum : size_t { SLOT_REMAINING, SLOT_INHIBIT_SINCE, SLOT_DISPLAY_SINCE, kSlots };

struct rendered_head {
    uint64_t text_len;    // 0: no rendered text, build from the record
    uint64_t status_len;  // the status report's members end here (then "}")
    uint64_t slot[kSlots];  // offsets of the live numbers' zeros, ascending
    int64_t deadline_ms;  // the live numbers' inputs, from the record
    int64_t inhibit_since_ms;
    int64_t display_since_ms;
    int32_t active;
    int32_t needs_reap;
};

constexpr size_t kHeadWords = (sizeof(rendered_head) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
// Room for any report of texts that need few escapes; one that does not fit
// is built by its readers.
constexpr size_t kTextWords = 1024;

struct published_report {
    alignas(64) uint64_t seq;
    uint64_t head[kHeadWords];
    uint64_t words[kSnapWords];
    uint64_t text[kTextWords];  // last: only the pages of its first bytes are used
};
published_report g_pub;
uint64_t g_last[kSnapWords];

constexpr int kOptimisticReads = 64;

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
int64_t stood_ms(int64_t since_ms, int64_t now) { return since_ms > 0 && now > since_ms ? now - since_ms : 0; }

// Adds the "inhibitor" and "display" objects of the detailed report, their
// states having stood inhibit_ms and display_ms.
bool add_part_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const report_snap &snap, int64_t inhibit_ms,
                      int64_t display_ms) {
    bool ok = true;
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
        ok &= yyjson_mut_obj_add_int(doc, inh, "since_ms", inhibit_ms);
        ok &= yyjson_mut_obj_add_int(doc, inh, "losses", snap.inhibit_track.losses);
    }
    const tav_display_info &di = snap.display;
    yyjson_mut_val *dis = add_part(doc, root, "display", kDisplayStates, di.state);
    ok &= dis != nullptr;
    if (dis) {
        ok &= yyjson_mut_obj_add_strcpy(doc, dis, "interface", di.interface);
        ok &= yyjson_mut_obj_add_strcpy(doc, dis, "reason", di.reason);
        ok &= yyjson_mut_obj_add_int(doc, dis, "since_ms", display_ms);
        ok &= yyjson_mut_obj_add_int(doc, dis, "losses", di.losses);
    }
    return ok;
}

// Builds the report of snap (detailed: with its parts), with remaining and
// the stood times, into a document made with doc_alc and writes it into a
// text from text_alc (NULL: the heap, for either).  Returns the text (*len
// its length), or NULL with *built false when the document could not be
// made, true when only the writing failed.
char *write_report(const report_snap &snap, int detailed, int32_t remaining, int64_t inhibit_ms,
                   int64_t display_ms, const yyjson_alc *doc_alc, const yyjson_alc *text_alc, size_t *len,
                   bool *built) {
    *built = false;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(doc_alc);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    bool ok = root != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = add_status_members(doc, root, snap.st, remaining);
        if (ok && detailed) ok = add_part_members(doc, root, snap, inhibit_ms, display_ms);
    }
    char *text = ok ? yyjson_mut_write_opts(doc, 0, text_alc, len, nullptr) : nullptr;
    yyjson_mut_doc_free(doc);
    *built = ok;
    return text;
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

// Renders the detailed report of snap, its live numbers 0, and fills *head.
// Returns the text, a heap block for the caller to free, or NULL (and
// head->text_len 0) when it cannot be rendered.  The heap, not a buffer of
// the library's own: its pages are mostly in use already.  g_mu held.
char *render_report(const report_snap &snap, rendered_head *head) {
    *head = rendered_head{};
    head->deadline_ms = snap.st.deadline_ms;
    head->inhibit_since_ms = snap.inhibit_track.since_ms;
    head->display_since_ms = snap.display_track.since_ms;
    head->active = snap.st.active;
    head->needs_reap = snap.needs_reap;
    size_t len = 0;
    bool built = false;
    char *out = write_report(snap, 1, 0, 0, 0, nullptr, nullptr, &len, &built);
    if (!out) return nullptr;
    head->slot[SLOT_REMAINING] = find_live_zero(out, len, 0, "\"remaining_s\":");
    head->slot[SLOT_INHIBIT_SINCE] = find_live_zero(out, len, head->slot[SLOT_REMAINING], "\"since_ms\":");
    head->slot[SLOT_DISPLAY_SINCE] = find_live_zero(out, len, head->slot[SLOT_INHIBIT_SINCE] + 1, "\"since_ms\":");
    const char *inhibitor = std::strstr(out, ",\"inhibitor\":{");
    const bool found = head->slot[SLOT_REMAINING] && head->slot[SLOT_INHIBIT_SINCE] &&
                       head->slot[SLOT_DISPLAY_SINCE] && inhibitor;
    if (!found || len >= kTextWords * sizeof(uint64_t)) {
        std::free(out);
        return nullptr;
    }
    head->status_len = static_cast<uint64_t>(inhibitor - out);
    head->text_len = len;
    return out;
}

}  // namespace

// The sequence count is odd from the moment a party takes g_mu until it
// lets go of it again, so a reader never keeps a copy taken while a holder
// may have changed the hold without publishing yet.
void begin_publication() {
    assert_locked();
    const uint64_t seq = __atomic_load_n(&g_pub.seq, __ATOMIC_RELAXED);
    if (!(seq & 1)) __atomic_store_n(&g_pub.seq, seq + 1, __ATOMIC_RELAXED);
}

// Publishes the record and the parts' states for the lock-free reports, if
// they changed since the last time, with the report rendered from them, and
// marks the published report whole again.  Called by every holder of g_mu as
// it lets go of the lock (and by the child of a fork, after its reset).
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
    const uint64_t seq = __atomic_load_n(&g_pub.seq, __ATOMIC_RELAXED);
    if (std::memcmp(now.words, g_last, sizeof g_last) == 0) {
        if (seq & 1) __atomic_store_n(&g_pub.seq, seq + 1, __ATOMIC_RELEASE);
        return;
    }
    std::memcpy(g_last, now.words, sizeof g_last);
    union {
        rendered_head head;
        uint64_t words[kHeadWords];
    } head;
    std::memset(&head, 0, sizeof head);
    char *text = render_report(now.snap, &head.head);
    const size_t text_words = head.head.text_len / sizeof(uint64_t);
    const size_t tail = head.head.text_len % sizeof(uint64_t);
    const uint64_t odd = seq | 1;
    if (!(seq & 1)) __atomic_store_n(&g_pub.seq, odd, __ATOMIC_RELAXED);
    for (size_t i = 0; i < kHeadWords; ++i) __atomic_store_n(&g_pub.head[i], head.words[i], __ATOMIC_RELEASE);
    for (size_t i = 0; i < kSnapWords; ++i) __atomic_store_n(&g_pub.words[i], now.words[i], __ATOMIC_RELEASE);
    for (size_t i = 0; i <= text_words && text; ++i) {
        uint64_t word = 0;
        std::memcpy(&word, text + i * sizeof word, i < text_words ? sizeof word : tail);
        __atomic_store_n(&g_pub.text[i], word, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&g_pub.seq, odd + 1, __ATOMIC_RELEASE);
    std::free(text);
}

namespace {

// Copies count words of src, a part of the published report, into out; the
// copy may be torn, the caller checks seq.
void copy_words(uint64_t *out, const uint64_t *src, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = __atomic_load_n(&src[i], __ATOMIC_ACQUIRE);
}

// What a reader takes from the published report: the rendered head and text
// (the text up to the status report's end unless detailed), or, without a
// rendered text, the record.
struct published_copy {
    union {
        rendered_head head;
        uint64_t head_words[kHeadWords];
    };
    union {
        char text[kTextWords * sizeof(uint64_t)];
        uint64_t text_words[kTextWords];
    };
    union {
        report_snap snap;
        uint64_t snap_words[kSnapWords];
    };
};

// One copy of the published report into *out: true when it is whole.
// locked: the caller holds g_mu, so nothing changes it and the odd count is
// the caller's own.
bool copy_published(published_copy *out, int detailed, bool locked = false) {
    const uint64_t before = __atomic_load_n(&g_pub.seq, __ATOMIC_ACQUIRE);
    if ((before & 1) && !locked) return false;
    copy_words(out->head_words, g_pub.head, kHeadWords);
    uint64_t len = detailed ? out->head.text_len : out->head.status_len;
    if (len > sizeof out->text) len = 0;  // torn: the check below fails
    if (out->head.text_len) {
        copy_words(out->text_words, g_pub.text, (len + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    } else {
        copy_words(out->snap_words, g_pub.words, detailed ? kSnapWords : kStatusWords);
    }
    return locked || __atomic_load_n(&g_pub.seq, __ATOMIC_RELAXED) == before;
}

// Copies the published report into *out.  Takes no lock: a copy is kept when
// no holder of g_mu was at work before it and none began during it.  A
// reader that keeps meeting one takes g_mu, which waits for that holder and
// holds every other off, for one copy.
void read_published(published_copy *out, int detailed) {
    for (int attempt = 0; attempt < kOptimisticReads; ++attempt) {
        if (copy_published(out, detailed)) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    tav_no_cancel no_cancel;
    lock_mu();
    copy_published(out, detailed, true);
    unlock_mu();
}

// Copies what a report shows, first joining a watcher that has left its loop
// by itself.  The published copy tells when one has; whether this reader is
// the one that joins it is decided under g_mu as before (g_watch.joining), so each
// watcher is still joined exactly once, and the unlock after the join
// publishes the record without it.
void snapshot(published_copy *out, int detailed) {
    read_published(out, detailed);
    if (!out->head.needs_reap) return;
    {
        tav_no_cancel no_cancel;  // the join is a cancellation point
        lock_mu();
        if (g_watch.have_thread && !g_watch.running && !g_watch.joining) join_watcher();
        unlock_mu();
    }
    read_published(out, detailed);
}

// The seconds left of a hold with deadline_ms (0: none) at the clock's now.
int32_t remaining_s(int64_t deadline_ms, int32_t active) {
    if (deadline_ms <= 0 || !active) return 0;
    const int64_t left = deadline_ms - tav_now_ms();
    return left > 0 ? static_cast<int32_t>((left + 999) / 1000) : 0;
}

// Writes value in decimal at out; returns the end.
char *put_number(char *out, int64_t value) {
    char digits[24];
    size_t n = 0;
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *out++ = '-';
    while (n) *out++ = digits[--n];
    return out;
}

// The report from the rendered text of c with its live numbers written in,
// as a new heap text, or NULL when there is no memory for it.
char *fill_rendered(const published_copy &c, int detailed) {
    const rendered_head &h = c.head;
    const size_t len = detailed ? h.text_len : h.status_len;
    char *text = static_cast<char *>(std::malloc(len + kSlots * 20 + 2));
    if (!text) return nullptr;
    const int64_t now = detailed && h.active ? tav_now_ms() : 0;
    const int64_t live[kSlots] = {remaining_s(h.deadline_ms, h.active), stood_ms(h.inhibit_since_ms, now),
                                  stood_ms(h.display_since_ms, now)};
    char *out = text;
    size_t from = 0;
    for (size_t i = 0; i < kSlots && h.slot[i] < len; ++i) {
        std::memcpy(out, c.text + from, h.slot[i] - from);
        out = put_number(out + (h.slot[i] - from), live[i]);
        from = h.slot[i] + 1;  // past the rendered 0
    }
    std::memcpy(out, c.text + from, len - from);
    out += len - from;
    if (!detailed) *out++ = '}';
    *out = '\0';
    return text;
}

// The document of a report without a rendered text is built in a buffer on
// the caller's stack, so that it allocates nothing but its text.  The buffer
// fits any report (the texts are bounded by the record); if it ever did not,
// the report is built again on the heap.
constexpr size_t kDocBufferSize = 8192;

// Builds the report of snap as a new heap text, or NULL with the error set.
char *build_from_record(const report_snap &snap, int detailed) {
    const int32_t remaining = remaining_s(snap.st.deadline_ms, snap.st.active);
    const int64_t now = detailed && snap.st.active ? tav_now_ms() : 0;
    const int64_t inhibit_ms = stood_ms(snap.inhibit_track.since_ms, now);
    const int64_t display_ms = stood_ms(snap.display_track.since_ms, now);
    alignas(16) char buffer[kDocBufferSize];
    yyjson_alc alc;
    bool built = false;
    size_t len = 0;
    char *text = nullptr;
    if (yyjson_alc_pool_init(&alc, buffer, sizeof buffer))
        text = write_report(snap, detailed, remaining, inhibit_ms, display_ms, &alc, nullptr, &len, &built);
    if (!text && !built) {
        text = write_report(snap, detailed, remaining, inhibit_ms, display_ms, nullptr, nullptr, &len, &built);
        if (!text && !built) {
            tav_fail_out_of_memory();
            return nullptr;
        }
    }
    if (!text) tav_fail_serialize_failed();
    return text;
}

// Builds the status report (detailed: with the "inhibitor" and "display"
// objects) as a new heap text for tav_free_string, or NULL with the error set.
char *build_report(int detailed) {
    enter_library();
    published_copy copy;
    snapshot(&copy, detailed);
    if (!copy.head.text_len) return build_from_record(copy.snap, detailed);
    char *text = fill_rendered(copy, detailed);
    if (!text) tav_fail_serialize_failed();
    return text;
}

}  // namespace

}  // namespace tav_core

extern "C" {

using namespace tav_core;

// No cancellation guard around the whole call: a report that takes no lock
// reaches no cancellation point, and the guard's two atomic updates would
// cost more than the rest of it.  The paths that take g_mu have their own.
char *tav_status(void) { return build_report(0); }

char *tav_report(void) { return build_report(1); }

}  // extern "C"
