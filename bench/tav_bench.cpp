// SPDX-License-Identifier: MIT
// Benchmarks of velmora_tavrin: the /proc lookup against pgrep and against a
// plain loop over the same files, the status report on one and on eight
// threads, taking and releasing holds, and the cost of the watcher thread;
// the same figures for "while_process" holds with "any"; under the logind
// harness, the release at the reap as logind's list shows it.
//
// Runs as root in a private mount namespace of its own, so that it can lay a
// stand-in (or a non-executable file) over /usr/bin/systemd-inhibit.  The
// benchmarks on a real login manager run only under TAV_E2E_LOGIND=1 (the
// tests' logind harness sets it); scripts/bench.sh runs both.
#define VELMORA_TAVRIN_LOW_LEVEL
#include <velmora_tavrin.h>

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *kFixedInhibit = "/usr/bin/systemd-inhibit";
constexpr const char *kNoSuchName = "tav-bench-none";
// The name of the processes of the "any" holds: one that lives for the whole
// run (kAnyName), and pairs that each iteration ends (kAnyTurnName).
constexpr const char *kAnyName = "tav-bench-any";
constexpr const char *kAnyTurnName = "tav-bench-turn";
constexpr const char *kAnyOptions = R"({"mode":"while_process","any":true,"name":"tav-bench-any"})";

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---- extra processes for the /proc walk -------------------------------------

std::vector<pid_t> g_kids;
pid_t g_parent;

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

// Grows or shrinks the set of paused children to n.  Each child dies with
// the benchmark (PR_SET_PDEATHSIG), so none outlives a crash either.
bool set_kids(size_t n) {
    if (g_kids.size() > n) kill_kids_from(n);
    while (g_kids.size() < n) {
        const pid_t p = fork();
        if (p < 0) return false;
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != g_parent) _exit(0);
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            for (;;) pause();
        }
        g_kids.push_back(p);
    }
    return true;
}

// A paused child named comm (PR_SET_NAME) that dies with the benchmark; the
// caller kills and reaps it.  Returns once the name shows in /proc.
pid_t named_kid(const char *comm) {
    const pid_t p = fork();
    if (p == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != g_parent) _exit(0);
        prctl(PR_SET_NAME, comm, 0, 0, 0);
        for (;;) pause();
    }
    char path[64], name[32];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(p));
    for (int i = 0; i < 1000 && p > 0; ++i) {
        if (FILE *f = std::fopen(path, "r")) {
            const bool named = std::fgets(name, sizeof name, f) && std::strncmp(name, comm, std::strlen(comm)) == 0;
            std::fclose(f);
            if (named) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return p;
}

void end_kid(pid_t p) {
    if (p <= 0) return;
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
}

pid_t g_any_kid = -1;  // the kAnyName process, for the whole run

int count_procs() {
    int n = 0;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
        closedir(d);
    }
    return n;
}

// ---- which systemd-inhibit the library finds --------------------------------

enum class Inhibitor { kReal, kNone, kFake };

bool g_have_ns = false;
bool g_covered = false;
std::string g_cover_file;  // a file without execute permission
std::string g_fake_dir;    // a PATH directory holding a link to the stand-in
std::string g_path;        // the PATH the benchmark was started with

// Makes the library find the real program, none at all, or the stand-in
// (behaving as fake_mode says).  False when that cannot be arranged here.
bool use_inhibitor(Inhibitor kind, const char *fake_mode = "hold") {
    if (g_covered) {
        umount2(kFixedInhibit, MNT_DETACH);
        g_covered = false;
    }
    setenv("PATH", g_path.c_str(), 1);
    const bool fixed = access(kFixedInhibit, F_OK) == 0;
    switch (kind) {
    case Inhibitor::kReal:
        return true;
    case Inhibitor::kNone:
        setenv("PATH", "/nonexistent-tav-bench", 1);
        if (!fixed) return true;
        if (!g_have_ns || mount(g_cover_file.c_str(), kFixedInhibit, nullptr, MS_BIND, nullptr) != 0) return false;
        g_covered = true;
        return true;
    case Inhibitor::kFake:
        setenv("TAV_FAKE_MODE", fake_mode, 1);
        if (!fixed) {
            setenv("PATH", g_fake_dir.c_str(), 1);
            return true;
        }
        if (!g_have_ns || mount(TAV_BENCH_FAKE_INHIBIT, kFixedInhibit, nullptr, MS_BIND, nullptr) != 0) return false;
        g_covered = true;
        return true;
    }
    return false;
}

std::string status_text() {
    char *s = tav_status();
    std::string out = s ? s : "";
    tav_free_string(s);
    return out;
}

bool mechanism_is(const char *m) {
    return status_text().find(std::string("\"mechanism\":\"") + m + "\"") != std::string::npos;
}

// Per-iteration samples, published as median / p90 / max counters in ms.
struct Samples {
    std::vector<double> ms;
    void publish(benchmark::State &state, double minus_ms = 0.0) {
        if (ms.empty()) return;
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
        state.counters["max_ms"] = ms.back();
        if (minus_ms > 0) state.counters["over_start_check_ms"] = ms[ms.size() / 2] - minus_ms;
    }
};

// ---- process lookup -----------------------------------------------------------

