/* SPDX-License-Identifier: MIT */
/* Preloaded (LD_PRELOAD) into a host of the shared library: tav_report shows
 * the sleep inhibitor "unconfirmed" through the portal, as a sandbox whose bus
 * filter hides the session manager leaves it, whatever the real one is, and
 * with TAV_FAKE_DISPLAY_UNCONFIRMED=1 the display part too (interface
 * "portal"); every other call is the real one. */
#define _GNU_SOURCE
#include <velmora_tavrin.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report_edit.h"


char *tav_report(void) {
    char *(*real)(void) = (char *(*)(void))dlsym(RTLD_NEXT, "tav_report");
    char *text = real ? real() : NULL;
    if (!text) return NULL;
    text = set_member(text, "{", "mechanism", "portal");
    text = set_member(text, "\"inhibitor\":", "state", "unconfirmed");
    const char *display = getenv("TAV_FAKE_DISPLAY_UNCONFIRMED");
    if (display && strcmp(display, "1") == 0) {
        text = set_member(text, "\"display\":", "state", "unconfirmed");
        text = set_member(text, "\"display\":", "interface", "portal");
    }
    return text;
}
