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

#include "common/tav_base.h"
#include "platform/bus.h"
#include "platform/platform.h"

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

extern tav_display_info g_display;  // the working state
extern int g_wanted;                // a hold asked for the display part
extern int g_holder;                // index into the services of the one that holds, -1 none
extern uint32_t g_cookie;           // the holder's cookie
extern char g_owner[TAV_INTERFACE_SIZE];  // the holder's unique bus name (":1.42")
extern char g_why[TAV_NAME_SIZE];   // the hold's why, as the inhibitors are told
extern int64_t g_due_ms;            // next attempt to take the inhibitor, -1 none
extern int32_t g_step;              // STEP_*
extern int64_t g_step_end_ms;       // the step's bound, -1 none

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

extern sd_bus *g_bus;     // the library's own session-bus connection, or NULL
extern int g_bus_fd;      // g_bus's socket, kept apart for tav_display_forget()
extern int g_first_service;  // the service the next round asks first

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

}  // namespace tav_display

#endif /* TAV_PLATFORM_DISPLAY_INTERNAL_H */
