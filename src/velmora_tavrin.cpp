// SPDX-License-Identifier: MIT
// The hold core: the hold record and its lock, the error slot, tav_on/tav_off,
// the options reader, the watcher thread and the status report.  It reaches
// the operating system only through the platform layer (tav_posix.cpp), the
// pthread calls and the tav_sys seam.

#include "tav_internal.h"

#include <yyjson.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Mode codes of the hold record.
enum : int32_t { MODE_NONE = 0, MODE_INDEFINITE = 1, MODE_MINUTES = 2, MODE_WHILE_PID = 3, MODE_WHILE_PROCESS = 4 };

constexpr const char *kModeNames[] = {"none", "indefinite", "minutes", "while_pid", "while_process"};

// Where no pidfd can be polled, the watcher looks again at this cadence (ms):
// for a grant still pending, and for a child or watched process.
constexpr int64_t kCadencePendingMs = 100;
constexpr int64_t kCadenceProcessMs = 500;
// While a hold on any process of a name waits for a new one (its grace), the
// name is looked up again at this cadence.
constexpr int64_t kCadenceGraceMs = 200;
// A match that ends between its lookup and its watch is looked for again at
// once, up to this many times in a row.
constexpr int kRelookMax = 3;
// A readable pidfd of a process that is still an unreaped zombie is looked
// at again after 1 ms, doubling up to 500 ms.
constexpr int64_t kQuietFirstMs = 1;
constexpr int64_t kQuietMaxMs = 500;
// Retakes of a lost inhibitor: at once, then after 1 s, 2 s, 4 s ... 60 s.
constexpr int64_t kRetakeFirstMs = 1000;
constexpr int64_t kRetakeMaxMs = 60000;

struct tav_state {
    int32_t active;
    int32_t mode;
    int32_t keep_display;
    int32_t duration_s;
    int64_t deadline_ms;
    int32_t pid;
    char name[TAV_NAME_SIZE];
    char mode_name[TAV_MODE_NAME_SIZE];
    char mechanism[TAV_MECHANISM_SIZE];
    int32_t any;       // "while_process": follow every process of the name, not just the first
    int64_t grace_ms;  // with any: how long to wait for a new one once none is left
};

static_assert(sizeof(kModeNames[4]) <= TAV_MODE_NAME_SIZE);
static_assert(sizeof("systemd-inhibit") <= TAV_MECHANISM_SIZE);

// The record and the watcher flags; read and written only with g_mu held.
tav_state g_st;
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
int32_t g_have_thread;
int32_t g_watch_stop;
int32_t g_watch_running;
pthread_t g_watch_thread;

// How a watcher thread is joined exactly once.  The party that joins it first
// sets g_joining under g_mu before it lets go of the lock for the join, and
// clears it, together with the flags, once the join has returned; it then
// broadcasts g_joined.  Any other party that meets g_joining set never joins:
// tav_status just skips the reaping, and the stop-watcher procedure waits on
// g_joined until the generation it saw is gone.  A new watcher is started only
// by tav_on, under g_mu and only after its own loop has seen g_have_thread
// clear, so the flags a joiner clears are always those of the thread it joined.
int32_t g_joining;
uint64_t g_watch_gen;
pthread_cond_t g_joined = PTHREAD_COND_INITIALIZER;

// The watcher sleeps in poll(); a write to this eventfd wakes it, for a stop
// (g_watch_stop set first) or a nudge.  Made by start_watcher, closed by the
// party that joins the watcher.  g_mu.
int g_stop_fd = -1;

// The error slot: one per process, written and read without a lock (see
// err_write and err_read).  seq is odd while a write is under way.
struct tav_error_slot {
    uint64_t seq;
    uint64_t words[TAV_ERROR_SIZE / sizeof(uint64_t)];  // the text, up to its NUL
};
static_assert(TAV_ERROR_SIZE % sizeof(uint64_t) == 0);

tav_error_slot g_err;

// Retake schedule of a lost inhibitor (g_mu): due time (-1: none) and the wait
// after the next failed retake.
int64_t g_retake_due_ms = -1;
int64_t g_retake_delay_ms = kRetakeFirstMs;

// How long each part's state has stood (since_ms: when it began, 0 without a
// hold) and, for the inhibitor, how often it was lost during the hold.  The
// display part counts its own losses.  g_mu.
struct part_track {
    int32_t state;
    int64_t since_ms;
    int32_t losses;
};
part_track g_inhibit_track;
part_track g_display_track;

// The notification pipe: the read end is the host's to poll, the write end
// gets a byte for every change the watcher makes to the report.  Made on the
// first tav_notify_fd() of a process; never closed but in a forked child.
// g_mu.
int g_notify_rd = -1;
int g_notify_wr = -1;

// The thread that holds g_mu through lock_mu(): a fork made from inside the
// library while it holds the lock (a platform stand-in) must not take it again.
thread_local int t_holding_mu;
thread_local int t_fork_skipped_lock;  // prepare, parent and child run on the forking thread
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

#if !defined(NDEBUG) || defined(TAV_CHECK_LOCKS)
constexpr bool kLockChecks = true;
#else
constexpr bool kLockChecks = false;
#endif

// The thread that holds g_mu, when lock checks are on (0: none).  Written only
// by the holder as it takes or lets go of the lock, read by anyone, so atomic.
pthread_t g_mu_owner;

// Records (or clears) the calling thread as g_mu's holder.
void note_owner(bool held) {
    if (kLockChecks) __atomic_store_n(&g_mu_owner, held ? pthread_self() : pthread_t{}, __ATOMIC_RELAXED);
}

// Aborts, naming the caller, unless the calling thread holds g_mu.  Stands
// for the precondition "g_mu held" of the function that calls it.
void assert_locked(const char *caller = __builtin_FUNCTION()) {
    if (!kLockChecks) return;
    const pthread_t owner = __atomic_load_n(&g_mu_owner, __ATOMIC_RELAXED);
    if (owner != pthread_t{} && pthread_equal(owner, pthread_self())) return;
    std::fprintf(stderr, "velmora_tavrin: %s called without g_mu held\n", caller);
    std::abort();
}

void lock_mu() {
    pthread_mutex_lock(&g_mu);
    t_holding_mu = 1;
    note_owner(true);
}

void unlock_mu() {
    note_owner(false);
    t_holding_mu = 0;
    pthread_mutex_unlock(&g_mu);
}

// Waits on cond, which lets go of g_mu meanwhile: the owner record is cleared
// for the wait and set again once the lock is back.
void wait_mu(pthread_cond_t *cond) {
    note_owner(false);
    t_holding_mu = 0;
    pthread_cond_wait(cond, &g_mu);
    t_holding_mu = 1;
    note_owner(true);
}

