// SPDX-License-Identifier: MIT
// The cost of the library's bus connection start, whose handshake waits for
// the bus's answers before BEGIN, beside a plain sd-bus start: each a whole
// connection to a dbus-daemon of the benchmark's own, up to the Hello's
// answer, and its close.  With TAV_BENCH_PROXY naming an xdg-dbus-proxy, the
// same through that filter too (the plain start then fails before 0.1.6).
#include "platform/bus.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t g_daemon = -1, g_proxy = -1;
std::string g_address, g_proxy_address;

// Starts argv; returns its pid, with the first line of its output in *line
// when line is not NULL.
pid_t start(const char *const argv[], std::string *line) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (line) dup2(out[1], 1);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(out[1]);
    char c;
    pollfd p = {out[0], POLLIN, 0};
    while (line && poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') *line += c;
    close(out[0]);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Processes bus until its Hello is answered; false when it broke.
bool await_hello(sd_bus *bus) {
    const char *unique = nullptr;
    for (int i = 0; i < 100000; ++i) {
        if (sd_bus_get_unique_name(bus, &unique) >= 0) return true;
        if (sd_bus_is_open(bus) <= 0) return false;
        if (sd_bus_process(bus, nullptr) > 0) continue;
        pollfd p = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
        poll(&p, 1, 100);
    }
    return false;
}

// One plain sd-bus client start to address, up to the Hello's answer.
bool plain_connection(const std::string &address) {
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool ok = sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
              sd_bus_start(bus) >= 0 && await_hello(bus);
    sd_bus_close(bus);
    sd_bus_unref(bus);
    return ok;
}

// One start of the library's own, up to the Hello's answer.
bool library_connection(const std::string &address) {
    sd_bus *bus = nullptr;
    int fd = -1;
    if (tav_bus_open(address.c_str(), 0, true, &bus, &fd) < 0) return false;
    const bool ok = await_hello(bus);
    tav_bus_drop(&bus, &fd);
    return ok;
}

void run(benchmark::State &state, bool (*connect)(const std::string &), const std::string &address) {
    if (address.empty()) {
        state.SkipWithError("no bus of the benchmark's own");
        return;
    }
    for (auto _ : state) {
        if (!connect(address)) {
            state.SkipWithError("the connection failed");
            return;
        }
    }
}

void BM_ConnectPlain(benchmark::State &state) { run(state, plain_connection, g_address); }
void BM_ConnectLibrary(benchmark::State &state) { run(state, library_connection, g_address); }
void BM_ConnectPlainThroughProxy(benchmark::State &state) { run(state, plain_connection, g_proxy_address); }
void BM_ConnectLibraryThroughProxy(benchmark::State &state) { run(state, library_connection, g_proxy_address); }

BENCHMARK(BM_ConnectPlain)->Name("bus/connect/plain_sd_bus")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectLibrary)->Name("bus/connect/library")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectPlainThroughProxy)->Name("bus/connect_proxy/plain_sd_bus")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectLibraryThroughProxy)->Name("bus/connect_proxy/library")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    char why[256] = "";
    if (!tav_sdbus_load(why, sizeof why)) {
        std::fprintf(stderr, "tav_bus_bench: no libsystemd: %s\n", why);
        return 1;
    }
    const char *const daemon_argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    g_daemon = start(daemon_argv, &g_address);
    if (const char *proxy = std::getenv("TAV_BENCH_PROXY"); proxy && *proxy && !g_address.empty()) {
        const std::string path = "/tmp/tav-bus-bench-" + std::to_string(getpid());
        const char *const proxy_argv[] = {proxy, g_address.c_str(), path.c_str(), nullptr};
        g_proxy = start(proxy_argv, nullptr);
        for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
        g_proxy_address = "unix:path=" + path;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop(g_proxy);
    stop(g_daemon);
    if (!g_proxy_address.empty()) unlink(g_proxy_address.c_str() + 10);
    return 0;
}
