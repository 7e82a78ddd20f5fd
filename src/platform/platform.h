/* SPDX-License-Identifier: MIT */
/*
 * The platform layer's interfaces, as the hold core calls them: the boot
 * clock (clock.cpp), the sleep inhibitor (inhibit.cpp), the desktop
 * session's display part (display.cpp), the login manager on the system bus
 * (login_manager.cpp), the watched process (watched.cpp), the process
 * identity and lookups (process.cpp) and the power source (power.cpp).  The sd-bus
 * steps that the display part, the portal and the login manager share are in
 * bus.h.  The lookup, liveness test, clock and platform name are public
 * (velmora_tavrin.h).  Each section is fenced; nothing here is exported.
 */
#ifndef TAV_PLATFORM_H
#define TAV_PLATFORM_H

#include "common/tav_base.h"
#include "common/tav_wait.h"

#include <cstdio>

#include <sys/types.h>

/*
 * The boot clock (clock.cpp): CLOCK_BOOTTIME, which goes on while the machine
 * sleeps, so that a hold's deadline is met at the time asked for even after a
 * suspend.  A poll's or epoll_wait's timeout counts on the monotonic clock,
 * which stands still in a suspend: a timer on the boot clock wakes the wait
 * at the deadline instead.  Any thread; nothing here takes a lock.
 */

// Milliseconds of CLOCK_BOOTTIME; the last value read while it is refused.
extern "C" TAV_HIDDEN int64_t tav_boot_ms(void);

// A timer descriptor on the boot clock (above 2, close-on-exec,
// non-blocking), or -1 when none can be made.
extern "C" TAV_HIDDEN int tav_boot_timer_open(void);

// Arms fd to turn readable at at_ms of tav_boot_ms's clock (0 or less:
// disarms it).  Returns 0, or -1 (fd -1 among the causes).
extern "C" TAV_HIDDEN int tav_boot_timer_set(int fd, int64_t at_ms);

// Empties a timer that turned readable; nothing when it had not.
extern "C" TAV_HIDDEN void tav_boot_timer_clear(int fd);

// The monotonic time (now, of tav_now_ms) at which the boot clock (boot_now
// now) reads at_boot: the due time of a wait that must wake then.
inline int64_t tav_boot_due(int64_t at_boot, int64_t now, int64_t boot_now) {
    return at_boot > boot_now ? now + (at_boot - boot_now) : now;
}

/*
 * The sleep inhibitor as the hold core sees it (inhibit.cpp, which names the
 * files of its child, its output and the program lookup).  Called only under
 * g_mu, or before any other thread can reach the library; but for
 * tav_plat_inhibit_work, _portal_idle, _portal_changes and _child, which say
 * who calls them.
 */
