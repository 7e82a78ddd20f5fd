// SPDX-License-Identifier: MIT
// The parsers of tavrin's option values: durations in seconds or in days,
// hours, minutes and seconds, times of day (the next such local time), and
// process ids.
#include "tavrin_parse.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

struct unit_scale {
    char unit;
    double scale;
};
constexpr unit_scale kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
constexpr int kUnitCount = static_cast<int>(std::size(kUnits));

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with an optional fraction ("12", "1.5") at *p and moves past
// them.  Returns false without digits before the point or after it.  A whole
// part beyond INT_MAX is kept as INT_MAX + 1: the total is too long then.
bool read_number(const char **p, double *value) {
    const char *s = *p;
    long long whole = 0;
    if (!is_digit(*s)) return false;
    for (; is_digit(*s); ++s) whole = std::min(whole * 10 + (*s - '0'), static_cast<long long>(INT_MAX) + 1);
    double frac = 0, step = 0.1;
    if (*s == '.') {
        ++s;
        if (!is_digit(*s)) return false;
        for (; is_digit(*s); ++s, step /= 10) frac += (*s - '0') * step;
    }
    *value = static_cast<double>(whole) + frac;
    *p = s;
    return true;
}

// Index of the unit c (either case) at or after the index from, or kUnitCount.
int find_unit(char c, int from) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    int u = from;
    while (u < kUnitCount && kUnits[u].unit != lower) ++u;
    return u;
}

// Reads the two digits of a clock field no greater than max.
bool read_field(const char *s, int max, int *out) {
    if (!is_digit(s[0]) || !is_digit(s[1])) return false;
    *out = (s[0] - '0') * 10 + (s[1] - '0');
    return *out <= max;
}

}  // namespace

duration_result parse_duration(const char *text, long long *seconds) {
    constexpr auto invalid = duration_result::invalid;
    const char *p = text;
    double total = 0;
    int next_unit = 0;   // units before this index are used up
    int last_unit = -1;  // the unit just read, -1 before any
    if (*p == '\0') return invalid;
    while (*p != '\0') {
        double value = 0;
        if (!read_number(&p, &value)) return invalid;
        if (*p == '\0') {
            // A bare number alone is seconds; after hours ("1h30") it is minutes.
            if (last_unit == -1) total = value;
            else if (kUnits[last_unit].unit == 'h') total += value * 60;
            else return invalid;
            break;
        }
        const int u = find_unit(*p, next_unit);
        if (u == kUnitCount) return invalid;  // unknown unit, or one out of order or repeated
        total += value * kUnits[u].scale;
        next_unit = u + 1;
        last_unit = u;
        ++p;
    }
    if (total == 0) return duration_result::zero;
    const double rounded = std::floor(total + 0.5);
    if (rounded < 1) return duration_result::too_short;
    if (rounded > INT_MAX) return duration_result::too_long;
    *seconds = static_cast<long long>(rounded);
    return duration_result::ok;
}

bool parse_until(const char *text, std::time_t now, long long *seconds) {
    const std::size_t len = std::strlen(text);
    int hh = 0, mm = 0, ss = 0;
    if (len != 5 && len != 8) return false;
    if (!read_field(text, 23, &hh) || text[2] != ':' || !read_field(text + 3, 59, &mm)) return false;
    if (len == 8 && (text[5] != ':' || !read_field(text + 6, 59, &ss))) return false;
    std::tm tm {};
    if (!localtime_r(&now, &tm)) return false;
    // Today at that time, else tomorrow; mktime normalises the day and finds
    // whether summer time applies then.
    for (int day = 0; day < 2; ++day) {
        std::tm at = tm;
        at.tm_mday += day;
        at.tm_hour = hh;
        at.tm_min = mm;
        at.tm_sec = ss;
        at.tm_isdst = -1;
        const std::time_t t = std::mktime(&at);
        if (t == static_cast<std::time_t>(-1)) return false;
        if (t > now) {
            *seconds = static_cast<long long>(t - now);
            return true;
        }
    }
    return false;
}

bool parse_pid(const char *text, int *pid) {
    if (!is_digit(*text)) return false;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v <= 0 || v > INT_MAX) return false;
    *pid = static_cast<int>(v);
    return true;
}

bool parse_percent(const char *text, int *percent) {
    // One or two digits and an optional "%": "020", "100" and "1.5" are refused.
    const char *p = text;
    int v = 0, digits = 0;
    while (is_digit(*p) && digits < 3) v = v * 10 + (*p++ - '0'), ++digits;
    if (*p == '%') ++p;
    if (digits == 0 || digits > 2 || *p != '\0' || v < 1) return false;
    *percent = v;
    return true;
}
