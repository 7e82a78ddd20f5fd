// SPDX-License-Identifier: MIT
// What the handle holds cost beside a plain sd-bus client of logind: the
// take (tav_hold_on) against a connection of its own, one Inhibit call and
// the connection's close; the release (tav_hold_off) against close() of a
// raw inhibitor's descriptor, each until logind's list no longer shows it,
// as the only hold and beside another; and, with 16 holds on, the wake-ups
// of the threads beside main over an idle spell and the private memory each
// hold adds.  Runs against a real logind only, under tests/e2e/with-logind.sh
// (TAV_E2E_LOGIND=1); scripts/bench.sh runs it there.
#include <velmora_tavrin.h>

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Both sides take the same inhibitor: what, who and why as the library's
// indefinite hold named kWhy asks for them.
constexpr const char *kWhat = "idle:sleep";
constexpr const char *kWho = "velmora-tavrin";
constexpr const char *kWhy = "bench";
constexpr const char *kOptions = R"({"name":"bench"})";
// The holds that stay on beside the measured one ("with another hold").
constexpr const char *kKeeperWhy = "bench-keeper";
constexpr const char *kKeeperOptions = R"({"name":"bench-keeper"})";
// The live holds of the idle and memory figures.
constexpr int kLiveHolds = 16;
constexpr int kIdleSeconds = 5;
// How long a wait for logind's list gives up after.
constexpr double kListBoundMs = 3000;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The connection the lists are asked on: opened once, outside every timed
// region.
sd_bus *g_list_bus;

// How many inhibitors of this process logind lists as who kWho with a why
// that starts with why_prefix (the whole why when exact); -1 when the call
// fails.
int count_listed(const char *why_prefix, bool exact = true) {
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(g_list_bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply, "") < 0)
        return -1;
    int n = 0;
    const size_t len = std::strlen(why_prefix);
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char *what, *who, *why, *mode;
        uint32_t uid = 0, pid = 0;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            if (static_cast<pid_t>(pid) == getpid() && std::strcmp(who, kWho) == 0 &&
                (exact ? std::strcmp(why, why_prefix) == 0 : std::strncmp(why, why_prefix, len) == 0))
                ++n;
    }
    sd_bus_message_unref(reply);
    return n;
}

// Asks the list back to back until it shows want inhibitors named why.
// Returns false when it does not within kListBoundMs.
bool await_listed(const char *why, int want) {
    const auto t0 = Clock::now();
    while (ms_since(t0) < kListBoundMs)
        if (count_listed(why) == want) return true;
    return false;
}

// The plain client: a system-bus connection of its own, one Inhibit call, the
// connection closed; the answer's descriptor kept (a copy above 2,
// close-on-exec, as the library keeps it).  Returns it, or -1.
int raw_inhibit(const char *why) {
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return -1;
    sd_bus_message *reply = nullptr;
    sd_bus_error e = {nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, a compound literal in C++
    int fd = -1, held = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &e, &reply, "ssss", kWhat, kWho, why, "block") >= 0 &&
        sd_bus_message_read(reply, "h", &held) >= 0)
        fd = fcntl(held, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) std::fprintf(stderr, "holds_bench: Inhibit: %s\n", e.message ? e.message : "no descriptor");
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    sd_bus_close(bus);
    sd_bus_unref(bus);
    return fd;
}

struct Samples {
    std::vector<double> ms;
    double median() {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0.0 : ms[ms.size() / 2];
    }
    double p90() {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0.0 : ms[ms.size() * 9 / 10];
    }
};

// Publishes the library's and the plain client's samples side by side, and
// the ratio of their medians.
void publish(benchmark::State &state, Samples &lib, Samples &plain) {
    if (lib.ms.empty() || plain.ms.empty()) return;
    state.counters["lib_median_ms"] = lib.median();
    state.counters["lib_p90_ms"] = lib.p90();
    state.counters["sdbus_median_ms"] = plain.median();
    state.counters["sdbus_p90_ms"] = plain.p90();
    state.counters["ratio"] = lib.median() / plain.median();
}

