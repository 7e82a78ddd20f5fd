/* SPDX-License-Identifier: MIT */
/*
 * velmora_tavrin - keep a Linux machine awake while a host program asks.
 *
 * Each process has one default hold: tav_on() takes it, tav_off() ends it,
 * tav_status() reports it as JSON.  Beside it a process may take up to 64
 * handle holds, each its own (tav_hold_on(), tav_hold_off(),
 * tav_hold_report()).  Every function may be called from any thread; none of
 * them throws or aborts, and none can be cancelled inside the library:
 * tav_on, tav_off, the tav_hold_* calls, tav_notify_fd, the error-slot calls
 * and the low-level inhibitor and process calls run with cancellation
 * disabled and restore the caller's state, tav_status and tav_report only
 * where they wait for the lock or join an ended watcher, and the rest
 * (tav_free_string, tav_version, tav_plat_name, tav_now_ms) reach no
 * cancellation point.  The default hold is a systemd-inhibit child
 * (elogind-inhibit where elogind serves the login interface) holding a
 * logind "block" inhibitor; inside a Flatpak sandbox, or with no such
 * program, the Inhibit portal on the session bus instead.  A handle hold is
 * logind's own inhibitor descriptor, taken with one call on the system bus;
 * where that call cannot be made it takes its inhibitor as the default hold
 * does.  Holds also end when the host process ends.  The mechanism of a
 * report reads "logind" (a handle hold's descriptor), "systemd-inhibit" or
 * "elogind-inhibit" while the login manager holds it, "portal" while the
 * portal does, "stub" when nothing does, "none" without a hold.
 * A child forked from the host holds nothing and reads "none"; the library is
 * never unloaded (dlclose leaves it, and its holds, in place).
 */
#ifndef VELMORA_TAVRIN_H
#define VELMORA_TAVRIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(VELMORA_TAVRIN_STATIC)
#  define TAV_API
#elif defined(__GNUC__)
#  define TAV_API __attribute__((visibility("default")))
#else
#  define TAV_API
#endif

#if defined(__GNUC__)
#  define TAV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define TAV_PRINTF(fmt, args)
#endif

/* The version of this header; tav_version() gives that of the loaded library. */
#define VELMORA_TAVRIN_VERSION_MAJOR 0
#define VELMORA_TAVRIN_VERSION_MINOR 4
#define VELMORA_TAVRIN_VERSION_PATCH 0
/* The names of 0.1, kept for callers that use them. */
#define TAV_VERSION_MAJOR VELMORA_TAVRIN_VERSION_MAJOR
#define TAV_VERSION_MINOR VELMORA_TAVRIN_VERSION_MINOR
#define TAV_VERSION_PATCH VELMORA_TAVRIN_VERSION_PATCH

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Control ------------------------------------------------------------ */

/* Ends any current hold, then takes the one that options_json asks for (NULL or
 * "" takes an indefinite hold).  Returns 1 when the hold is on; 0 on failure,
 * with the reason in tav_last_error() and no hold left.  The text is only read.
 * Returns once logind has granted or refused the sleep inhibitor, at most about
 * 100 ms after the start; without a grant the hold goes on in stub mode, and a
 * watcher thread turns it to "systemd-inhibit" (or "elogind-inhibit") when the
 * grant comes, notices a lost inhibitor and takes it again.  The portal
 * answers after tav_on() has returned ("pending" until then), except for a
 * strict hold, which waits for it (up to 1.5 s).  With "strict":true a take
 * that would go on in stub mode fails ("sleep inhibitor not taken: REASON");
 * a later loss of the inhibitor never does. */
TAV_API int tav_on(const char *options_json);

/* Ends the current hold, if any, and releases its inhibitor.  Always returns 1.
 * Empties the error slot. */
TAV_API int tav_off(void);

/* Returns a compact JSON report of the current hold in a new heap block that the
 * caller gives back with tav_free_string(), or NULL on failure (reason in
 * tav_last_error()).  Leaves the error slot untouched on success. */
TAV_API char *tav_status(void);

