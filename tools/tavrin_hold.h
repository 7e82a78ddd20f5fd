// SPDX-License-Identifier: MIT
// The hold while it lasts: taking it through tav_on, the loop that tells
// over its report (notifications, ticks, the losses and retakes told on
// stderr and as records), what ends it, and its end.
#ifndef TAVRIN_HOLD_H
#define TAVRIN_HOLD_H

#include "tavrin_cli.h"
#include "tavrin_command.h"
#include "tavrin_report.h"
#include "tavrin_term.h"

#include <string>

// One run of tavrin: the request, the COMMAND, the hold and what has been
// told of it.
struct run {
    cli c;
    command_child child;
    long long deadline_ms = 0;  // the upper bound of a -w, -p or COMMAND hold (boot_ms), 0 for none
    int deadline_fd = -1;       // a timerfd on CLOCK_BOOTTIME that fires at deadline_ms, -1 without
    long long started_ms = 0;   // when the hold went on
    bool hold_on = false;
    bool time_up = false;  // the bound ended the hold while the COMMAND runs on
    bool lost = false;     // a strict hold gave up while the COMMAND runs on
    int stop_sig = 0;      // the stop signal that ended (or was passed to) the hold
    report r;
    // What has been told of the hold so far.
    bool inhibitor_ever_held = false;
    bool first_grant_pending = false;     // the start found the grant pending, and it has not come nor failed
    long long inhibitor_lost_at_ms = -1;  // since when no inhibitor is held after having been, -1 while held
    long long resumed_at_ms = -1;         // when a pause last ended, -1 before any
    bool process_seen = false;            // a report of the -p hold has shown a pid > 0
    bool display_ever_held = false;
    bool display_first_pending = false;  // as first_grant_pending, for the display part
    long long display_lost_at_ms = -1;
    bool told_unreadable = false;
    live_line line;
};

// How the hold ended: its end record and tavrin's exit status.
struct ending {
    const char *ended;  // the "ended" value of the end record
    int code;           // tavrin's exit status
    const char *why;    // the status line's last word, or the error text
    int command_status = -1;  // the command's own status where code is not it
};

// Says one thing on stderr, on a line of its own: the status line, when drawn,
// is cleared first and drawn again by the next pass.
TAV_PRINTF(2, 3) void tell(run &x, const char *format, ...);

// Takes the hold.  Returns 0 when it is on, else tavrin's exit status.
int take_hold(run &x);

// The time on CLOCK_BOOTTIME in ms: the clock of the bounds, which counts
// the time asleep (the monotonic tav_now_ms stops in a suspend).
long long boot_ms();

// Sets the upper bound of a -w, -p or COMMAND hold seconds from now, and
// its timer, so that the wait wakes at it also right after a resume.
void set_deadline(run &x, long long seconds);

// Says at the start what the report shows is not held.
void warn_what_is_missing(run &x);

// Runs the hold until it ends.  Returns how.
ending watch(run &x);

// Ends the hold, if it is on.
void end_hold(run &x);

// Reports a hold that cannot go on: the reason on stderr and in the end record.
// Returns tavrin's exit status.
int fail_hold(run &x, const std::string &why, int code = g_exit_failure);

#endif
