// SPDX-License-Identifier: MIT
// The library's text helpers: the copy by the one UTF-8 cut
// (tav_copy_utf8_cut, by tav_utf8_cut_length), the validity test of a head
// of text, and the formatting of failure reasons, which escapes invalid
// UTF-8 as \xNN and cuts on a character boundary.

#include "common/tav_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The length of the UTF-8 character at p, where n bytes are left, or 0 when
// the bytes there are not one (a stray byte, an overlong form, a surrogate,
// beyond U+10FFFF); *cut tells a character cut short by the end of the text.
size_t utf8_char_len(const unsigned char *p, size_t n, bool *cut) {
    *cut = false;
    const unsigned c = p[0];
    if (c < 0x80) return 1;
    size_t want;
    unsigned lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        want = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        want = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        want = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < want; ++i) {
        if (i >= n || p[i] == 0) {
            *cut = i >= n;
            return 0;
        }
        const unsigned b = p[i];
        if (b < (i == 1 ? lo : 0x80u) || b > (i == 1 ? hi : 0xBFu)) return 0;
    }
    return want;
}


// Copies src into out (size > 0 bytes) with every byte that is not part of
// a valid UTF-8 character written as \xNN, cut at size - 1 bytes before the
// first character or escape that does not fit whole.
void escape_utf8_cut(char *out, size_t size, const char *src) {
    const auto *p = reinterpret_cast<const unsigned char *>(src);
    const size_t n = std::strlen(src);
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        bool cut = false;
        const size_t len = utf8_char_len(p + i, n - i, &cut);
        const size_t need = len ? len : 4;
        if (o + need > size - 1) break;
        if (len) {
            std::memcpy(out + o, p + i, len);
            i += len;
        } else {
            std::snprintf(out + o, size - o, "\\x%02x", p[i]);
            ++i;
        }
        o += need;
    }
    out[o] = '\0';
}

}  // namespace

extern "C" {

void tav_copy_utf8_cut(char *dst, size_t size, const char *src) {
    const size_t len = tav_utf8_cut_length(src, std::strlen(src), size - 1);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

int tav_utf8_valid_head(const char *text, size_t limit) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = std::strlen(text);
    if (n > limit) n = limit;
    for (size_t i = 0; i < n;) {
        bool cut = false;
        const size_t len = utf8_char_len(p + i, n - i, &cut);
        if (len == 0) return cut && n == limit;
        i += len;
    }
    return 1;
}

void tav_vformat_reason(char *out, size_t size, const char *format, va_list ap) {
    // Twice the largest reason: the escapes only grow the text, so what is
    // cut off here could never have fitted out.
    char raw[2 * TAV_ERROR_SIZE];
    if (std::vsnprintf(raw, sizeof raw, format, ap) < 0) raw[0] = '\0';
    escape_utf8_cut(out, size, raw);
}

}  // extern "C"
