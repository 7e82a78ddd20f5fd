// A stand-in for systemd-inhibit, bind-mounted over the real one in tests.
//
// TAV_FAKE_LOG   file to which it appends what it was started with: one line
//                "pid=N", one "argN=TEXT" per argument, one "fd=N" per open
//                descriptor, "stdin=TARGET", then "end".
// TAV_FAKE_MODE  what it then does:
//   hold         (default) read standard input until end of file, like cat
//   exit         exit at once with status 0
//   ignore_term  ignore SIGTERM and never end by itself
//   pause        never read standard input; end on a signal only
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const char *mode = std::getenv("TAV_FAKE_MODE");
    if (!mode) mode = "hold";
    if (std::strcmp(mode, "ignore_term") == 0) std::signal(SIGTERM, SIG_IGN);

    if (const char *log = std::getenv("TAV_FAKE_LOG")) {
        char rec[8192];
        size_t n = 0;
        auto add = [&](const char *fmt, auto... a) {
            int w = std::snprintf(rec + n, sizeof rec - n, fmt, a...);
            if (w > 0) n += static_cast<size_t>(w) < sizeof rec - n ? static_cast<size_t>(w) : sizeof rec - n - 1;
        };
        add("pid=%d\n", static_cast<int>(getpid()));
        for (int i = 0; i < argc; ++i) add("arg%d=%s\n", i, argv[i]);
        if (DIR *d = opendir("/proc/self/fd")) {
            const int self = dirfd(d);
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                if (std::atoi(e->d_name) == self) continue;
                add("fd=%s\n", e->d_name);
            }
            closedir(d);
        }
        char target[256] = "";
        ssize_t len = readlink("/proc/self/fd/0", target, sizeof target - 1);
        if (len > 0) target[len] = '\0';
        add("stdin=%s\nend\n", target);
        if (FILE *f = std::fopen(log, "a")) {
            std::fwrite(rec, 1, n, f);
            std::fclose(f);
        }
    }

    if (std::strcmp(mode, "exit") == 0) return 0;
    if (std::strcmp(mode, "hold") == 0) {
        char buf[256];
        while (read(0, buf, sizeof buf) > 0) {
        }
        return 0;
    }
    for (;;) pause();
}
