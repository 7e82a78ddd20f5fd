/* SPDX-License-Identifier: MIT */
/*
 * The hold core's private names, shared by its files: the hold record and
 * its lock (record.cpp), the options reader (options.cpp), the watcher
 * (watcher.cpp) and the parts it serves (parts.cpp, part_end.cpp,
 * part_power.cpp, part_inhibitor.cpp), the part tracks and reports (report.cpp), the
 * notification pipe (notify.cpp) and the fork handlers (fork.cpp).  The public entry
 * points are in api.cpp, the error slot's in error.cpp.  Only the core
 * includes this, and tests through tav_internal.h; tav_core_nudge and
 * tav_core_holds_quiet are the names in it meant for tests.
 */
#ifndef TAV_CORE_H
#define TAV_CORE_H

#include "common/tav_backoff.h"
#include "common/tav_base.h"
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "common/tav_wait.h"
#include "platform/platform.h"

#include <poll.h>
#include <pthread.h>

// Makes the watcher threads (if any: the default hold's, the handle holds')
// recompute their sleep, for tests whose clock jumps without the kernel
// seeing it.  Takes g_mu, then g_holds_mu.
extern "C" TAV_HIDDEN void tav_core_nudge(void);

// Waits until the handle holds' thread, if there is one, has planned a sleep
// after the caller's changes and let go of the lock, for tests that change
// the seam.  Returns 1 when there is the thread, 0 without it.
extern "C" TAV_HIDDEN int tav_core_holds_quiet(void);

