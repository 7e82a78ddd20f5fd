// SPDX-License-Identifier: MIT
// tavrin: keeps the machine awake from the command line, until interrupted,
// for a time, while a process lives, or while a command runs, through the
// velmora_tavrin library.  This file is the start and the order of things:
// the parse, the records, the gated COMMAND, the signals, the hold, the
// watch and the end; each has a file of its own (tavrin_*.cpp).
#define VELMORA_TAVRIN_LOW_LEVEL
#include "tavrin_cli.h"
#include "tavrin_command.h"
#include "tavrin_list.h"
#include "tavrin_report.h"
#include "tavrin_signals.h"
#include "tavrin_term.h"
#include "tavrin_hold.h"

#include <velmora_tavrin.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Opens /dev/null on each of the descriptors 0-2 that is closed, so that no
// descriptor tavrin opens later (its wake pipe, the records file) is taken
// for stdin, stdout or stderr.
void open_standard_fds() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {  // lower ones are open, so this only happens on a race
            dup2(got, fd);
            close(got);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    block_stop_signals();
    open_standard_fds();
    argv[0] = const_cast<char *>("tavrin");  // getopt's messages start with this
    // An ignored SIGCHLD inherited from a supervisor would make the kernel reap
    // the COMMAND behind tavrin's back (its pid free for reuse, its status lost).
    signal(SIGCHLD, SIG_DFL);
    ignore_sigpipe();
    run x;
    x.c = parse_args(argc, argv);
    if (x.c.list) {
        restore_start_mask();
        return list_inhibitors(x.c.json);
    }
    if (!open_records(x.c)) return g_exit_failure;
    if (x.c.command) {
        signals_blocked b;  // the child waits at its gate with them blocked, and unblocks them to exec
        if (!fork_command(x.c.command, &x.child))
            return fail_hold(x, std::string("cannot start ") + x.c.command[0] + ": " + std::strerror(errno));
    }
    if (!install_signals()) return fail_hold(x, std::string("cannot set up signals: ") + std::strerror(errno));
    // The handlers exist: a stop signal held since the start runs its handler
    // now.  Unblocked even where the parent had them blocked, since tavrin acts
    // on them itself (an ignored one stays ignored).
    unblock_stop_signals();
    if (const int code = take_hold(x)) return code;
    {
        signals_blocked b;
        g_notify_fd = tav_notify_fd();  // -1: the tick alone finds the changes
    }
    emit_start(x.r);
    warn_what_is_missing(x);
    if (x.c.bound_s > 0 && x.c.kind != hold_kind::indefinite) set_deadline(x, x.c.bound_s);
    // The command owns the terminal while it runs, so only holds of tavrin's
    // own get a live line.
    if (!x.c.quiet && !x.c.json && !x.c.command) x.line.fd = live_line_fd();
    if (x.c.command)
        if (const int code = start_command(x)) return code;
    ending e = watch(x);
    end_hold(x);
    x.line.finish(e.why);
    // Records that could not be written fail a hold of tavrin's own that
    // would have ended well, and every hold with a COMMAND: the command's
    // status would hide the failure from the script that reads it.
    if (g_records_failed && (e.code == 0 || x.child.pid >= 0)) e.code = g_exit_failure;
    emit_end(e.ended, e.code, nullptr, e.command_status);
    // The same for the end record itself, the one a reader most needs.
    if (g_records_failed && (e.code == 0 || x.child.pid >= 0)) e.code = g_exit_failure;
    return e.code;
}
