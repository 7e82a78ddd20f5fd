/* SPDX-License-Identifier: MIT */
/* Preloaded (LD_PRELOAD) into tavrin: with TAV_OPTIONS_LOG set, each options
 * text given to tav_on is appended to that file, one a line; with
 * TAV_FAKE_PAUSE set to a path, tav_report shows the sleep inhibitor "paused"
 * on battery while that file exists (its first line the reason) and "held"
 * by logind while it does not, whatever the real one is (with
 * TAV_FAKE_DISPLAY set too, the display part reads "none" while paused and
 * "held" otherwise, as a keep_display hold's does); the take is then
 * asked without "strict", since the scripted inhibitor stands in for the
 * login manager that a strict take would need.  Every other call, and the
 * take itself, is the real one. */
#define _GNU_SOURCE
#include <velmora_tavrin.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report_edit.h"

int tav_on(const char *options) {
    int (*real)(const char *) = (int (*)(const char *))dlsym(RTLD_NEXT, "tav_on");
    const char *log = getenv("TAV_OPTIONS_LOG");
    FILE *f = log && *log ? fopen(log, "a") : NULL;
    if (f) {
        fprintf(f, "%s\n", options ? options : "null");
        fclose(f);
    }
    const char *pause = getenv("TAV_FAKE_PAUSE");
    static const char kStrict[] = ",\"strict\":true";
    const char *strict = options && pause && *pause ? strstr(options, kStrict) : NULL;
    if (!real) return 0;
    if (!strict) return real(options);
    char *lax = strdup(options);
    if (!lax) return 0;
    memmove(lax + (strict - options), strict + strlen(kStrict), strlen(strict + strlen(kStrict)) + 1);
    const int on = real(lax);
    free(lax);
    return on;
}


char *tav_report(void) {
    char *(*real)(void) = (char *(*)(void))dlsym(RTLD_NEXT, "tav_report");
    char *text = real ? real() : NULL;
    const char *pause = getenv("TAV_FAKE_PAUSE");
    if (!text || !pause || !*pause) return text;
    char reason[128] = "";
    FILE *f = fopen(pause, "r");
    if (f) {
        if (!fgets(reason, sizeof reason, f)) reason[0] = '\0';
        reason[strcspn(reason, "\n\"\\")] = '\0';
        fclose(f);
    }
    text = set_member(text, "{", "mechanism", "logind");
    text = set_member(text, "\"inhibitor\":", "state", f ? "paused" : "held");
    text = set_member(text, "\"inhibitor\":", "reason", f ? reason : "");
    const char *display = getenv("TAV_FAKE_DISPLAY");
    if (display && *display) text = set_member(text, "\"display\":", "state", f ? "none" : "held");
    return text;
}
