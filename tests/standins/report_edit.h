/* SPDX-License-Identifier: MIT */
/* What the preloaded stand-ins that rewrite the library's reports share:
 * one member's text value replaced in a report. */
#ifndef TAV_REPORT_EDIT_H
#define TAV_REPORT_EDIT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Replaces the value of the first "key":"..." after from in text (a heap
 * string) by value; returns the new heap string (text freed), or text. */
static char *set_member(char *text, const char *from, const char *key, const char *value) {
    char *at = strstr(text, from);
    if (!at) return text;
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
    char *v = strstr(at, pattern);
    if (!v) return text;
    v += strlen(pattern);
    char *end = strchr(v, '"');
    if (!end) return text;
    const size_t head = (size_t)(v - text), tail = strlen(end);
    char *out = malloc(head + strlen(value) + tail + 1);
    if (!out) return text;
    memcpy(out, text, head);
    strcpy(out + head, value);
    strcpy(out + head + strlen(value), end);
    free(text);
    return out;
}

#endif
