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

#include <sched.h>

namespace {

// Mode codes of the hold record.
enum : int32_t { MODE_NONE = 0, MODE_INDEFINITE = 1, MODE_MINUTES = 2, MODE_WHILE_PID = 3, MODE_WHILE_PROCESS = 4 };

constexpr const char *kModeNames[] = {"none", "indefinite", "minutes", "while_pid", "while_process"};

// Poll intervals of the watcher, in milliseconds.
constexpr int64_t kPollMinutesMs = 100;
constexpr int64_t kPollProcessMs = 500;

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

// Wakes the watcher out of its sleep between passes when a stop is asked for.
// Set up once with the monotonic clock, so the sleeps ignore wall-clock jumps.
pthread_cond_t g_wake;
pthread_once_t g_wake_once = PTHREAD_ONCE_INIT;

// The error slot: one per process, written and read without a lock (see
// err_write and err_read).  seq is odd while a write is under way.
struct tav_error_slot {
    uint64_t seq;
    uint64_t words[TAV_ERROR_SIZE / sizeof(uint64_t)];  // the text, up to its NUL
};
static_assert(TAV_ERROR_SIZE % sizeof(uint64_t) == 0);

tav_error_slot g_err;

// Takes g_mu for a short holding.  Under contention it retries for a while
// before sleeping in the kernel: the holders of this lock in tav_status keep
// it for a copy of the record only, so a brief spin almost always wins it, and
// nobody pays for a futex sleep and wake-up per report.
void lock_briefly() {
    for (int attempt = 0; attempt < 32; ++attempt) {
        if (pthread_mutex_trylock(&g_mu) == 0) return;
        for (int i = 0; i < (4 << (attempt < 6 ? attempt : 6)); ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    pthread_mutex_lock(&g_mu);
}

void wake_init() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_wake, &attr);
    pthread_condattr_destroy(&attr);
}

// Fills the record with zero bytes and names both texts "none".  g_mu held.
void reset_state() {
    std::memset(&g_st, 0, sizeof g_st);
    std::snprintf(g_st.mode_name, sizeof g_st.mode_name, "%s", "none");
    std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s", "none");
}

// Writes every field of the record for a hold that has just taken its
// inhibitor.  g_mu held.
void commit(int32_t mode, int32_t keep_display, int32_t seconds, int64_t start_ms, int32_t pid,
            const char *name, const char *mechanism) {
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

// Joins the watcher thread, which this caller has claimed by finding
// g_joining clear.  Called and returns with g_mu held; the lock is let go for
// the join, since the watcher takes it on its way out.  Clears the flags.
void join_watcher() {
    g_joining = 1;
    const pthread_t thread = g_watch_thread;
    pthread_mutex_unlock(&g_mu);
    pthread_join(thread, nullptr);
    pthread_mutex_lock(&g_mu);
    g_have_thread = 0;
    g_watch_running = 0;
    g_watch_stop = 0;
    g_joining = 0;
    pthread_cond_broadcast(&g_joined);
}

// Stops and joins the current watcher, or waits for the party that is already
// joining it.  Called with g_mu held and g_have_thread set; returns with g_mu
// held.  The callers loop until g_have_thread is clear (see g_joining).
void stop_watcher() {
    g_watch_stop = 1;
    pthread_cond_broadcast(&g_wake);  // set up by start_watcher()
    if (g_joining) {
        const uint64_t gen = g_watch_gen;
        while (g_have_thread && g_joining && g_watch_gen == gen) pthread_cond_wait(&g_joined, &g_mu);
        return;
    }
    join_watcher();
}

void stop_all_watchers() {
    while (g_have_thread) stop_watcher();
}

void *watch_thread_main(void *) {
    pthread_mutex_lock(&g_mu);
    for (;;) {
        const int32_t stop = g_watch_stop;
        const int32_t mode = g_st.mode;
        const int32_t pid = g_st.pid;
        const int64_t deadline = g_st.deadline_ms;
        pthread_mutex_unlock(&g_mu);

        if (stop) break;
        int64_t interval_ms;
        bool expired = false;
        if (mode == MODE_MINUTES) {
            interval_ms = kPollMinutesMs;
            expired = deadline > 0 && tav_now_ms() >= deadline;
        } else if (mode == MODE_WHILE_PID || mode == MODE_WHILE_PROCESS) {
            interval_ms = kPollProcessMs;
            expired = pid > 0 && !tav_plat_pid_alive(pid);
        } else {
            break;
        }

        pthread_mutex_lock(&g_mu);
        if (expired) {
            // A stop asked for since the copy above wins: the stopping party
            // ends the hold itself after its join.
            if (!g_watch_stop && g_st.active) {
                tav_plat_inhibit_off();
                reset_state();
            }
            g_watch_running = 0;
            pthread_mutex_unlock(&g_mu);
            return nullptr;
        }
        // Sleep one poll interval with the lock released; a stop request
        // broadcasts g_wake and ends the sleep at once.
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += interval_ms / 1000;
        until.tv_nsec += (interval_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        while (!g_watch_stop) {
            if (pthread_cond_timedwait(&g_wake, &g_mu, &until) == ETIMEDOUT) break;
        }
    }
    pthread_mutex_lock(&g_mu);
    g_watch_running = 0;
    pthread_mutex_unlock(&g_mu);
    return nullptr;
}

// Starts the watcher for a committed hold of mode 2 to 4.  g_mu held.  Returns
// 1, or 0 after undoing the hold (inhibitor released, record reset, error set).
int start_watcher() {
    pthread_once(&g_wake_once, wake_init);
    g_watch_stop = 0;
    g_watch_running = 1;
    // The watcher runs with every signal blocked, so that the host's handlers
    // never run on it; the mask is inherited from the creating thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = tav_sys.pthread_create(&g_watch_thread, nullptr, watch_thread_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        g_watch_running = 0;
        tav_set_error("pthread_create failed (%d)", rc);
        tav_plat_inhibit_off();
        reset_state();
        return 0;
    }
    g_have_thread = 1;
    ++g_watch_gen;
    return 1;
}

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

// Reads a non-empty options text and takes the hold it asks for.  g_mu held,
// record reset.  Returns 1 with the hold on, or 0 with the error slot set.
int read_options_and_hold(const char *options_json, char *name, char *mechanism) {
    yyjson_doc *doc = yyjson_read(options_json, std::strlen(options_json), 0);
    if (!doc) {
        tav_set_error("invalid options_json");
        return 0;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        tav_set_error("options_json must be object");
        return 0;
    }

    yyjson_val *v = member(root, "mode");
    const char *mode_text = yyjson_is_str(v) ? yyjson_get_str(v) : "indefinite";

    int32_t keep_display = 0;
    v = member(root, "keep_display");
    if (yyjson_is_bool(v)) {
        keep_display = yyjson_get_bool(v) ? 1 : 0;
    } else if (yyjson_is_uint(v)) {
        keep_display = (yyjson_get_uint(v) & 0xFFFFFFFFu) != 0;
    } else if (yyjson_is_sint(v)) {
        keep_display = (static_cast<uint64_t>(yyjson_get_sint(v)) & 0xFFFFFFFFu) != 0;
    }

    v = member(root, "minutes");
    const double minutes = yyjson_is_num(v) ? yyjson_get_num(v) : 0.0;
    v = member(root, "seconds");
    int32_t seconds = yyjson_is_num(v) ? saturate_i32(yyjson_get_num(v)) : -1;
    v = member(root, "pid");
    int32_t pid = yyjson_is_num(v) ? saturate_i32(yyjson_get_num(v)) : 0;
    v = member(root, "name");
    if (yyjson_is_str(v)) copy_utf8_cut(name, TAV_NAME_SIZE, yyjson_get_str(v));

    int32_t mode;
    if (std::strcmp(mode_text, "indefinite") == 0) {
        mode = MODE_INDEFINITE;
    } else if (std::strcmp(mode_text, "minutes") == 0) {
        mode = MODE_MINUTES;
        if (seconds < 0) {
            if (!(minutes > 0.0)) {
                yyjson_doc_free(doc);
                tav_set_error("minutes mode requires minutes>0 or seconds>=0");
                return 0;
            }
            seconds = saturate_i32(minutes * 60.0 + 0.5);
            if (seconds < 1) seconds = 1;
        }
    } else if (std::strcmp(mode_text, "while_pid") == 0) {
        mode = MODE_WHILE_PID;
        if (pid <= 0) {
            yyjson_doc_free(doc);
            tav_set_error("while_pid requires positive pid");
            return 0;
        }
    } else if (std::strcmp(mode_text, "while_process") == 0) {
        mode = MODE_WHILE_PROCESS;
        if (name[0] == '\0') {
            yyjson_doc_free(doc);
            tav_set_error("while_process requires name");
            return 0;
        }
    } else {
        tav_set_error("unknown mode: %s", mode_text);
        yyjson_doc_free(doc);
        return 0;
    }
    yyjson_doc_free(doc);

    if (mode == MODE_WHILE_PROCESS) {
        pid = tav_plat_find_process(name);
        if (pid <= 0) {
            tav_set_error("process not found: %s", name);
            return 0;
        }
    }
    if ((mode == MODE_WHILE_PID || mode == MODE_WHILE_PROCESS) && !tav_plat_pid_alive(pid)) {
        tav_set_error("pid %d is not alive", pid);
        return 0;
    }
    if (tav_plat_inhibit_on(keep_display, mechanism, TAV_MECHANISM_SIZE) != 0) return 0;
    const int64_t start_ms = mode == MODE_MINUTES ? tav_now_ms() : 0;
    commit(mode, keep_display, seconds, start_ms, pid, name, mechanism);
    if (mode == MODE_INDEFINITE) return 1;
    return start_watcher();
}

// Copies the record for a report, first joining a watcher that has left its
// loop by itself (unless another party is already joining it).  Takes g_mu
// for a memcpy only, so that callers on many threads hardly wait.
tav_state snapshot() {
    lock_briefly();
    if (g_have_thread && !g_watch_running && !g_joining) join_watcher();
    const tav_state snap = g_st;
    pthread_mutex_unlock(&g_mu);
    return snap;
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

// Adds the "inhibitor" object of the detailed report.
void add_inhibitor_member(yyjson_mut_doc *doc, yyjson_mut_val *root, const tav_state &snap) {
    yyjson_mut_val *inh = yyjson_mut_obj_add_obj(doc, root, "inhibitor");
    if (!inh) return;
    const char *state = "none";
    if (std::strcmp(snap.mechanism, "systemd-inhibit") == 0) state = "held";
    else if (std::strcmp(snap.mechanism, "stub") == 0) state = "stub";
    const bool any = snap.active != 0;
    yyjson_mut_obj_add_strcpy(doc, inh, "state", state);
    yyjson_mut_obj_add_strcpy(doc, inh, "what",
                              !any ? "" : snap.keep_display ? "idle:sleep:handle-lid-switch" : "idle:sleep");
    yyjson_mut_obj_add_strcpy(doc, inh, "who", any ? "velmora-tavrin" : "");
    yyjson_mut_obj_add_strcpy(doc, inh, "why", !any ? "" : snap.name[0] ? snap.name : "keep-awake");
    yyjson_mut_obj_add_int(doc, inh, "pid", 0);
    yyjson_mut_obj_add_int(doc, inh, "granted_ms", -1);
    yyjson_mut_obj_add_int(doc, inh, "retakes", 0);
    yyjson_mut_obj_add_strcpy(doc, inh, "reason", "");
}

// Builds the status report (detailed: with the "inhibitor" object) as a new
// heap text for tav_free_string, or NULL with the error slot set.
char *build_report(int detailed) {
    const tav_state snap = snapshot();
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) {
        tav_set_error("out of memory");
        return nullptr;
    }
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        add_status_members(doc, root, snap);
        if (detailed) add_inhibitor_member(doc, root, snap);
    }
    char *text = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    if (!text) tav_set_error("status serialize failed");
    return text;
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
    // Formatted into local buffers first, so that an argument that points
    // into this thread's copy of the slot (tav_set_error("%s",
    // tav_last_error())) stays valid.  One byte beyond the cut shows whether
    // the cut would split a UTF-8 character.
    char full[TAV_ERROR_SIZE + 1] = "";
    if (format) {
        va_list ap;
        va_start(ap, format);
        if (std::vsnprintf(full, sizeof full, format, ap) < 0) full[0] = '\0';
        va_end(ap);
    }
    char text[TAV_ERROR_SIZE] = "";
    copy_utf8_cut(text, sizeof text, full);
    err_write(text);
}

void tav_clear_error(void) {
    const char empty[sizeof(uint64_t)] = {};
    err_write(empty);
}

// The copy is this thread's own, so no other thread's failure can change it
// while the caller reads it; it changes with this thread's next call.
const char *tav_last_error(void) {
    err_read(t_err_copy);
    return t_err_copy[0] ? t_err_copy : "";
}

void tav_free_string(char *text) { std::free(text); }

int tav_off(void) {
    pthread_mutex_lock(&g_mu);
    tav_clear_error();
    stop_all_watchers();
    tav_plat_inhibit_off();
    reset_state();
    pthread_mutex_unlock(&g_mu);
    return 1;
}

int tav_on(const char *options_json) {
    char mechanism[TAV_MECHANISM_SIZE] = "";
    char name[TAV_NAME_SIZE] = "";
    pthread_mutex_lock(&g_mu);
    tav_clear_error();
    stop_all_watchers();
    tav_plat_inhibit_off();
    reset_state();
    int ok;
    if (options_json == nullptr || options_json[0] == '\0') {
        ok = tav_plat_inhibit_on(0, mechanism, sizeof mechanism) == 0;
        if (ok) commit(MODE_INDEFINITE, 0, 0, 0, 0, name, mechanism);
    } else {
        ok = read_options_and_hold(options_json, name, mechanism);
    }
    pthread_mutex_unlock(&g_mu);
    return ok;
}

char *tav_status(void) { return build_report(0); }

char *tav_report(void) { return build_report(1); }

const char *tav_version(void) {
#define TAV_STR2(x) #x
#define TAV_STR(x) TAV_STR2(x)
    return TAV_STR(VELMORA_TAVRIN_VERSION_MAJOR) "." TAV_STR(VELMORA_TAVRIN_VERSION_MINOR) "." TAV_STR(
        VELMORA_TAVRIN_VERSION_PATCH);
#undef TAV_STR
#undef TAV_STR2
}

}  // extern "C"
