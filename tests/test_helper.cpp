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
#include <velmora_tavrin.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tav_test_helper ACTION [OPTIONS_JSON]\n");
        return 2;
    }
    const char *action = argv[1];
    const int ok = tav_on(argc > 2 ? argv[2] : nullptr);
    if (ok) {
        char *s = tav_status();
        std::printf("ok %s\n", s ? s : "null");
        tav_free_string(s);
    } else {
        std::printf("err %s\n", tav_last_error());
    }
    std::fflush(stdout);
    if (std::strncmp(action, "wait-", 5) == 0) {
        action += 5;
        char buf[64];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        }
    }
    if (std::strcmp(action, "exec") == 0) {
        execlp("sleep", "sleep", "600", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (std::strncmp(action, "fork", 4) == 0) {
        // The copy reports on a pipe too, so that the taker acts only after it.
        int ready[2];
        if (pipe(ready) != 0) return 1;
        const pid_t copy = fork();
        if (copy < 0) return 1;
        if (copy == 0) {
            close(ready[0]);
            if (std::strcmp(action, "fork-copy-off") == 0) {
                tav_off();
                std::printf("copy-off %d\n", static_cast<int>(getpid()));
            } else {
                std::printf("copy %d\n", static_cast<int>(getpid()));
            }
            std::fflush(stdout);
            close(ready[1]);
            for (;;) pause();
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
        for (;;) pause();
    }
    if (std::strcmp(action, "return") == 0) return ok ? 0 : 1;
    if (std::strcmp(action, "_exit") == 0) _exit(ok ? 0 : 1);
    if (std::strcmp(action, "off") == 0) {
        tav_off();
        std::printf("off\n");
        std::fflush(stdout);
    }
    for (;;) pause();
}