/* Returns a compact JSON object in a new heap block (give it back with
 * tav_free_string()), or NULL on failure with the reason in tav_last_error().
 * It holds the eight members of tav_status() first, with the same values, then
 * "inhibitor": what holds the sleep inhibitor ("state": "held", "pending",
 * "unconfirmed", "stub" or "none"; "what", "who", "why", "interface", "pid",
 * "granted_ms", "retakes", "reason", "since_ms", "losses"), then "display": the desktop session's part
 * ("state": "held", "pending", "unconfirmed", "unavailable" or "none";
 * "interface", "reason",
 * "since_ms", "losses").  "since_ms" is how long the part's state has stood,
 * "losses" how often the part was lost during this hold; "retakes" also
 * counts for this hold only.  Since 0.2 (the last two members since 0.3).
 * The ways are tried in this order, the first that holds is reported:
 * sleep: the login manager's program (systemd-inhibit, elogind-inhibit; held
 * once logind granted its "block" inhibitor), then the Inhibit portal
 * (org.freedesktop.portal.Inhibit, flags 4, and 8 with keep_display; held once
 * the request's Response was 0 and org.gnome.SessionManager.IsInhibited
 * confirms it; "unconfirmed" where the session manager cannot be asked);
 * display: the session bus's org.freedesktop.ScreenSaver, then
 * org.gnome.SessionManager (held once the call returned a cookie), then the
 * portal's request when it carries idle and is confirmed ("interface":
 * "portal"), then the X server's screen saver and DPMS named by $DISPLAY
 * ("interface": "x11"; held once MIT-SCREEN-SAVER's suspension was sent on
 * the library's own connection, which ends it when closed).  The last member,
 * "holds" (since 0.4), lists the live handle holds, one object each: "name",
 * "mode", "remaining_s", "what", "inhibitor" and "display" (their states);
 * [] when there are none. */
TAV_API char *tav_report(void);

/* Returns the read end of a pipe that turns readable whenever the detailed
 * report changes in a way its user should know (the inhibitor held, pending,
 * lost or stub; the display part held, lost or unavailable; the watched process
 * of an "any" hold replaced or gone into its grace; the hold ended by itself),
 * of the default hold and of every handle hold.
 * Read it until EAGAIN (it is non-blocking, any buffer size) to clear
 * it, then call tav_report().  The same descriptor on every call in one
 * process; close-on-exec; owned by the library: never close it.  A child
 * forked from the host gets its own on its first call.  -1 when it cannot be
 * made (reason in tav_last_error()).  Since 0.3. */
TAV_API int tav_notify_fd(void);

/* ---- Handle holds (since 0.4) --------------------------------------------- */

/* A hold of its own, beside the default hold above and beside each other:
 * each has its own inhibitor (logind lists each under its own name and what),
 * its own end, its own display part and its own report, and the machine stays
 * awake while any is held.  For a program with several jobs that each keep it
 * awake (downloads, builds, playback): one handle per job.  The default hold
 * suits a program with one such need; tav_off() never ends a handle hold,
 * tav_hold_off() never the default one. */
typedef struct tav_hold tav_hold;

/* Takes a hold with the options of tav_on() (every mode, keep_display, lid,
 * shutdown, any, grace_s, strict; the same errors).  Returns its handle, or
 * NULL with the reason in tav_last_error() (also "too many holds (64)": at
 * most 64 handles per process, those of holds that ended by themselves
 * included until tav_hold_off()).  The inhibitor is logind's own descriptor,
 * taken with one Inhibit call on the system bus (mechanism "logind"); the
 * call returns once logind has answered, at most about 1 s.  Where no such
 * call can be made (no system bus, no libsystemd) the hold runs the login
 * manager's program as the default hold does, or inside a sandbox asks the
 * portal (its report reads "pending" until the portal answers).  Refused, the
 * hold goes on in stub mode and is taken again on a back-off (a strict hold
 * fails instead).  With keep_display it takes the
 * session's idle inhibitor of its own ("display" in its report).  One thread
 * serves every handle hold; started by the first, it stays, asleep when no
 * hold is left.  A hold that ends by itself (its time, its
 * process) keeps its handle valid until tav_hold_off(); its report then reads
 * "active":0 and says why in "ended".  A forked child owns none of its
 * parent's holds: their descriptors are closed in it, the parent's handles
 * are invalid there. */