void BM_FindProcess(benchmark::State &state) {
    if (!set_kids(static_cast<size_t>(state.range(0)))) return state.SkipWithError("fork failed");
    for (auto _ : state) benchmark::DoNotOptimize(tav_plat_find_process(kNoSuchName));
    state.counters["procs"] = count_procs();
}

// The floor of the lookup: a plain loop over the same files (each comm and
// command line opened under the /proc descriptor, read once, closed), with
// nothing of the library's checks.
int floor_lookup(const char *name) {
    DIR *proc = opendir("/proc");
    if (!proc) return -1;
    const int dfd = dirfd(proc);
    int found = -1;
    char path[300], text[256];  // d_name is at most 255 bytes
    while (const dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        for (const char *file : {"comm", "cmdline"}) {
            std::snprintf(path, sizeof path, "%s/%s", e->d_name, file);
            const int fd = openat(dfd, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            text[n > 0 ? n : 0] = '\0';
            text[std::strcspn(text, "\n")] = '\0';
            const char *slash = std::strrchr(text, '/');
            if (std::strcmp(slash ? slash + 1 : text, name) == 0) found = std::atoi(e->d_name);
        }
        if (found > 0) break;
    }
    closedir(proc);
    return found;
}

void BM_LookupFloor(benchmark::State &state) {
    if (!set_kids(static_cast<size_t>(state.range(0)))) return state.SkipWithError("fork failed");
    for (auto _ : state) benchmark::DoNotOptimize(floor_lookup(kNoSuchName));
    state.counters["procs"] = count_procs();
}

void BM_Pgrep(benchmark::State &state) {
    if (!set_kids(static_cast<size_t>(state.range(0)))) return state.SkipWithError("fork failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>("pgrep"), const_cast<char *>("-x"), const_cast<char *>("-o"),
                    const_cast<char *>(kNoSuchName), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, "/usr/bin/pgrep", &fa, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot run /usr/bin/pgrep");
            break;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) {
            state.SkipWithError("pgrep found something or failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    state.counters["procs"] = count_procs();
}

// ---- status report ------------------------------------------------------------

// Setup and teardown of the status benchmarks: a "minutes" hold in stub mode,
// so that the report also reads the clock for "remaining_s".
void status_setup(const benchmark::State &) {
    set_kids(0);
    use_inhibitor(Inhibitor::kNone);
    tav_on("{\"mode\":\"minutes\",\"minutes\":30,\"name\":\"benchmark\"}");
}

void status_teardown(const benchmark::State &) {
    tav_off();
    use_inhibitor(Inhibitor::kReal);
}

void BM_Status(benchmark::State &state) {
    if (state.thread_index() == 0 && !mechanism_is("stub")) state.SkipWithError("no hold for the report");
    for (auto _ : state) {
        char *s = tav_status();
        benchmark::DoNotOptimize(s);
        tav_free_string(s);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Report(benchmark::State &state) {
    if (state.thread_index() == 0 && !mechanism_is("stub")) state.SkipWithError("no hold for the report");
    for (auto _ : state) {
        char *s = tav_report();
        benchmark::DoNotOptimize(s);
        tav_free_string(s);
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor of the reports: a yyjson document with the same members (and
// texts of the same lengths) built, written and freed, with no record to read.
void add_status_floor(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    yyjson_mut_obj_add_int(doc, root, "active", 1);
    yyjson_mut_obj_add_strcpy(doc, root, "mode", "minutes");
    yyjson_mut_obj_add_int(doc, root, "remaining_s", 1799);
    yyjson_mut_obj_add_int(doc, root, "keep_display", 0);
    yyjson_mut_obj_add_strcpy(doc, root, "platform", "linux");
    yyjson_mut_obj_add_strcpy(doc, root, "mechanism", "stub");
    yyjson_mut_obj_add_int(doc, root, "pid", 0);
    yyjson_mut_obj_add_strcpy(doc, root, "name", "benchmark");
}

void add_report_floor(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    yyjson_mut_val *inh = yyjson_mut_obj_add_obj(doc, root, "inhibitor");
    yyjson_mut_obj_add_strcpy(doc, inh, "state", "stub");
    yyjson_mut_obj_add_strcpy(doc, inh, "what", "idle:sleep");
    yyjson_mut_obj_add_strcpy(doc, inh, "who", "velmora-tavrin");
    yyjson_mut_obj_add_strcpy(doc, inh, "why", "benchmark");
    yyjson_mut_obj_add_int(doc, inh, "pid", 0);
    yyjson_mut_obj_add_int(doc, inh, "granted_ms", -1);
    yyjson_mut_obj_add_int(doc, inh, "retakes", 0);
    yyjson_mut_obj_add_strcpy(doc, inh, "reason", "no inhibitor program (systemd-inhibit or elogind-inhibit)");
    yyjson_mut_obj_add_int(doc, inh, "since_ms", 1234);
    yyjson_mut_obj_add_int(doc, inh, "losses", 0);
    yyjson_mut_val *dis = yyjson_mut_obj_add_obj(doc, root, "display");
    yyjson_mut_obj_add_strcpy(doc, dis, "state", "none");
    yyjson_mut_obj_add_strcpy(doc, dis, "interface", "");
    yyjson_mut_obj_add_strcpy(doc, dis, "reason", "");
    yyjson_mut_obj_add_int(doc, dis, "since_ms", 0);
    yyjson_mut_obj_add_int(doc, dis, "losses", 0);
}

void BM_ReportFloor(benchmark::State &state, bool detailed) {
    for (auto _ : state) {
        yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
        add_status_floor(doc, root);
        if (detailed) add_report_floor(doc, root);
        char *text = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(text);
        yyjson_mut_doc_free(doc);
        std::free(text);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- release at the reap -------------------------------------------------------

// A child that pauses until it is killed (the caller reaps it), and the
// options of a hold that lasts while it lives.
pid_t fork_paused() {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    return child;
}

std::string while_pid_options(pid_t pid) { return R"({"mode":"while_pid","pid":)" + std::to_string(pid) + "}"; }

// From the parent's reap of a watched child, made delay ms after the child
// ended, to the end of the hold (the notification descriptor wakes the wait,
// the report confirms).  Stub inhibitor: the watch alone is measured.
void BM_ReapToRelease(benchmark::State &state) {
    if (!use_inhibitor(Inhibitor::kNone)) return state.SkipWithError("cannot arrange the inhibitor");
    const int delay_ms = static_cast<int>(state.range(0));
    const int nfd = tav_notify_fd();
    Samples s;
    for (auto _ : state) {
        const pid_t child = fork_paused();
        const std::string options = while_pid_options(child);
        if (!tav_on(options.c_str())) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return state.SkipWithError("tav_on failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(child, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        char drain[64];
        while (read(nfd, drain, sizeof drain) > 0) {
        }
        const auto t0 = Clock::now();
        waitpid(child, nullptr, 0);
        while (status_text().find("\"active\":1") != std::string::npos && ms_since(t0) < 3000) {
            pollfd p{nfd, POLLIN, 0};
            poll(&p, 1, 50);
            while (read(nfd, drain, sizeof drain) > 0) {
            }
        }
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1000.0);
        s.ms.push_back(ms);
        tav_off();
    }
    s.publish(state);
    use_inhibitor(Inhibitor::kReal);
}

// ---- the tool's start ------------------------------------------------------------

// `tavrin --json -t 1` from its start to its first record (the report at the
// start), read from its standard output; the run is then let end.
void BM_TavrinFirstReport(benchmark::State &state, Inhibitor kind) {
    if (!use_inhibitor(kind, "hold")) return state.SkipWithError("cannot arrange the inhibitor");
    char *const argv[] = {const_cast<char *>(TAV_BENCH_TAVRIN), const_cast<char *>("--json"),
                          const_cast<char *>("-t"), const_cast<char *>("1"), nullptr};
    Samples s;
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const auto t0 = Clock::now();
        pid_t p;
        const int rc = posix_spawn(&p, TAV_BENCH_TAVRIN, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return state.SkipWithError("tavrin cannot be started");
        }
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
        }
        const double ms = ms_since(t0);
        kill(p, SIGINT);
        waitpid(p, nullptr, 0);
        close(fds[0]);
        if (c != '\n') return state.SkipWithError("tavrin printed no record");
        state.SetIterationTime(ms / 1000.0);
        s.ms.push_back(ms);
    }
    s.publish(state);
    use_inhibitor(Inhibitor::kReal);
}

// ---- taking and releasing -----------------------------------------------------

// tav_on alone; the tav_off after each take is outside the timing.
void BM_On(benchmark::State &state, Inhibitor kind, const char *fake_mode, const char *options,
           const char *want_mech, double minus_ms) {
    if (!use_inhibitor(kind, fake_mode)) return state.SkipWithError("cannot arrange the inhibitor (needs root and unshare)");
    Samples s;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int ok = tav_on(options);
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1000.0);
        s.ms.push_back(ms);
        if (!ok || !mechanism_is(want_mech)) {
            std::string why = "tav_on failed or wrong mechanism: " + status_text() + " " + tav_last_error();
            tav_off();
            state.SkipWithError(why.c_str());
            break;
        }
        tav_off();
    }
    s.publish(state, minus_ms);
    use_inhibitor(Inhibitor::kReal);
}

// tav_off alone, of a hold taken before each iteration.
void BM_Off(benchmark::State &state, Inhibitor kind, const char *fake_mode, const char *options,
            const char *want_mech) {
    if (!use_inhibitor(kind, fake_mode)) return state.SkipWithError("cannot arrange the inhibitor");
    Samples s;
    for (auto _ : state) {
        if (!tav_on(options) || !mechanism_is(want_mech)) {
            std::string why = "tav_on failed or wrong mechanism: " + status_text() + " " + tav_last_error();
            tav_off();
            state.SkipWithError(why.c_str());
            break;
        }
        // Let a watcher settle into its sleep, the usual state of a hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto t0 = Clock::now();
        tav_off();
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1000.0);
        s.ms.push_back(ms);
    }
    s.publish(state);
    use_inhibitor(Inhibitor::kReal);
}

// ---- watcher cost -----------------------------------------------------------

std::set<long> task_ids() {
    std::set<long> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
        closedir(d);
    }
    return ids;
}

// CPU time in ns (schedstat) and voluntary context switches of one thread.
bool thread_usage(long tid, double &cpu_ns, double &switches) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    unsigned long long run = 0;
    const bool ok = std::fscanf(f, "%llu", &run) == 1;
    std::fclose(f);
    if (!ok) return false;
    cpu_ns = static_cast<double>(run);
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
    f = std::fopen(path, "r");
    if (!f) return false;
    char line[256];
    switches = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0) switches = std::strtod(line + 24, nullptr);
    std::fclose(f);
    return switches >= 0;
}

double watch_seconds() {
    const char *e = std::getenv("TAV_BENCH_WATCH_S");
    const double s = e ? std::strtod(e, nullptr) : 10.0;
    return s > 0 ? s : 10.0;
}

// Holds for TAV_BENCH_WATCH_S seconds (default 10) and reports the watcher's
// CPU time scaled to one minute and its wake-ups per second.
void BM_Watcher(benchmark::State &state, const char *mode) {
    if (!use_inhibitor(Inhibitor::kNone)) return state.SkipWithError("cannot arrange stub mode");
    char options[128];
    if (std::strcmp(mode, "minutes") == 0)
        std::snprintf(options, sizeof options, "{\"mode\":\"minutes\",\"minutes\":60}");
    else if (std::strcmp(mode, "while_process_any") == 0)
        std::snprintf(options, sizeof options, "%s", kAnyOptions);
    else
        std::snprintf(options, sizeof options, "{\"mode\":\"while_pid\",\"pid\":%d}", static_cast<int>(getpid()));
    const double secs = watch_seconds();
    for (auto _ : state) {
        const std::set<long> before = task_ids();
        if (!tav_on(options)) return state.SkipWithError(tav_last_error());
        long tid = -1;
        for (long t : task_ids())
            if (!before.count(t)) tid = t;
        double cpu0, sw0, cpu1, sw1;
        if (tid < 0 || !thread_usage(tid, cpu0, sw0)) {
            tav_off();
            return state.SkipWithError("watcher thread not found in /proc/self/task");
        }
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
        const bool ok = thread_usage(tid, cpu1, sw1);
        const double wall_s = ms_since(t0) / 1000.0;
        tav_off();
        if (!ok) return state.SkipWithError("watcher thread ended early");
        state.counters["cpu_us_per_min"] = (cpu1 - cpu0) / 1000.0 * 60.0 / wall_s;
        state.counters["wakeups_per_s"] = (sw1 - sw0) / wall_s;
        state.counters["measured_s"] = wall_s;
    }
    use_inhibitor(Inhibitor::kReal);
}

// ---- spawn in a big host, grant, watcher quietness -------------------------

double median_of(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// tav_on (a stand-in that holds) in a child process with mb MiB of touched
// heap; the child sends the median over 15 takes back through a pipe, so the
// benchmark itself never grows.
void BM_OnInHost(benchmark::State &state) {
    if (!use_inhibitor(Inhibitor::kFake, "hold")) return state.SkipWithError("cannot arrange the stand-in");
    const size_t mb = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) return state.SkipWithError("pipe failed");
        const pid_t p = fork();
        if (p == 0) {
            close(fds[0]);
            const size_t bytes = mb << 20;
            char *heap = static_cast<char *>(std::malloc(bytes));
            double med = -1;
            if (heap) {
                for (size_t off = 0; off < bytes; off += 4096) heap[off] = 1;
                std::vector<double> ms;
                for (int i = 0; i < 15; ++i) {
                    const auto t0 = Clock::now();
                    const int ok = tav_on(nullptr);
                    ms.push_back(ok ? ms_since(t0) : -1);
                    tav_off();
                }
                med = median_of(ms);
                std::free(heap);
            }
            (void)!write(fds[1], &med, sizeof med);
            _exit(0);
        }
        close(fds[1]);
        double med = -1;
        const bool got = read(fds[0], &med, sizeof med) == static_cast<ssize_t>(sizeof med);
        close(fds[0]);
        waitpid(p, nullptr, 0);
        if (!got || med < 0) return state.SkipWithError("the host child could not allocate or take");
        state.SetIterationTime(med / 1000.0);
        state.counters["median_ms"] = med;
    }
    use_inhibitor(Inhibitor::kReal);
}

// A whole systemd-inhibit run with "true" as its command, started and reaped.
void BM_SystemdInhibitTrue(benchmark::State &state) {
    char *const argv[] = {const_cast<char *>("systemd-inhibit"), const_cast<char *>("--what"),
                          const_cast<char *>("idle:sleep"), const_cast<char *>("--who"), const_cast<char *>("x"),
                          const_cast<char *>("--why"), const_cast<char *>("y"), const_cast<char *>("--mode"),
                          const_cast<char *>("block"), const_cast<char *>("true"), nullptr};
    Samples s;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pid_t p;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawnp(&p, "systemd-inhibit", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return state.SkipWithError("systemd-inhibit cannot be started");
        int st = 0;
        waitpid(p, &st, 0);
        const double ms = ms_since(t0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return state.SkipWithError("systemd-inhibit failed");
        state.SetIterationTime(ms / 1000.0);
        s.ms.push_back(ms);
    }
    s.publish(state);
}

// The same with the inhibitor arranged as kind (the stand-in where no login
// manager runs; it ends at once on its closed input, as a granted
// systemd-inhibit ends when its command does).
void BM_SystemdInhibitTrueAs(benchmark::State &state, Inhibitor kind) {
    if (!use_inhibitor(kind, "hold")) return state.SkipWithError("cannot arrange the inhibitor");
    BM_SystemdInhibitTrue(state);
    use_inhibitor(Inhibitor::kReal);
}

// Voluntary plus non-voluntary context switches of one thread, -1 if gone.
double thread_switches(long tid) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    double n = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0) n += std::strtod(line + 24, nullptr);
        if (std::strncmp(line, "nonvoluntary_ctxt_switches:", 27) == 0) n += std::strtod(line + 27, nullptr);
    }
    std::fclose(f);
    return n;
}

