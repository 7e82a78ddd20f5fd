// SPDX-License-Identifier: MIT
// The process lookup by any argument (tav_proc_find with TAV_MATCH_ARGS, a
// script's name) beside the lookup by name (tav_plat_find_process), at the
// same process counts and by the same method as tav_bench's find_process
// rows: paused children of this program, a name that no process has, five
// repetitions of each; and again with children whose command line is near a
// page (40 arguments of 100 bytes, as a Java class path would make it), the
// most that the lookup by argument scans: each child execs /bin/sh with
// them, which stops itself.
// Linked with the static library for the hidden call.
#include "platform/platform.h"

#include <velmora_tavrin.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *kNoSuchName = "tav-bench-none";

constexpr int kLongArgs = 40;  // arguments of the long command line, 100 bytes each (their NUL included)

std::vector<pid_t> g_kids;
bool g_kids_long;  // the children have the long command line
pid_t g_parent;
std::vector<std::string> g_long_args;  // sh's, then paths of library files
std::vector<char *> g_long_argv;        // of g_long_args, for execv
size_t g_long_size;                     // of the command line they make

// Fills g_long_args and g_long_argv.
void make_long_line() {
    g_long_args = {"sh", "-c", "kill -STOP $$", "sh"};
    for (int i = 0; i < kLongArgs; ++i) {
        char part[16];
        std::snprintf(part, sizeof part, "/lib-%02d.jar", i);
        g_long_args.push_back("/opt/tav-bench/" + std::string(100 - 1 - 15 - std::strlen(part), 'j') + part);
    }
    g_long_size = 0;
    for (std::string &a : g_long_args) {
        g_long_argv.push_back(a.data());
        g_long_size += a.size() + 1;
    }
    g_long_argv.push_back(nullptr);
}

// The size of pid's command line, waiting up to a second for it to be size.
size_t cmdline_size(pid_t pid, size_t size) {
    char path[64], buf[8192];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    ssize_t n = 0;
    for (int i = 0; i < 1000; ++i) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
        if (fd >= 0) close(fd);
        if (n == static_cast<ssize_t>(size)) break;
        usleep(1000);
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void kill_kids_from(size_t keep) {
    for (size_t i = keep; i < g_kids.size(); ++i) kill(g_kids[i], SIGKILL);
    for (size_t i = keep; i < g_kids.size(); ++i) waitpid(g_kids[i], nullptr, 0);
    g_kids.resize(std::min(keep, g_kids.size()));
}

void on_fatal_signal(int sig) {
    for (pid_t p : g_kids) kill(p, SIGKILL);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Grows or shrinks the set of paused children to n, each with this
// program's command line or (long) the long one.  Each child dies with the
// benchmark (PR_SET_PDEATHSIG), so none outlives a crash either.
bool set_kids(size_t n, bool long_line) {
    if (long_line != g_kids_long) kill_kids_from(0);
    g_kids_long = long_line;
    if (g_kids.size() > n) kill_kids_from(n);
    while (g_kids.size() < n) {
        const pid_t p = fork();
        if (p < 0) return false;
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != g_parent) _exit(0);
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            if (long_line) {
                execv("/bin/sh", g_long_argv.data());  // the death signal is kept across it
                _exit(127);
            }
            for (;;) pause();
        }
        g_kids.push_back(p);
        if (long_line && g_kids.size() == 1 && cmdline_size(p, g_long_size) != g_long_size) return false;
    }
    return true;
}

int count_procs() {
    int n = 0;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
        closedir(d);
    }
    return n;
}

void BM_Lookup(benchmark::State &state, int match, bool long_line) {
    if (!set_kids(static_cast<size_t>(state.range(0)), long_line))
        return state.SkipWithError(long_line ? "fork or /bin/sh failed" : "fork failed");
    for (auto _ : state)
        benchmark::DoNotOptimize(match == TAV_MATCH_NAME ? tav_plat_find_process(kNoSuchName)
                                                         : tav_proc_find(kNoSuchName, match));
    state.counters["procs"] = count_procs();
}

// The extra process counts: TAV_BENCH_LOOKUP_EXTRA, a comma-separated list
// (each count up to 30,000), else 0, 1,000 and 10,000.
std::vector<int> lookup_extra() {
    std::vector<int> out;
    const char *e = std::getenv("TAV_BENCH_LOOKUP_EXTRA");
    for (const char *p = e ? e : ""; *p;) {
        char *end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 0 || n > 30000) break;
        out.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end) break;
    }
    if (out.empty()) out = {0, 1000, 10000};
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    g_parent = getpid();
    signal(SIGINT, on_fatal_signal);
    signal(SIGTERM, on_fatal_signal);
    make_long_line();
    // All sizes with one kind of children, then with the other: each kind's
    // children are made once per size.
    for (const bool long_line : {false, true}) {
        for (int n : lookup_extra()) {
            benchmark::RegisterBenchmark(long_line ? "lookup_match/name_long" : "lookup_match/name", BM_Lookup,
                                         TAV_MATCH_NAME, long_line)
                ->Arg(n)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
            benchmark::RegisterBenchmark(long_line ? "lookup_match/args_long" : "lookup_match/args", BM_Lookup,
                                         TAV_MATCH_ARGS, long_line)
                ->Arg(n)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill_kids_from(0);
    return 0;
}
