// SPDX-License-Identifier: MIT
// A small host of the shared library, run by tests as a separate process.
//
//   tav_test_helper ACTION [OPTIONS_JSON]
//
// Takes a hold with tav_on(OPTIONS_JSON, or NULL when absent), prints one line
// "ok STATUS_JSON" or "err MESSAGE" on standard output, then:
//   pause    waits until it is killed
//   return   returns from main without tav_off
//   _exit    ends through _exit without tav_off
//   off      calls tav_off, prints "off", then waits until it is killed
//   wait-return, wait-_exit
//            as return or _exit, once standard input has reached its end (so
//            a test can look at the hold before the host ends)
//   exec     replaces itself with "sleep 600" (no tav_off)
//   fork     forks a copy that prints "copy PID"; both then wait until killed
//   fork-copy-off
//            as fork, and the copy calls tav_off before it prints
//            "copy-off PID"
//   fork-taker-off
//            as fork, and the taker calls tav_off once the copy has printed,
//            then prints "taker-off"
//   report   prints "report REPORT_JSON" (tav_report), then returns
#include <velmora_tavrin.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Takes the hold and prints "ok STATUS_JSON" or "err MESSAGE".  Returns
// tav_on's result.
int take_and_report(const char *options) {
    const int ok = tav_on(options);
    if (ok) {
        char *s = tav_status();
        std::printf("ok %s\n", s ? s : "null");
        tav_free_string(s);
    } else {
        std::printf("err %s\n", tav_last_error());
    }
    std::fflush(stdout);
    return ok;
}

// Reads standard input to its end, through interruptions.
void drain_stdin() {
    char buf[64];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    }
}

// The actions: each gets the action's name and tav_on's result; those that
// return give main's exit status.
[[noreturn]] int run_pause(const char *, int) {
    for (;;) pause();
}

int run_return(const char *, int ok) { return ok ? 0 : 1; }

[[noreturn]] int run_exit(const char *, int ok) { _exit(ok ? 0 : 1); }

[[noreturn]] int run_exec(const char *, int) {
    execlp("sleep", "sleep", "600", static_cast<char *>(nullptr));
    _exit(127);
}

[[noreturn]] int run_off(const char *action, int ok) {
    tav_off();
    std::printf("off\n");
    std::fflush(stdout);
    run_pause(action, ok);
}

// The copy of a fork: reports (after tav_off for fork-copy-off), then closes
// its end of ready and waits until killed.
[[noreturn]] void copy_side(const char *action, int ready_fd) {
    if (std::strcmp(action, "fork-copy-off") == 0) {
        tav_off();
        std::printf("copy-off %d\n", static_cast<int>(getpid()));
    } else {
        std::printf("copy %d\n", static_cast<int>(getpid()));
    }
    std::fflush(stdout);
    close(ready_fd);
    for (;;) pause();
}

// Any action starting with "fork".  The copy reports on a pipe too, so that
// the taker acts only after it.  Returns 1 when the pipe or fork fails.
int run_fork(const char *action, int ok) {
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t copy = fork();
    if (copy < 0) return 1;
    if (copy == 0) {
        close(ready[0]);
        copy_side(action, ready[1]);
    }
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (std::strcmp(action, "fork-taker-off") == 0) {
        tav_off();
        std::printf("taker-off\n");
        std::fflush(stdout);
    }
    run_pause(action, ok);
}

struct action_entry {
    const char *name;
    int (*run)(const char *action, int ok);
};

int run_report(const char *, int ok) {
    char *r = tav_report();
    std::printf("report %s\n", r ? r : "null");
    std::fflush(stdout);
    tav_free_string(r);
    return ok ? 0 : 1;
}

constexpr action_entry kActions[] = {
    {"report", run_report},
    {"exec", run_exec},
    {"return", run_return},
    {"_exit", run_exit},
    {"off", run_off},
};

// The action called name: one of the table, the fork family by its prefix,
// and waiting until killed for anything else.
int (*find_action(const char *name))(const char *, int) {
    for (const action_entry &a : kActions)
        if (std::strcmp(a.name, name) == 0) return a.run;
    if (std::strncmp(name, "fork", 4) == 0) return run_fork;
    return run_pause;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tav_test_helper ACTION [OPTIONS_JSON]\n");
        return 2;
    }
    const char *action = argv[1];
    const int ok = take_and_report(argc > 2 ? argv[2] : nullptr);
    if (std::strncmp(action, "wait-", 5) == 0) {
        action += 5;
        drain_stdin();
    }
    return find_action(action)(action, ok);
}