// The holds that stay on through a benchmark with another hold: one of the
// library's and one raw inhibitor, so that both sides meet the same list.
struct Keepers {
    tav_hold *hold = nullptr;
    int fd = -1;
    bool take() {
        hold = tav_hold_on(kKeeperOptions);
        fd = raw_inhibit(kKeeperWhy);
        return hold && fd >= 0 && await_listed(kKeeperWhy, 2);
    }
    ~Keepers() {
        if (hold) tav_hold_off(hold);
        if (fd >= 0) close(fd);
    }
};

// Takes the library's hold until tav_hold_on returns (logind answered; the
// list is checked after the clock stops), against raw_inhibit.  range(0):
// 1 with another hold of each kind kept on.  The two sides alternate which
// goes first; each is released and gone from the list before the other.
void BM_HoldOn(benchmark::State &state) {
    Keepers keep;
    if (state.range(0) && !keep.take()) return state.SkipWithError("the other holds were not listed");
    Samples lib, plain;
    bool lib_first = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == lib_first) {
                const auto t0 = Clock::now();
                tav_hold *h = tav_hold_on(kOptions);
                const double ms = ms_since(t0);
                if (!h) return state.SkipWithError(tav_last_error());
                const bool listed = count_listed(kWhy) == 1;
                tav_hold_off(h);
                if (!listed) return state.SkipWithError("tav_hold_on returned before logind listed it");
                lib.ms.push_back(ms);
            } else {
                const auto t0 = Clock::now();
                const int fd = raw_inhibit(kWhy);
                const double ms = ms_since(t0);
                if (fd < 0) return state.SkipWithError("the plain Inhibit call failed");
                const bool listed = count_listed(kWhy) == 1;
                close(fd);
                if (!listed) return state.SkipWithError("the plain inhibitor was not listed");
                plain.ms.push_back(ms);
            }
            if (!await_listed(kWhy, 0)) return state.SkipWithError("a released inhibitor stayed listed");
        }
        state.SetIterationTime(lib.ms.back() / 1000.0);
        lib_first = !lib_first;
    }
    publish(state, lib, plain);
}

// Releases the library's hold until logind no longer lists it, against
// close() of a raw inhibitor's descriptor, the same list asked back to back
// after each.  range(0): 1 with another hold of each kind kept on (the
// library's holds thread then stays, and is not joined).  lib_call_*: until
// tav_hold_off returned.
void BM_HoldOff(benchmark::State &state) {
    Keepers keep;
    if (state.range(0) && !keep.take()) return state.SkipWithError("the other holds were not listed");
    Samples lib, call, plain;
    bool lib_first = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == lib_first) {
                tav_hold *h = tav_hold_on(kOptions);
                if (!h) return state.SkipWithError(tav_last_error());
                if (!await_listed(kWhy, 1)) {
                    tav_hold_off(h);
                    return state.SkipWithError("the hold was not listed");
                }
                const auto t0 = Clock::now();
                tav_hold_off(h);
                call.ms.push_back(ms_since(t0));
                if (!await_listed(kWhy, 0)) return state.SkipWithError("the released hold stayed listed");
                lib.ms.push_back(ms_since(t0));
            } else {
                const int fd = raw_inhibit(kWhy);
                if (fd < 0) return state.SkipWithError("the plain Inhibit call failed");
                if (!await_listed(kWhy, 1)) {
                    close(fd);
                    return state.SkipWithError("the plain inhibitor was not listed");
                }
                const auto t0 = Clock::now();
                close(fd);
                if (!await_listed(kWhy, 0)) return state.SkipWithError("the closed inhibitor stayed listed");
                plain.ms.push_back(ms_since(t0));
            }
        }
        state.SetIterationTime(lib.ms.back() / 1000.0);
        lib_first = !lib_first;
    }
    publish(state, lib, plain);
    state.counters["lib_call_median_ms"] = call.median();
    state.counters["lib_call_p90_ms"] = call.p90();
}

