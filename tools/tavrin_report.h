// SPDX-License-Identifier: MIT
// The hold as tavrin sees it: the library's report read into a model, what
// it shows (held, kept, why not), the status line made of it, and the JSON
// records of --json (the start report, events, the end).
#ifndef TAVRIN_REPORT_H
#define TAVRIN_REPORT_H

#include <string>

struct cli;

struct report {
    bool readable = false;  // false: tav_report gave nothing that could be read
    bool status_only = false;  // unreadable, but tav_status gave the members before "inhibitor"
    std::string error;      // why it could not be read
    long long active = 0;
    long long remaining = 0;
    long long pid = 0;
    std::string mode, mechanism, name;
    std::string inhibitor_state, inhibitor_reason;  // "" when the report has none
    long long inhibitor_since_ms = -1;              // -1 where the library does not say
    long long inhibitor_losses = 0;
    long long granted_ms = -1;
    std::string display_state, display_reason, display_interface;
    long long display_since_ms = -1;
    long long display_losses = 0;
    // The "power" member: "ac", "battery", "unknown", or "" from a library
    // without it; the charge, -1 when unknown.
    std::string power_source;
    long long power_percent = -1;
    std::string raw;
    long long read_at_ms = 0;  // when it was read (tav_now_ms)
};

// Reads tav_report into *r.  A report that cannot be had or read leaves r
// unreadable with the reason, and the hold is then taken as not kept; the
// members of tav_status are read instead where it can be had, so that the
// end of the hold is still seen.
void read_report(report *r);

// True when the report shows the sleep inhibitor held (by a login manager,
// or by the portal with the session's confirmation).
bool inhibitor_held(const report &r);

// True when it is held, or asked of the portal with nothing here to confirm
// it ("unconfirmed"): not held for sure, but no loss either.
bool inhibitor_kept(const report &r);

// True when the hold's battery rule (ac_only, battery_floor) let the
// inhibitor go until the power comes back: no loss.
bool inhibitor_paused(const report &r);

// Why the report shows no inhibitor held, for the messages.
std::string inhibitor_why(const report &r);

// Since when (tav_now_ms) the report's inhibitor state, or its display
// part's, has stood; the time it was read where the library does not say.
long long inhibitor_since(const report &r);
long long display_since(const report &r);

// "1.2 s" for a gap of ms milliseconds, "33 ms" under a second.
std::string seconds_text(long long ms);

// The status line; limit_s is the time left of an upper bound, -1 without one.
std::string status_line(const report &r, long long limit_s);

// A write of the records failed (said once on stderr): no more are written.
extern bool g_records_failed;

// Opens where the JSON records of c go.  Returns false (said on stderr) on
// failure.
bool open_records(const cli &c);

// Writes the end record: how the hold ended, the exit status, for errors their
// text, and the command's own status where tavrin's differs from it.
void emit_end(const char *ended, int exit_status, const char *error = nullptr, int command_status = -1);

// Writes an event record: {"event":name} and one more member, a text (key,
// text) or a number (key, number) when text is null.
void emit_event(const char *name, const char *key, const char *text, long long number = 0);

// The start record: the report, or where it cannot be read a record that says so.
void emit_start(const report &r);

#endif
