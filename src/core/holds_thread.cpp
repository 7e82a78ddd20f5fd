// SPDX-License-Identifier: MIT
// The handle holds' thread from outside its loop: its start, the
// registrations of the holds' descriptors with its sleep, the release of a
// hold's own parts, the handle holds' part of the fork handlers, and the
// tests' wait for it to be asleep.

#include "core/holds.h"

#include "common/tav_sys.h"

#include <cerrno>
#include <cstdlib>

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

namespace tav_core {

holds_generation *g_holds_gen;
pthread_cond_t g_holds_napped = PTHREAD_COND_INITIALIZER;

uint64_t hold_data(const handle_hold &h, uint64_t kind) {
    const uint64_t slot = static_cast<uint64_t>(&h - g_holds);
    return static_cast<uint64_t>(h.gen) << 32 | slot << kKindBits | kind;
}

// Registers what w waits for now as reg, replacing what reg held, kind:
// that of w's first descriptor.  g_holds_mu held.
void register_wait(handle_hold *h, const tav_wait &w, hold_fds *reg, uint64_t kind) {
    for (int i = 0; i < reg->n; ++i) {
        bool kept = false;
        for (int j = 0; j < w.nfds; ++j) kept |= w.fd[j] == reg->fd[i];
        if (!kept) epoll_ctl(g_holds_gen->epfd, EPOLL_CTL_DEL, reg->fd[i], nullptr);
    }
    int n = 0;
    for (int j = 0; j < w.nfds; ++j) {
        const uint32_t events = static_cast<uint16_t>(w.events[j]);  // POLL* and EPOLL* agree on these
        epoll_event ev = {events, {.u64 = hold_data(*h, kind + static_cast<uint64_t>(j))}};
        bool was = false;
        for (int i = 0; i < reg->n; ++i) was |= reg->fd[i] == w.fd[j];
        if (epoll_ctl(g_holds_gen->epfd, was ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.fd[j], &ev) != 0) h->unregistered = 1;
        reg->fd[n++] = w.fd[j];
    }
    reg->n = n;
}

// The inhibitor a hold's display part asks of the portal: the hold's own,
// or one that never holds.
tav_inhibitor *display_inhibitor(const handle_hold &h) { return h.inh ? h.inh : tav_inhibitor_none(); }

namespace {

// Takes reg's descriptors out of the sleep.  g_holds_mu held.
void unregister_all(hold_fds *reg) {
    if (g_holds_gen)
        for (int i = 0; i < reg->n; ++i) epoll_ctl(g_holds_gen->epfd, EPOLL_CTL_DEL, reg->fd[i], nullptr);
    reg->n = 0;
}

void wake(const holds_generation *gen) {
    const uint64_t one = 1;
    while (tav_sys.write(gen->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Makes a generation's descriptors, above 2 and close-on-exec.  Returns it,
// or NULL with the error set.
holds_generation *new_generation() {
    holds_generation *gen = static_cast<holds_generation *>(std::malloc(sizeof(holds_generation)));
    if (!gen) {
        tav_fail_out_of_memory();
        return nullptr;
    }
    *gen = holds_generation{};
    gen->epfd = gen->wake_fd = gen->boot_timer = -1;
    // epoll_create1 stays outside the seam, as epoll_wait does; its
    // failure is told as the eventfd's would be.
    gen->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (gen->epfd >= 0 && tav_move_above_stdio(gen->epfd)) gen->wake_fd = tav_sys.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev = {EPOLLIN, {.u64 = kWakeData}};
    if (gen->wake_fd < 0 || !tav_move_above_stdio(gen->wake_fd) ||
        epoll_ctl(gen->epfd, EPOLL_CTL_ADD, gen->wake_fd, &ev) != 0) {
        tav_fail_eventfd_failed(errno);
        tav_safe_close(gen->epfd);
        tav_safe_close(gen->wake_fd);
        std::free(gen);
        return nullptr;
    }
    // Without the timer a deadline is met on the sleep's due time, late
    // only by a suspend.
    gen->boot_timer = tav_boot_timer_open();
    epoll_event timer = {EPOLLIN, {.u64 = kTimerData}};
    if (gen->boot_timer >= 0 && epoll_ctl(gen->epfd, EPOLL_CTL_ADD, gen->boot_timer, &timer) != 0)
        gen->boot_timer = tav_safe_close(gen->boot_timer);
    return gen;
}

}  // namespace

void wake_holds_watcher() {
    if (g_holds_gen) wake(g_holds_gen);
}

void watch_hold_fd(handle_hold *h, int fd, uint32_t events, bool inhibitor) {
    if (fd < 0 || !g_holds_gen) return;
    epoll_event ev = {events, {.u64 = hold_data(*h, inhibitor ? KIND_INHIBITOR : KIND_WATCH)}};
    int r = epoll_ctl(g_holds_gen->epfd, EPOLL_CTL_ADD, fd, &ev);
    if (r != 0 && errno == EEXIST) r = epoll_ctl(g_holds_gen->epfd, EPOLL_CTL_MOD, fd, &ev);
    // No room for it: the hold is looked at on a cadence instead.
    if (r != 0) h->unregistered = 1;
    wake(g_holds_gen);  // its times may have changed too
}

int close_hold_fd(int fd) {
    if (fd >= 0 && g_holds_gen) epoll_ctl(g_holds_gen->epfd, EPOLL_CTL_DEL, fd, nullptr);
    return tav_safe_close(fd);
}

void drop_hold_parts(handle_hold *h) {
    if (h->disp) {
        unregister_all(&h->disp_reg);
        {
            tav_inhibitor_scope use(display_inhibitor(*h));
            tav_display_scope show(h->disp);
            tav_display_release();
        }
        tav_display_part_free(h->disp);
        h->disp = nullptr;
    }
    if (h->inh) {
        unregister_all(&h->reg);
        {
            tav_inhibitor_scope use(h->inh);
            tav_plat_inhibit_off();
        }
        tav_inhibitor_free(h->inh);
        h->inh = nullptr;
    }
}

void pause_hold_display(handle_hold *h, int64_t now) {
    if (!h->disp) return;
    unregister_all(&h->disp_reg);
    tav_inhibitor_scope use(display_inhibitor(*h));
    tav_display_scope show(h->disp);
    tav_display_release();
    tav_display_get(&h->display);
    h->display_since_ms = now;
}

void resume_hold_display(handle_hold *h, int64_t now) {
    if (!h->disp) return;
    tav_inhibitor_scope use(display_inhibitor(*h));
    tav_display_scope show(h->disp);
    tav_display_take(h->req.name);
    tav_display_get(&h->display);
    h->display_since_ms = now;
}

int ensure_holds_watcher() {
    if (g_holds_gen) return 1;
    holds_generation *gen = new_generation();
    if (!gen) return 0;
    // Every signal blocked on it, as on the default hold's watcher.
    sigset_t all, old;
    sigfillset(&all);
    // Detached: it is never stopped, so nobody joins it.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = tav_sys.pthread_create(&thread, &attr, holds_main, gen);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        tav_safe_close(gen->epfd);
        tav_safe_close(gen->wake_fd);
        tav_safe_close(gen->boot_timer);
        std::free(gen);
        tav_fail_thread_failed(rc);
        return 0;
    }
    g_holds_gen = gen;
    return 1;
}

// Only close() and plain stores: async-signal-safe, as a fork handler must
// be.  The parent's generation is the parent's: its memory is left, its
// descriptors' copies closed.
void forget_holds() {
    for (handle_hold &h : g_holds) {
        // A free slot's descriptors are not its own (one never used reads 0);
        // a slot being taken has none yet: its taker keeps them.
        if (h.phase == HOLD_LIVE || h.phase == HOLD_ENDED) {
            h.inhibit_fd = tav_safe_close(h.inhibit_fd);
            h.watch.fd = tav_safe_close(h.watch.fd);
            if (h.inh) {
                tav_inhibitor_scope use(h.inh);
                tav_plat_inhibit_forget();
                tav_inhibitor_forget(h.inh);
            }
            if (h.disp) {
                tav_display_scope show(h.disp);
                tav_display_forget();
            }
            h.inh = nullptr;
            h.disp = nullptr;
        }
        h.phase = HOLD_FREE;
    }
    g_holds_used = 0;
    g_holds_live = 0;
    pthread_cond_init(&g_holds_napped, nullptr);
    if (g_holds_gen) {
        tav_safe_close(g_holds_gen->epfd);
        tav_safe_close(g_holds_gen->wake_fd);
        tav_safe_close(g_holds_gen->boot_timer);
        tav_power_forget(g_holds_gen->power);
        g_holds_gen = nullptr;
    }
}

}  // namespace tav_core

extern "C" int tav_core_holds_quiet(void) {
    using namespace tav_core;
    lock_holds();
    holds_generation *const gen = g_holds_gen;
    if (gen) {
        // A sleep begun after this wake-up was planned with all the lock
        // holder's changes in.
        const uint64_t naps = gen->naps;
        wake(gen);
        while (g_holds_gen == gen && gen->naps == naps) pthread_cond_wait(&g_holds_napped, &g_holds_mu);
    }
    unlock_holds();
    return gen ? 1 : 0;
}
