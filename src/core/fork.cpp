// SPDX-License-Identifier: MIT
// The fork handlers: a fork never finds the record half written, and the
// child starts with no hold, fresh locks and none of the parent's descriptors.

#include "core/core.h"
#include "core/holds.h"

#include <unistd.h>

namespace tav_core {

namespace {

thread_local int t_fork_skipped_lock;  // prepare, parent and child run on the forking thread
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

// Fork handlers.  prepare takes g_mu so that no other thread is inside the
// record at the fork; a fork made by this very thread while it holds g_mu
// (a fork stand-in under tav_on) does not take it twice.
void atfork_prepare() {
    if (t_holding_mu) {
        t_fork_skipped_lock = 1;
        lock_holds();
        return;
    }
    lock_mu();
    t_fork_skipped_lock = 0;
    lock_holds();  // after g_mu, the order of every holder of both
}

void atfork_parent() {
    unlock_holds();
    if (!t_fork_skipped_lock) unlock_mu();
    t_fork_skipped_lock = 0;
}

// In the child only the forking thread exists: no watcher, and the hold is the
// parent's.  The record reads "none", and the child's copies of the parent's
// descriptors are closed without touching the parent's inhibitor or session
// connection.  g_mu is held by this thread either way (prepare took it, or it
// held it already), so it is let go, or kept for the caller that holds it,
// rather than made anew under a lock; the condition has no waiter here.
void atfork_child() {
    pthread_cond_init(&g_watcher.joined, nullptr);
    g_watcher.stop_fd = tav_safe_close(g_watcher.stop_fd);
    g_notify_rd = tav_safe_close(g_notify_rd);
    g_notify_wr = tav_safe_close(g_notify_wr);
    g_watcher.have_thread = g_watcher.running = g_watcher.joining = 0;
    set_stop(0);
    for (const part_ops *part : kHoldParts) part->forget();
    clear_record();
    // The handle holds are the parent's: their descriptors are closed here,
    // so a child that never execs keeps no inhibitor of its parent's.
    forget_holds();
    unlock_holds();
    // A forking thread that was inside the library with the lock held keeps
    // it for its caller, who lets go of it as usual; else it is let go here,
    // publishing the empty record.
    if (t_fork_skipped_lock) publish_report();
    else unlock_mu();
    t_fork_skipped_lock = 0;
}

void install_atfork() { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); }

}  // namespace

void enter_library() { pthread_once(&g_atfork_once, install_atfork); }

}  // namespace tav_core
