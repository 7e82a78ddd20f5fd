/* SPDX-License-Identifier: MIT */
/*
 * The reports' private names, shared by their files: what a report shows
 * (report_snap), its publication for readers that take no lock
 * (report_publish.cpp), the documents and the rendered text
 * (report_render.cpp), and the readers (report.cpp).
 */
#ifndef TAV_CORE_REPORT_H
#define TAV_CORE_REPORT_H

#include "core/core.h"

#include <yyjson.h>

#include <cstddef>
#include <cstdint>

namespace tav_core {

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
    tav_power_info power;  // the power source, as followed for the hold's battery rules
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
// its cache lines instead of taking turns on g_mu.
//
// Beside the record, every publication also renders the detailed report once
// (writers are rare, readers many): its text with a single 0 for each live
// number, the offsets of those zeros and where the status report's members
// end.  A reader then copies text and writes the live numbers in, which costs
// a fraction of building and writing a document per call.  A text that could
// not be rendered (a name cut inside a character, no room) is published as
// absent, and readers build their report from the record as before, which
// also gives them the failure they must report.
enum : size_t { SLOT_REMAINING, SLOT_INHIBIT_SINCE, SLOT_DISPLAY_SINCE, SLOT_POWER_SINCE, kSlots };

struct rendered_head {
    uint64_t text_len;    // 0: no rendered text, build from the record
    uint64_t status_len;  // the status report's members end here (then "}")
    uint64_t slot[kSlots];  // offsets of the live numbers' zeros, ascending
    int64_t deadline_ms;  // the live numbers' inputs, from the record
    int64_t inhibit_since_ms;
    int64_t display_since_ms;
    int64_t power_since_ms;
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
extern published_report g_pub;


// How long a part's state has stood at now, in ms; 0 without a hold.
inline int64_t stood_ms(int64_t since_ms, int64_t now) { return since_ms > 0 && now > since_ms ? now - since_ms : 0; }

// How long each part's state has stood, for a report: the inhibitor's, the
// display part's and the power source's.
struct stood_times {
    int64_t inhibit_ms, display_ms, power_ms;
};

// Builds the report of snap (detailed: with its parts), with remaining and
// the stood times, into a document made with doc_alc and writes it into a
// text from text_alc (NULL: the heap, for either).  Returns the text (*len
// its length), or NULL with *built false when the document could not be
// made, true when only the writing failed.
char *write_report(const report_snap &snap, int detailed, int32_t remaining, const stood_times &stood,
                   const yyjson_alc *doc_alc, const yyjson_alc *text_alc, size_t *len,
                   bool *built);

// Adds the members of snap's report (detailed: with its parts) to root, in
// their order.  Returns false when any could not be added.
bool add_report_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const report_snap &snap, int detailed,
                        int32_t remaining, const stood_times &stood);

// The names of the inhibitor's and the display part's states in reports.
inline constexpr const char *kInhibitStates[] = {"none", "pending", "held", "stub", "unconfirmed", "paused"};
inline constexpr const char *kPowerSources[] = {"unknown", "ac", "battery"};
inline constexpr const char *kDisplayStates[] = {"none", "held", "unavailable", "pending", "unconfirmed"};

// Renders the detailed report of snap, its live numbers 0, and fills *head.
// Returns the text, a heap block for the caller to free, or NULL (and
// head->text_len 0) when it cannot be rendered.  g_mu held.
char *render_report(const report_snap &snap, rendered_head *head);

}  // namespace tav_core

#endif /* TAV_CORE_REPORT_H */
