// SPDX-License-Identifier: MIT
// The power follower's wake-ups while the power source does not change: a
// thread of its own waits on the follower exactly as a watcher would (its
// wait, poll(), its work), and its context switches are counted from
// /proc/self/task/TID/status over TAV_BENCH_POWER_S seconds (5 by default)
// in three worlds: the real upowerd over umockdev's supplies
// (tests/e2e/upower_bed.py), the same bus once upowerd has ended, and no
// system bus at all.  Run it under tests/e2e/with-logind.sh, which runs it
// first without a bus (TAV_E2E_NOLOGIND) and then with one (TAV_E2E_LOGIND).
// A control changes the charge once and must wake it.  Prints one line a
// world; exit status 1 when a world woke the thread (or the control did not).
#include "common/tav_wait.h"
#include "platform/platform.h"
#include "upower_bed.h"
#include "velmora_tavrin.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Voluntary plus non-voluntary context switches of thread tid, -1 if gone.
long switches_of(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    long n = 0, v = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1 ||
            std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1)
            n += v;
    }
    std::fclose(f);
    return n;
}

// The waiting thread: the follower's loop, and a stop descriptor beside it.
struct Waiter {
    tav_power *p = tav_power_new();
    int stop_fd = eventfd(0, EFD_CLOEXEC);
    std::atomic<pid_t> tid{0};
    std::atomic<long> turns{0};
    std::atomic<int32_t> source{-1};
    std::atomic<int32_t> percent{-2};
    std::thread t;

    void run() {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        for (;;) {
            tav_wait w;
            tav_power_wait(p, &w, tav_now_ms());
            pollfd fds[TAV_WAIT_FDS + 1];
            for (int i = 0; i < w.nfds; ++i) fds[i] = {w.fd[i], w.events[i], 0};
            fds[w.nfds] = {stop_fd, POLLIN, 0};
            int timeout = -1;
            if (w.due_ms >= 0) {
                const int64_t left = w.due_ms - tav_now_ms();
                timeout = left <= 0 ? 0 : static_cast<int>(left);
            }
            poll(fds, static_cast<nfds_t>(w.nfds + 1), timeout);
            if (fds[w.nfds].revents) return;
            for (int i = 0; i < w.nfds; ++i) w.revents[i] = fds[i].revents;
            tav_power_work(p, &w, tav_now_ms());
            tav_power_info info;
            tav_power_get(p, &info);
            source = info.source;
            percent = info.percent;
            ++turns;
        }
    }
    void start() { t = std::thread([this] { run(); }); }
    ~Waiter() {
        const uint64_t one = 1;
        if (t.joinable()) {
            (void)!write(stop_fd, &one, sizeof one);
            t.join();
        }
        close(stop_fd);
        tav_power_free(p);
    }
};

// Waits until the follower has turned and then stayed quiet for 300 ms
// (its start answered), within 10 s.
bool settle(Waiter &w) {
    for (int i = 0; i < 100; ++i) {
        const long before = w.turns;
        usleep(300 * 1000);
        if (w.turns == before && before > 0) return true;
    }
    return false;
}

// Measures one world: the waiting thread's switches over seconds; prints
// the line; returns the count, or -1 when it could not be measured.
// change (may be NULL) runs in the middle of the time: the control, which
// must wake the thread.
long measure(Waiter &w, const char *world, int seconds, const std::function<void()> &change = nullptr) {
    if (!settle(w)) {
        std::printf("%s: the follower did not settle within 10 s\n", world);
        return -1;
    }
    const long turns0 = w.turns, before = switches_of(w.tid);
    if (change) {
        usleep(static_cast<useconds_t>(seconds) * 500000);
        change();
        usleep(static_cast<useconds_t>(seconds) * 500000);
    } else {
        sleep(static_cast<unsigned>(seconds));
    }
    const long after = switches_of(w.tid), turns = w.turns - turns0;
    std::printf("%s: source %d, percent %d; context switches of the waiting thread in %d s: %ld (turns %ld)\n",
                world, static_cast<int>(w.source.load()), static_cast<int>(w.percent.load()), seconds,
                after - before, turns);
    return after - before;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each world's line as it is measured, through tee too
    const char *s = std::getenv("TAV_BENCH_POWER_S");
    const int seconds = s && std::atoi(s) > 0 ? std::atoi(s) : 5;
    bool woke = false;
    if (std::getenv("TAV_E2E_NOLOGIND")) {
        Waiter w;
        w.start();
        woke |= measure(w, "no system bus", seconds) != 0;
        return woke ? 1 : 0;
    }
    if (!std::getenv("TAV_E2E_LOGIND")) {
        std::fprintf(stderr, "power_bench: run it under tests/e2e/with-logind.sh\n");
        return 2;
    }
    tavtest::UpowerBed bed;
    if (!bed.start(true, 80)) {
        std::fprintf(stderr, "power_bench: the UPower bed did not start: %s\n", bed.error.c_str());
        return bed.missing ? 77 : 1;
    }
    Waiter w;
    w.start();
    woke |= measure(w, "UPower present, on mains", seconds) != 0;
    if (!bed.set_ac(false)) std::fprintf(stderr, "power_bench: %s\n", bed.error.c_str());
    woke |= measure(w, "UPower present, on battery", seconds) != 0;
    // The control: one change of the charge wakes the thread, so the
    // zeros above are no blind counter's.
    const long control = measure(w, "UPower present, on battery, the charge changed once", seconds, [&bed] {
        if (!bed.set_percent(79)) std::fprintf(stderr, "power_bench: %s\n", bed.error.c_str());
    });
    if (control <= 0) {
        std::fprintf(stderr, "power_bench: the control did not wake the thread\n");
        woke = true;
    }
    if (!bed.stop_upower()) std::fprintf(stderr, "power_bench: %s\n", bed.error.c_str());
    woke |= measure(w, "UPower gone", seconds) != 0;
    return woke ? 1 : 0;
}
