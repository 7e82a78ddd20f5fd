/* SPDX-License-Identifier: MIT */
/*
 * The platform layer's interfaces, as the hold core calls them: the sleep
 * inhibitor (inhibit.cpp), the desktop session's display part (display.cpp),
 * the watch for logind on the system bus (logind_watch.cpp), the watched
 * process (watch.cpp) and the process identity (process.cpp); and the sd-bus
 * steps the two bus parts share (bus.cpp).  The lookup, liveness test, clock
 * and platform name are public (velmora_tavrin.h).  Each section is fenced;
 * nothing here is exported.
 */
#ifndef TAV_PLATFORM_H
#define TAV_PLATFORM_H

#include "common/tav_base.h"

#include <cstdio>

#include <sys/types.h>

/*
 * The sleep inhibitor as the hold core sees it (inhibit.cpp).
 * Called only under g_mu, or before any other thread can reach the library.
 */
enum : int32_t {
    TAV_INHIBIT_NONE = 0,     // nothing taken
    TAV_INHIBIT_PENDING = 1,  // child running (or the portal asked), the grant not seen yet
    TAV_INHIBIT_HELD = 2,     // logind granted the inhibitor, or the portal did and the session counts it
    TAV_INHIBIT_STUB = 3,     // no inhibitor: the hold goes on without one
    TAV_INHIBIT_UNCONFIRMED = 4,  // the portal said yes, and nothing here can confirm it
};

// What tav_plat_inhibit_poll() saw.
enum : int32_t {
    TAV_INHIBIT_EVENT_NONE = 0,     // nothing changed
    TAV_INHIBIT_EVENT_GRANTED = 1,  // pending -> held
    TAV_INHIBIT_EVENT_LOST = 2,     // the child ended unasked (now stub, reason kept)
};

struct tav_inhibit_info {
    int32_t state;                  // TAV_INHIBIT_*
    int32_t pid;                    // the systemd-inhibit child, 0 without one
    int64_t granted_ms;             // how long the grant took, -1 without one
    int32_t retakes;                // takes by tav_plat_inhibit_retake() so far
    char what[TAV_WHAT_SIZE];       // "idle:sleep", then ":shutdown", ":handle-lid-switch"; "" when none
    char who[TAV_NAME_SIZE];        // "velmora-tavrin"; "" when none
    char why[TAV_NAME_SIZE];        // the hold's name or "keep-awake"; "" when none
    char reason[TAV_REASON_SIZE];   // why stub ("" otherwise)
    char program[TAV_MECHANISM_SIZE];  // "systemd-inhibit", "elogind-inhibit" or "portal": the last way taken
    char interface[TAV_INTERFACE_SIZE];  // the D-Bus interface that way asks; "" when none
};

// Whether an inhibitor in state counts as kept: held, or asked of the portal
// with nothing to confirm it (a loss of either is a loss).
inline bool tav_inhibit_kept(int32_t state) {
    return state == TAV_INHIBIT_HELD || state == TAV_INHIBIT_UNCONFIRMED;
}

// Who takes the inhibitors, as logind and the desktop session list it.
inline constexpr char TAV_APP_ID[] = "velmora-tavrin";

// The reason given for a hold named why: its name, or "keep-awake" for NULL
// or "".
inline const char *tav_hold_why(const char *why) { return why && why[0] ? why : "keep-awake"; }

// What an inhibitor blocks beyond idle and sleep: bits of the kinds argument
// of tav_plat_inhibit_take.  A keep_display hold blocks the lid switch.
enum : int32_t {
    TAV_WHAT_LID = 1,       // handle-lid-switch: a closed lid does not suspend
    TAV_WHAT_SHUTDOWN = 2,  // shutdown and reboot wait
    TAV_WHAT_IDLE = 4,      // the display stays on: the portal is asked for idle too
};

// Names a taken inhibitor in *info as logind lists it: what it blocks (kinds:
// TAV_WHAT_* bits), who takes it, and why.
inline void tav_inhibit_name(tav_inhibit_info *info, int kinds, const char *why) {
    std::snprintf(info->what, sizeof info->what, "idle:sleep%s%s", (kinds & TAV_WHAT_SHUTDOWN) ? ":shutdown" : "",
                  (kinds & TAV_WHAT_LID) ? ":handle-lid-switch" : "");
    std::snprintf(info->who, sizeof info->who, "%s", TAV_APP_ID);
    std::snprintf(info->why, sizeof info->why, "%s", tav_hold_why(why));
}

