/* SPDX-License-Identifier: MIT */
/*
 * The handle holds' private names, shared by their files: the table of holds
 * and its lock, the take and the end of one hold (holds.cpp), the one thread
 * that serves them all (its loop in holds_watch.cpp, its start and the
 * registrations in holds_thread.cpp, its follower of the power source in
 * holds_power.cpp) and their reports (holds_report.cpp).
 * A handle hold is apart from the default hold of core.h: its own lock, its
 * own inhibitor (logind's descriptor, taken by tav_logind_inhibit), its own
 * watch; nothing here takes g_mu, and a holder of g_mu may take g_holds_mu
 * (never the other way round).
 */
#ifndef TAV_CORE_HOLDS_H
#define TAV_CORE_HOLDS_H

#include "core/core.h"

// A handle: the slot of its hold, that hold's generation, and the process
// that took it.  A heap block of its own, so that a handle outlives nothing
// of the table and a stale or foreign one is told apart.
struct tav_hold {
    int32_t slot;
    uint32_t gen;
    pid_t owner;
};

namespace tav_core {

// The most handle holds of a process at once.
inline constexpr int kMaxHolds = 64;

// Where a slot of the table stands.
enum : int32_t {
    HOLD_FREE = 0,    // no hold, no handle
    HOLD_TAKING = 1,  // reserved by a tav_hold_on that is taking its inhibitor
    HOLD_LIVE = 2,    // the hold is on; the watcher serves it
    HOLD_ENDED = 3,   // it ended by itself; its handle still reports it
};

// The descriptors of a part of a hold registered with the thread's sleep.
struct hold_fds {
    int fd[TAV_WAIT_FDS];
    int n;
};

// One handle hold.  Read and written with g_holds_mu held; a TAKING slot is
// its taker's alone but for phase and gen.
struct handle_hold {
    int32_t phase;     // HOLD_*
    uint32_t gen;      // moves at every reservation: a stale handle never matches
    hold_request req;  // as read from the options; pid: the watched process
    int32_t kinds;     // TAV_WHAT_* bits of its inhibitor
    int64_t start_ms;
    int64_t deadline_ms;         // "minutes": when it ends, on the boot clock
    int inhibit_fd;              // logind's descriptor while held, else -1
    tav_inhibit_info inhibit;    // its state, names, reason and retakes
    part_track track;            // since when that state stands; its losses
    tav_backoff retake;          // the retakes' pacing after a failed take
    int64_t retake_ms;           // when the next retake is due, -1: none
    tav_proc_watch watch;        // the watched process of a process-bound hold
    int64_t look_ms;             // the next look: without a pidfd, at a zombie, or in a grace; -1: none
    tav_backoff zombie;          // a readable pidfd of an unreaped zombie: the pacing of its looks
    int32_t in_zombie;           // that pause is under way: its pidfd is waited on for a hang-up alone
    int32_t unregistered;        // a descriptor could not be registered: looked at on a cadence
    int64_t grace_end_ms;        // "any": the end of the wait for a new process, 0: not waiting
    int32_t never_watched;       // "wait_s": no process of the name has been watched yet
    int32_t pid;                 // the watched process as the report shows it, 0 in a grace
    int32_t resuming;            // a battery rule let go: the retake due is a resume, not counted
    tav_power_info power;        // the power source as the hold's rules last saw it
    // Where no call to logind could be made (no system bus, no libsystemd):
    // an inhibitor of the hold's own, the login manager's program or, in a
    // sandbox, the portal, as the default hold takes it; NULL otherwise.
    tav_inhibitor *inh;
    tav_wait wait;               // what inh waits for in the thread's sleep
    hold_fds reg;                // its descriptors registered with the sleep
    // keep_display: the hold's own display part (the session's idle
    // inhibitor, one cookie of its own), and its published state.
    tav_display_part *disp;
    tav_display_info display;
    int64_t display_since_ms;    // since when its state stands
    tav_wait disp_wait;
    hold_fds disp_reg;
    char ended[TAV_REASON_SIZE]; // why it ended by itself; "" until then
};

extern handle_hold g_holds[kMaxHolds];
extern pthread_mutex_t g_holds_mu;

// Slots not FREE, and slots LIVE (the reports read this one without the
// lock: no hold, no "holds" entries to gather).
extern int32_t g_holds_used;
extern int32_t g_holds_live;

// The thread that serves every handle hold: started by the first take of
// the process (or of a forked child), it stays for the process's life,
// asleep in epoll_wait() while no hold needs it, so that no end of a hold
// waits for a thread to stop or be joined.  epoll_wait, unlike poll(), keeps
// no reference to what it waits on: an inhibitor descriptor closed by a
// caller is closed for logind at once.
struct holds_generation {
    int epfd;        // what it sleeps on; each hold's descriptors are registered here
    int wake_fd;     // eventfd: a write has it plan its sleep again
    int32_t asleep;  // it has planned its sleep and let go of the lock (g_holds_mu)
    uint64_t naps;   // sleeps begun so far (g_holds_mu); g_holds_napped is broadcast at each
    // A timer on the boot clock at the nearest deadline, which wakes the
    // sleep after a suspend (-1: none; the due time alone then).
    int boot_timer;
    int64_t timer_at;  // what it is armed at, 0: disarmed
    // The power source's follower, while a hold has a battery rule: the
    // thread's alone, made and worked with the lock let go of, freed as it
    // plans its sleep (holds_power.cpp).
    tav_power *power;
    int32_t power_want;   // a live hold follows it (planned under g_holds_mu)
    int64_t power_retry_ms;  // no memory for it: when it is tried again
    tav_wait power_wait;  // what it waits for in the sleep
};
extern pthread_cond_t g_holds_napped;

// The thread's name (its comm).
inline constexpr char kHoldsThreadName[] = "tav-holds";
// The running generation, or NULL.  g_holds_mu.
extern holds_generation *g_holds_gen;

// The registration data of the wake descriptor in a generation's sleep; a
// hold's is its slot, its generation and its kind (hold_data).
inline constexpr uint64_t kWakeData = UINT64_MAX;
// The boot timer's, and the power follower's descriptors' (kPowerData - i).
inline constexpr uint64_t kTimerData = UINT64_MAX - 1;
inline constexpr uint64_t kPowerData = UINT64_MAX - 2;
static_assert(TAV_WAIT_FDS < 16);  // the power's data never reach a hold's (slot bits)

// What a registered descriptor is to its hold: the watched process's pidfd,
// logind's descriptor, or one of its own inhibitor's or display part's.
enum : uint64_t {
    KIND_WATCH = 0,
    KIND_INHIBITOR = 1,
    KIND_WAIT = 2,                            // + the index in its inhibitor's wait
    KIND_DISPLAY = KIND_WAIT + TAV_WAIT_FDS,  // + the index in its display part's
    kKindBits = 4,
};
static_assert(KIND_DISPLAY + TAV_WAIT_FDS <= (1u << kKindBits));

// The registration data of h's descriptor of kind.
uint64_t hold_data(const handle_hold &h, uint64_t kind);

// The loop of the thread (holds_watch.cpp); arg: its generation.
void *holds_main(void *arg);

// Registers what w waits for now as reg, replacing what reg held, kind:
// that of w's first descriptor.  A failed registration marks the hold to be
// looked at on a cadence.  g_holds_mu held.
void register_wait(handle_hold *h, const tav_wait &w, hold_fds *reg, uint64_t kind);

// Takes a hold's own inhibitor again (it answers later, on the thread): after
// a loss, counted as a retake, or after a pause (resume).  Returns true: its
// report changed.  g_holds_mu held.
bool retake_own(handle_hold *h, int64_t now, bool resume);

// ---- the power source (holds_power.cpp) --------------------------------------

// Plans the follower's part of the sleep: registers its descriptors while a
// live hold has a battery rule, or has the sleep end at once to make it;
// frees it once none has.  Returns its due time (monotonic ms), -1: none.
// g_holds_mu held.
int64_t plan_power(holds_generation *gen, int64_t now);

// The follower's turn after the sleep, with the lock let go of: made when
// wanted, worked when its descriptors (revents, by index) or its time say
// so (apply_power then finds what changed).
void power_turn(holds_generation *gen, const short *revents, int64_t now);

// Applies each live hold's battery rules to what the follower knows: a hold
// that a rule holds is paused (its inhibitor released), one no rule holds
// any more is resumed.  Returns true when a report changed.  g_holds_mu held.
bool apply_power(holds_generation *gen, int64_t now);

// The inhibitor a hold's display part asks of the portal: the hold's own,
// or one that never holds.
tav_inhibitor *display_inhibitor(const handle_hold &h);

void lock_holds();
void unlock_holds();

// Makes sure the thread runs.  Returns 1, or 0 with the error slot set.
// g_holds_mu held.
int ensure_holds_watcher();

// Wakes the thread to plan its sleep again.  g_holds_mu held.
void wake_holds_watcher();

// Registers fd (a hold's inhibitor, or its watched process's pidfd) with the
// thread's sleep, for events (0: errors and hang-ups alone); again with
// new events when it is registered already.  g_holds_mu held.
void watch_hold_fd(handle_hold *h, int fd, uint32_t events, bool inhibitor);

// Takes fd out of the sleep and closes it; returns -1.  g_holds_mu held.
int close_hold_fd(int fd);

// Releases and frees the hold's own inhibitor and display part, those it
// has, their descriptors out of the sleep first.  g_holds_mu held.
void drop_hold_parts(handle_hold *h);

// Releases the hold's display part for a pause (its descriptors out of the
// sleep first), or asks for it again at the resume; nothing without one.
// g_holds_mu held.
void pause_hold_display(handle_hold *h, int64_t now);
void resume_hold_display(handle_hold *h, int64_t now);

// Ends a live hold by itself: its inhibitor and watch closed, why (printf
// style, made as a reason is) kept for its report.  g_holds_mu held.
void end_handle_hold(handle_hold *h, const char *why, ...) TAV_PRINTF(2, 3);

// Whether the hold's watched process is part of its mode.
inline bool hold_watches(const handle_hold &h) {
    return h.req.mode == MODE_WHILE_PID || h.req.mode == MODE_WHILE_PROCESS;
}

// Notes a new inhibitor state of h at now: when it differs from the one the
// track stood at, its clock restarts, and a lost kept one counts as a loss.
// g_holds_mu held.
void set_hold_inhibit_state(handle_hold *h, int32_t state, int64_t now);

// Fills the empty "holds" member that ends the detailed report text (a heap
// text; reallocated when any handle hold is live).  Returns the text, or
// NULL (text freed, error set) when there is no memory.
char *with_holds_member(char *text);

// A copy of a handle's hold into *out, for its report.  Returns true, or
// false with the error set.  Takes g_holds_mu.
bool copy_handle_hold(const tav_hold *handle, handle_hold *out);

// In a forked child: no hold, no thread, none of the parent's descriptors.
// g_holds_mu is held by the forking thread (the fork handlers take it).
void forget_holds();

}  // namespace tav_core

#endif /* TAV_CORE_HOLDS_H */
