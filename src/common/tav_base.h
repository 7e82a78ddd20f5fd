/* SPDX-License-Identifier: MIT */
/*
 * What every private file of the library shares: the hidden-visibility mark,
 * the sizes of the fixed buffers of the hold record and the reports, and the
 * cancellation guard of the exported functions.
 */
#ifndef TAV_COMMON_BASE_H
#define TAV_COMMON_BASE_H

#define VELMORA_TAVRIN_LOW_LEVEL
#include "velmora_tavrin.h"

#include <cstddef>
#include <cstdint>

#include <pthread.h>

#define TAV_HIDDEN __attribute__((visibility("hidden")))

/* Sizes of the fixed buffers of the hold record and the status snapshot. */
inline constexpr size_t TAV_NAME_SIZE = 256;
inline constexpr size_t TAV_MODE_NAME_SIZE = 32;
inline constexpr size_t TAV_MECHANISM_SIZE = 64;
inline constexpr size_t TAV_ERROR_SIZE = 512;
inline constexpr size_t TAV_WHAT_SIZE = 48;
inline constexpr size_t TAV_REASON_SIZE = 256;
inline constexpr size_t TAV_INTERFACE_SIZE = 64;

// Disables cancellation of the calling thread for its lifetime and then
// restores the caller's state: every exported function that can reach a
// cancellation point runs under one (the reports only where they lock), so
// that a pthread_cancel of a host thread can never act at a cancellation
// point inside the library (poll, read, waitid) with the lock held or a
// part half taken.  A pending cancel acts at the caller's next point.
// pthread_setcancelstate cannot fail with these states: outside the seam.
struct tav_no_cancel {
    int old = PTHREAD_CANCEL_ENABLE;
    tav_no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~tav_no_cancel() { pthread_setcancelstate(old, nullptr); }
    tav_no_cancel(const tav_no_cancel &) = delete;
    tav_no_cancel &operator=(const tav_no_cancel &) = delete;
};

#endif /* TAV_COMMON_BASE_H */