// Takes g_mu for a short holding.  Under contention it retries for a while
// before sleeping in the kernel: the holders of this lock in tav_status keep
// it for a copy of the record only, so a brief spin almost always wins it, and
// nobody pays for a futex sleep and wake-up per report.
void lock_briefly() {
    for (int attempt = 0; attempt < 32; ++attempt) {
        if (pthread_mutex_trylock(&g_mu) == 0) {
            t_holding_mu = 1;
            note_owner(true);
            return;
        }
        for (int i = 0; i < (4 << (attempt < 6 ? attempt : 6)); ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    lock_mu();
}

// Fills the record with zero bytes and names both texts "none"; no lock
// check, for the child of a fork, which has no lock to hold yet.
void clear_record() {
    std::memset(&g_st, 0, sizeof g_st);
    std::snprintf(g_st.mode_name, sizeof g_st.mode_name, "%s", "none");
    std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s", "none");
    g_retake_due_ms = -1;
    g_retake_delay_ms = kRetakeFirstMs;
    g_inhibit_track = part_track{};
    g_display_track = part_track{};
}

// clear_record for a caller that holds g_mu.
void reset_state() {
    assert_locked();
    clear_record();
}

// Releases every part of the hold and resets the record.  No watcher running
// (or called by the watcher itself as it ends the hold).
void end_hold() {
    assert_locked();
    tav_display_release();
    tav_plat_inhibit_off();
    tav_logind_watch_close();
    tav_plat_watch_close();
    reset_state();
}

// The mechanism text of a held inhibitor: the program that holds it
// ("systemd-inhibit" or "elogind-inhibit"; the former when not told).
const char *held_mechanism(const tav_inhibit_info &info) { return info.program[0] ? info.program : "systemd-inhibit"; }

// The mechanism text for an inhibitor's state.
const char *mechanism_of(const tav_inhibit_info &info) {
    return info.state == TAV_INHIBIT_HELD ? held_mechanism(info) : "stub";
}

// Writes the mechanism of the inhibitor as it stands now into the record.
void note_held_mechanism() {
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s", held_mechanism(info));
}

// Makes the notification pipe readable, if there is one.  A full pipe is
// readable already, so a failed write loses nothing.
void notify_host() {
    assert_locked();
    if (g_notify_wr < 0) return;
    const char one = 1;
    ssize_t n;
    do {
        n = tav_sys.write(g_notify_wr, &one, 1);
    } while (n < 0 && errno == EINTR);
}

// Moves fd above the standard descriptors, close-on-exec, so that a host that
// has closed one of them never finds the library's pipe there.  Returns false
// (fd closed and -1, errno kept) when that fails.
bool above_stdio(int &fd) {
    if (fd > 2) return true;
    const int moved = tav_sys.fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    close(fd);
    fd = moved;
    errno = e;
    return moved >= 0;
}

// Starts both parts' clocks at now, with their current states.
void start_tracks(int64_t now) {
    assert_locked();
    tav_inhibit_info in;
    tav_display_info di;
    tav_plat_inhibit_get(&in);
    tav_display_get(&di);
    g_inhibit_track = part_track{in.state, now, 0};
    g_display_track = part_track{di.state, now, di.losses};
}

// Notes what the parts are now after the watcher worked on them (inhibitor_lost:
// a held inhibitor ended in this pass): a new state restarts its clock, and any
// change or loss makes the notification pipe readable.
void observe_parts(int64_t now, bool inhibitor_lost) {
    assert_locked();
    tav_inhibit_info in;
    tav_display_info di;
    tav_plat_inhibit_get(&in);
    tav_display_get(&di);
    bool changed = false;
    if (inhibitor_lost) ++g_inhibit_track.losses;
    if (inhibitor_lost || in.state != g_inhibit_track.state) {
        g_inhibit_track.state = in.state;
        g_inhibit_track.since_ms = now;
        changed = true;
    }
    if (di.state != g_display_track.state || di.losses != g_display_track.losses) {
        if (di.state != g_display_track.state) g_display_track.since_ms = now;
        g_display_track.state = di.state;
        g_display_track.losses = di.losses;
        changed = true;
    }
    if (changed) notify_host();
}

// Writes every field of the record for a hold that has just taken its
// inhibitor.
void commit(int32_t mode, int32_t keep_display, int32_t seconds, int64_t start_ms, int32_t pid,
            const char *name, const char *mechanism) {
    assert_locked();
    g_st.active = 1;
    g_st.mode = mode;
    g_st.keep_display = keep_display;
    g_st.duration_s = mode == MODE_MINUTES ? seconds : 0;
    g_st.deadline_ms = mode == MODE_MINUTES ? start_ms + static_cast<int64_t>(seconds) * 1000 : 0;
    g_st.pid = (mode == MODE_WHILE_PID || mode == MODE_WHILE_PROCESS) ? pid : 0;
    std::snprintf(g_st.name, sizeof g_st.name, "%s", name);
    std::snprintf(g_st.mode_name, sizeof g_st.mode_name, "%s", kModeNames[mode]);
    std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s", mechanism[0] ? mechanism : "unknown");
}

// Wakes the watcher's poll() through the stop descriptor, if there is one.
void wake_watcher() {
    assert_locked();
    if (g_stop_fd < 0) return;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = tav_sys.write(g_stop_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

// Joins the watcher thread, which this caller has claimed by finding
// g_joining clear.  Returns with g_mu held again; the lock is let go for the
// join, since the watcher takes it on its way out.  Clears the flags and
// closes the stop descriptor.
void join_watcher() {
    assert_locked();
    g_joining = 1;
    const pthread_t thread = g_watch_thread;
    unlock_mu();
    pthread_join(thread, nullptr);
    lock_mu();
    g_have_thread = 0;
    g_watch_running = 0;
    g_watch_stop = 0;
    g_joining = 0;
    tav_display_set_stop_fd(-1);
    if (g_stop_fd >= 0) close(g_stop_fd);
    g_stop_fd = -1;
    pthread_cond_broadcast(&g_joined);
}

// Stops and joins the current watcher, or waits for the party that is already
// joining it.  Called with g_have_thread set; returns with g_mu held again.
// The callers loop until g_have_thread is clear (see g_joining).
void stop_watcher() {
    assert_locked();
    g_watch_stop = 1;
    wake_watcher();
    if (g_joining) {
        const uint64_t gen = g_watch_gen;
        while (g_have_thread && g_joining && g_watch_gen == gen) wait_mu(&g_joined);
        return;
    }
    join_watcher();
}

void stop_all_watchers() {
    assert_locked();
    while (g_have_thread) stop_watcher();
}

// What one pass of the watcher polls, and the state it carries between passes.
struct watch_pass {
    pollfd fds[6];
    int nfds;
    int at_child, at_grant, at_proc, at_display, at_logind;  // indexes into fds, -1: not polled
    int64_t timeout_ms;                           // -1: no time limit
    int64_t proc_quiet_ms, child_quiet_ms;        // zombie back-offs, 0: not in one
    bool in_grace;                                // any: no process of the name left, waiting
    int64_t grace_end_ms;                         // when that wait ends
    int relooks;                                  // matches lost before their watch, in a row
    bool relook_now;                              // look the name up again without a sleep
    bool display_due;                             // the display part wants its turn on the bus
    bool inhibitor_lost;                          // a held inhibitor ended in this pass
};

// Lowers the pass's timeout to ms (not below 0).
void nearer(watch_pass &w, int64_t ms) {
    if (ms < 0) ms = 0;
    if (w.timeout_ms < 0 || ms < w.timeout_ms) w.timeout_ms = ms;
}

// Adds fd for events to the pass; returns its index, or -1 when fd is -1.
int add_fd(watch_pass &w, int fd, short events) {
    if (fd < 0) return -1;
    w.fds[w.nfds] = pollfd{fd, events, 0};
    return w.nfds++;
}

// Doubles a back-off (1 ms first) up to kQuietMaxMs.
int64_t next_quiet(int64_t ms) { return ms <= 0 ? kQuietFirstMs : ms * 2 > kQuietMaxMs ? kQuietMaxMs : ms * 2; }

// Fills the descriptors and the timeout of the next sleep.
void plan_sleep(watch_pass &w, int64_t now) {
    assert_locked();
    w.nfds = 0;
    w.timeout_ms = -1;
    add_fd(w, g_stop_fd, POLLIN);
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    int child_fd = -1, grant_fd = -1;
    tav_plat_inhibit_fds(&child_fd, &grant_fd);
    const bool has_child = info.state == TAV_INHIBIT_HELD || info.state == TAV_INHIBIT_PENDING;
    w.at_child = w.child_quiet_ms > 0 ? -1 : add_fd(w, child_fd, POLLIN);
    w.at_grant = info.state == TAV_INHIBIT_PENDING ? add_fd(w, grant_fd, POLLIN) : -1;
    if (w.child_quiet_ms > 0) nearer(w, w.child_quiet_ms);
    if (has_child && child_fd < 0) nearer(w, kCadenceProcessMs);
    if (info.state == TAV_INHIBIT_PENDING && grant_fd < 0) nearer(w, kCadencePendingMs);
    if (g_retake_due_ms >= 0) nearer(w, g_retake_due_ms - now);
    if (g_st.mode == MODE_MINUTES) nearer(w, g_st.deadline_ms - now);
    w.at_proc = -1;
    if (g_st.mode == MODE_WHILE_PID || g_st.mode == MODE_WHILE_PROCESS) {
        if (w.proc_quiet_ms > 0) nearer(w, w.proc_quiet_ms);
        else w.at_proc = add_fd(w, tav_plat_watch_fd(), POLLIN);
        if (tav_plat_watch_fd() < 0) nearer(w, kCadenceProcessMs);
        if (w.in_grace) {
            nearer(w, kCadenceGraceMs);
            nearer(w, w.grace_end_ms - now);
        }
        if (w.relook_now) nearer(w, 0);
        w.relook_now = false;
    }
    int dfd = -1;
    short devents = 0;
    int64_t due = -1;
    tav_display_poll_args(&dfd, &devents, &due);
    w.at_display = add_fd(w, dfd, devents);
    if (due >= 0) nearer(w, due - now);
    // A stub inhibitor is taken again as soon as logind appears on the
    // system bus; the connection that tells it lasts until the grant.
    if (info.state == TAV_INHIBIT_STUB) tav_logind_watch_open();
    else if (info.state == TAV_INHIBIT_HELD) tav_logind_watch_close();
    tav_logind_watch_poll_args(&dfd, &devents, &due);
    w.at_logind = add_fd(w, dfd, devents);
    if (due >= 0) nearer(w, due - now);
}

// Plans the next retake after a failed one; the pause doubles up to
// kRetakeMaxMs.  g_mu held.
void schedule_retake(int64_t now) {
    g_retake_due_ms = now + g_retake_delay_ms;
    g_retake_delay_ms = g_retake_delay_ms * 2 > kRetakeMaxMs ? kRetakeMaxMs : g_retake_delay_ms * 2;
}

// Takes the inhibitor again after a loss; schedules the next retake when this
// one did not get it.
void retake(int64_t now) {
    assert_locked();
    g_retake_due_ms = -1;
    std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s", "stub");
    tav_inhibit_info info;
    if (tav_plat_inhibit_retake() == 0) {
        tav_plat_inhibit_get(&info);
        if (info.state == TAV_INHIBIT_HELD) {
            std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s", held_mechanism(info));
            g_retake_delay_ms = kRetakeFirstMs;
            return;
        }
        if (info.state == TAV_INHIBIT_PENDING) return;  // the grant or a loss follows
    }
    schedule_retake(now);
}

// Handles what the inhibitor has to say after a sleep, and notes whether the
// display part wants its turn (which the watcher gives it without g_mu).
void service_parts(watch_pass &w, int64_t now) {
    assert_locked();
    const bool child_ready = w.at_child >= 0 && (w.fds[w.at_child].revents != 0);
    tav_inhibit_info before;
    tav_plat_inhibit_get(&before);
    int lfd = -1;
    short levents = 0;
    int64_t ldue = -1;
    tav_logind_watch_poll_args(&lfd, &levents, &ldue);
    const bool logind_due = (w.at_logind >= 0 && w.fds[w.at_logind].revents != 0) || (ldue >= 0 && now >= ldue);
    if (logind_due && tav_logind_watch_process() && before.state == TAV_INHIBIT_STUB && g_retake_due_ms >= 0)
        g_retake_due_ms = now;  // logind is back: the retake is due at once
    const int ev = tav_plat_inhibit_poll();
    const bool lost = ev == TAV_INHIBIT_EVENT_LOST && before.state == TAV_INHIBIT_HELD;
    if (ev == TAV_INHIBIT_EVENT_GRANTED) {
        note_held_mechanism();
        g_retake_delay_ms = kRetakeFirstMs;
    } else if (ev == TAV_INHIBIT_EVENT_LOST && before.state == TAV_INHIBIT_PENDING) {
        // Refused after the start check: a failed take, tried again on the
        // back-off; at once, a child that always fails late would be
        // started anew every few hundred milliseconds.
        schedule_retake(now);
    } else if (ev == TAV_INHIBIT_EVENT_LOST) {
        retake(now);
    } else if (g_retake_due_ms >= 0 && now >= g_retake_due_ms) {
        retake(now);
    }
    // A child descriptor that stays readable with nothing to report is looked
    // at on a back-off instead of spinning.
    w.child_quiet_ms = ev == TAV_INHIBIT_EVENT_NONE && (child_ready || w.child_quiet_ms > 0)
                           ? next_quiet(w.child_quiet_ms) : 0;
    bool display_due = w.at_display >= 0 && w.fds[w.at_display].revents != 0;
    int dfd = -1;
    short devents = 0;
    int64_t due = -1;
    tav_display_poll_args(&dfd, &devents, &due);
    if (due >= 0 && now >= due) display_due = true;
    w.display_due = display_due;
    w.inhibitor_lost = lost;
}

// Whether the watched process's pidfd has said it ended: it turned readable
// in this pass, or a zombie back-off is under way.
bool pidfd_fired(const watch_pass &w) {
    return w.proc_quiet_ms > 0 || (w.at_proc >= 0 && w.fds[w.at_proc].revents != 0);
}

// Whether the watcher should test the watched process in this pass: on the
// first pass, when its pidfd has fired, and on every pass where it has no
// pidfd (the cadence).
bool proc_check_due(const watch_pass &w, bool first) {
    return first || tav_plat_watch_fd() < 0 || pidfd_fired(w);
}

// Tests the watched process without g_mu (the watcher alone uses the watch
// while it runs).  Returns true when it is gone; keeps the zombie back-off.
bool watched_gone(watch_pass &w) {
    if (!tav_plat_watch_alive()) return true;
    const bool ended = tav_plat_watch_fd() >= 0 && pidfd_fired(w);
    w.proc_quiet_ms = ended ? next_quiet(w.proc_quiet_ms) : 0;
    return false;
}

// Sleeps in poll() with g_mu released until a descriptor is ready or the
// timeout passes; empties the stop descriptor of its wake-ups.
void sleep_poll(watch_pass &w) {
    const int timeout = w.timeout_ms < 0 ? -1 : w.timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(w.timeout_ms);
    for (int i = 0; i < w.nfds; ++i) w.fds[i].revents = 0;
    if (tav_sys.poll(w.fds, static_cast<nfds_t>(w.nfds), timeout) < 0 && errno != EINTR) {
        // Never spin on a failing poll: pause with the real call, since the
        // seam's may be the one that fails.
        tav_sys_default.poll(nullptr, 0, static_cast<int>(kCadenceProcessMs));
        return;
    }
    if (w.nfds > 0 && w.fds[0].fd == g_stop_fd && w.fds[0].revents != 0) {
        uint64_t count;
        while (tav_sys.read(w.fds[0].fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
}

// What a pass of the watcher copies from the record under g_mu, to test
// with the lock released.
struct pass_view {
    int32_t mode;
    int64_t deadline_ms;
    bool check_proc;  // test the watched process in this pass
    bool follow;      // a gone process is followed by the next one of the name
    char name[TAV_NAME_SIZE];  // that name, when follow
};

void copy_view(const watch_pass &w, bool first, pass_view *v) {
    assert_locked();
    v->mode = g_st.mode;
    v->deadline_ms = g_st.deadline_ms;
    const bool watched = v->mode == MODE_WHILE_PID || v->mode == MODE_WHILE_PROCESS;
    v->check_proc = watched && proc_check_due(w, first);
    v->follow = v->mode == MODE_WHILE_PROCESS && g_st.any;
    if (v->follow) std::memcpy(v->name, g_st.name, sizeof v->name);
}

// After the watched process of an "any" hold is gone: moves the watch to
// next_pid, found by a lookup made with g_mu released (0 or less: none), or
// counts the grace.  Returns true when the hold goes on.
bool follow_next(watch_pass &w, int next_pid, int64_t now) {
    assert_locked();
    w.proc_quiet_ms = 0;
    if (next_pid > 0 && tav_plat_watch_open(next_pid) == 0) {
        g_st.pid = next_pid;
        w.in_grace = false;
        w.relooks = 0;
        return true;
    }
    tav_plat_watch_close();
    g_st.pid = 0;
    // A match that ended before it could be watched: the name may have others.
    if (next_pid > 0 && ++w.relooks < kRelookMax) {
        w.relook_now = true;
        return true;
    }
    w.relooks = 0;
    if (!w.in_grace) {
        if (g_st.grace_ms <= 0) return false;
        w.in_grace = true;
        w.grace_end_ms = now + g_st.grace_ms;
    }
    return now < w.grace_end_ms;
}

// Whether the hold has run out: its deadline passed, or its process gone.
// Called with g_mu released.
bool hold_expired(watch_pass &w, const pass_view &v, int64_t now) {
    if (v.check_proc) return watched_gone(w);
    return v.mode == MODE_MINUTES && now >= v.deadline_ms;
}

// The watcher of every hold.  Each pass copies what it needs under g_mu,
// tests the deadline and the watched process with the lock released, then
// under the lock ends an expired hold or services the inhibitor and display
// part, plans the next sleep and sleeps in poll() with the lock released.  A
// stop asked for since the copy wins: the stopping party ends the hold itself.
void *watch_thread_main(void *) {
    // Every failure met here (a retake's, the display part's) belongs in the
    // report; the error slot is the host's calls' alone.
    char failures[TAV_REASON_SIZE];
    tav_reason_scope into(failures);
    watch_pass w{};
    bool first = true;
    lock_mu();
    pass_view view;
    while (!g_watch_stop) {
        copy_view(w, first, &view);
        first = false;
        unlock_mu();
        const int64_t now = tav_now_ms();
        bool expired = hold_expired(w, view, now);
        // The walk of /proc for the next process of the name is made without
        // the lock, so reports are not held up by it.
        const int next_pid = expired && view.follow ? tav_plat_find_process(view.name) : 0;
        lock_mu();
        if (g_watch_stop) break;
        if (expired && view.follow) {
            // The report's pid follows the watch: a move to the next process,
            // or the start of a grace, is news to the host.
            const int32_t pid_before = g_st.pid;
            expired = !follow_next(w, next_pid, now);
            if (!expired && g_st.pid != pid_before) notify_host();
        }
        if (expired) {
            if (g_st.active) {
                end_hold();
                notify_host();
            }
            break;
        }
        service_parts(w, now);
        if (w.display_due) {
            // The session bus is talked to with the lock released, so that no
            // report and no tav_on waits for a session that is slow or frozen.
            // Only this thread uses the display part's connection while it
            // runs; a stop asked for meanwhile wins.
            unlock_mu();
            tav_display_process();
            lock_mu();
            if (g_watch_stop) break;
            tav_display_publish();
        }
        observe_parts(now, w.inhibitor_lost);
        plan_sleep(w, now);
        unlock_mu();
        sleep_poll(w);
        lock_mu();
    }
    g_watch_running = 0;
    unlock_mu();
    return nullptr;
}

// Starts the watcher for a committed hold.  Returns 1, or 0 after undoing the
// hold (every part released, record reset, error set).
int start_watcher() {
    assert_locked();
    g_stop_fd = tav_sys.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_stop_fd < 0) {
        tav_fail_eventfd_failed(errno);
        end_hold();
        return 0;
    }
    g_watch_stop = 0;
    g_watch_running = 1;
    tav_display_set_stop_fd(g_stop_fd);
    // The watcher runs with every signal blocked, so that the host's handlers
    // never run on it; the mask is inherited from the creating thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = tav_sys.pthread_create(&g_watch_thread, nullptr, watch_thread_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        g_watch_running = 0;
        tav_display_set_stop_fd(-1);
        close(g_stop_fd);
        g_stop_fd = -1;
        tav_fail_thread_failed(rc);
        end_hold();
        return 0;
    }
    g_have_thread = 1;
    ++g_watch_gen;
    return 1;
}

// Fork handlers.  prepare takes g_mu so that no other thread is inside the
// record at the fork; a fork made by this very thread while it holds g_mu
// (a fork stand-in under tav_on) does not take it twice.
void atfork_prepare() {
    if (t_holding_mu) {
        t_fork_skipped_lock = 1;
        return;
    }
    pthread_mutex_lock(&g_mu);
    t_fork_skipped_lock = 0;
}

void atfork_parent() {
    if (!t_fork_skipped_lock) pthread_mutex_unlock(&g_mu);
    t_fork_skipped_lock = 0;
}

// In the child only the forking thread exists: no watcher, and the hold is the
// parent's.  The record reads "none", and the child's copies of the parent's
// descriptors are closed without touching the parent's inhibitor or session
// connection.  g_mu is held by this thread (taken by prepare, or by the
// library call that forked): it is let go of, not made anew, so that the
// lock's own record (a checker's too) stays true.
void atfork_child() {
    note_owner(true);
    pthread_cond_init(&g_joined, nullptr);
    if (g_stop_fd >= 0) close(g_stop_fd);
    g_stop_fd = -1;
    if (g_notify_rd >= 0) close(g_notify_rd);
    if (g_notify_wr >= 0) close(g_notify_wr);
    g_notify_rd = g_notify_wr = -1;
    g_have_thread = g_watch_running = g_watch_stop = g_joining = 0;
    tav_plat_watch_forget();
    tav_plat_inhibit_forget();
    tav_display_forget();
    tav_logind_watch_forget();
    clear_record();
    // The forking thread was inside the library with the lock held: it will
    // let go of it as usual.  Otherwise prepare took it for the fork.
    if (!t_fork_skipped_lock) {
        note_owner(false);
        pthread_mutex_unlock(&g_mu);
    }
    t_fork_skipped_lock = 0;
}

void install_atfork() { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); }

void enter_library() { pthread_once(&g_atfork_once, install_atfork); }

// Truncates toward zero and clamps into the 32-bit signed range.
int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Copies at most size - 1 bytes of the valid UTF-8 text src (up to its first
// NUL) into dst, never splitting a character.
void copy_utf8_cut(char *dst, size_t size, const char *src) {
    size_t len = std::strlen(src);
    if (len >= size) {
        len = size - 1;
        while (len > 0 && (static_cast<unsigned char>(src[len]) & 0xC0) == 0x80) --len;
    }
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

yyjson_val *member(yyjson_val *root, const char *key) { return yyjson_obj_getn(root, key, std::strlen(key)); }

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
};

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

// "keep_display": a boolean, or an integer whose low 32 bits are not all zero.
int32_t read_keep_display(yyjson_val *v) {
    if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? 1 : 0;
    if (yyjson_is_uint(v)) return (yyjson_get_uint(v) & 0xFFFFFFFFu) != 0;
    if (yyjson_is_sint(v)) return (static_cast<uint64_t>(yyjson_get_sint(v)) & 0xFFFFFFFFu) != 0;
    return 0;
}

// A true/false key: 1 for true, 0 for false and every other type.
int32_t read_flag(yyjson_val *v) { return yyjson_is_bool(v) && yyjson_get_bool(v) ? 1 : 0; }

// "grace_s" in milliseconds, held to 0 ... 3600 s.
int64_t grace_ms_of(double seconds) {
    if (!(seconds > 0.0)) return 0;
    if (seconds >= 3600.0) return 3600000;
    return static_cast<int64_t>(seconds * 1000.0 + 0.5);
}

// Sets the mode named by mode_text and checks what it requires; minutes turn
// into seconds where no seconds were given.  Returns a parse_result.
int32_t check_mode(const char *mode_text, double minutes, hold_request *req) {
    if (std::strcmp(mode_text, "indefinite") == 0) {
        req->mode = MODE_INDEFINITE;
    } else if (std::strcmp(mode_text, "minutes") == 0) {
        req->mode = MODE_MINUTES;
        if (req->seconds < 0) {
            if (!(minutes > 0.0)) return PARSE_NO_MINUTES;
            req->seconds = saturate_i32(minutes * 60.0 + 0.5);
            if (req->seconds < 1) req->seconds = 1;
        }
    } else if (std::strcmp(mode_text, "while_pid") == 0) {
        req->mode = MODE_WHILE_PID;
        if (req->pid <= 0) return PARSE_NO_PID;
    } else if (std::strcmp(mode_text, "while_process") == 0) {
        req->mode = MODE_WHILE_PROCESS;
        if (req->name[0] == '\0') return PARSE_NO_NAME;
    } else {
        return PARSE_UNKNOWN_MODE;
    }
    return PARSE_OK;
}

// Reads the members of the options object root into *out.
void read_members(yyjson_val *root, parsed_options *out) {
    hold_request &req = out->req;
    yyjson_val *v = member(root, "mode");
    const char *mode_text = yyjson_is_str(v) ? yyjson_get_str(v) : "indefinite";
    req.keep_display = read_keep_display(member(root, "keep_display"));
    req.strict = read_flag(member(root, "strict"));
    req.lid = read_flag(member(root, "lid"));
    req.shutdown = read_flag(member(root, "shutdown"));
    req.any = read_flag(member(root, "any"));
    v = member(root, "grace_s");
    req.grace_ms = yyjson_is_num(v) ? grace_ms_of(yyjson_get_num(v)) : 0;
    v = member(root, "minutes");
    const double minutes = yyjson_is_num(v) ? yyjson_get_num(v) : 0.0;
    v = member(root, "seconds");
    req.seconds = yyjson_is_num(v) ? saturate_i32(yyjson_get_num(v)) : -1;
    v = member(root, "pid");
    req.pid = yyjson_is_num(v) ? saturate_i32(yyjson_get_num(v)) : 0;
    v = member(root, "name");
    if (yyjson_is_str(v)) copy_utf8_cut(req.name, sizeof req.name, yyjson_get_str(v));
    out->result = check_mode(mode_text, minutes, &req);
    if (out->result == PARSE_UNKNOWN_MODE) copy_utf8_cut(out->mode_text, sizeof out->mode_text, mode_text);
}

// Parses a non-empty options text into *out (zeroed first).  Touches nothing
// else; the document lives only inside this call.
void parse_options(const char *options_json, parsed_options *out) {
    std::memset(out, 0, sizeof *out);
    yyjson_doc *doc = yyjson_read(options_json, std::strlen(options_json), 0);
    if (!doc) {
        out->result = PARSE_INVALID;
        return;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) read_members(root, out);
    else out->result = PARSE_NOT_OBJECT;
    yyjson_doc_free(doc);
}

// Writes the failure reason of refused options into the error slot.
void fail_parse(const parsed_options &p) {
    switch (p.result) {
    case PARSE_INVALID: tav_fail_invalid_options(); break;
    case PARSE_NOT_OBJECT: tav_fail_options_not_object(); break;
    case PARSE_UNKNOWN_MODE: tav_fail_unknown_mode(p.mode_text); break;
    case PARSE_NO_MINUTES: tav_fail_minutes_required(); break;
    case PARSE_NO_PID: tav_fail_pid_required(); break;
    default: tav_fail_name_required(); break;
    }
}

// Refuses a strict hold whose inhibitor was not granted.  Returns 1 when the
// hold may go on, or 0 after releasing everything (error set).
int strict_allows(const tav_inhibit_info &info) {
    assert_locked();
    if (info.state == TAV_INHIBIT_HELD) return 1;
    if (info.state == TAV_INHIBIT_PENDING) tav_fail_not_answered();
    else tav_fail_not_taken(info.reason[0] ? info.reason : "systemd-inhibit not found");
    end_hold();
    return 0;
}

// Takes the inhibitor, then the display part, commits the record and starts
// its watcher.  Record reset, the watch (if any) open.  Returns 1 with the
// hold on, or 0 with every part released and the error slot set.
int take_hold(const hold_request &req) {
    assert_locked();
    // Deadlines, back-offs and the report's times are on the monotonic
    // clock; without it no hold is taken (the wall clock is another scale).
    timespec ts;
    if (tav_sys.clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        tav_fail_clock_failed(std::strerror(errno));
        end_hold();
        return 0;
    }
    const int kinds = (req.keep_display || req.lid ? TAV_WHAT_LID : 0) | (req.shutdown ? TAV_WHAT_SHUTDOWN : 0);
    if (tav_plat_inhibit_take(kinds, req.name) != 0) {
        end_hold();
        return 0;
    }
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    if (req.strict && !strict_allows(info)) return 0;
    const int64_t start_ms = req.mode == MODE_MINUTES ? tav_now_ms() : 0;
    commit(req.mode, req.keep_display, req.seconds, start_ms, req.pid, req.name, mechanism_of(info));
    g_st.any = req.mode == MODE_WHILE_PROCESS ? req.any : 0;
    g_st.grace_ms = g_st.any ? req.grace_ms : 0;
    // The display part comes after the sleep inhibitor and never fails the hold.
    if (req.keep_display) tav_display_take(req.name);
    const int64_t now = tav_now_ms();
    start_tracks(now);
    // A first take that ended in stub mode (logind stopped, busy, refusing)
    // is tried again on the schedule of a lost inhibitor.
    if (info.state == TAV_INHIBIT_STUB) schedule_retake(now);
    return start_watcher();
}

// Finds the process of a process-bound hold and ties the watch to it, then
// takes the hold.  Record reset.  Returns 1 with the hold on, or 0 with the
// error slot set.
int take_request(hold_request req) {
    assert_locked();
    if (req.mode == MODE_WHILE_PROCESS) {
        req.pid = tav_plat_find_process(req.name);
        if (req.pid <= 0) {
            tav_fail_process_not_found(req.name);
            return 0;
        }
    }
    if ((req.mode == MODE_WHILE_PID || req.mode == MODE_WHILE_PROCESS) && tav_plat_watch_open(req.pid) != 0) {
        if (errno == ESRCH) tav_fail_pid_not_alive(req.pid);
        else tav_fail_watch_failed(req.pid, std::strerror(errno));
        return 0;
    }
    return take_hold(req);
}

// What a report shows: the record, and for the detailed report the state of
// the inhibitor and the display part.
struct report_snap {
    tav_state st;
    tav_inhibit_info inhibit;
    tav_display_info display;
    part_track inhibit_track, display_track;
};

// Copies the record (and for detailed the parts' states) for a report, first
// joining a watcher that has left its loop by itself (unless another party is
// already joining it).  Takes g_mu for the copies only, so that callers on
// many threads hardly wait.
void snapshot(report_snap *out, int detailed) {
    lock_briefly();
    if (g_have_thread && !g_watch_running && !g_joining) join_watcher();
    out->st = g_st;
    if (detailed) {
        tav_plat_inhibit_get(&out->inhibit);
        tav_display_get(&out->display);
        out->inhibit_track = g_inhibit_track;
        out->display_track = g_display_track;
    }
    unlock_mu();
}

// Adds the eight members of the status report, in their order.
void add_status_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const tav_state &snap) {
    int32_t remaining = 0;
    if (snap.deadline_ms > 0 && snap.active) {
        const int64_t left = snap.deadline_ms - tav_now_ms();
        if (left > 0) remaining = static_cast<int32_t>((left + 999) / 1000);
    }
    yyjson_mut_obj_add_int(doc, root, "active", snap.active ? 1 : 0);
    yyjson_mut_obj_add_strcpy(doc, root, "mode", snap.mode_name[0] ? snap.mode_name : "none");
    yyjson_mut_obj_add_int(doc, root, "remaining_s", remaining);
    yyjson_mut_obj_add_int(doc, root, "keep_display", snap.keep_display ? 1 : 0);
    if (const char *platform = tav_plat_name()) yyjson_mut_obj_add_strcpy(doc, root, "platform", platform);
    yyjson_mut_obj_add_strcpy(doc, root, "mechanism", snap.mechanism[0] ? snap.mechanism : "none");
    yyjson_mut_obj_add_int(doc, root, "pid", snap.pid);
    yyjson_mut_obj_add_strcpy(doc, root, "name", snap.name);
}

constexpr const char *kInhibitStates[] = {"none", "pending", "held", "stub"};
constexpr const char *kDisplayStates[] = {"none", "held", "unavailable", "pending"};

// Adds the object key of a part's report to root with its "state" member,
// named from states ("none" for a state out of range).  Returns
// the object, or NULL when it could not be made.
template <size_t N>
yyjson_mut_val *add_part(yyjson_mut_doc *doc, yyjson_mut_val *root, const char *key,
                         const char *const (&states)[N], int32_t state) {
    yyjson_mut_val *obj = yyjson_mut_obj_add_obj(doc, root, key);
    if (!obj) return nullptr;
    const bool known = state >= 0 && state < static_cast<int32_t>(N);
    yyjson_mut_obj_add_strcpy(doc, obj, "state", known ? states[state] : "none");
    return obj;
}

// How long a part's state has stood at now, in ms; 0 without a hold.
int64_t stood_ms(const part_track &t, int64_t now) { return t.since_ms > 0 && now > t.since_ms ? now - t.since_ms : 0; }

// Adds the "inhibitor" and "display" objects of the detailed report.
void add_part_members(yyjson_mut_doc *doc, yyjson_mut_val *root, const report_snap &snap) {
    const int64_t now = snap.st.active ? tav_now_ms() : 0;
    const tav_inhibit_info &in = snap.inhibit;
    if (yyjson_mut_val *inh = add_part(doc, root, "inhibitor", kInhibitStates, in.state)) {
        yyjson_mut_obj_add_strcpy(doc, inh, "what", in.what);
        yyjson_mut_obj_add_strcpy(doc, inh, "who", in.who);
        yyjson_mut_obj_add_strcpy(doc, inh, "why", in.why);
        yyjson_mut_obj_add_int(doc, inh, "pid", in.pid);
        yyjson_mut_obj_add_int(doc, inh, "granted_ms", in.granted_ms);
        yyjson_mut_obj_add_int(doc, inh, "retakes", in.retakes);
        yyjson_mut_obj_add_strcpy(doc, inh, "reason", in.reason);
        yyjson_mut_obj_add_int(doc, inh, "since_ms", stood_ms(snap.inhibit_track, now));
        yyjson_mut_obj_add_int(doc, inh, "losses", snap.inhibit_track.losses);
    }
    const tav_display_info &di = snap.display;
    if (yyjson_mut_val *dis = add_part(doc, root, "display", kDisplayStates, di.state)) {
        yyjson_mut_obj_add_strcpy(doc, dis, "interface", di.interface);
        yyjson_mut_obj_add_strcpy(doc, dis, "reason", di.reason);
        yyjson_mut_obj_add_int(doc, dis, "since_ms", stood_ms(snap.display_track, now));
        yyjson_mut_obj_add_int(doc, dis, "losses", di.losses);
    }
}

// Builds the status report (detailed: with the "inhibitor" and "display"
// objects) as a new heap text for tav_free_string, or NULL with the error set.
char *build_report(int detailed) {
    enter_library();
    report_snap snap;
    snapshot(&snap, detailed);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) {
        tav_fail_out_of_memory();
        return nullptr;
    }
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        add_status_members(doc, root, snap.st);
        if (detailed) add_part_members(doc, root, snap);
    }
    char *text = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    if (!text) tav_fail_serialize_failed();
    return text;
}

// The opening of tav_on and tav_off: takes g_mu, clears the error slot, and
// ends the current hold after its watcher is gone.  Returns with g_mu held.
void begin_change() {
    enter_library();
    lock_mu();
    tav_clear_error();
    stop_all_watchers();
    end_hold();
}

}  // namespace

// ---- the error slot ------------------------------------------------------------
//
// A sequence lock: a writer marks seq odd, stores the text word by word and
// marks seq even again; a reader copies the words and keeps the copy only if
// seq was even and unchanged across it.  Every word is an atomic access, the
// text stores with release and the copy loads with acquire, so a reader that
// saw any word of a newer write also sees that write's odd mark when it reads
// seq again.  No fences: ThreadSanitizer follows acquire and release, not
// fences.  Writers mark seq with a compare-and-swap, so two never interleave.
namespace {

thread_local char t_err_copy[TAV_ERROR_SIZE];  // what tav_last_error hands out
thread_local char *t_fail_sink;                // see tav_fail_sink: NULL is the slot

// The length of the UTF-8 character at p, where n bytes are left, or 0 when
// the bytes there are not one (a stray byte, an overlong form, a surrogate,
// beyond U+10FFFF); *cut tells a character cut short by the end of the text.
size_t utf8_char_len(const unsigned char *p, size_t n, bool *cut) {
    *cut = false;
    const unsigned c = p[0];
    if (c < 0x80) return 1;
    size_t want;
    unsigned lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        want = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        want = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        want = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < want; ++i) {
        if (i >= n || p[i] == 0) {
            *cut = i >= n;
            return 0;
        }
        const unsigned b = p[i];
        if (b < (i == 1 ? lo : 0x80u) || b > (i == 1 ? hi : 0xBFu)) return 0;
    }
    return want;
}

// Whether the first limit bytes of text (or all of it, up to its NUL) are
// valid UTF-8; a character cut by the limit still counts as valid.
bool utf8_valid_head(const char *text, size_t limit) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = std::strlen(text);
    if (n > limit) n = limit;
    for (size_t i = 0; i < n;) {
        bool cut = false;
        const size_t len = utf8_char_len(p + i, n - i, &cut);
        if (len == 0) return cut && n == limit;
        i += len;
    }
    return true;
}