// The mechanism text of an inhibitor in the reports, from its state: the
// way that keeps it when kept ("systemd-inhibit", "elogind-inhibit" or
// "portal"; the first when not told), "stub" otherwise.  The one place that
// text is made.
inline const char *tav_inhibit_mechanism(const tav_inhibit_info &info) {
    if (!tav_inhibit_kept(info.state)) return "stub";
    return info.program[0] ? info.program : "systemd-inhibit";
}

// Takes the inhibitor on idle and sleep and the TAV_WHAT_* bits of kinds for
// a hold named why (NULL or "": "keep-awake") after releasing any held one;
// waits at most 100 ms for logind's grant.  Returns 0 (held, pending or stub:
// see tav_plat_inhibit_get), or -1 when the child cannot be started (reason
// in the error slot; nothing held).
extern "C" TAV_HIDDEN int tav_plat_inhibit_take(int kinds, const char *why);

// Takes the inhibitor again with the arguments of the last take, after a loss;
// counts a retake.  Results as tav_plat_inhibit_take, but the grant is not
// waited for: a started child leaves the state pending, for the watcher.
extern "C" TAV_HIDDEN int tav_plat_inhibit_retake(void);

// Copies the inhibitor's state into *out (never NULL).
extern "C" TAV_HIDDEN void tav_plat_inhibit_get(tav_inhibit_info *out);

// Gives the descriptors the watcher polls for POLLIN, -1 where there is none:
// child_fd turns readable when the child ends (its pidfd); grant_fd while a
// grant is pending (the child's output).  Both stay owned by the platform layer.
extern "C" TAV_HIDDEN void tav_plat_inhibit_fds(int *child_fd, int *grant_fd);

// Makes progress without blocking: looks for the grant while pending, reaps a
// child that has ended.  Returns a TAV_INHIBIT_EVENT_* code.
extern "C" TAV_HIDDEN int tav_plat_inhibit_poll(void);

// The login manager left the bus: a held inhibitor went with it, so its
// child, which would hold a dead descriptor, is ended and the state is stub
// with the reason.  Returns 1 when a held child was ended, else 0.
extern "C" TAV_HIDDEN int tav_plat_inhibit_manager_gone(void);

// In a child forked from the host: forgets the parent's inhibitor without
// signalling or waiting on anything, closing this process's copies of its
// descriptors.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_plat_inhibit_forget(void);

// The pid of the inhibitor child while one runs, else -1: the lookup by name
// passes it and its descendants over.  Any thread may call it.
extern "C" TAV_HIDDEN int tav_plat_inhibit_child(void);

/*
 * The desktop session's idle inhibitor, taken with the logind one when a hold
 * keeps the display on (display.cpp), or the X server's own screen saver
 * where no session service holds (x11.cpp).  take, release, get, publish and
 * poll_args are called under g_mu; process only by the watcher thread, with
 * g_mu released: it talks to the bus, and a first take can wait about 250 ms
 * for the connection and 300 ms more for a service that does not answer (a
 * stop of the watcher ends either wait at once).
 */
enum : int32_t {
    TAV_DISPLAY_NONE = 0,         // no display part asked for
    TAV_DISPLAY_HELD = 1,         // the session's service holds it
    TAV_DISPLAY_UNAVAILABLE = 2,  // asked for, not held (reason says why)
    TAV_DISPLAY_PENDING = 3,      // asked for, the session has not answered yet
};

struct tav_display_info {
    int32_t state;                       // TAV_DISPLAY_*
    char interface[TAV_INTERFACE_SIZE];  // the D-Bus interface that holds it; "" otherwise
    char reason[TAV_REASON_SIZE];        // why unavailable; "" otherwise
    int32_t losses;                      // times a held inhibitor went away since the take
};

// Asks for the session's idle inhibitor for a hold named why (NULL or "":
// "keep-awake"), after releasing any held one: the state reads "pending"
// and the watcher's next tav_display_process() makes the call.  Never fails
// the hold: a failure later leaves the state "unavailable" with its reason.
extern "C" TAV_HIDDEN void tav_display_take(const char *why);

// Releases it (UnInhibit, then the connection is closed; for "x11" the X
// connection is closed, one round trip to the X server); state "none".
extern "C" TAV_HIDDEN void tav_display_release(void);

// Copies the published state into *out (never NULL).
extern "C" TAV_HIDDEN void tav_display_get(tav_display_info *out);

// Names the watcher's stop descriptor (-1: none), which ends a wait for
// the bus inside tav_display_process() at once.  Under g_mu.
extern "C" TAV_HIDDEN void tav_display_set_stop_fd(int fd);

