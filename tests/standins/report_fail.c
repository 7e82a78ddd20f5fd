/* SPDX-License-Identifier: MIT */
/* Preloaded (LD_PRELOAD) into a host of the shared library: tav_report fails
 * as a library that cannot write its report does, with NULL and a reason in
 * the error slot, while every other call is the real one. */
#define VELMORA_TAVRIN_LOW_LEVEL
#include <velmora_tavrin.h>

#include <stddef.h>

char *tav_report(void) {
    tav_set_error("report serialize failed");
    return NULL;
}
