/* SPDX-License-Identifier: MIT */
/*
 * What the two files of the desktop session's idle inhibitor share, and
 * nothing beyond them: the part's state and its ways tried in order
 * (display.cpp), and the session services' calls and answers on the
 * library's own session-bus connection (display_services.cpp).  All of it is
 * the display part's working state: the watcher's alone while it runs, the
 * hold core's under g_mu when no watcher runs (see display.cpp).
 */
#ifndef TAV_PLATFORM_DISPLAY_INTERNAL_H
#define TAV_PLATFORM_DISPLAY_INTERNAL_H

#include "common/tav_backoff.h"
#include "common/tav_base.h"
#include "platform/bus.h"
#include "platform/platform.h"
#include "platform/x11_internal.h"

#include <cstddef>
#include <cstdint>

namespace tav_display {

// ---- display.cpp: the part's state and its ways -----------------------------------

// What the part is doing for an attempt.
enum step : int32_t {
    STEP_NONE = 0,    // no attempt under way
    STEP_CONNECTING,  // the bus's Hello not answered yet (bound: g_step_end_ms)
    STEP_ASKING,      // Inhibit sent to a service (bound: g_step_end_ms)
    STEP_X11,         // the X server's suspension under way (x11.cpp keeps its bound)
};

// Marks the display part unavailable with a printf-style reason.  A held
// inhibitor that goes this way counts as a loss.
__attribute__((format(printf, 1, 2))) void set_unavailable(const char *fmt, ...);

// Marks the part held by interface (holder: the index into the services, -1
// for another way): nothing due, a fresh back-off.
void set_held(const char *interface, int holder);

// Plans the next attempt after the back-off's next pause.
void schedule_retry(void);

// Starts the retry schedule from its first wait, after a loss.
void retry_from_start(void);

// The end of a round in which no service holds (reason: the round's first
// telling failure, size bytes, may be extended): the portal's request, then
// the X server; else the retry.
void round_failed(char *reason, size_t size);

// ---- display_services.cpp: the session services -----------------------------------

// Forgets the attempt under way, if any, with plain stores: an answer still
// to come is stale, one not handled yet is dropped (a text it holds is left
// behind).
void forget_step(void);

// Ends the attempt under way, if any, as forget_step() but freeing what an
// answer not handled yet holds.
void end_step(void);

// Closes and frees the connection without flushing what is still queued.
void drop_bus(void);

// Opens the connection to the session bus at address without waiting for
// it (the round begins once the bus has answered), loading libsystemd first.
// A failure makes the part unavailable, and plans a retry unless libsystemd
// is missing.
void open_bus(const char *address);

// Starts a round on the open connection, from g_first_service on: Inhibit
// to each service in turn, until one holds.
void begin_round(void);

// Queues UnInhibit for the holder without waiting for an answer; sd-bus
// writes it at once when the socket takes it, which it normally does.
void send_uninhibit(void);

// Handles what has arrived on the connection (a bounded batch; more left in
// sd-bus's queue makes the wait due at once), then the bounds of the step
// under way.  A closed or broken connection is dropped and a reconnect
// planned.
void pump(int64_t now);

// The answer to the Inhibit call out, as on_inhibit_reply left it: handled
// once sd_bus_process() has returned, since what follows may close the
// connection, which sd-bus does not allow from inside its own callback.
struct inhibit_answer {
    bool done = false;
    int r = 0;                  // 0, or a negative errno
    sd_bus_error err = SD_BUS_ERROR_NULL;  // the error of a failed call
    uint32_t cookie = 0;
    char owner[TAV_INTERFACE_SIZE] = "";
};

// display.cpp's state of one display part.
struct part_state {
    tav_display_info display = {};  // the working state
    int wanted = 0;                  // a hold asked for the display part
    int holder = -1;                 // index into the services of the one that holds, -1 none
    uint32_t cookie = 0;             // the holder's cookie
    char owner[TAV_INTERFACE_SIZE] = "";  // the holder's unique bus name (":1.42")
    char why[TAV_NAME_SIZE] = "";    // the hold's why, as the inhibitors are told
    int64_t due_ms = -1;             // next attempt to take the inhibitor, -1 none
    int32_t step = STEP_NONE;        // STEP_*
    int64_t step_end_ms = -1;        // the step's bound, -1 none
    tav_display_info shown = {};     // the published copy (its owner's lock)
    int x11 = 0;                     // the X server's screen saver is suspended (holder -1)
    int portal_idle = 0;             // the portal's request holds idle for us (holder -1)
    tav_backoff retry = tav_backoff_retry();
    uint32_t portal_seen = 0;        // tav_plat_inhibit_portal_changes() at the last turn
    char x11_reason[TAV_REASON_SIZE] = "";  // what went before the X server (STEP_X11)
};

// display_services.cpp's: the connection and the round under way.
struct services_state {
    sd_bus *bus = nullptr;   // the part's own session-bus connection, or NULL
    int bus_fd = -1;         // bus's socket, kept apart for tav_display_forget()
    int first_service = 0;   // the service the next round asks first
    int asking = -1;         // the service asked in STEP_ASKING
    uintptr_t call_tag = 0;  // names the call out; an answer of another is stale
    bool skip_next = false;  // the round passes over the next entry of the services
    char round_reason[TAV_REASON_SIZE] = "";  // the round's first telling failure
    inhibit_answer answer;
};

}  // namespace tav_display

// One display part: the default hold's is the library's own; each handle
// hold that keeps the display on has one (tav_display_part_new).
struct tav_display_part {
    tav_display::part_state d;
    tav_display::services_state s;
    tav_x11::x11_unit x;
};

namespace tav_display {

// The display part that the calling thread's calls act on: the one its
// tav_display_use() named, else the default hold's.
tav_display_part &dp();

}  // namespace tav_display

#endif /* TAV_PLATFORM_DISPLAY_INTERNAL_H */