// Context switches of the threads the library started, over 5 s of an idle
// hold of the given mode (a held stand-in inhibitor).
void BM_IdleSwitches(benchmark::State &state, const char *mode) {
    if (!use_inhibitor(Inhibitor::kFake, "hold")) return state.SkipWithError("cannot arrange the stand-in");
    char options[128];
    if (std::strcmp(mode, "minutes") == 0)
        std::snprintf(options, sizeof options, "{\"mode\":\"minutes\",\"minutes\":60}");
    else if (std::strcmp(mode, "while_pid") == 0)
        std::snprintf(options, sizeof options, "{\"mode\":\"while_pid\",\"pid\":%d}", static_cast<int>(getpid()));
    else if (std::strcmp(mode, "while_process_any") == 0)
        std::snprintf(options, sizeof options, "%s", kAnyOptions);
    else
        std::snprintf(options, sizeof options, "{\"mode\":\"indefinite\"}");
    for (auto _ : state) {
        const std::set<long> before = task_ids();
        if (!tav_on(options)) return state.SkipWithError(tav_last_error());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it settle
        std::vector<std::pair<long, double>> ours;
        for (long t : task_ids())
            if (!before.count(t)) ours.emplace_back(t, thread_switches(t));
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double total = 0;
        for (const auto &[tid, n0] : ours) {
            const double n1 = thread_switches(tid);
            if (n0 >= 0 && n1 >= 0) total += n1 - n0;
        }
        tav_off();
        state.counters["ctxt_switches_5s"] = total;
        state.counters["threads"] = static_cast<double>(ours.size());
    }
    use_inhibitor(Inhibitor::kReal);
}

