/* SPDX-License-Identifier: MIT */
/*
 * Text helpers of the whole library: the one UTF-8 cut and the formatting
 * of failure reasons (invalid UTF-8 escaped, cut on a character boundary).
 */
#ifndef TAV_COMMON_TEXT_H
#define TAV_COMMON_TEXT_H

#include "common/tav_base.h"

#include <cstdarg>

// Formats format with ap (vprintf-style) into out (size > 0 bytes) as every
// reason is made: bytes that are not part of a valid UTF-8 character (a
// child's output, a D-Bus error text, a path) are written as \xNN, and the
// text is cut at size - 1 bytes on a character (or escape) boundary.  So a
// reason always fits a JSON report.
extern "C" TAV_HIDDEN void tav_vformat_reason(char *out, size_t size, const char *format, va_list ap) TAV_PRINTF(3, 0);

// The one UTF-8 cut: the length of the longest head of the len bytes of
// valid UTF-8 at text that fits max bytes without splitting a character.
// Inline, so that the tool cuts a name as the library does (to
// TAV_NAME_SIZE - 1 bytes) without a private export.
inline size_t tav_utf8_cut_length(const char *text, size_t len, size_t max) {
    if (len <= max) return len;
    size_t n = max;  // text[n] starts the part cut off
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Copies at most size - 1 bytes of the valid UTF-8 text src (up to its first
// NUL) into dst (size > 0 bytes), never splitting a character.
extern "C" TAV_HIDDEN void tav_copy_utf8_cut(char *dst, size_t size, const char *src);

// Whether the first limit bytes of text (or all of it, up to its NUL) are
// valid UTF-8; a character cut by the limit still counts as valid.
extern "C" TAV_HIDDEN int tav_utf8_valid_head(const char *text, size_t limit);

#endif /* TAV_COMMON_TEXT_H */