// Publishes the state that the last tav_display_process() left, for
// tav_display_get.  Under g_mu.
extern "C" TAV_HIDDEN void tav_display_publish(void);

// Gives the bus descriptor with the poll events it waits for (fd -1 when
// none) and the monotonic time in ms by which tav_display_process() wants to
// run again (-1: no such time).
extern "C" TAV_HIDDEN void tav_display_poll_args(int *fd, short *events, int64_t *due_ms);

// Handles what arrived on the bus or fell due: makes the first take, notices
// a service that went away and takes the inhibitor again when it is back.
// Returns 1 when what tav_display_get shows would change (state, interface,
// reason or losses), 0 otherwise.  The watcher calls it with g_mu released,
// then, when it returned 1, tav_display_publish() under g_mu.
extern "C" TAV_HIDDEN int tav_display_process(void);

// In a child forked from the host: drops the parent's connection without
// writing to it.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_display_forget(void);

/*
 * The Inhibit portal (portal.cpp), the sleep inhibitor's way where no login
 * manager's program can hold it: taken and released by inhibit.cpp under
 * g_mu; its calls on the session bus are made in tav_portal_process() by
 * the watcher thread, with g_mu released, or, for a strict take before any
 * watcher runs, by tav_on under g_mu.
 */
enum : int32_t {
    TAV_PORTAL_CHANGED = 1,   // the portal's state changed: tav_plat_inhibit_poll() tells how
    TAV_PORTAL_APPEARED = 2,  // org.freedesktop.portal.Desktop got an owner while not held
};

// Gives the bus descriptor with the poll events it waits for (fd -1 when
// none) and the monotonic time in ms by which tav_portal_process() wants to
// run again (-1: no such time).  Called by whoever drives the portal (above).
extern "C" TAV_HIDDEN void tav_portal_poll_args(int *fd, short *events, int64_t *due_ms);

// Handles what arrived on the bus or fell due: connects, asks, reads the
// answer, confirms it, follows the portal's owner.  Returns TAV_PORTAL_* bits.
// Never waits for the bus.  The watcher calls it with g_mu released, then
// tav_plat_inhibit_poll() under g_mu.
extern "C" TAV_HIDDEN int tav_portal_process(void);

/*
 * The watch for logind on the system bus (logind_watch.cpp): its arrival
 * while a hold's inhibitor is stub, its departure while a child holds the
 * inhibitor.  Called by the watcher with g_mu held; no call waits for the bus.
 */

// What tav_logind_watch_process() saw since its last call: bits.
enum {
    TAV_LOGIND_APPEARED = 1,  // org.freedesktop.login1 got an owner
    TAV_LOGIND_VANISHED = 2,  // it lost its owner, or had none when the watch opened
};

// Opens the watch unless it is open; without a system bus nothing is opened.
extern "C" TAV_HIDDEN void tav_logind_watch_open(void);

// Closes it; nothing when closed.
extern "C" TAV_HIDDEN void tav_logind_watch_close(void);

// Gives its descriptor with the poll events it waits for (fd -1 when closed)
// and the monotonic time in ms by which it wants processing (-1: none).
extern "C" TAV_HIDDEN void tav_logind_watch_poll_args(int *fd, short *events, int64_t *due_ms);

// Handles what arrived; returns the TAV_LOGIND_* bits of what happened to
// org.freedesktop.login1 since the last call.  A connection that broke is
// closed.
extern "C" TAV_HIDDEN int tav_logind_watch_process(void);

// In a child forked from the host: closes this process's copy of the
// connection's socket.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_logind_watch_forget(void);

/*
 * The watched process of a process-bound hold (watch.cpp).  Opened
 * under g_mu by tav_on; tested by the watcher thread while it runs; closed
 * under g_mu once the watcher is gone (or by the watcher as it ends the hold).
 */

// Ties the watch to the process pid is now (its pidfd, or pid and start
// time).  Returns 0, or -1 with errno ESRCH when no such process is alive,
// or with another errno when it cannot be watched.
extern "C" TAV_HIDDEN int tav_plat_watch_open(int pid);

// The pidfd to poll for POLLIN (readable once the process has ended), or -1.
extern "C" TAV_HIDDEN int tav_plat_watch_fd(void);

// 1 while the watched process lives (an ended but unreaped one included), 0
// once it is gone or a different process has its pid.
extern "C" TAV_HIDDEN int tav_plat_watch_alive(void);

// Stops watching and closes the pidfd.
extern "C" TAV_HIDDEN void tav_plat_watch_close(void);

