// SPDX-License-Identifier: MIT
// The reports' readers: tav_status and tav_report, from the published copy
// without a lock (the live numbers written into the rendered text), or built
// from the record where no text was rendered.

#include "core/holds.h"
#include "core/report.h"

#include <cstdlib>
#include <cstring>

namespace tav_core {

namespace {

constexpr int kOptimisticReads = 64;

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
// the one that joins it is decided under g_mu as before (g_watcher.joining), so each
// watcher is still joined exactly once, and the unlock after the join
// publishes the record without it.
void snapshot(published_copy *out, int detailed) {
    read_published(out, detailed);
    if (!out->head.needs_reap) return;
    {
        tav_no_cancel no_cancel;  // the join is a cancellation point
        lock_mu();
        if (g_watcher.have_thread && !g_watcher.running && !g_watcher.joining) join_watcher();
        unlock_mu();
    }
    read_published(out, detailed);
}

// The seconds left of a hold with deadline_ms (0: none) at the clock's now.
int32_t remaining_s(int64_t deadline_ms, int32_t active) {
    if (deadline_ms <= 0 || !active) return 0;
    const int64_t left = deadline_ms - tav_boot_ms();  // deadlines count time asleep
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
                                  stood_ms(h.display_since_ms, now), stood_ms(h.power_since_ms, now)};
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
    const stood_times stood = {stood_ms(snap.inhibit_track.since_ms, now), stood_ms(snap.display_track.since_ms, now),
                               stood_ms(snap.power.since_ms, now)};
    alignas(16) char buffer[kDocBufferSize];
    yyjson_alc alc;
    bool built = false;
    size_t len = 0;
    char *text = nullptr;
    if (yyjson_alc_pool_init(&alc, buffer, sizeof buffer))
        text = write_report(snap, detailed, remaining, stood, &alc, nullptr, &len, &built);
    if (!text && !built) {
        text = write_report(snap, detailed, remaining, stood, nullptr, nullptr, &len, &built);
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

char *tav_report(void) { return with_holds_member(build_report(1)); }

}  // extern "C"
