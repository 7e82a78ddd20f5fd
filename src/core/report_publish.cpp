// SPDX-License-Identifier: MIT
// The reports' publication: the part tracks (how long each part's state has
// stood, how often it was lost), and the copy of the record and the rendered
// report that every holder of g_mu publishes as it lets go, for readers that
// take no lock.

#include "core/report.h"

#include <cstdlib>
#include <cstring>

namespace tav_core {

published_report g_pub;

namespace {

// The writers' own copy of what was published (g_mu): an unlock that
// changed nothing stores no words.
uint64_t g_last[kSnapWords];

}  // namespace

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

bool track_inhibitor(int64_t now, bool lost) {
    assert_locked();
    tav_inhibit_info in;
    tav_plat_inhibit_get(&in);
    if (lost) ++g_inhibit_track.losses;
    if (!lost && in.state == g_inhibit_track.state) return false;
    g_inhibit_track.state = in.state;
    g_inhibit_track.since_ms = now;
    return true;
}

bool track_display(int64_t now) {
    assert_locked();
    tav_display_info di;
    tav_display_get(&di);
    if (di.state == g_display_track.state && di.losses == g_display_track.losses) return false;
    if (di.state != g_display_track.state) g_display_track.since_ms = now;
    g_display_track.state = di.state;
    g_display_track.losses = di.losses;
    return true;
}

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
    now.snap.needs_reap = g_watcher.have_thread && !g_watcher.running && !g_watcher.joining;
    tav_plat_inhibit_get(&now.snap.inhibit);
    tav_display_get(&now.snap.display);
    now.snap.inhibit_track = g_inhibit_track;
    now.snap.display_track = g_display_track;
    now.snap.power = g_power_info;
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

}  // namespace tav_core