// Context switches (voluntary and not) of each thread of this process but
// main, by thread id.
std::map<long, long> thread_switches() {
    std::map<long, long> out;
    const long main_tid = getpid();
    DIR *d = opendir("/proc/self/task");
    if (!d) return out;
    while (const dirent *e = readdir(d)) {
        const long tid = std::atol(e->d_name);
        if (tid <= 0 || tid == main_tid) continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
        FILE *f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char line[256];
        long sum = 0, v = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1)
                sum += v;
        std::fclose(f);
        out[tid] = sum;
    }
    closedir(d);
    return out;
}

// Private_Clean + Private_Dirty of the whole process, in KiB; -1 when unread.
long private_kib() {
    FILE *f = std::fopen("/proc/self/smaps_rollup", "r");
    if (!f) return -1;
    char line[256];
    long sum = 0, v = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Private_Clean: %ld kB", &v) == 1 || std::sscanf(line, "Private_Dirty: %ld kB", &v) == 1)
            sum += v;
    std::fclose(f);
    return sum;
}

// 16 holds on: the private memory they add (after a warm-up hold taken and
// released, so that loading libsystemd, the first thread's stack and the
// heap's first growth are not counted), then the context switches of every
// thread but main over kIdleSeconds of idle holding.
void BM_LiveHolds(benchmark::State &state) {
    for (auto _ : state) {
        tav_hold *warm = tav_hold_on(kOptions);
        if (!warm) return state.SkipWithError(tav_last_error());
        tav_hold_off(warm);
        if (!await_listed(kWhy, 0)) return state.SkipWithError("the warm-up hold stayed listed");
        // The benchmark's own allocations come before the first reading.
        std::vector<std::string> options;
        for (int i = 0; i < kLiveHolds; ++i) options.push_back(R"({"name":"bench-live-)" + std::to_string(i) + "\"}");
        std::vector<tav_hold *> holds;
        holds.reserve(kLiveHolds);
        const long before = private_kib();
        for (const std::string &o : options)
            if (tav_hold *h = tav_hold_on(o.c_str())) holds.push_back(h);
        const long after = private_kib();
        const bool all_listed = count_listed("bench-live-", false) == kLiveHolds;
        // The thread's last turn after the last take is not idle time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::map<long, long> t0 = thread_switches();
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        const std::map<long, long> t1 = thread_switches();
        const bool still_listed = count_listed("bench-live-", false) == kLiveHolds;
        for (tav_hold *h : holds) tav_hold_off(h);
        if (holds.size() != kLiveHolds || !all_listed || !still_listed)
            return state.SkipWithError("not every live hold was listed");
        long wakeups = 0;
        for (const auto &[tid, n] : t1) {
            const auto was = t0.find(tid);
            wakeups += was == t0.end() ? n : n - was->second;
        }
        state.SetIterationTime(kIdleSeconds);
        state.counters["threads"] = static_cast<double>(t1.size());
        state.counters["wakeups"] = static_cast<double>(wakeups);
        state.counters["private_before_kib"] = static_cast<double>(before);
        state.counters["private_after_kib"] = static_cast<double>(after);
        state.counters["private_per_hold_kib"] = static_cast<double>(after - before) / kLiveHolds;
    }
}

BENCHMARK(BM_HoldOn)->Name("holds/on")->ArgName("another")->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoldOff)->Name("holds/off")->ArgName("another")->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveHolds)->Name("holds/live_16")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

bool env_is_one(const char *name) {
    const char *e = std::getenv(name);
    return e && std::strcmp(e, "1") == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The logind harness runs its program first without a bus: nothing to
    // measure there.
    if (env_is_one("TAV_E2E_NOLOGIND")) return 0;
    if (!env_is_one("TAV_E2E_LOGIND")) {
        std::fprintf(stderr, "tav_holds_bench: run it under tests/e2e/with-logind.sh (a logind of its own)\n");
        return 77;
    }
    if (sd_bus_open_system(&g_list_bus) < 0) {
        std::fprintf(stderr, "tav_holds_bench: no system bus\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sd_bus_flush_close_unref(g_list_bus);
    return 0;
}