namespace tav_core {

// ---- the hold record and its lock (record.cpp) ------------------------------

// Mode codes of the hold record.
enum : int32_t { MODE_NONE = 0, MODE_INDEFINITE = 1, MODE_MINUTES = 2, MODE_WHILE_PID = 3, MODE_WHILE_PROCESS = 4 };

inline constexpr const char *kModeNames[] = {"none", "indefinite", "minutes", "while_pid", "while_process"};

struct tav_state {
    int32_t active;
    int32_t mode;
    int32_t keep_display;
    int64_t deadline_ms;
    int32_t pid;
    char name[TAV_NAME_SIZE];
    char mode_name[TAV_MODE_NAME_SIZE];
    char mechanism[TAV_MECHANISM_SIZE];
    int32_t any;       // "while_process": follow every process of the name, not just the first
    int64_t grace_ms;  // with any: how long to wait for a new one once none is left
    int32_t match_args;     // the name is also matched against each argument's base name
    int64_t wait_ms;        // with any and no process yet: how long to wait for the first one
    int32_t ac_only;        // paused while on battery
    int32_t battery_floor;  // paused while on battery below this percentage, 0: no floor
};

static_assert(sizeof("while_process") <= TAV_MODE_NAME_SIZE);  // the longest of kModeNames
static_assert(sizeof("systemd-inhibit") <= TAV_MECHANISM_SIZE);

// The record; read and written only with g_mu held.  The reports read the
// copy that publish_report makes of it instead.
extern tav_state g_st;
extern pthread_mutex_t g_mu;

// The lock's one owner record: 1 while the calling thread holds g_mu
// through lock_mu(), lock_briefly() or wait_mu().  The lock checks read it,
// and a fork made from inside the library while it holds the lock (a
// platform stand-in) must not take it again.
extern thread_local int t_holding_mu;

// Aborts, naming the caller, unless the calling thread holds g_mu.  Stands
// for the precondition "g_mu held" of the function that calls it.
void assert_locked(const char *caller = __builtin_FUNCTION());

void lock_mu();
void unlock_mu();

// Waits on cond, which lets go of g_mu meanwhile: the owner record is cleared
// for the wait and set again once the lock is back.
void wait_mu(pthread_cond_t *cond);

// Takes g_mu for a short holding, spinning a while under contention.
void lock_briefly();

// Fills the record with zero bytes and names both texts "none"; no lock
// check, for the child of a fork, which has no lock to hold yet.
void clear_record();

// Releases every part of the hold and resets the record.  No watcher running
// (or called by the watcher itself as it ends the hold).
void end_hold();

// Writes text as the record's mechanism; note_mechanism writes the one of
// the inhibitor as it stands now (see tav_inhibit_mechanism).
void write_mechanism(const char *text);
void note_mechanism();

// Writes every field of the record for a hold that has just taken its
// inhibitor, the mechanism text from the inhibitor's state.
void commit(int32_t mode, int32_t keep_display, int32_t seconds, int64_t start_ms, int32_t pid, const char *name);

// ---- the options reader (options.cpp) ----------------------------------------

// A hold as read from the options, ready to be taken: a fixed record that
// owns nothing.
struct hold_request {
    int32_t mode;
    int32_t keep_display;
    int32_t seconds;
    int32_t pid;
    int32_t strict;
    char name[TAV_NAME_SIZE];  // cut at a character boundary
    int32_t lid;       // block the lid switch (also implied by keep_display)
    int32_t shutdown;  // block shutdown and reboot
    int32_t any;       // "while_process": while any process of the name runs
    int64_t grace_ms;  // with any: wait this long for a new one, 0 to 3600 s
    int32_t match_args;     // "match":"args": each argument's base name counts too
    int64_t wait_ms;        // with any: wait this long for the first one, 0 to 3600 s
    int32_t ac_only;        // released while the machine runs on battery
    int32_t battery_floor;  // released while on battery below this percentage (1-99), 0: none
};

// Whether a request follows the power source.
inline bool request_follows_power(const hold_request &req) { return req.ac_only || req.battery_floor > 0; }

// The TAV_WHAT_* bits of the inhibitor a request asks for: the lid with
// keep_display or lid, shutdown with shutdown, idle with keep_display.
inline int request_kinds(const hold_request &req) {
    return (req.keep_display || req.lid ? TAV_WHAT_LID : 0) | (req.shutdown ? TAV_WHAT_SHUTDOWN : 0) |
           (req.keep_display ? TAV_WHAT_IDLE : 0);
}

// The request of a NULL or empty options text: an indefinite hold.
inline constexpr hold_request kIndefiniteRequest = {MODE_INDEFINITE, 0, 0, 0, 0, "", 0, 0, 0, 0, 0, 0, 0, 0};

// Why options were refused, to be raised as the matching failure reason.
enum parse_result : int32_t {
    PARSE_OK = 0,
    PARSE_INVALID,
    PARSE_NOT_OBJECT,
    PARSE_UNKNOWN_MODE,
    PARSE_NO_MINUTES,
    PARSE_NO_PID,
    PARSE_NO_NAME,
};

// What the options reader hands over: the request, or why there is none (the
// unknown mode's text kept for the failure reason, which cuts it anyway).
struct parsed_options {
    hold_request req;
    int32_t result;  // parse_result
    char mode_text[TAV_ERROR_SIZE];
};

// Parses a non-empty options text into *out (zeroed first).  Touches nothing
// else; the document lives only inside this call.
void parse_options(const char *options_json, parsed_options *out);

// Writes the failure reason of refused options into the error slot.
void fail_parse(const parsed_options &p);

// ---- the watcher (watcher.cpp) -----------------------------------------------

// The watcher of the current hold and how it is joined exactly once; read
// and written only with g_mu held.
//
// The party that joins the watcher first sets joining under g_mu before it
// lets go of the lock for the join, and clears it, together with the flags,
// once the join has returned; it then broadcasts joined.  Any other party
// that meets joining set never joins: tav_status just skips the reaping, and
// the stop-watcher procedure waits on joined until the generation it saw is
// gone.  A new watcher is started only by tav_on, under g_mu and only after
// its own loop has seen have_thread clear, so the flags a joiner clears are
// always those of the thread it joined.
struct watcher_state {
    int32_t have_thread;    // a watcher thread exists and is not joined yet
    int32_t stop;           // the watcher is asked to stop
    int32_t running;        // the watcher is inside its loop
    pthread_t thread;       // valid while have_thread
    int32_t joining;        // a party is joining it (see above)
    uint64_t gen;           // watchers started so far
    pthread_cond_t joined;  // broadcast once a join has returned
    // The watcher sleeps in poll(); a write to this eventfd wakes it, for a
    // stop (stop set first) or a nudge.  Made by start_watcher, closed by the
    // party that joins the watcher.
    int stop_fd;
};
extern watcher_state g_watcher;

// Wakes the watcher's poll() through the stop descriptor, if there is one.
void wake_watcher();

// Sets the stop flag.  g_mu held.
void set_stop(int32_t value);

// Joins the watcher thread, which this caller has claimed by finding
// g_watcher.joining clear.  Returns with g_mu held again.
void join_watcher();

// Stops and joins every watcher; returns with g_mu held and none running.
void stop_all_watchers();

// Starts the watcher for a committed hold.  Returns 1, or 0 after undoing the
// hold (every part released, record reset, error set).
int start_watcher();

// ---- the parts of a hold (parts.cpp, part_end.cpp, part_inhibitor.cpp) ----
//
// Every part of a hold that the watcher serves, through the same steps:
// before each sleep (g_mu held) it says what it waits for; after the sleep,
// with g_mu released and on the watcher alone, it does what may take time;
// then, under g_mu again, it publishes what that found into the hold.  The
// watcher knows no part by name: it runs the table kHoldParts in order.

// What a part's publish step tells the watcher.
enum : int { PART_GOES_ON = 0, PART_HOLD_OVER = 1 };

// A result of a work step that spares the pass's later parts their work:
// the hold is ending (its publish step decides).
inline constexpr int kWorkEndsPass = 1 << 30;

struct part_ops {
    const char *name;
    void (*begin)(void);                           // a watcher starts (g_mu); may be NULL
    void (*wait)(tav_wait *w, int64_t now);        // what it waits for in the next sleep (g_mu)
    int (*work)(const tav_wait *w, int64_t now);   // after the sleep, g_mu released; a result for publish
    int (*publish)(int worked, int64_t now);       // takes the result in (g_mu): PART_GOES_ON or PART_HOLD_OVER
    bool (*observe)(int64_t now);                  // after the publishes (g_mu): the report changed; may be NULL
    void (*finish)(void);                          // the watcher leaves (g_mu); may be NULL
    void (*forget)(void);                          // in a forked child: async-signal-safe
};

inline constexpr int kHoldPartCount = 5;
extern const part_ops *const kHoldParts[kHoldPartCount];

// The parts, in the order the watcher serves them: the hold's end first (an
// ended hold serves no other), the power source before the inhibitor that
// it pauses, the login manager's watch before the inhibitor it tells, the
// display part last.
extern const part_ops kEndPart;
extern const part_ops kPowerPart;
extern const part_ops kLoginManagerPart;
extern const part_ops kInhibitorPart;
extern const part_ops kDisplayPart;

// Where no pidfd can be polled, a watched process is looked at at this
// cadence (ms); while an "any" hold waits for a new process of its name
// without the kernel's process events, the name is looked up at this one.
// The default hold's end part and the handle holds' thread both keep them.
inline constexpr int64_t kCadenceProcessMs = 500;
inline constexpr int64_t kCadenceGraceMs = 200;

// The retakes of a lost inhibitor (part_inhibitor.cpp): the next is planned
// after a failed take, at once, then after 1 s, 2 s ... 60 s; forgotten with
// the record.  g_mu held (reset: plain stores, for a forked child too).
void schedule_retake(int64_t now);
void reset_retakes();

// How long a strict hold through the portal waits for its answer: past the
// portal's own bound, which turns a silent portal stub.
inline constexpr int64_t kStrictPortalMs = 1500;

// Drives the calling thread's inhibitor (see tav_inhibitor_use) while it is
// pending, up to end_ms, as the watcher would; *info is its state at the
// end.  No watcher may drive it meanwhile: its owner's lock held, before
// its watcher serves it.  What it meets goes into the inhibitor's reason.
void drive_pending_inhibitor(int64_t end_ms, tav_inhibit_info *info);

// The power source as the default hold's reports show it (part_power.cpp);
// unknown without a battery rule.  g_mu.
inline constexpr tav_power_info kPowerUnknown = {TAV_POWER_UNKNOWN, -1, 0, ""};
extern tav_power_info g_power_info;

// Whether a hold with these rules (ac_only; floor: a percentage, 0: none)
// is paused at info; then reason (TAV_REASON_SIZE bytes) says why.
bool power_pauses(int32_t ac_only, int32_t floor, const tav_power_info &info, char *reason);

// A power follower in its owner's sleep (the default hold's watcher, the
// handle holds' thread; *p its owner's alone, NULL until made): what it
// waits for, into *w (emptied first), or, not made yet, its making due at
// once (at retry_ms after a failure).
void power_follower_wait(tav_power *p, int64_t retry_ms, tav_wait *w, int64_t now);

// Its turn after the sleep, with the owner's lock let go of: made at the
// first (without memory for it, tried again at *retry_ms, a cadence later),
// worked when w saw something or its time came.  Returns 1 when what it
// shows changed.
int power_follower_turn(tav_power **p, int64_t *retry_ms, const tav_wait *w, int64_t now);

// ---- the part tracks and the reports (report.cpp) --------------------------

// How long each part's state has stood (since_ms: when it began, 0 without a
// hold) and, for the inhibitor, how often it was lost during the hold.  The
// display part counts its own losses.  g_mu.
struct part_track {
    int32_t state;
    int64_t since_ms;
    int32_t losses;
};
extern part_track g_inhibit_track;
extern part_track g_display_track;

// Starts both parts' clocks at now, with their current states.
void start_tracks(int64_t now);

// Publishes the record and the parts' states for tav_status and tav_report,
// which read them without g_mu (a sequence lock), if they changed.  g_mu held;
// unlock_mu and wait_mu call it, so every change is published as the lock
// is let go of.
void publish_report();

// Marks the published report as being written, for a new holder of g_mu:
// readers wait until publish_report, at the unlock, has marked it whole.
void begin_publication();

// Note what the inhibitor and the display part are now, after the watcher
// worked on them (lost: a held inhibitor ended in this pass): a new state
// restarts its clock, a loss counts.  Return true when the report changed.
bool track_inhibitor(int64_t now, bool lost);
bool track_display(int64_t now);

// ---- the notification pipe (notify.cpp) --------------------------------------

extern int g_notify_rd;
extern int g_notify_wr;

// Makes the notification pipe readable, if there is one.
void notify_host();

// The same without g_mu, for the handle holds' thread.
void notify_host_unlocked();

// ---- the fork handlers (fork.cpp) --------------------------------------------

// Installs the fork handlers once per process; every entry point calls it.
void enter_library();

}  // namespace tav_core

#endif /* TAV_CORE_H */
