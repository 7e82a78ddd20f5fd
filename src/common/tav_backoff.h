/* SPDX-License-Identifier: MIT */
/*
 * The one back-off of the library: a pause that starts at a first length and
 * doubles on each use up to a bound.  Every retry (a lost inhibitor taken
 * again, the display part asking the session again) and every quiet look (a
 * readable pidfd of a zombie) paces itself with one.
 */
#ifndef TAV_COMMON_BACKOFF_H
#define TAV_COMMON_BACKOFF_H

#include "common/tav_base.h"

// The pacing of retries that wait for a service to come back: 1 s, doubling
// up to a minute.
inline constexpr int64_t TAV_RETRY_FIRST_MS = 1000;
inline constexpr int64_t TAV_RETRY_MAX_MS = 60000;

struct tav_backoff {
    int64_t first_ms;  // the first pause
    int64_t max_ms;    // the bound of the doubling
    int64_t next_ms;   // the pause its next use gives
};

// A back-off of first_ms doubling up to max_ms, at its start.
inline constexpr tav_backoff tav_backoff_make(int64_t first_ms, int64_t max_ms) {
    return tav_backoff{first_ms, max_ms, first_ms};
}

// The retry back-off: TAV_RETRY_FIRST_MS doubling up to TAV_RETRY_MAX_MS.
inline constexpr tav_backoff tav_backoff_retry() { return tav_backoff_make(TAV_RETRY_FIRST_MS, TAV_RETRY_MAX_MS); }

// Starts *b over: its next pause is the first.
inline void tav_backoff_reset(tav_backoff *b) { b->next_ms = b->first_ms; }

// Returns the pause to take now and doubles the next one, up to the bound.
inline int64_t tav_backoff_step(tav_backoff *b) {
    const int64_t pause = b->next_ms;
    b->next_ms = pause > b->max_ms / 2 ? b->max_ms : pause * 2;
    return pause;
}

#endif /* TAV_COMMON_BACKOFF_H */
