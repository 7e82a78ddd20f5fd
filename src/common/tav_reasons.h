/* SPDX-License-Identifier: MIT */
/*
 * The failure reasons: the X-macro table TAV_ERROR_MAP that every failure
 * text of the library comes from, the tav_fail_NAME functions made from it,
 * and where the calling thread's failures go (the error slot, or a reason
 * buffer named by a tav_reason_scope).
 */
#ifndef TAV_COMMON_REASONS_H
#define TAV_COMMON_REASONS_H

#include "common/tav_base.h"
#include "common/tav_text.h"

/*
 * Every failure reason the library writes into the error slot or into a
 * report, in the style of libuv's UV_ERRNO_MAP: XX(name, format,
 * (parameters), (, arguments)).  Each entry becomes a tav_fail_NAME(parameters)
 * function that formats its text with the arguments through tav_fail (so
 * printf checks each format against its arguments here, once), and a row of
 * tav_error_table for the tests and the README check.  A reason changes in
 * this one place.  The rows from inhibit_not_found on are the reasons of a
 * stub inhibitor, written into its record (see tav_reason_scope); the
 * power_ rows, with system_no_bus and system_cannot_connect, those of an
 * unknown power source (power.cpp).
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
    XX(portal_not_at_start, "sleep inhibitor not taken: the portal did not answer in time", (), ())  \
    XX(fork_failed, "fork failed: %s", (const char *reason), (, reason))                      \
    XX(pipe_failed, "pipe failed: %s", (const char *reason), (, reason))                      \
    XX(thread_failed, "pthread_create failed (%d)", (int rc), (, rc))                         \
    XX(eventfd_failed, "eventfd failed (%d)", (int err), (, err))                             \
    XX(out_of_memory, "out of memory", (), ())                                                \
    XX(serialize_failed, "status serialize failed", (), ())                                   \
    XX(notify_failed, "notification pipe failed: %s", (const char *reason), (, reason))       \
    XX(too_many_holds, "too many holds (%d)", (int most), (, most))                          \
    XX(not_a_hold, "not a hold of this process", (), ())                                      \
    XX(process_not_started, "process did not start", (), ())                                  \
    XX(inhibit_not_found, "systemd-inhibit not found", (), ())                                \
    XX(cat_not_found, "cat not found (systemd-inhibit runs it once logind grants)", (), ())   \
    XX(cannot_run, "cannot run %s: %s", (const char *path, const char *reason), (, path, reason)) \
    XX(login_refused, "the login manager refused the sleep inhibitor: %s", (const char *why), (, why)) \
    XX(inhibit_ended, "%s ended: %s%s%s", (const char *program, const char *how, const char *sep,      \
       const char *words), (, program, how, sep, words))                                      \
    XX(manager_gone, "the login manager went away", (), ())                                  \
    XX(inhibitor_closed, "the login manager closed the inhibitor", (), ())                    \
    XX(on_battery, "on battery", (), ())                                                      \
    XX(on_battery_at, "on battery, %d %%", (int percent), (, percent))                        \
    XX(logind_missing, "org.freedesktop.login1 is not on the system bus", (), ())              \
    XX(logind_error, "org.freedesktop.login1.Manager.Inhibit: %s", (const char *why), (, why)) \
    XX(logind_silent, "logind did not answer within %d ms", (int ms), (, ms))                  \
    XX(system_no_bus, "no system bus", (), ())                                                \
    XX(system_cannot_connect, "cannot connect to the system bus: %s", (const char *why), (, why)) \
    XX(clock_failed, "the monotonic clock cannot be read: %s", (const char *reason), (, reason)) \
    XX(no_program_portal, "systemd-inhibit not found; %s", (const char *portal), (, portal))                  \
    XX(portal_missing, "org.freedesktop.portal.Desktop is not on the session bus", (), ())                  \
    XX(portal_error, "org.freedesktop.portal.Inhibit: %s", (const char *why), (, why))                     \
    XX(portal_refused, "the portal refused the inhibitor (response %d)", (int code), (, code))               \
    XX(portal_silent, "the portal did not answer within %d ms", (int ms), (, ms))                          \
    XX(portal_not_counted, "the portal said yes, but org.gnome.SessionManager does not count the inhibitor", (), ()) \
    XX(portal_manager_silent, "org.gnome.SessionManager did not answer within %d ms", (int ms), (, ms))      \
    XX(portal_gone, "org.freedesktop.portal.Desktop went away", (), ())                                      \
    XX(portal_bus_lost, "lost the session bus", (), ())                                                       \
    XX(portal_no_bus, "no session bus", (), ())                                                               \
    XX(portal_cannot_connect, "cannot connect to the session bus: %s", (const char *why), (, why))          \
    XX(portal_no_libsystemd, "libsystemd not available", (), ())                                             \
    XX(power_missing, "org.freedesktop.UPower is not on the system bus", (), ())                             \
    XX(power_error, "org.freedesktop.UPower: %s", (const char *why), (, why))                              \
    XX(power_silent, "org.freedesktop.UPower did not answer within %d ms", (int ms), (, ms))                 \
    XX(power_bus_lost, "lost the system bus", (), ())                                                         \
    XX(power_no_libsystemd, "libsystemd could not be loaded: %s", (const char *why), (, why))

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

#endif /* TAV_COMMON_REASONS_H */