// The stand-in systemd-inhibit child of this process, or -1.
pid_t inhibit_child() {
    pid_t found = -1;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            char path[300], text[512];
            std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
            FILE *f = std::fopen(path, "r");
            if (!f) continue;
            const size_t n = std::fread(text, 1, sizeof text - 1, f);
            std::fclose(f);
            text[n] = '\0';
            const char *close_paren = std::strrchr(text, ')');
            int ppid = 0;
            if (close_paren && std::sscanf(close_paren + 2, "%*c %d", &ppid) == 1 && ppid == getpid() &&
                std::strstr(text, "(systemd-inhibit)"))
                found = static_cast<pid_t>(std::atoi(e->d_name));
        }
        closedir(d);
    }
    return found;
}

// From a watched process's SIGKILL and reap to the end of the inhibitor child.
void BM_ReleaseAfterProcessEnd(benchmark::State &state) {
    if (!use_inhibitor(Inhibitor::kFake, "hold")) return state.SkipWithError("cannot arrange the stand-in");
    Samples s;
    for (auto _ : state) {
        const pid_t target = fork();
        if (target == 0) {
            for (;;) pause();
        }
        char options[96];
        std::snprintf(options, sizeof options, "{\"mode\":\"while_pid\",\"pid\":%d}", static_cast<int>(target));
        if (!tav_on(options)) return state.SkipWithError(tav_last_error());
        const pid_t child = inhibit_child();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = Clock::now();
        kill(target, SIGKILL);
        waitpid(target, nullptr, 0);
        while (child > 0 && kill(child, 0) == 0 && ms_since(t0) < 3000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double ms = ms_since(t0);
        tav_off();
        if (child <= 0) return state.SkipWithError("no inhibitor child found");
        state.SetIterationTime(ms / 1000.0);
        s.ms.push_back(ms);
    }
    s.publish(state);
    use_inhibitor(Inhibitor::kReal);
}

// Whether logind lists an inhibitor of process pid (ListInhibitors' sixth
// member); -1 when the call fails.
int logind_lists(sd_bus *bus, pid_t pid) {
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply, "") < 0)
        return -1;
    int listed = 0;
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char *what, *who, *why, *mode;
        uint32_t uid = 0, p = 0;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &p) > 0)
            if (static_cast<pid_t>(p) == pid) listed = 1;
    }
    sd_bus_message_unref(reply);
    return listed;
}