// In a child forked from the host: closes this process's copy of the pidfd.
// Async-signal-safe.
extern "C" TAV_HIDDEN void tav_plat_watch_forget(void);

/*
 * The sd-bus steps of the display part, the portal and the logind watch
 * (bus.cpp), on connections of the library's own.
 */
typedef struct sd_bus sd_bus;

// The size of a bus address buffer.
inline constexpr size_t TAV_BUS_ADDRESS_SIZE = 512;

// Finds the session bus as D-Bus clients do: DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus when that socket exists.  Returns 1 with the address
// in out (size bytes), 0 when there is none.  Looks at no bus.
extern "C" TAV_HIDDEN int tav_bus_session_address(char *out, size_t size);

// Closes and frees *bus without flushing what is still queued; then *bus
// reads NULL and *fd (its socket, kept apart for the fork handlers) -1.
// Nothing when *bus is NULL.
extern "C" TAV_HIDDEN void tav_bus_drop(sd_bus **bus, int *fd);

// Handles up to batch messages that have arrived on bus.  A connection that
// breaks is closed, for the caller's sd_bus_is_open to see.
extern "C" TAV_HIDDEN void tav_bus_process(sd_bus *bus, int batch);

/*
 * Processes (process.cpp): the identity that tells a pid's process apart
 * from a later one with the same pid.  The lookup by name and the liveness
 * test are public (velmora_tavrin.h).
 */

// Reads the start time (field 22 of /proc/PID/stat, clock ticks since boot)
// of pid into *start and, when name_size > 0, its name (field 2) into name.
// Returns 0, or -1 when the process is gone or its stat cannot be read.
extern "C" TAV_HIDDEN int tav_proc_identity(pid_t pid, unsigned long long *start, char *name, size_t name_size);

// Whether pid is a process named name as tav_plat_find_process judges it (its
// comm or its first argument; not the caller, nor the inhibitor's): 1 or 0.
// proc_fd: a descriptor of /proc (tav_proc_open), or -1 to open one here.
extern "C" TAV_HIDDEN int tav_proc_named(int proc_fd, int pid, const char *name);

// Opens /proc as a directory, above 2 and close-on-exec; -1 when it cannot.
extern "C" TAV_HIDDEN int tav_proc_open(void);

// A process as one walk of tav_proc_scan met it.
struct tav_proc_seen {
    int32_t pid;
    char comm[20];  // its comm, cut at 19 bytes
};

// Walks /proc as tav_plat_find_process does, but reads the command line only
// of processes that seen (seen_count entries, ascending by pid; NULL: none)
// lacks or lists with another comm.  Records the processes met in out (up to
// out_cap; *out_count).  Returns the first pid of the name, or -1.
extern "C" TAV_HIDDEN int tav_proc_scan(const char *name, const tav_proc_seen *seen, int seen_count,
                                        tav_proc_seen *out, int out_cap, int *out_count);

/*
 * The wait of an "any" hold's grace for a new process of its name
 * (proc_events.cpp): the kernel's process events where it sends them to
 * this process, else walks of /proc that read little.  Used by the watcher
 * thread alone; closed by it, or after it is gone.
 */

// How the wait looks, for the tests: none, events or walks.
enum : int32_t {
    TAV_PROC_WAIT_NONE = 0,
    TAV_PROC_WAIT_EVENTS = 1,
    TAV_PROC_WAIT_WALKS = 2,
};

// Starts waiting for a process named name (ending any wait before): listens
// to the events where permitted, then walks /proc once, so that nothing
// started meanwhile is missed.  Returns the pid of one found, or -1.
extern "C" TAV_HIDDEN int tav_proc_wait_begin(const char *name);

// Looks again: the pids that the events since the last look name, or a walk.
// Returns the pid of a process of the name, or -1.  *busy (may be NULL) is
// set to 1 when events were handled, so that the caller can let more gather
// before it looks again.
extern "C" TAV_HIDDEN int tav_proc_wait_next(int *busy);

// The descriptor to poll for POLLIN (events have come), or -1 while the wait
// walks (then it looks at the watcher's cadence).
extern "C" TAV_HIDDEN int tav_proc_wait_fd(void);

// TAV_PROC_WAIT_*; any thread may ask.
extern "C" TAV_HIDDEN int tav_proc_wait_kind(void);

// Ends the wait; nothing when none.
extern "C" TAV_HIDDEN void tav_proc_wait_end(void);

// In a child forked from the host: closes this process's copy of the
// events' socket.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_proc_wait_forget(void);

#endif /* TAV_PLATFORM_H */
