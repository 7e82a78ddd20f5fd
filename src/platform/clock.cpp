// SPDX-License-Identifier: MIT
// The monotonic clock of every deadline and report time, and the platform
// name the reports carry.

#include "common/tav_sys.h"
#include "platform/platform.h"

#include <ctime>

extern "C" {

const char *tav_plat_name(void) {
    static const char kName[] = "linux";
    return kName;
}

int64_t tav_now_ms(void) {
    // The last value read, handed out while the clock is refused: time stands
    // still then rather than jumping to the wall clock's scale.  tav_on
    // refuses a hold while the clock cannot be read.
    static int64_t last_ms;
    timespec ts;
    if (tav_sys.clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return __atomic_load_n(&last_ms, __ATOMIC_RELAXED);
    const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    // Stored only when it moved on: readers of the clock on many threads
    // then write its line about once per millisecond, not once per call.
    if (__atomic_load_n(&last_ms, __ATOMIC_RELAXED) != ms) __atomic_store_n(&last_ms, ms, __ATOMIC_RELAXED);
    return ms;
}

}  // extern "C"