// Under logind: from the parent's reap of a watched child, made delay ms
// after the child ended, until logind no longer lists the inhibitor (the
// real systemd-inhibit; ListInhibitors asked back to back).  The library's
// own release (the report no longer active) is the counter release_*_ms.
void BM_ReapToLogindList(benchmark::State &state) {
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return state.SkipWithError("no system bus");
    const int delay_ms = static_cast<int>(state.range(0));
    Samples listed, released;
    for (auto _ : state) {
        const pid_t child = fork_paused();
        const std::string options = while_pid_options(child);
        const bool held = tav_on(options.c_str()) && mechanism_is("systemd-inhibit");
        const pid_t inhibitor = held ? inhibit_child() : -1;
        // The grant's echo comes once logind has listed the inhibitor; wait
        // for the list all the same, so that the end is measured from there.
        const auto w0 = Clock::now();
        while (inhibitor > 0 && logind_lists(bus, inhibitor) != 1 && ms_since(w0) < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (inhibitor <= 0 || logind_lists(bus, inhibitor) != 1) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            tav_off();
            sd_bus_unref(bus);
            return state.SkipWithError("no inhibitor of the hold in logind's list");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(child, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const auto t0 = Clock::now();
        waitpid(child, nullptr, 0);
        double release_ms = -1;
        while (ms_since(t0) < 3000) {
            if (release_ms < 0 && status_text().find("\"active\":1") == std::string::npos) release_ms = ms_since(t0);
            if (logind_lists(bus, inhibitor) == 0) break;
        }
        const double ms = ms_since(t0);
        if (release_ms < 0) release_ms = ms;
        state.SetIterationTime(ms / 1000.0);
        listed.ms.push_back(ms);
        released.ms.push_back(release_ms);
        tav_off();
    }
    listed.publish(state);
    if (!released.ms.empty()) {
        std::sort(released.ms.begin(), released.ms.end());
        state.counters["release_median_ms"] = released.ms[released.ms.size() / 2];
        state.counters["release_max_ms"] = released.ms.back();
    }
    sd_bus_unref(bus);
}

// The report's "pid".
int status_pid() {
    const std::string t = status_text();
    const size_t at = t.find("\"pid\":");
    return at == std::string::npos ? -1 : std::atoi(t.c_str() + at + 6);
}

// An "any" hold on two processes of a name: from the watched one's SIGKILL
// and reap until the report names the other ("move"), then from the other's
// until the inhibitor child is gone ("release").
void BM_AnyTurns(benchmark::State &state) {
    if (!use_inhibitor(Inhibitor::kFake, "hold")) return state.SkipWithError("cannot arrange the stand-in");
    const std::string options = std::string(R"({"mode":"while_process","any":true,"name":")") + kAnyTurnName + "\"}";
    Samples moves, releases;
    for (auto _ : state) {
        const pid_t a = named_kid(kAnyTurnName), b = named_kid(kAnyTurnName);
        const pid_t low = a < b ? a : b, high = a < b ? b : a;
        if (!tav_on(options.c_str()) || status_pid() != low) {
            end_kid(a);
            end_kid(b);
            tav_off();
            return state.SkipWithError("the any hold did not watch the lower pid");
        }
        const pid_t child = inhibit_child();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto t0 = Clock::now();
        end_kid(low);
        while (status_pid() != high && ms_since(t0) < 3000) std::this_thread::sleep_for(std::chrono::microseconds(200));
        moves.ms.push_back(ms_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        t0 = Clock::now();
        end_kid(high);
        while (child > 0 && kill(child, 0) == 0 && ms_since(t0) < 3000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double ms = ms_since(t0);
        tav_off();
        if (child <= 0) return state.SkipWithError("no inhibitor child found");
        releases.ms.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    moves.publish(state);
    for (const char *k : {"median_ms", "p90_ms", "max_ms"}) state.counters[std::string("move_") + k] = state.counters[k];
    releases.publish(state);
    use_inhibitor(Inhibitor::kReal);
}

bool setup_namespace() {
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string make_temp_dir() {
    char tmpl[] = "/tmp/tav-bench-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

// Drops the --gtest_filter arguments the logind harness adds; returns the
// new argc, argv NULL-terminated there.
int drop_harness_args(int argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_filter=", 15) != 0) argv[kept++] = argv[i];
    argv[kept] = nullptr;
    return kept;
}

// Lays out the scratch directory: a non-executable file to cover the fixed
// places with and a bin/ with the stand-in inhibitor.  Returns its path.
std::string prepare_stage() {
    const std::string tmp = make_temp_dir();
    g_cover_file = tmp + "/not-executable";
    if (FILE *f = std::fopen(g_cover_file.c_str(), "w")) std::fclose(f);
    chmod(g_cover_file.c_str(), 0644);
    g_fake_dir = tmp + "/bin";
    mkdir(g_fake_dir.c_str(), 0755);
    symlink(TAV_BENCH_FAKE_INHIBIT, (g_fake_dir + "/systemd-inhibit").c_str());
    return tmp;
}

// The process lookup against pgrep, and tav_status under load.
// The extra process counts of the lookup: TAV_BENCH_LOOKUP_EXTRA, a
// comma-separated list (each count up to 30,000), else 0 to 2,000.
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
    if (out.empty()) out = {0, 250, 500, 1000, 2000};
    return out;
}

void register_lookup_and_status() {
    using benchmark::RegisterBenchmark;
    for (int n : lookup_extra()) {
        RegisterBenchmark("find_process/ours", BM_FindProcess)->Arg(n)->Unit(benchmark::kMillisecond)
            ->Repetitions(5)->ReportAggregatesOnly(true);
        RegisterBenchmark("find_process/pgrep", BM_Pgrep)->Arg(n)->Unit(benchmark::kMillisecond)
            ->Repetitions(5)->ReportAggregatesOnly(true);
        RegisterBenchmark("find_process/floor", BM_LookupFloor)->Arg(n)->Unit(benchmark::kMillisecond)
            ->Repetitions(5)->ReportAggregatesOnly(true);
    }
    for (int t : {1, 8}) {
        RegisterBenchmark("status/minutes_hold", BM_Status)->Threads(t)->UseRealTime()->Repetitions(5)
            ->ReportAggregatesOnly(true)->Setup(status_setup)->Teardown(status_teardown);
        RegisterBenchmark("status/floor_yyjson", BM_ReportFloor, false)->Threads(t)->UseRealTime()->Repetitions(5)
            ->ReportAggregatesOnly(true);
        RegisterBenchmark("report/minutes_hold", BM_Report)->Threads(t)->UseRealTime()->Repetitions(5)
            ->ReportAggregatesOnly(true)->Setup(status_setup)->Teardown(status_teardown);
        RegisterBenchmark("report/floor_yyjson", BM_ReportFloor, true)->Threads(t)->UseRealTime()->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    for (int d : {0, 10, 100, 300, 1000})
        RegisterBenchmark("reap/release_after", BM_ReapToRelease)->Arg(d)->UseManualTime()->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    // Where no login manager runs: the stand-in stands for systemd-inhibit.
    RegisterBenchmark("start/tavrin_first_report/fake", BM_TavrinFirstReport, Inhibitor::kFake)->UseManualTime()
        ->Iterations(30)->Unit(benchmark::kMillisecond);
    RegisterBenchmark("start/systemd_inhibit_true/fake", BM_SystemdInhibitTrueAs, Inhibitor::kFake)->UseManualTime()
        ->Iterations(30)->Unit(benchmark::kMillisecond);
}

// tav_on and tav_off against no program and against the stand-in.
void register_on_off() {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("on/stub_no_program/indefinite", BM_On, Inhibitor::kNone, "", nullptr, "stub", 0.0)
        ->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("on/stub_no_program/minutes", BM_On, Inhibitor::kNone, "",
                      "{\"mode\":\"minutes\",\"minutes\":5}", "stub", 0.0)
        ->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
    // A systemd-inhibit that ends at once (no login manager): stub after
    // the early end of the start check.
    RegisterBenchmark("on/stub_program_exits", BM_On, Inhibitor::kFake, "exit", nullptr, "stub", 0.0)
        ->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
    RegisterBenchmark("on/fake_inhibit_hold", BM_On, Inhibitor::kFake, "hold", nullptr, "systemd-inhibit", 0.0)
        ->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
    RegisterBenchmark("off/fake_inhibit_sigterm", BM_Off, Inhibitor::kFake, "pause", nullptr, "systemd-inhibit")
        ->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
    RegisterBenchmark("off/fake_inhibit_eof", BM_Off, Inhibitor::kFake, "hold", nullptr, "systemd-inhibit")
        ->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
    // The options text must outlive the registration: the benchmark runs later.
    static const std::string while_pid = "{\"mode\":\"while_pid\",\"pid\":" + std::to_string(getpid()) + "}";
    RegisterBenchmark("off/while_pid_stub", BM_Off, Inhibitor::kNone, "hold", while_pid.c_str(), "stub")
        ->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
}

// The watcher's wake-ups, the spawn from a large host, an idle hold.
void register_watcher_and_idle() {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("watcher/minutes", BM_Watcher, "minutes")->Iterations(1)->Unit(benchmark::kSecond);
    RegisterBenchmark("watcher/while_pid", BM_Watcher, "while_pid")->Iterations(1)->Unit(benchmark::kSecond);
    for (int mb : {16, 8192})
        RegisterBenchmark("spawn/on_in_host_mb", BM_OnInHost)->Arg(mb)->UseManualTime()->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    for (const char *mode : {"minutes", "while_pid", "indefinite"})
        RegisterBenchmark((std::string("idle/switches/") + mode).c_str(), BM_IdleSwitches, mode)
            ->Iterations(1)->Unit(benchmark::kSecond);
    RegisterBenchmark("idle/release_after_process_end", BM_ReleaseAfterProcessEnd)->UseManualTime()
        ->Iterations(10)->Unit(benchmark::kMillisecond);
}

// The figures above for "while_process" holds with "any" (g_any_kid lives).
void register_any() {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("any/on/stub_no_program", BM_On, Inhibitor::kNone, "", kAnyOptions, "stub", 0.0)
        ->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
    // The same take without "any", as 0.2.0 made it: one /proc walk as well.
    static const std::string first = std::string(R"({"mode":"while_process","name":")") + kAnyName + "\"}";
    RegisterBenchmark("any/on/first_stub_no_program", BM_On, Inhibitor::kNone, "", first.c_str(), "stub", 0.0)
        ->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
    RegisterBenchmark("any/on/fake_inhibit_hold", BM_On, Inhibitor::kFake, "hold", kAnyOptions, "systemd-inhibit", 0.0)
        ->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
    RegisterBenchmark("any/watcher", BM_Watcher, "while_process_any")->Iterations(1)->Unit(benchmark::kSecond);
    RegisterBenchmark("any/idle_switches", BM_IdleSwitches, "while_process_any")->Iterations(1)
        ->Unit(benchmark::kSecond);
    RegisterBenchmark("any/turns", BM_AnyTurns)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
}

// Against the real systemd-inhibit under the logind harness.
void register_logind() {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("logind/on", BM_On, Inhibitor::kReal, "", nullptr, "systemd-inhibit", 0.0)
        ->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
    RegisterBenchmark("logind/systemd_inhibit_true", BM_SystemdInhibitTrue)->UseManualTime()->Iterations(30)
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark("logind/off", BM_Off, Inhibitor::kReal, "hold", nullptr, "systemd-inhibit")
        ->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
    RegisterBenchmark("logind/tavrin_first_report", BM_TavrinFirstReport, Inhibitor::kReal)->UseManualTime()
        ->Iterations(30)->Unit(benchmark::kMillisecond);
    for (int d : {0, 10, 100, 300, 1000})
        RegisterBenchmark("logind/reap_to_list", BM_ReapToLogindList)->Arg(d)->UseManualTime()->Iterations(10)
            ->Unit(benchmark::kMillisecond);
}

// ---- the Inhibit portal (under tests/e2e/with-session.sh --portal) --------------

// The detailed report's inhibitor state, "" when unread.
std::string inhibitor_state() {
    char *r = tav_report();
    std::string state;
    if (r) {
        static const char kKey[] = "\"inhibitor\":{\"state\":\"";
        if (const char *at = std::strstr(r, kKey)) {
            at += sizeof kKey - 1;
            state.assign(at, std::strcspn(at, "\""));
        }
    }
    tav_free_string(r);
    return state;
}

// tav_on until the portal's hold reads "held" (its Response and the session
// manager's confirmation), as a host waiting on the notification descriptor
// sees it; the tav_off and a pause for the session to let go are outside.
void BM_PortalOn(benchmark::State &state) {
    const int fd = tav_notify_fd();
    if (fd < 0) return state.SkipWithError("no notification descriptor");
    Samples s;
    char buf[64];
    for (auto _ : state) {
        while (read(fd, buf, sizeof buf) > 0) {
        }
        const auto t0 = Clock::now();
        if (!tav_on(nullptr)) return state.SkipWithError(tav_last_error());
        std::string st = inhibitor_state();
        while (st == "pending" && ms_since(t0) < 3000) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 100);
            while (read(fd, buf, sizeof buf) > 0) {
            }
            st = inhibitor_state();
        }
        const double ms = ms_since(t0);
        tav_off();
        if (st != "held") return state.SkipWithError(("the portal's hold reads " + st).c_str());
        state.SetIterationTime(ms / 1000.0);
        s.ms.push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    s.publish(state);
}

// A whole `gdbus call` of the portal's Inhibit, started and reaped (it ends
// with the reply; its connection's end closes the request).
void BM_GdbusInhibit(benchmark::State &state) {
    char *const argv[] = {const_cast<char *>("gdbus"), const_cast<char *>("call"), const_cast<char *>("--session"),
                          const_cast<char *>("--dest"), const_cast<char *>("org.freedesktop.portal.Desktop"),
                          const_cast<char *>("--object-path"), const_cast<char *>("/org/freedesktop/portal/desktop"),
                          const_cast<char *>("--method"), const_cast<char *>("org.freedesktop.portal.Inhibit.Inhibit"),
                          const_cast<char *>(""), const_cast<char *>("4"),
                          const_cast<char *>("{'reason': <'bench'>}"), nullptr};
    Samples s;
    for (auto _ : state) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const auto t0 = Clock::now();
        pid_t p;
        const int rc = posix_spawnp(&p, "gdbus", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return state.SkipWithError("gdbus cannot be started");
        int st = 0;
        waitpid(p, &st, 0);
        const double ms = ms_since(t0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return state.SkipWithError("gdbus call failed");
        state.SetIterationTime(ms / 1000.0);
        s.ms.push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    s.publish(state);
}

void register_portal() {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("portal/on_to_held", BM_PortalOn)->UseManualTime()->Iterations(30)
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark("portal/gdbus_inhibit", BM_GdbusInhibit)->UseManualTime()->Iterations(30)
        ->Unit(benchmark::kMillisecond);
}

// Ends what the run left and removes the scratch directory tmp.
void clean_up(const std::string &tmp) {
    kill_kids_from(0);
    tav_off();
    end_kid(g_any_kid);
    use_inhibitor(Inhibitor::kReal);
    unlink((g_fake_dir + "/systemd-inhibit").c_str());
    rmdir(g_fake_dir.c_str());
    unlink(g_cover_file.c_str());
    rmdir(tmp.c_str());
}

bool env_is_one(const char *name) {
    const char *e = std::getenv(name);
    return e && std::strcmp(e, "1") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Under the logind harness: its first run (no bus yet) has nothing for
    // us, and it adds a --gtest_filter argument that is not ours.
    if (env_is_one("TAV_E2E_NOLOGIND")) return 0;
    argc = drop_harness_args(argc, argv);

    g_parent = getpid();
    const char *path = std::getenv("PATH");
    g_path = path ? path : "/usr/bin:/bin";
    signal(SIGINT, on_fatal_signal);
    signal(SIGTERM, on_fatal_signal);

    const std::string tmp = prepare_stage();
    g_have_ns = setup_namespace();
    if (!g_have_ns) std::fprintf(stderr, "tav_bench: no private mount namespace; benchmarks that need one skip\n");

    if (env_is_one("TAV_E2E_PORTAL")) {
        register_portal();
    } else if (env_is_one("TAV_E2E_LOGIND")) {
        register_logind();
    } else {
        register_lookup_and_status();
        register_on_off();
        register_watcher_and_idle();
        g_any_kid = named_kid(kAnyName);
        register_any();
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    clean_up(tmp);
    return 0;
}
