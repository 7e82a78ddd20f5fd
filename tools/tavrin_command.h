// SPDX-License-Identifier: MIT
// The COMMAND of "tavrin -- COMMAND": forked at once but held at a gate until
// the hold is on, so that it never runs unprotected; then let run, signalled
// through its pidfd, reaped, and its status turned into tavrin's (125 for
// tavrin's own failures, 126 for a COMMAND that cannot be run, 127 for one
// not found).
#ifndef TAVRIN_COMMAND_H
#define TAVRIN_COMMAND_H

#include <sys/types.h>

struct run;

// The COMMAND's process and the parent's ends of its pipes.
struct command_child {
    pid_t pid = -1;
    int pidfd = -1;  // -1 where pidfds are missing: then waitpid alone
    int gate_fd = -1;
    int err_fd = -1;
    bool reaped = false;
};

// Forks the command, held at a gate until the hold is on.  Fills ch with its
// pid, its pidfd and the parent's ends of the gate pipe and of the
// exec-error pipe.  Returns false when fork fails.
bool fork_command(char **command, command_child *ch);

// Reaps the command if it has ended.  Returns true then, with its status.
bool command_ended(command_child *ch, int *wstatus);

// Sends sig to the command, through its pidfd where there is one, and never
// once it is reaped: its pid may then belong to another process.
void signal_command(const command_child &ch, int sig);

// Ends the gated command that never ran (a failed hold).
void drop_command(command_child *ch);

// tavrin's exit status for the command's wait status: its own, or 128+N
// when signal N killed it.
int exit_code_of(int wstatus);

// Lets the gated command of x run.  Returns 0 when it does, else tavrin's
// exit status after the hold has ended: 127 for a missing command, 126 for
// one that cannot be run, 125 when its gate cannot be opened.
int start_command(run &x);

#endif