enum : int32_t {
    TAV_INHIBIT_NONE = 0,     // nothing taken
    TAV_INHIBIT_PENDING = 1,  // child running (or the portal asked), the grant not seen yet
    TAV_INHIBIT_HELD = 2,     // logind granted the inhibitor, or the portal did and the session counts it
    TAV_INHIBIT_STUB = 3,     // no inhibitor: the hold goes on without one
    TAV_INHIBIT_UNCONFIRMED = 4,  // the portal said yes, and nothing here can confirm it
    TAV_INHIBIT_PAUSED = 5,       // released on purpose by a battery rule (reason says why) until resumed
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

// Names in *info what a taken inhibitor blocks (kinds: TAV_WHAT_* bits) and
// who takes it, as logind lists it; why is left as it is.
inline void tav_inhibit_what(tav_inhibit_info *info, int kinds) {
    std::snprintf(info->what, sizeof info->what, "idle:sleep%s%s", (kinds & TAV_WHAT_SHUTDOWN) ? ":shutdown" : "",
                  (kinds & TAV_WHAT_LID) ? ":handle-lid-switch" : "");
    std::snprintf(info->who, sizeof info->who, "%s", TAV_APP_ID);
}

// Names a taken inhibitor in *info as logind lists it: tav_inhibit_what, and
// why, the hold's name with its default applied.
inline void tav_inhibit_name(tav_inhibit_info *info, int kinds, const char *why) {
    tav_inhibit_what(info, kinds);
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

// Makes progress without blocking: looks for the grant while pending, reaps a
// child that has ended.  Returns a TAV_INHIBIT_EVENT_* code.
extern "C" TAV_HIDDEN int tav_plat_inhibit_poll(void);

// The inhibitor's descriptors and time for the watcher's next sleep, into
// *w (emptied first): the child's pidfd, its output while a grant is
// pending, the portal's bus, and the cadence where no pidfd can be polled.
// Under g_mu; the descriptors stay the platform layer's.
extern "C" TAV_HIDDEN void tav_plat_inhibit_wait(tav_wait *w, int64_t now);

// What a way of the inhibitor saw in tav_plat_inhibit_work(): bits.
enum : int32_t {
    TAV_INHIBIT_WORK_APPEARED = 1,  // a way that can hold appeared (the portal got an owner)
};

// The inhibitor's turn after the sleep, with g_mu released, by the watcher
// alone (or by tav_on under g_mu before any watcher runs): the portal's work
// on the session bus when due, and a note of what w (from the last
// tav_plat_inhibit_wait) saw on the child's descriptors.  Never waits.
// Returns TAV_INHIBIT_WORK_* bits; tav_plat_inhibit_poll() then tells how
// the state changed.
extern "C" TAV_HIDDEN int tav_plat_inhibit_work(const tav_wait *w, int64_t now);

// For the display part, on the watcher: 1 when the inhibitor's portal
// request holds idle with the session's confirmation, 0 while it may still
// (asked, not answered), -2 when it holds idle unconfirmed, -1 when it does
// not (or the inhibitor is no portal's).
extern "C" TAV_HIDDEN int tav_plat_inhibit_portal_idle(void);

// A count that moves whenever the portal request's state changed in
// tav_plat_inhibit_work(): the display part looks again when it moved.
extern "C" TAV_HIDDEN uint32_t tav_plat_inhibit_portal_changes(void);

// Releases the inhibitor on purpose (a battery rule): the child or the
// portal's request is ended, and the state reads paused with reason.  Its
// names and kinds stay for tav_plat_inhibit_resume.  Nothing when paused
// already but the reason.
extern "C" TAV_HIDDEN void tav_plat_inhibit_pause(const char *reason);

// Takes a paused inhibitor again as a retake would, not counted as one.
// Results as tav_plat_inhibit_retake; nothing (0) when it is not paused.
extern "C" TAV_HIDDEN int tav_plat_inhibit_resume(void);

// The login manager left the bus: a held inhibitor went with it, so its
// child, which would hold a dead descriptor, is ended and the state is stub
// with the reason.  Returns 1 when a held child was ended, else 0.
extern "C" TAV_HIDDEN int tav_plat_inhibit_manager_gone(void);

// In a child forked from the host: forgets the parent's inhibitor without
// signalling or waiting on anything, closing this process's copies of its
// descriptors.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_plat_inhibit_forget(void);

// One sleep inhibitor of its own (inhibit_internal.h): the default hold's is
// the library's, and a handle hold that cannot take logind's descriptor
// makes one.  Every tav_plat_inhibit_* call acts on the calling thread's
// (tav_inhibitor_use), each serialised by its owner's lock.
struct tav_inhibitor;

// A new inhibitor with nothing taken, or NULL (no memory, or 64 taken).
extern "C" TAV_HIDDEN tav_inhibitor *tav_inhibitor_new(void);

// Frees one that tav_plat_inhibit_off (or _forget) has emptied; NULL ignored.
extern "C" TAV_HIDDEN void tav_inhibitor_free(tav_inhibitor *inh);

// An inhibitor that is never taken, for a display part whose hold has no
// inhibitor of this layer's (it asks no portal of it).
extern "C" TAV_HIDDEN tav_inhibitor *tav_inhibitor_none(void);

// In a forked child, after tav_plat_inhibit_forget on it: gives its place
// back and leaves its memory (the parent's copy).  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_inhibitor_forget(tav_inhibitor *inh);

// Makes inh the inhibitor of the calling thread's calls (NULL: the default
// hold's); returns the one before.
extern "C" TAV_HIDDEN tav_inhibitor *tav_inhibitor_use(tav_inhibitor *inh);

// A choice of the calling thread's record (use: tav_inhibitor_use or
// tav_display_use) for a scope; the one before comes back at its end.
template <typename T, T *(*use)(T *)>
struct tav_use_scope {
    T *prev;
    explicit tav_use_scope(T *record) : prev(use(record)) {}
    ~tav_use_scope() { use(prev); }
    tav_use_scope(const tav_use_scope &) = delete;
    tav_use_scope &operator=(const tav_use_scope &) = delete;
};

using tav_inhibitor_scope = tav_use_scope<tav_inhibitor, tav_inhibitor_use>;

// The pids of every inhibitor's child that runs (up to cap, into out), for
// the lookup by name, from any thread.  Returns how many.
extern "C" TAV_HIDDEN int tav_plat_inhibit_children(int *out, int cap);

// The pid of the inhibitor child while one runs, else -1: the lookup by name
// passes it and its descendants over.  Any thread may call it.
extern "C" TAV_HIDDEN int tav_plat_inhibit_child(void);

/*
 * A "block" inhibitor taken straight from logind (logind_inhibit.cpp), for
 * the handle holds: no lock of its own, any thread.
 */

// What tav_logind_inhibit did.
enum : int32_t {
    TAV_LOGIND_TAKEN = 0,         // *fd holds the inhibitor
    TAV_LOGIND_FAILED = -1,       // logind refused, is not there, or did not answer in time
    TAV_LOGIND_UNREACHABLE = -2,  // no call could be made: no system bus, or no libsystemd
};

// Takes a "block" inhibitor on what (logind's colon-separated list) for who
// and why: one Inhibit call, bounded by timeout_ms, on a connection opened and
// closed around it.  Returns TAV_LOGIND_TAKEN with *fd (above 2,
// close-on-exec; the caller's: closing it ends the inhibitor), else *fd -1
// and a TAV_LOGIND_* failure, its reason written through tav_fail.
extern "C" TAV_HIDDEN int tav_logind_inhibit(const char *what, const char *who, const char *why, int timeout_ms,
                                             int *fd);

/*
 * The desktop session's idle inhibitor, taken with the logind one when a hold
 * keeps the display on (display.cpp), or the X server's own screen saver
 * where no session service holds (x11.cpp).  take, release, get, publish
 * and wait are called under g_mu; work and process only by the
 * watcher thread, with g_mu released.  No call waits for the session: the
 * connection and each call are sent, and their answers come on later turns
 * through the part's descriptors; the bounds (about 250 ms for the
 * connection, 300 ms for a service that does not answer, 250 ms for the X
 * server's set-up) are due times of the part.
 */
enum : int32_t {
    TAV_DISPLAY_NONE = 0,         // no display part asked for
    TAV_DISPLAY_HELD = 1,         // the session's service holds it
    TAV_DISPLAY_UNAVAILABLE = 2,  // asked for, not held (reason says why)
    TAV_DISPLAY_PENDING = 3,      // asked for, the session has not answered yet
    TAV_DISPLAY_UNCONFIRMED = 4,  // the portal said yes to idle, and nothing here can confirm it
};

struct tav_display_info {
    int32_t state;                       // TAV_DISPLAY_*
    char interface[TAV_INTERFACE_SIZE];  // the D-Bus interface that holds it; "" otherwise
    char reason[TAV_REASON_SIZE];        // why unavailable; "" otherwise
    int32_t losses;                      // times a held inhibitor went away since the take
};

// One display part (display_internal.h): the default hold's is the
// library's, and each handle hold that keeps the display on makes one.
// Every tav_display_* call acts on the calling thread's (tav_display_use),
// each serialised by its owner's lock.
struct tav_display_part;

// A new display part, nothing asked for; NULL without memory.
extern "C" TAV_HIDDEN tav_display_part *tav_display_part_new(void);

// Frees one that tav_display_release (or _forget) has emptied; NULL ignored.
extern "C" TAV_HIDDEN void tav_display_part_free(tav_display_part *part);

// Makes part the display part of the calling thread's calls (NULL: the
// default hold's); returns the one before.
extern "C" TAV_HIDDEN tav_display_part *tav_display_use(tav_display_part *part);

using tav_display_scope = tav_use_scope<tav_display_part, tav_display_use>;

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

// The display part's descriptor and time for the watcher's next sleep, into
// *w (emptied first); due at once when the inhibitor's portal request
// changed since its last turn.  Under g_mu.
extern "C" TAV_HIDDEN void tav_display_wait(tav_wait *w, int64_t now);

// The display part's turn after the sleep, with g_mu released, by the
// watcher alone: tav_display_process() when w saw something, its time came
// or the portal request changed.  Returns what that returns, else 0.
extern "C" TAV_HIDDEN int tav_display_work(const tav_wait *w, int64_t now);

// Publishes the state that the last tav_display_process() left, for
// tav_display_get.  Under g_mu.
extern "C" TAV_HIDDEN void tav_display_publish(void);

// Handles what arrived on the bus or fell due, without waiting for the bus:
// starts the first take and reads its answers on later turns, notices a
// service that went away and takes the inhibitor again when it is back.
// Returns 1 when what tav_display_get shows would change (state, interface,
// reason or losses), 0 otherwise.  The watcher calls it with g_mu released,
// then, when it returned 1, tav_display_publish() under g_mu.
extern "C" TAV_HIDDEN int tav_display_process(void);

// In a child forked from the host: drops the parent's connection without
// writing to it.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_display_forget(void);

/*
 * The login manager on the system bus (login_manager.cpp): its arrival
 * while a hold's inhibitor is stub, its departure while a child holds the
 * inhibitor.  Called by the watcher with g_mu held; no call waits for the bus.
 */

// What tav_login_manager_process() saw since its last call: bits.
enum {
    TAV_LOGIND_APPEARED = 1,  // org.freedesktop.login1 got an owner
    TAV_LOGIND_VANISHED = 2,  // it lost its owner, or had none when the watch opened
};

// Opens the watch unless it is open; without a system bus nothing is opened.
extern "C" TAV_HIDDEN void tav_login_manager_open(void);

// Closes it; nothing when closed.
extern "C" TAV_HIDDEN void tav_login_manager_close(void);

// Its descriptor and time for the watcher's next sleep, into *w (emptied
// first).
extern "C" TAV_HIDDEN void tav_login_manager_wait(tav_wait *w);

// Handles what arrived; returns the TAV_LOGIND_* bits of what happened to
// org.freedesktop.login1 since the last call.  A connection that broke is
// closed.
extern "C" TAV_HIDDEN int tav_login_manager_process(void);

// In a child forked from the host: closes this process's copy of the
// connection's socket.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_login_manager_forget(void);

/*
 * The watched process of a process-bound hold (watched.cpp).  Opened
 * under g_mu by tav_on; tested by the watcher thread while it runs; closed
 * under g_mu once the watcher is gone (or by the watcher as it ends the hold).
 */

// Ties the watch to the process pid is now (its pidfd, or pid and start
// time).  Returns 0, or -1 with errno ESRCH when no such process is alive,
// or with another errno when it cannot be watched.
extern "C" TAV_HIDDEN int tav_plat_watched_open(int pid);

// The pidfd to poll for POLLIN (readable once the process has ended), or -1.
extern "C" TAV_HIDDEN int tav_plat_watched_fd(void);

// 1 while the watched process lives (an ended but unreaped one included), 0
// once it is gone or a different process has its pid.
extern "C" TAV_HIDDEN int tav_plat_watched_alive(void);

// Stops watching and closes the pidfd.
extern "C" TAV_HIDDEN void tav_plat_watched_close(void);

// In a child forked from the host: closes this process's copy of the pidfd.
// Async-signal-safe.
extern "C" TAV_HIDDEN void tav_plat_watched_forget(void);

/*
 * Processes (process.cpp): the identity that tells a pid's process apart
 * from a later one with the same pid.  The lookup by name and the liveness
 * test are public (velmora_tavrin.h).
 */

// What tells a process apart from a later one given the same pid.
struct tav_proc_id {
    pid_t pid;                 // 0: nothing identified
    unsigned long long start;  // field 22 of /proc/PID/stat: clock ticks since boot
    char comm[64];             // field 2, its name; "" when the name is not compared
};

// Reads what identifies pid into *out: its start time and, with with_name,
// its name.  A tick is 10 ms, so the name tells apart two processes started
// within one; but an exec renames a process, so one that may exec is known
// by its start time alone.  Returns 0, or -1 (out->pid 0) when the process is
// gone or its stat cannot be read, errno ENOENT for no /proc/PID.
extern "C" TAV_HIDDEN int tav_proc_identity(pid_t pid, int with_name, tav_proc_id *out);

// Whether id->pid is still the very process *id was read from: the same start
// time, and the same name where *id holds one.  0 once it is gone, cannot be
// read, or is another process; 0 for an id of pid 0.
extern "C" TAV_HIDDEN int tav_proc_same(const tav_proc_id *id);

// What a name is matched against: the comm or the first argument after its
// last '/' (tav_plat_find_process), or also each later argument after its
// last '/' (a script's name: "python3 /opt/x/backup.py" is "backup.py").
enum : int32_t { TAV_MATCH_NAME = 0, TAV_MATCH_ARGS = 1 };

// The lowest pid of a process named name by match (TAV_MATCH_*), not the
// caller, nor the inhibitor's, or -1 (none, an empty name, an unknown match,
// or /proc unreadable).  A name holding '/' matches the comm alone.
// tav_plat_find_process(name) is tav_proc_find(name, TAV_MATCH_NAME).
extern "C" TAV_HIDDEN int tav_proc_find(const char *name, int match);

// Whether pid is a process named name as tav_proc_find judges it by match
// (not the caller, nor the inhibitor's): 1 or 0.
// proc_fd: a descriptor of /proc (tav_proc_open), or -1 to open one here.
extern "C" TAV_HIDDEN int tav_proc_named(int proc_fd, int pid, const char *name, int match = TAV_MATCH_NAME);

// Opens /proc as a directory, above 2 and close-on-exec; -1 when it cannot.
extern "C" TAV_HIDDEN int tav_proc_open(void);

// A process as one walk of tav_proc_scan met it.
struct tav_proc_seen {
    int32_t pid;
    char comm[20];  // its comm, cut at 19 bytes
};

// Walks /proc as tav_proc_find(name, match) does, but reads the command line
// only of processes that seen (seen_count entries, ascending by pid; NULL:
// none) lacks or lists with another comm.  Records the processes met in out
// (up to out_cap; *out_count).  Returns the first pid of the name, or -1.
extern "C" TAV_HIDDEN int tav_proc_scan(const char *name, const tav_proc_seen *seen, int seen_count,
                                        tav_proc_seen *out, int out_cap, int *out_count,
                                        int match = TAV_MATCH_NAME);

// A watch on one process, tied to it as the watched process of the default
// hold is (watched.cpp, which keeps that one): its pidfd, or its pid and
// start time.  Each handle hold has its own; whoever owns it serialises it.
struct tav_proc_watch {
    int fd;          // pidfd, -1 without one
    pid_t pid;       // 0: nothing watched
    tav_proc_id id;  // without a pidfd: the start time alone (it may exec)
};
inline constexpr tav_proc_watch TAV_PROC_WATCH_NONE = {-1, 0, {0, 0, {}}};

// As tav_plat_watched_open, tav_plat_watched_alive and tav_plat_watched_close,
// on *w.  The pidfd (w->fd, for POLLIN) is above 2 and close-on-exec.
extern "C" TAV_HIDDEN int tav_proc_watch_open(tav_proc_watch *w, int pid);
extern "C" TAV_HIDDEN int tav_proc_watch_alive(const tav_proc_watch *w);
extern "C" TAV_HIDDEN void tav_proc_watch_close(tav_proc_watch *w);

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

// Starts waiting for a process named name by match (TAV_MATCH_*; ending any
// wait before): listens to the events where permitted, then walks /proc
// once, so that nothing started meanwhile is missed.  Returns the pid of one
// found, or -1 (also, with no wait begun, for an empty name or unknown match).
extern "C" TAV_HIDDEN int tav_proc_wait_begin(const char *name, int match = TAV_MATCH_NAME);

// Looks again: the pids that the events since the last look name, or a walk,
// matched as the wait's begin asked.  Returns the pid of a process of the
// name, or -1.  *busy (may be NULL) is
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

/*
 * The power source as UPower tells it (power.cpp), for holds with battery
 * rules: a follower keeps its own system-bus connection, follows
 * org.freedesktop.UPower's OnBattery and its display device's Percentage
 * from their PropertiesChanged signals and the name's owner, and makes no
 * wake-up while nothing changes.  Each follower is its owner's alone: one
 * thread (a watcher) waits on it, works it with its lock released and
 * reads it; nothing here takes a lock.
 */
enum : int32_t {
    TAV_POWER_UNKNOWN = 0,  // no UPower (a server, a desktop without it), or not asked yet
    TAV_POWER_AC = 1,       // on mains power
    TAV_POWER_BATTERY = 2,  // on battery
};

struct tav_power_info {
    int32_t source;                // TAV_POWER_*
    int32_t percent;               // the display device's charge rounded to 0-100; -1 when not known
    int64_t since_ms;              // monotonic ms since when source stands as it is; 0 before the first look
    char reason[TAV_REASON_SIZE];  // why unknown ("" otherwise)
};

struct tav_power;

// A follower with nothing opened, or NULL without memory.
extern "C" TAV_HIDDEN tav_power *tav_power_new(void);

// Closes its connection and frees it; NULL ignored.
extern "C" TAV_HIDDEN void tav_power_free(tav_power *p);

// Its descriptor and time for the owner's next sleep, into *w (emptied
// first): due at once before the first tav_power_work, which opens it.
extern "C" TAV_HIDDEN void tav_power_wait(tav_power *p, tav_wait *w, int64_t now);

// Its turn after the sleep, never waiting for the bus: opens the connection
// the first time (libsystemd loaded then), else handles what arrived.
// Returns 1 when what tav_power_get shows changed, else 0.
extern "C" TAV_HIDDEN int tav_power_work(tav_power *p, const tav_wait *w, int64_t now);

// Copies what it knows into *out (never NULL).
extern "C" TAV_HIDDEN void tav_power_get(const tav_power *p, tav_power_info *out);

// In a child forked from the host: closes this process's copy of its socket
// and leaves its memory (the parent's).  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_power_forget(tav_power *p);

#endif /* TAV_PLATFORM_H */
