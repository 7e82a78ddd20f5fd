// SPDX-License-Identifier: MIT
// Placeholder follower: the source stays unknown.
#include "platform/platform.h"

#include <new>

struct tav_power {
    tav_power_info info;
};

extern "C" {
tav_power *tav_power_new(void) { return new (std::nothrow) tav_power{{TAV_POWER_UNKNOWN, -1, 0, ""}}; }
void tav_power_free(tav_power *p) { delete p; }
void tav_power_wait(tav_power *, tav_wait *w, int64_t) { tav_wait_clear(w); }
int tav_power_work(tav_power *, const tav_wait *, int64_t) { return 0; }
void tav_power_get(const tav_power *p, tav_power_info *out) { *out = p->info; }
void tav_power_forget(tav_power *) {}
}
