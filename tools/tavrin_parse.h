// SPDX-License-Identifier: MIT
// Parsers of tavrin's option values: durations, times of day, process ids and
// battery levels.
#ifndef TAVRIN_PARSE_H
#define TAVRIN_PARSE_H

#include <ctime>

// The accepted forms, quoted by every refusal.
inline constexpr char kDurationForms[] =
    "expected a number of seconds, or days, hours, minutes and seconds in that order "
    "with the units d, h, m, s in either case, e.g. 90, 45m, 1h30, 1.5h, 2d12h, 1h2m3s";
inline constexpr char kUntilForms[] = "expected a local time HH:MM or HH:MM:SS, e.g. 18:00";
inline constexpr char kPidForms[] = "expected a positive process id";
inline constexpr char kPercentForms[] = "expected a whole percent of 1 to 99, e.g. 20 or 20%";

// What parse_duration made of a text.
enum class duration_result { ok, invalid, zero, too_short, too_long };

// Parses a duration into whole seconds (rounded to the nearest).  Returns ok
// with *seconds set, zero for a duration of exactly none ("0", "0s", "0m0s"),
// too_short for one that rounds under 1 s, too_long over INT32_MAX seconds,
// and invalid for any text that is no duration.
duration_result parse_duration(const char *text, long long *seconds);

// Parses HH:MM or HH:MM:SS and gives the seconds from now until the next such
// moment of local time (1 to 86400, more across a clock change).  Returns false
// on any other text or when the local time cannot be worked out.
bool parse_until(const char *text, std::time_t now, long long *seconds);

// Parses a positive decimal process id that fits an int32.
bool parse_pid(const char *text, int *pid);

// Parses a battery level of 1 to 99 percent, "20" or "20%".  Returns false on
// any other text (a fraction, 0, 100, a sign).
bool parse_percent(const char *text, int *percent);

#endif
