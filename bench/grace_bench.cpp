// SPDX-License-Identifier: MIT
// The CPU that the grace of an "any" hold costs per second while it waits for
// a new process of its name, against 2,000 and 6,000 extra (paused) processes:
// a whole walk of /proc every 200 ms, the walk that reads command lines only
// of new or renamed processes, and the kernel's process events (root).  Each
// way runs the platform layer's own calls at the watcher's cadence on this
// thread, whose CPU time is measured; no process of the name ever comes.
#include "platform/platform.h"
#include "common/tav_sys.h"
#include "velmora_tavrin.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kCadenceMs = 200;            // the watcher's look in a grace that walks
constexpr int kGatherMs = 50;              // its pause after a look that handled events
constexpr char kName[] = "tav-grace-none";  // no process has it

std::vector<pid_t> g_kids;
pid_t g_parent;

// Grows or shrinks the set of paused children to n; each dies with the
// benchmark (PR_SET_PDEATHSIG) and is otherwise killed and reaped by pid.
bool set_kids(size_t n) {
    while (g_kids.size() > n) {
        const pid_t p = g_kids.back();
        g_kids.pop_back();
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    while (g_kids.size() < n) {
        const pid_t p = fork();
        if (p < 0) return false;
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != g_parent) _exit(0);
            for (;;) pause();
        }
        g_kids.push_back(p);
    }
    return true;
}

double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double grace_seconds() {
    const char *e = std::getenv("TAV_BENCH_GRACE_S");
    const double s = e ? std::strtod(e, nullptr) : 5.0;
    return s > 0 ? s : 5.0;
}

// Stands in for a kernel that sends this process no events.
ssize_t refused_recv(int, void *, size_t, int) {
    errno = EPERM;
    return -1;
}

enum class Way { whole_walks, lean_walks, events, events_churn };

// A child that runs /bin/true over and over, reaping each, until killed; it
// writes its count of runs into fd when it gets SIGTERM.  Its pid.
pid_t start_churn(int fd) {
    const pid_t p = fork();
    if (p != 0) return p;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static volatile sig_atomic_t stop = 0;
    signal(SIGTERM, [](int) { stop = 1; });
    long runs = 0;
    while (!stop) {
        const pid_t c = fork();
        if (c == 0) {
            execl("/bin/true", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (c > 0) waitpid(c, nullptr, 0);
        ++runs;
    }
    if (write(fd, &runs, sizeof runs) < 0) _exit(1);
    _exit(0);
}

// Waits for the grace's seconds as the watcher would, the way given: looks
// at the cadence, or sleeps in poll() on the events' socket and looks when
// it turns readable.  Reports CPU ms per second of waiting and looks per s.
void BM_GraceWait(benchmark::State &state, Way way) {
    g_parent = getpid();
    if (!set_kids(static_cast<size_t>(state.range(0)))) return state.SkipWithError("fork failed");
    if (way == Way::lean_walks) tav_sys.recv = refused_recv;
    const bool events = way == Way::events || way == Way::events_churn;
    const double secs = grace_seconds();
    for (auto _ : state) {
        if (way != Way::whole_walks) {
            tav_proc_wait_begin(kName);  // its walk at the start is not counted
            const int want = events ? TAV_PROC_WAIT_EVENTS : TAV_PROC_WAIT_WALKS;
            if (tav_proc_wait_kind() != want) {
                tav_proc_wait_end();
                tav_sys_reset();
                return state.SkipWithError("no process events for this process (root, initial namespaces)");
            }
        }
        int count_pipe[2] = {-1, -1};
        pid_t churn = -1;
        if (way == Way::events_churn && pipe(count_pipe) == 0) churn = start_churn(count_pipe[1]);
        long looks = 0;
        const double cpu0 = thread_cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        const auto until = t0 + std::chrono::duration<double>(secs);
        int busy = 0;
        while (std::chrono::steady_clock::now() < until) {
            // As the watcher: after a look that handled events, a pause for
            // more to gather; else a sleep on the socket.
            const int fd = events && !busy ? tav_proc_wait_fd() : -1;
            pollfd p = {fd, POLLIN, 0};
            poll(&p, fd >= 0 ? 1 : 0, busy ? kGatherMs : kCadenceMs);
            if (fd >= 0 && !(p.revents & POLLIN)) continue;
            int pid = way == Way::whole_walks ? tav_plat_find_process(kName) : tav_proc_wait_next(&busy);
            benchmark::DoNotOptimize(pid);
            ++looks;
        }
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu_ns = thread_cpu_ns() - cpu0;
        tav_proc_wait_end();
        if (churn > 0) {
            long runs = 0;
            kill(churn, SIGTERM);
            if (read(count_pipe[0], &runs, sizeof runs) == static_cast<ssize_t>(sizeof runs))
                state.counters["execs_per_s"] = static_cast<double>(runs) / wall_s;
            waitpid(churn, nullptr, 0);
        }
        if (count_pipe[0] >= 0) {
            close(count_pipe[0]);
            close(count_pipe[1]);
        }
        state.counters["cpu_ms_per_s"] = cpu_ns / 1e6 / wall_s;
        state.counters["looks_per_s"] = static_cast<double>(looks) / wall_s;
        state.counters["procs"] = static_cast<double>(state.range(0));
    }
    tav_sys_reset();
}

BENCHMARK_CAPTURE(BM_GraceWait, whole_walks, Way::whole_walks)->Arg(2000)->Arg(6000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GraceWait, lean_walks, Way::lean_walks)->Arg(2000)->Arg(6000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GraceWait, events, Way::events)->Arg(2000)->Arg(6000)->Iterations(1)->Unit(benchmark::kMillisecond);
// The same while another process runs /bin/true as fast as it can: the
// events' cost follows the system's execs, not its process count.
BENCHMARK_CAPTURE(BM_GraceWait, events_churn, Way::events_churn)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    set_kids(0);
    return 0;
}
