// SPDX-License-Identifier: MIT
// The clocks: the monotonic one of every bound, back-off and report time,
// the boot clock (which goes on while the machine sleeps) of the holds'
// deadlines with its timers, and the platform name the reports carry.

#include "common/tav_sys.h"
#include "platform/platform.h"

#include "common/tav_fd.h"

#include <ctime>

#include <sys/timerfd.h>

namespace {

// Milliseconds of clock; *last_ms, the last value read, is handed out while
// the clock is refused: time stands still then rather than jumping to
// another clock's scale.  It is stored only when it moved on, so that
// readers on many threads write its line about once per millisecond, not
// once per call.
int64_t read_ms(clockid_t clock, int64_t *last_ms) {
    timespec ts;
    if (tav_sys.clock_gettime(clock, &ts) != 0) return __atomic_load_n(last_ms, __ATOMIC_RELAXED);
    const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (__atomic_load_n(last_ms, __ATOMIC_RELAXED) != ms) __atomic_store_n(last_ms, ms, __ATOMIC_RELAXED);
    return ms;
}

}  // namespace

extern "C" {

const char *tav_plat_name(void) {
    static const char kName[] = "linux";
    return kName;
}

// tav_on refuses a hold while the monotonic clock cannot be read.
int64_t tav_now_ms(void) {
    static int64_t last_ms;
    return read_ms(CLOCK_MONOTONIC, &last_ms);
}

int64_t tav_boot_ms(void) {
    static int64_t last_ms;
    return read_ms(CLOCK_BOOTTIME, &last_ms);
}

int tav_boot_timer_open(void) {
    // Outside the seam: without the timer a deadline is still met on the
    // monotonic wait, only late after a suspend.
    int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd >= 0 && !tav_move_above_stdio(fd)) return -1;
    return fd;
}

int tav_boot_timer_set(int fd, int64_t at_ms) {
    itimerspec when = {};
    if (at_ms > 0) {
        when.it_value.tv_sec = static_cast<time_t>(at_ms / 1000);
        when.it_value.tv_nsec = static_cast<long>(at_ms % 1000) * 1000000;
    }
    return fd >= 0 && timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0 ? 0 : -1;
}

void tav_boot_timer_clear(int fd) {
    uint64_t expirations;
    if (fd >= 0 && read(fd, &expirations, sizeof expirations) < 0) {}  // EAGAIN: nothing was due
}

}  // extern "C"
