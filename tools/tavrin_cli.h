// SPDX-License-Identifier: MIT
// tavrin's command line: the parse of argv into a request (cli), the usage
// and help texts, the refusals of a usage error, and tavrin's exit statuses.
#ifndef TAVRIN_CLI_H
#define TAVRIN_CLI_H

#include <velmora_tavrin.h>  // TAV_PRINTF

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// With a COMMAND, the statuses of timeout(1), nohup(1) and env(1): 125 for
// tavrin's own failures, 126 for a COMMAND that cannot be run, 127 for one
// not found, kept apart from 1 and 2, which commands exit with every day.
constexpr int kExitOwnFailure = 125;
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;

enum class hold_kind { indefinite, pid, process, command };

// What the command line asks for.
struct cli {
    hold_kind kind = hold_kind::indefinite;
    int targets = 0;          // how many of -w, -p and COMMAND were given
    int bounds = 0;           // how many of -t and --until were given
    long long bound_s = 0;    // the time limit, 0 for none
    int pid = 0;
    const char *process = nullptr;
    bool display = false;
    bool lid = false;
    bool shutdown = false;
    bool first = false;       // -p follows only the first process found
    long long grace_s = -1;   // --grace, -1 when not given
    long long wait_s = -1;    // --wait: how long -p waits for a first process, -1 when not given
    bool match_args = false;  // -p also finds NAME among the arguments ("python3 NAME")
    bool ac_only = false;     // --ac-only: paused while on battery
    int battery_floor = 0;    // --battery-floor: paused on battery below this percent, 0 for none
    const char *name = nullptr;
    bool quiet = false;
    bool json = false;
    bool strict = false;
    bool list = false;
    int json_fd = -1;
    const char *json_file = nullptr;
    char **command = nullptr;
    unsigned given = 0;  // bits of the options with a value seen so far (see once)
};

// tavrin's status for a failure of its own and for a usage error: 1 and 2 on
// a hold of its own, both kExitOwnFailure once the arguments hold a COMMAND
// (set before the parse, which may fail before it reaches the COMMAND).
extern int g_exit_failure;
extern int g_exit_usage;

// Says what is wrong (when format is set) and the usage line on stderr, and
// exits with g_exit_usage; the start's signal mask is put back first.
[[noreturn]] TAV_PRINTF(1, 2) void usage_error(const char *format, ...);

// Parses the arguments.  Returns the request; --help and --version exit 0
// here, and every usage error exits through usage_error.
cli parse_args(int argc, char **argv);

#endif
