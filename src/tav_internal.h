/* SPDX-License-Identifier: MIT */
/*
 * Private names shared by the hold core (velmora_tavrin.cpp), the platform
 * layer (tav_posix.cpp, tav_posix_watch.cpp, tav_display.cpp), the system-call
 * seam (tav_sys.cpp) and the tests.  Nothing here is exported from the
 * shared library.
 */
#ifndef TAV_INTERNAL_H
#define TAV_INTERNAL_H

#include "velmora_tavrin.h"

#include <cstdarg>
#include <cstdio>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <sys/wait.h>
#include <time.h>

#define TAV_HIDDEN __attribute__((visibility("hidden")))

/*
 * The system calls that the library can be made to fail on purpose, kept the
 * way SQLite's os_unix.c keeps its aSyscall[]: tav_sys_default holds the real
 * calls and never changes; tav_sys is the table in use, which starts as a copy
 * of it.  Every system call of the library goes through tav_sys, or its call
 * site says why not.  Tests swap an entry (tests/tav_sys_fail.h fails the Nth
 * call of one by name) and put the real ones back with tav_sys_reset().
 * Nothing else writes the table, and it is not guarded: a test changes it
 * only while no other thread is inside the library (no hold, so no watcher).
 * close() is the one call used everywhere without it: it cannot usefully
 * fail, and a failed close would leak the descriptor rather than report.
 */
struct tav_sys_table {
    pid_t (*fork)(void);
    int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);  // returns an errno
    DIR *(*opendir)(const char *);
    int (*openat)(int, const char *, int, ...);
    ssize_t (*read)(int, void *, size_t);
    int (*clock_gettime)(clockid_t, struct timespec *);
    int (*posix_spawn)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                       char *const[], char *const[]);  // returns an errno
    int (*pipe2)(int[2], int);
    int (*fcntl)(int, int, ...);
    int (*waitid)(idtype_t, id_t, siginfo_t *, int);
    int (*poll)(struct pollfd *, nfds_t, int);
    int (*pidfd_open)(pid_t, unsigned int);                        // -1 and ENOSYS where missing
    int (*pidfd_send_signal)(int, int, siginfo_t *, unsigned int);  // likewise
    ssize_t (*write)(int, const void *, size_t);
    int (*kill)(pid_t, int);
    int (*usleep)(useconds_t);
    int (*stat)(const char *, struct stat *);
    int (*eventfd)(unsigned int, int);
};

/* Every entry of tav_sys_table by name, in order, for code that walks the
 * table (the tests' fault helper).  A static_assert keeps the two in step. */
#define TAV_SYS_ENTRIES(X)                                                                              \
    X(fork) X(pthread_create) X(opendir) X(openat) X(read) X(clock_gettime) X(posix_spawn) X(pipe2)     \
    X(fcntl) X(waitid) X(poll) X(pidfd_open) X(pidfd_send_signal) X(write) X(kill) X(usleep) X(stat)   \
    X(eventfd)

/* The real calls; constant, so a test can always reach the true system. */
extern "C" TAV_HIDDEN const tav_sys_table tav_sys_default;

/* The calls in use. */
extern "C" TAV_HIDDEN tav_sys_table tav_sys;

/* Puts every entry of tav_sys back to tav_sys_default's. */
extern "C" TAV_HIDDEN void tav_sys_reset(void);

/* Sizes of the fixed buffers of the hold record and the status snapshot. */
inline constexpr size_t TAV_NAME_SIZE = 256;
inline constexpr size_t TAV_MODE_NAME_SIZE = 32;
inline constexpr size_t TAV_MECHANISM_SIZE = 64;
inline constexpr size_t TAV_ERROR_SIZE = 512;
inline constexpr size_t TAV_WHAT_SIZE = 48;
inline constexpr size_t TAV_REASON_SIZE = 256;
inline constexpr size_t TAV_INTERFACE_SIZE = 64;

/*
 * Every failure reason the library writes into the error slot or into a
 * report, in the style of libuv's UV_ERRNO_MAP: XX(name, format,
 * (parameters), (, arguments)).  Each entry becomes a tav_fail_NAME(parameters)
 * function that formats its text with the arguments through tav_fail (so
 * printf checks each format against its arguments here, once), and a row of
 * tav_error_table for the tests and the README check.  A reason changes in
 * this one place.  The rows from inhibit_not_found on are the reasons of a
 * stub inhibitor, written into its record (see tav_reason_scope).
 */
