// SPDX-License-Identifier: MIT
// The desktop session's idle inhibitor.  First form: no session bus is
// reached yet, so a hold that keeps the display on reports the display part
// "unavailable".
#include "tav_internal.h"

#include <cstdio>
#include <cstring>

namespace {
tav_display_info g_display;
}  // namespace

extern "C" {

void tav_display_take(const char *) {
    g_display.state = TAV_DISPLAY_UNAVAILABLE;
    g_display.interface[0] = '\0';
    std::snprintf(g_display.reason, sizeof g_display.reason, "%s", "no desktop session support");
}

void tav_display_release(void) { std::memset(&g_display, 0, sizeof g_display); }

void tav_display_get(tav_display_info *out) { *out = g_display; }

void tav_display_poll_args(int *fd, short *events, int64_t *due_ms) {
    *fd = -1;
    *events = 0;
    *due_ms = -1;
}

int tav_display_process(void) { return 0; }

void tav_display_forget(void) { std::memset(&g_display, 0, sizeof g_display); }

}  // extern "C"
