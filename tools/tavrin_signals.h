// SPDX-License-Identifier: MIT
// tavrin's signals: the stop signals (SIGINT, SIGTERM, SIGHUP) and SIGWINCH,
// blocked from the start until their handlers exist and around each library
// call, the handlers and their wake pipe, and the main loop's wait for them.
#ifndef TAVRIN_SIGNALS_H
#define TAVRIN_SIGNALS_H

#include <csignal>
#include <initializer_list>

#include <signal.h>

// The last stop signal not yet acted on, whether it came from the terminal
// (the whole group got it), and a SIGWINCH not yet redrawn for.
extern volatile sig_atomic_t g_stop_sig;
extern volatile sig_atomic_t g_stop_by_kernel;
extern volatile sig_atomic_t g_winch;
// SIGPIPE was ignored when tavrin started: the command then inherits it
// ignored, as from tavrin's parent.
extern bool g_sigpipe_ignored_at_start;
// The library's notification descriptor, -1 without one (then the tick alone
// finds changes of the report).
extern int g_notify_fd;

// Blocks the stop signals and SIGWINCH from the start of main until their
// handlers exist, so that one sent that early still ends the hold with its
// end record.
void block_stop_signals();

// Puts back the mask of the start, on the ways out that take no hold (usage
// errors, --help, --list): with no handler, a stop signal ends tavrin as ever.
void restore_start_mask();

// Installs the handlers and the wake pipe.  Returns false when the pipe
// cannot be made (errno set).
bool install_signals();

// Ends the block of block_stop_signals once the handlers are installed.
void unblock_stop_signals();

// Takes the pending stop signal.  Returns it, or 0.
int take_stop_signal();

// Sleeps until a signal, a change of the hold (g_notify_fd), the end of the
// command (pidfd), the deadline's timer (timerfd, read when it fires) or
// timeout_ms.  A -1 descriptor is left out by poll.
void wait_for_event(int pidfd, int timerfd, long long timeout_ms);

// Ignores SIGPIPE (see g_sigpipe_ignored_at_start).
void ignore_sigpipe();

// Blocks the stop signals and SIGWINCH for the length of one library call:
// one that arrives meanwhile stays pending, and its handler runs once the
// call has returned, so no library call is interrupted by one (the library
// retries an interrupted wait, but the tool does not lean on that).  The
// library's watcher thread blocks every signal itself.  Around fork_command
// the mask is also what the child waits with at its gate, until its exec.
struct signals_blocked {
    sigset_t old;
    signals_blocked() {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&s, sig);
        pthread_sigmask(SIG_BLOCK, &s, &old);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

#endif
