// SPDX-License-Identifier: MIT
// The hold record and its lock: g_st and g_mu, the lock's owner record and
// checks, the record's reset, commit and end, and its mechanism text.

#include "core/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tav_core {

tav_state g_st;
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
thread_local int t_holding_mu;

namespace {

#if !defined(NDEBUG) || defined(TAV_CHECK_LOCKS)
constexpr bool kLockChecks = true;
#else
constexpr bool kLockChecks = false;
#endif

}  // namespace

// Aborts, naming the caller, unless the calling thread holds g_mu (its
// owner record, t_holding_mu, says so).  Stands for the precondition "g_mu
// held" of the function that calls it.
void assert_locked(const char *caller) {
    if (!kLockChecks || t_holding_mu) return;
    std::fprintf(stderr, "velmora_tavrin: %s called without g_mu held\n", caller);
    std::abort();
}

// Takes g_mu.  While it is held the published report counts as being
// written (see begin_publication): a report asked for meanwhile waits for the
// holder, as it would for the lock, rather than show what the holder may
// already have undone (an inhibitor released, a hold ended).
void lock_mu() {
    pthread_mutex_lock(&g_mu);
    t_holding_mu = 1;
    begin_publication();
}

// Lets go of g_mu, publishing what changed under it for the reports first.
void unlock_mu() {
    publish_report();
    t_holding_mu = 0;
    pthread_mutex_unlock(&g_mu);
}

// Waits on cond, which lets go of g_mu meanwhile: the owner record is cleared
// for the wait and set again once the lock is back.
void wait_mu(pthread_cond_t *cond) {
    publish_report();
    t_holding_mu = 0;
    pthread_cond_wait(cond, &g_mu);
    t_holding_mu = 1;
    begin_publication();
}

// Takes g_mu for a short holding.  Under contention it retries for a while
// before sleeping in the kernel: its callers (tav_notify_fd) keep the lock
// for a few loads only, so a brief spin almost always wins it, and nobody
// pays for a futex sleep and wake-up per call.
void lock_briefly() {
    for (int attempt = 0; attempt < 32; ++attempt) {
        if (pthread_mutex_trylock(&g_mu) == 0) {
            t_holding_mu = 1;
            begin_publication();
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
    write_mechanism("none");
    reset_retakes();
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
    tav_login_manager_close();
    tav_plat_watched_close();
    reset_state();
}

// Writes the mechanism text of the inhibitor as it stands now into the
// record (see tav_inhibit_mechanism).
void note_mechanism() {
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    write_mechanism(tav_inhibit_mechanism(info));
}

void write_mechanism(const char *text) { std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s", text); }

// Writes every field of the record for a hold that has just taken its
// inhibitor, the mechanism text from the inhibitor's state.
void commit(int32_t mode, int32_t keep_display, int32_t seconds, int64_t start_ms, int32_t pid,
            const char *name) {
    assert_locked();
    g_st.active = 1;
    g_st.mode = mode;
    g_st.keep_display = keep_display;
    g_st.deadline_ms = mode == MODE_MINUTES ? start_ms + static_cast<int64_t>(seconds) * 1000 : 0;
    g_st.pid = (mode == MODE_WHILE_PID || mode == MODE_WHILE_PROCESS) ? pid : 0;
    std::snprintf(g_st.name, sizeof g_st.name, "%s", name);
    std::snprintf(g_st.mode_name, sizeof g_st.mode_name, "%s", kModeNames[mode]);
    note_mechanism();
}

}  // namespace tav_core