#define TAV_ERROR_MAP(XX)                                                                   \
    XX(invalid_options, "invalid options_json", (), ())                                      \
    XX(options_not_object, "options_json must be object", (), ())                             \
    XX(unknown_mode, "unknown mode: %s", (const char *mode), (, mode))                        \
    XX(minutes_required, "minutes mode requires minutes>0 or seconds>=0", (), ())             \
    XX(pid_required, "while_pid requires positive pid", (), ())                              \
    XX(name_required, "while_process requires name", (), ())                                 \
    XX(process_not_found, "process not found: %s", (const char *name), (, name))              \
    XX(pid_not_alive, "pid %d is not alive", (int pid), (, pid))                              \
    XX(watch_failed, "cannot watch pid %d: %s", (int pid, const char *reason), (, pid, reason)) \
    XX(not_taken, "sleep inhibitor not taken: %s", (const char *reason), (, reason))          \
    XX(not_answered, "sleep inhibitor not taken: logind did not answer within 100 ms", (), ())  \
    XX(fork_failed, "fork failed: %s", (const char *reason), (, reason))                      \
    XX(pipe_failed, "pipe failed: %s", (const char *reason), (, reason))                      \
    XX(thread_failed, "pthread_create failed (%d)", (int rc), (, rc))                         \
    XX(eventfd_failed, "eventfd failed (%d)", (int err), (, err))                             \
    XX(out_of_memory, "out of memory", (), ())                                                \
    XX(serialize_failed, "status serialize failed", (), ())                                   \
    XX(notify_failed, "notification pipe failed: %s", (const char *reason), (, reason))       \
    XX(inhibit_not_found, "systemd-inhibit not found", (), ())                                \
    XX(cat_not_found, "cat not found (systemd-inhibit runs it once logind grants)", (), ())   \
    XX(cannot_run, "cannot run %s: %s", (const char *path, const char *reason), (, path, reason)) \
    XX(login_refused, "the login manager refused the sleep inhibitor: %s", (const char *why), (, why)) \
    XX(inhibit_ended, "%s ended: %s%s%s", (const char *program, const char *how, const char *sep,      \
       const char *words), (, program, how, sep, words))                                      \
    XX(clock_failed, "the monotonic clock cannot be read: %s", (const char *reason), (, reason))

// Formats printf-style into out (size > 0 bytes) as every reason is made:
// bytes that are not part of a valid UTF-8 character (a child's output, a
// D-Bus error text, a path) are written as \xNN, and the text is cut at
// size - 1 bytes on a character (or escape) boundary.  So a reason always
// fits a JSON report.
extern "C" TAV_HIDDEN void tav_vformat_reason(char *out, size_t size, const char *format, va_list ap) TAV_PRINTF(3, 0);
extern "C" TAV_HIDDEN void tav_format_reason(char *out, size_t size, const char *format, ...) TAV_PRINTF(3, 4);

// Writes a failure reason, formatted by tav_vformat_reason, where the calling
// thread's failures go: the error slot, or the reason buffer that a
// tav_reason_scope of this thread names.
extern "C" TAV_HIDDEN void tav_fail(const char *format, ...) TAV_PRINTF(1, 2);

// Makes reason (TAV_REASON_SIZE bytes, or NULL: the error slot again) where
// the calling thread's failures go; returns the previous place.
extern "C" TAV_HIDDEN char *tav_fail_sink(char *reason);

// Sends the calling thread's failures into a reason buffer for its lifetime:
// how the platform layer fills a stub inhibitor's reason with table texts,
// and how the watcher keeps every failure out of the host's error slot.
struct tav_reason_scope {
    char *prev;
    explicit tav_reason_scope(char *reason) : prev(tav_fail_sink(reason)) {}
    ~tav_reason_scope() { tav_fail_sink(prev); }
    tav_reason_scope(const tav_reason_scope &) = delete;
    tav_reason_scope &operator=(const tav_reason_scope &) = delete;
};

// Disables cancellation of the calling thread for its lifetime and then
// restores the caller's state: every exported function runs under one, so
// that a pthread_cancel of a host thread can never act at a cancellation
// point inside the library (poll, read, waitid) with the lock held or a
// part half taken.  A pending cancel acts at the caller's next point.
struct tav_no_cancel {
    int old = PTHREAD_CANCEL_ENABLE;
    tav_no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~tav_no_cancel() { pthread_setcancelstate(old, nullptr); }
    tav_no_cancel(const tav_no_cancel &) = delete;
    tav_no_cancel &operator=(const tav_no_cancel &) = delete;
};

