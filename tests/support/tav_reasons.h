/* SPDX-License-Identifier: MIT */
// The library's failure reasons as the tests expect them: a row of the
// library's table, found by its name and formatted with the test's values, so
// that a reason's text is written in one place only.
#ifndef TAV_REASONS_H
#define TAV_REASONS_H

#include "tav_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace tavtest {

// The format of the reason called name (as in tav_fail_NAME), or NULL.
inline const char *reason_format(const char *name) {
    for (const tav_error_entry &e : tav_error_table)
        if (std::strcmp(e.name, name) == 0) return e.format;
    return nullptr;
}

// The text of reason name with args filled in, uncut ("unknown_mode", "x":
// "unknown mode: x"); "<no reason NAME>" when the table has no such row, which
// no expectation can match.
template <class... Args>
std::string reason(const char *name, Args... args) {
    const char *format = reason_format(name);
    if (!format) return std::string("<no reason ") + name + ">";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::snprintf(out.data(), out.size() + 1, format, args...);
#pragma GCC diagnostic pop
    return out;
}

}  // namespace tavtest

#endif
