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
#include <velmora_tavrin.h>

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
    if (std::strcmp(action, "return") == 0) return ok ? 0 : 1;
    if (std::strcmp(action, "_exit") == 0) _exit(ok ? 0 : 1);
    if (std::strcmp(action, "off") == 0) {
        tav_off();
        std::printf("off\n");
        std::fflush(stdout);
    }
    for (;;) pause();
}
