// SPDX-License-Identifier: MIT
// The gated COMMAND: its fork behind a gate pipe, the exec once the gate
// opens (its failure sent back on a pipe of its own), its signals, its reap,
// and the exit statuses tavrin takes from it.
#include "tavrin_command.h"

#include "tavrin_cli.h"
#include "tavrin_parse.h"
#include "tavrin_signals.h"
#include "tavrin_hold.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// Forks the command, held at a gate until the hold is on, so that it never runs
// unprotected.  Fills ch with its pid, its pidfd and the parent's ends of the
// gate pipe and of the exec-error pipe.  Returns false when fork fails.
bool fork_command(char **command, command_child *ch) {
    int gate[2], err[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(gate[0]);
        close(gate[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        close(err[0]);
        char go = 0;
        ssize_t n;
        do n = read(gate[0], &go, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) _exit(127);  // the hold could not be taken
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!g_sigpipe_ignored_at_start) signal(SIGPIPE, SIG_DFL);  // tavrin's own ignoring is not the command's
        execvp(command[0], command);
        const int e = errno;
        ssize_t w = write(err[1], &e, sizeof e);
        (void)w;
        _exit(e == ENOENT ? 127 : 126);
    }
    close(gate[0]);
    close(err[1]);
    if (pid < 0) {
        close(gate[1]);
        close(err[0]);
        return false;
    }
    ch->pid = pid;
    // The child is ours and unreaped, so the pid cannot have been reused yet.
    ch->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ch->gate_fd = gate[1];
    ch->err_fd = err[0];
    return true;
}

namespace {

// Notes the command as reaped.  Its pidfd is closed exactly then, so that
// signal_command never reaches a process that got the pid afterwards.
void mark_reaped(command_child *ch) {
    ch->reaped = true;
    if (ch->pidfd >= 0) close(ch->pidfd);
    ch->pidfd = -1;
}

// Waits for the command to end, reaping it.  Returns its wait status.
int reap_command(command_child *ch) {
    int st = 0;
    if (ch->reaped) return st;
    while (waitpid(ch->pid, &st, 0) < 0 && errno == EINTR) {
    }
    mark_reaped(ch);
    return st;
}

// Opens the gate and waits for the exec.  Returns 0 when the command runs,
// the errno of the failed exec (the child then exits 126 or 127), or minus
// the errno of a gate that cannot be opened (the child is gone already).
int release_command(command_child *ch) {
    int e = 0;
    const bool opened = write(ch->gate_fd, "g", 1) == 1;
    if (!opened) e = errno;
    close(ch->gate_fd);
    ch->gate_fd = -1;
    if (!opened) return -e;
    ssize_t n;
    do n = read(ch->err_fd, &e, sizeof e);  // end of file: the exec succeeded
    while (n < 0 && errno == EINTR);
    close(ch->err_fd);
    ch->err_fd = -1;
    return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

}  // namespace

// Reaps the command if it has ended.  Returns true then, with its status.
bool command_ended(command_child *ch, int *wstatus) {
    if (ch->reaped) return true;
    const pid_t r = waitpid(ch->pid, wstatus, WNOHANG);
    if (r != ch->pid) return false;
    mark_reaped(ch);
    return true;
}

// Sends sig to the command, through its pidfd where there is one, and never
// once it is reaped: its pid may then belong to another process.
void signal_command(const command_child &ch, int sig) {
    if (ch.reaped) return;
    if (ch.pidfd >= 0 && syscall(SYS_pidfd_send_signal, ch.pidfd, sig, nullptr, 0) == 0) return;
    kill(ch.pid, sig);  // not reaped: the pid is still the command's
}

// Ends the gated command that never ran (a failed hold).
void drop_command(command_child *ch) {
    if (ch->pid < 0) return;
    close(ch->gate_fd);
    close(ch->err_fd);
    reap_command(ch);
}

int exit_code_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return kExitFailure;
}

// Lets the gated command run.  Returns 0 when it does, else tavrin's exit
// status after the hold has ended: 127 for a missing command, 126 for one
// that cannot be run, 125 when its gate cannot be opened.
int start_command(run &x) {
    const int e = release_command(&x.child);
    if (e == 0) return 0;
    const char *command = x.c.command[0];
    if (e < 0) return fail_hold(x, std::string("cannot start ") + command + ": " + std::strerror(-e));
    long long unused;
    // "tavrin 45m" meant -t 45m: said so, rather than that 45m is not found.
    if (e == ENOENT && parse_duration(command, &unused) == duration_result::ok)
        return fail_hold(x, std::string(command) + ": no such command; to keep awake for " + command + ", use -t " +
                                command,
                         kExitNotFound);
    return fail_hold(x, std::string("cannot run ") + command + ": " + std::strerror(e),
                     e == ENOENT ? kExitNotFound : kExitCannotRun);
}
