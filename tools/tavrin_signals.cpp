// SPDX-License-Identifier: MIT
// tavrin's signals: the start's mask, the handlers of the stop signals and
// SIGWINCH with their wake pipe, the wait of the main loop, and SIGPIPE.
#include "tavrin_signals.h"

#include "tavrin_term.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

volatile sig_atomic_t g_stop_sig = 0;
volatile sig_atomic_t g_stop_by_kernel = 0;
volatile sig_atomic_t g_winch = 0;
bool g_sigpipe_ignored_at_start = false;
int g_notify_fd = -1;

namespace {

// The signal mask tavrin started with.  The stop signals stay blocked from
// the start of main until their handlers exist, so that one sent that early
// still ends the hold with its end record.
sigset_t g_start_mask;
bool g_start_blocked = false;

// The stop signals and SIGWINCH: the ones tavrin has handlers for.
sigset_t handled_signals() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&s, sig);
    return s;
}

int g_wake_write = -1;  // the write end of the wake pipe, whose read end is g_wake_fd

void on_signal(int sig, siginfo_t *info, void *) {
    const int saved = errno;
    if (sig == SIGWINCH) {
        g_winch = 1;
    } else {
        g_stop_by_kernel = info && info->si_code == SI_KERNEL;
        g_stop_sig = sig;
        g_stopping = 1;
    }
    ssize_t n = write(g_wake_write, "x", 1);  // wakes the poll of the main loop
    (void)n;
    errno = saved;
}

}  // namespace

void block_stop_signals() {
    const sigset_t s = handled_signals();
    g_start_blocked = pthread_sigmask(SIG_BLOCK, &s, &g_start_mask) == 0;
}

// Puts back the mask of the start, on the ways out that take no hold (usage
// errors, --help, --list): with no handler, a stop signal ends tavrin as ever.
void restore_start_mask() {
    if (g_start_blocked) pthread_sigmask(SIG_SETMASK, &g_start_mask, nullptr);
    g_start_blocked = false;
}

// Installs the handlers and the wake pipe.  A stop signal ignored at start
// (nohup, a background job's SIGINT) stays ignored.  No SA_RESTART: a signal
// ends a blocked write.
bool install_signals() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_wake_fd = wake[0];
    g_wake_write = wake[1];
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigfillset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    sigaction(SIGWINCH, &sa, nullptr);
    return true;
}

// Ends the block of block_stop_signals once the handlers are installed.
void unblock_stop_signals() {
    const sigset_t s = handled_signals();
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    g_start_blocked = false;
}

// Takes the pending stop signal.  Returns it, or 0.
int take_stop_signal() {
    const int sig = g_stop_sig;
    g_stop_sig = 0;
    return sig;
}


// Sleeps until a signal, a change of the hold (the notification descriptor),
// the end of the command (pidfd) or timeout_ms.  A -1 descriptor is left out
// by poll.
void wait_for_event(int pidfd, int timerfd, long long timeout_ms) {
    pollfd p[4] = {{g_wake_fd, POLLIN, 0}, {g_notify_fd, POLLIN, 0}, {pidfd, POLLIN, 0}, {timerfd, POLLIN, 0}};
    const int n = poll(p, 4, static_cast<int>(timeout_ms));
    if (n <= 0) return;
    if (p[3].revents & POLLIN) {
        std::uint64_t expirations;
        (void)!read(timerfd, &expirations, sizeof expirations);  // non-blocking; a fired timer stays readable
    }
    if (p[0].revents & POLLIN) drain_wake();
    if (p[1].revents & POLLIN) {
        char buf[64];
        while (read(g_notify_fd, buf, sizeof buf) > 0) {  // non-blocking: until EAGAIN
        }
    }
}


// Ignores SIGPIPE, so that a records reader that goes away makes a write fail
// (EPIPE, said once) instead of killing tavrin with its command's status.
void ignore_sigpipe() {
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(SIGPIPE, &ign, &old) == 0) g_sigpipe_ignored_at_start = old.sa_handler == SIG_IGN;
}