#define TAV_EXPAND_ARGS(...) __VA_ARGS__
#define TAV_ERROR_FN(name, format, params, args) \
    inline void tav_fail_##name params { tav_fail(format TAV_EXPAND_ARGS args); }
TAV_ERROR_MAP(TAV_ERROR_FN)
#undef TAV_ERROR_FN

struct tav_error_entry {
    const char *name;    // the entry's name, as in tav_fail_NAME
    const char *format;  // its printf format
};

#define TAV_ERROR_ROW(name, format, params, args) {#name, format},
inline constexpr tav_error_entry tav_error_table[] = {TAV_ERROR_MAP(TAV_ERROR_ROW)};
#undef TAV_ERROR_ROW

/*
 * The sleep inhibitor as the hold core sees it (platform layer, tav_posix.cpp).
 * Called only under g_mu, or before any other thread can reach the library.
 */
enum : int32_t {
    TAV_INHIBIT_NONE = 0,     // nothing taken
    TAV_INHIBIT_PENDING = 1,  // child running, logind's grant not seen yet
    TAV_INHIBIT_HELD = 2,     // logind granted the inhibitor
    TAV_INHIBIT_STUB = 3,     // no inhibitor: the hold goes on without one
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
    char program[TAV_MECHANISM_SIZE];  // "systemd-inhibit" or "elogind-inhibit": the last one found
};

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
};

// Names a taken inhibitor in *info as logind lists it: what it blocks (kinds:
// TAV_WHAT_* bits), who takes it, and why.
inline void tav_inhibit_name(tav_inhibit_info *info, int kinds, const char *why) {
    std::snprintf(info->what, sizeof info->what, "idle:sleep%s%s", (kinds & TAV_WHAT_SHUTDOWN) ? ":shutdown" : "",
                  (kinds & TAV_WHAT_LID) ? ":handle-lid-switch" : "");
    std::snprintf(info->who, sizeof info->who, "%s", TAV_APP_ID);
    std::snprintf(info->why, sizeof info->why, "%s", tav_hold_why(why));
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

// In a child forked from the host: forgets the parent's inhibitor without
// signalling or waiting on anything, closing this process's copies of its
// descriptors.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_plat_inhibit_forget(void);

// Reads the start time (field 22 of /proc/PID/stat, clock ticks since boot)
// of pid into *start and, when name_size > 0, its name (field 2) into name.
// Returns 0, or -1 when the process is gone or its stat cannot be read.
extern "C" TAV_HIDDEN int tav_proc_identity(pid_t pid, unsigned long long *start, char *name, size_t name_size);

/*
 * The desktop session's idle inhibitor, taken with the logind one when a hold
 * keeps the display on (tav_display.cpp).  take, release, get, publish and
 * poll_args are called under g_mu; process only by the watcher thread, with
 * g_mu released (it talks to the bus, up to about 250 ms per call).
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

// Releases it (UnInhibit, then the connection is closed); state "none".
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
// Returns 1 when the state changed, 0 otherwise.  The watcher calls it with
// g_mu released, then tav_display_publish() under it.
extern "C" TAV_HIDDEN int tav_display_process(void);

// In a child forked from the host: drops the parent's connection without
// writing to it.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_display_forget(void);

/*
 * The watch for logind's arrival on the system bus (tav_logind_watch.cpp),
 * open while a hold's inhibitor is stub.  Called by the watcher with g_mu
 * held; no call waits for the bus.
 */

// Opens the watch unless it is open; without a system bus nothing is opened.
extern "C" TAV_HIDDEN void tav_logind_watch_open(void);

// Closes it; nothing when closed.
extern "C" TAV_HIDDEN void tav_logind_watch_close(void);

// Gives its descriptor with the poll events it waits for (fd -1 when closed)
// and the monotonic time in ms by which it wants processing (-1: none).
extern "C" TAV_HIDDEN void tav_logind_watch_poll_args(int *fd, short *events, int64_t *due_ms);

// Handles what arrived; returns 1 when org.freedesktop.login1 got an owner
// since the last call, 0 otherwise.  A connection that broke is closed.
extern "C" TAV_HIDDEN int tav_logind_watch_process(void);

// In a child forked from the host: closes this process's copy of the
// connection's socket.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_logind_watch_forget(void);

/*
 * The watched process of a process-bound hold (tav_posix_watch.cpp).  Opened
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

// Makes the watcher thread (if any) recompute its sleep, for tests whose
// clock jumps without the kernel seeing it.  Takes g_mu.
extern "C" TAV_HIDDEN void tav_core_nudge(void);

#endif /* TAV_INTERNAL_H */