// Copies src into out (size > 0 bytes) with every byte that is not part of
// a valid UTF-8 character written as \xNN, cut at size - 1 bytes before the
// first character or escape that does not fit whole.
void escape_utf8_cut(char *out, size_t size, const char *src) {
    const auto *p = reinterpret_cast<const unsigned char *>(src);
    const size_t n = std::strlen(src);
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        bool cut = false;
        const size_t len = utf8_char_len(p + i, n - i, &cut);
        const size_t need = len ? len : 4;
        if (o + need > size - 1) break;
        if (len) {
            std::memcpy(out + o, p + i, len);
            i += len;
        } else {
            std::snprintf(out + o, size - o, "\\x%02x", p[i]);
            ++i;
        }
        o += need;
    }
    out[o] = '\0';
}

pthread_once_t g_err_once = PTHREAD_ONCE_INIT;

// In a child forked while another thread of the parent was writing the slot:
// that write will never end here, so it is dropped and the slot left empty.
// Plain stores only (the child of a threaded host may call nothing else yet).
void err_after_fork() {
    const uint64_t seq = __atomic_load_n(&g_err.seq, __ATOMIC_RELAXED);
    if (!(seq & 1)) return;
    __atomic_store_n(&g_err.words[0], uint64_t{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&g_err.seq, seq + 1, __ATOMIC_RELEASE);
}

void err_register_fork_handler() { pthread_atfork(nullptr, nullptr, err_after_fork); }

// Waits a little while a write is under way: a write is a copy of at most 512
// bytes, but its thread may have lost the processor.
void err_backoff(int spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    sched_yield();
}

// Marks a write under way (seq odd) once no other is.  Returns the odd seq.
// The fork handler is in place before the first mark, since only a mark can
// leave the slot odd in a child.
uint64_t err_begin_write() {
    pthread_once(&g_err_once, err_register_fork_handler);
    uint64_t seq = __atomic_load_n(&g_err.seq, __ATOMIC_RELAXED);
    for (int spins = 0;; ++spins) {
        if (seq & 1) {
            err_backoff(spins);
            seq = __atomic_load_n(&g_err.seq, __ATOMIC_RELAXED);
        } else if (__atomic_compare_exchange_n(&g_err.seq, &seq, seq + 1, true, __ATOMIC_ACQUIRE,
                                               __ATOMIC_RELAXED)) {
            return seq + 1;
        }
    }
}

// Publishes text as the slot's text.  text holds TAV_ERROR_SIZE bytes, or at
// least up to the end of the 8-byte word that holds its NUL, with zero bytes
// after the NUL.  Only the words up to that one are stored.
void err_write(const char *text) {
    const uint64_t mine = err_begin_write();
    for (size_t i = 0; i < std::size(g_err.words); ++i) {
        uint64_t word;
        std::memcpy(&word, text + i * sizeof word, sizeof word);
        __atomic_store_n(&g_err.words[i], word, __ATOMIC_RELEASE);
        if (std::memchr(text + i * sizeof word, '\0', sizeof word)) break;
    }
    __atomic_store_n(&g_err.seq, mine + 1, __ATOMIC_RELEASE);
}

// Copies the words of the slot up to the one that holds the NUL into out
// (TAV_ERROR_SIZE bytes); the copy may be torn, the caller checks seq.
void err_copy_words(char *out) {
    for (size_t i = 0; i < std::size(g_err.words); ++i) {
        const uint64_t word = __atomic_load_n(&g_err.words[i], __ATOMIC_ACQUIRE);
        std::memcpy(out + i * sizeof word, &word, sizeof word);
        if (std::memchr(out + i * sizeof word, '\0', sizeof word)) return;
    }
    out[TAV_ERROR_SIZE - 1] = '\0';
}

constexpr int kOptimisticReads = 8;

// Copies the slot's text whole into out (TAV_ERROR_SIZE bytes).  A copy is
// kept when no write was under way before it and none began during it.  A
// reader that keeps losing to a stream of writes then marks a write itself,
// leaving the text as it is, and copies under that mark: so every read ends.
void err_read(char *out) {
    for (int tries = 0; tries < kOptimisticReads; ++tries) {
        const uint64_t before = __atomic_load_n(&g_err.seq, __ATOMIC_ACQUIRE);
        if (before & 1) {
            err_backoff(tries);
            continue;
        }
        err_copy_words(out);
        if (__atomic_load_n(&g_err.seq, __ATOMIC_RELAXED) == before) return;
    }
    const uint64_t mine = err_begin_write();
    err_copy_words(out);
    __atomic_store_n(&g_err.seq, mine + 1, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

void tav_set_error(const char *format, ...) {
    tav_no_cancel no_cancel;
    // Formatted into local buffers first, so that an argument that points
    // into this thread's copy of the slot (tav_set_error("%s",
    // tav_last_error())) stays valid.  One byte beyond the cut shows whether
    // the cut would split a UTF-8 character.  The host's text is kept as it
    // is: cut on a character boundary when it is UTF-8, else at 511 bytes.
    char full[TAV_ERROR_SIZE + 1] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        if (std::vsnprintf(full, sizeof full, format, ap) < 0) full[0] = '\0';
        va_end(ap);
    }
    char text[TAV_ERROR_SIZE] = "";
    if (utf8_valid_head(full, TAV_ERROR_SIZE - 1)) {
        copy_utf8_cut(text, sizeof text, full);
    } else {
        std::memcpy(text, full, TAV_ERROR_SIZE - 1);  // NUL-terminated by the zeroed last byte
    }
    err_write(text);
}

void tav_vformat_reason(char *out, size_t size, const char *format, va_list ap) {
    // Twice the largest reason: the escapes only grow the text, so what is
    // cut off here could never have fitted out.
    char raw[2 * TAV_ERROR_SIZE];
    if (std::vsnprintf(raw, sizeof raw, format, ap) < 0) raw[0] = '\0';
    escape_utf8_cut(out, size, raw);
}

void tav_format_reason(char *out, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    tav_vformat_reason(out, size, format, ap);
    va_end(ap);
}

char *tav_fail_sink(char *reason) {
    char *prev = t_fail_sink;
    t_fail_sink = reason;
    return prev;
}

void tav_fail(const char *format, ...) {
    // Zero bytes after the text, as err_write wants them.
    char text[TAV_ERROR_SIZE] = "";
    va_list ap;
    va_start(ap, format);
    tav_vformat_reason(text, t_fail_sink ? TAV_REASON_SIZE : sizeof text, format, ap);
    va_end(ap);
    if (t_fail_sink) {
        std::memcpy(t_fail_sink, text, TAV_REASON_SIZE);
        return;
    }
    err_write(text);
}

void tav_clear_error(void) {
    tav_no_cancel no_cancel;
    const char empty[sizeof(uint64_t)] = {};
    err_write(empty);
}

// The copy is this thread's own, so no other thread's failure can change it
// while the caller reads it; it changes with this thread's next call.
const char *tav_last_error(void) {
    tav_no_cancel no_cancel;
    err_read(t_err_copy);
    return t_err_copy[0] ? t_err_copy : "";
}

void tav_free_string(char *text) {
    tav_no_cancel no_cancel;
    std::free(text);
}

int tav_off(void) {
    tav_no_cancel no_cancel;
    begin_change();
    unlock_mu();
    return 1;
}

int tav_on(const char *options_json) {
    tav_no_cancel no_cancel;
    begin_change();
    int ok;
    if (options_json == nullptr || options_json[0] == '\0') {
        const hold_request req = {MODE_INDEFINITE, 0, 0, 0, 0, "", 0, 0, 0, 0};
        ok = take_hold(req);
    } else {
        parsed_options parsed;
        parse_options(options_json, &parsed);
        ok = parsed.result == PARSE_OK ? take_request(parsed.req) : 0;
        if (parsed.result != PARSE_OK) fail_parse(parsed);
    }
    unlock_mu();
    return ok;
}

void tav_core_nudge(void) {
    lock_mu();
    wake_watcher();
    unlock_mu();
}

char *tav_status(void) {
    tav_no_cancel no_cancel;
    return build_report(0);
}

char *tav_report(void) {
    tav_no_cancel no_cancel;
    return build_report(1);
}

int tav_notify_fd(void) {
    tav_no_cancel no_cancel;
    enter_library();
    lock_briefly();
    if (g_notify_rd < 0) {
        int fds[2] = {-1, -1};
        if (tav_sys.pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0 || !above_stdio(fds[0]) || !above_stdio(fds[1])) {
            tav_fail_notify_failed(std::strerror(errno));
            if (fds[0] >= 0) close(fds[0]);
            if (fds[1] >= 0) close(fds[1]);
        } else {
            g_notify_rd = fds[0];
            g_notify_wr = fds[1];
        }
    }
    const int fd = g_notify_rd;
    unlock_mu();
    return fd;
}

const char *tav_version(void) {
#define TAV_STR2(x) #x
#define TAV_STR(x) TAV_STR2(x)
    return TAV_STR(VELMORA_TAVRIN_VERSION_MAJOR) "." TAV_STR(VELMORA_TAVRIN_VERSION_MINOR) "." TAV_STR(
        VELMORA_TAVRIN_VERSION_PATCH);
#undef TAV_STR
#undef TAV_STR2
}

}  // extern "C"
