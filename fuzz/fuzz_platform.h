/* SPDX-License-Identifier: MIT */
// The fake platform layer of fuzz_platform.cpp: its process table holds
//   1 "systemd", 321 "sshd", 4242 "worker", 5000 and 5001 "twin" (alive) and
//   77777 "dead" (found by name, not alive);
// the inhibitor is a flag, and its take can be made to fail.
#ifndef TAV_FUZZ_PLATFORM_H
#define TAV_FUZZ_PLATFORM_H

#include "tav_internal.h"

#include <cerrno>

struct tav_fake_plat_state {
    int held;               // 1 while the fake inhibitor is held
    int takes;              // successful or failed takes so far
    int releases;           // releases of a held inhibitor so far
    int fail_take;          // 1: the take fails with "fork failed: ..."
    int last_keep_display;  // keep_display of the last take
    const char *mechanism;  // text the take reports; null: "systemd-inhibit"
};

// Read and written only while no other thread is inside the library, or
// under its lock (the core calls the inhibitor only with its lock held).
extern tav_fake_plat_state tav_fake_plat;

void tav_fake_plat_reset(void);

#endif