TAV_API tav_hold *tav_hold_on(const char *options_json);

/* Ends the hold, releases its inhibitor and display part and frees the
 * handle; never use it again.  Returns 1 and empties the error slot; 0 for
 * NULL (the slot untouched), and for a handle that is not one of this
 * process's (a parent's, in a forked child: freed, nothing of the parent's
 * touched), with the reason "not a hold of this process". */
TAV_API int tav_hold_off(tav_hold *hold);

/* Returns the detailed report of this hold, the members of tav_report()'s
 * but "holds", then "ended" (why it ended by itself, "" while on), in a new
 * heap block for tav_free_string(); NULL with the reason in tav_last_error()
 * for NULL, a handle not of this process ("not a hold of this process"), or
 * no memory. */
TAV_API char *tav_hold_report(const tav_hold *hold);

/* Returns the version of the loaded library as "MAJOR.MINOR.PATCH"; a constant
 * text, never NULL, not to be freed.  Since 0.2. */
TAV_API const char *tav_version(void);

/* ---- Errors and strings ------------------------------------------------- */

/* Returns the text of the last failure, or "" when there is none; never NULL.
 * The text is the calling thread's own copy, always whole; it belongs to the
 * library and stays until this thread's next call of tav_last_error(). */
TAV_API const char *tav_last_error(void);

/* Empties the error slot. */
TAV_API void tav_clear_error(void);

/* Gives back a text returned by tav_status(), tav_report() or
 * tav_hold_report(); NULL is accepted and ignored. */
TAV_API void tav_free_string(char *text);

/* ==== Low-level layer ======================================================
 * Declared only when the includer defines VELMORA_TAVRIN_LOW_LEVEL before
 * this header.  These functions are exported and stable, but they are not the
 * everyday interface: they take no lock and bypass the hold record.  The
 * library's own tests and tools use them, and hosts that need the bare parts.
 * Use the functions above unless you know you need these.
 * ========================================================================== */
#ifdef VELMORA_TAVRIN_LOW_LEVEL

/* Formats printf-style into the error slot, cut to 511 bytes: on a character
 * boundary when the text is valid UTF-8, else after exactly 511 bytes (a
 * host's text is kept as it is). */
TAV_API void tav_set_error(const char *format, ...) TAV_PRINTF(1, 2);


/* Returns the constant text "linux"; never NULL, not to be freed. */
TAV_API const char *tav_plat_name(void);

/* Returns the monotonic clock in milliseconds.  While the monotonic clock
 * cannot be read it returns the last value it read (0 before any), never the
 * wall clock; tav_on() then refuses a hold ("the monotonic clock cannot be
 * read: ..."). */
TAV_API int64_t tav_now_ms(void);

/* Takes the sleep inhibitor (after releasing any held one; the login
 * manager's program only, never the portal, which answers on the watcher of a
 * tav_on() hold) and writes "systemd-inhibit", "elogind-inhibit" or "stub" into mechanism_out (at most
 * mechanism_size - 1 bytes; nothing when NULL or 0).  Returns 0 when held, -1 when the child cannot
 * be created (reason in the error slot).  Not thread-safe: tav_on() serialises it. */
TAV_API int tav_plat_inhibit_on(int keep_display, char *mechanism_out, size_t mechanism_size);

/* Releases the inhibitor: ends and reaps the systemd-inhibit (or
 * elogind-inhibit) child, or leaves stub mode.  Does nothing when nothing is held; cannot fail. */
TAV_API void tav_plat_inhibit_off(void);

/* Returns 1 when pid names an existing process (also one of another user, or an
 * ended one not yet reaped), 0 otherwise and for pid <= 0. */
TAV_API int tav_plat_pid_alive(int pid);

/* Returns the lowest pid other than the caller's own and the library's
 * inhibitor child's (and its descendants', such as the cat it runs) whose
 * comm, or whose first command-line argument after its last '/', equals name
 * exactly; -1 when none does or name is NULL/empty. */
TAV_API int tav_plat_find_process(const char *name);

#endif /* VELMORA_TAVRIN_LOW_LEVEL */
/* ==== End of the low-level layer ========================================== */

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_TAVRIN_H */
