// SPDX-License-Identifier: MIT
// A stand-in for systemd's manager and for polkit on the private system bus
// of tests/e2e/with-logind.sh --idle-suspend, so that logind's idle action and
// its Suspend method can be watched without anything being suspended.
//
//   tav_fake_systemd LOG [ACTION...]
//
// Owns org.freedesktop.systemd1 and org.freedesktop.PolicyKit1 and appends one
// line per call to LOG (CLOCK_MONOTONIC milliseconds first):
//   MS StartUnit UNIT MODE     answered with a job path; JobRemoved "done"
//                              for that job follows at once, as logind waits
//                              for it before it takes a new sleep request
//   MS Subscribe               answered with nothing
//   MS CheckAuthorization ACTION yes|no
//                              authorized exactly for the ACTIONs given
// Prints "ready" on standard output once both names are its own; ends on
// SIGTERM or SIGINT, or when the bus goes.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr char kSystemd[] = "org.freedesktop.systemd1";
constexpr char kPolkit[] = "org.freedesktop.PolicyKit1";

struct State {
    FILE *log = nullptr;
    char **allowed = nullptr;  // argv's ACTIONs, null-terminated
    unsigned jobs = 0;
};

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One line to the log, flushed at once: the test reads it while we run.
__attribute__((format(printf, 2, 3))) void note(State &st, const char *fmt, ...) {
    std::fprintf(st.log, "%lld ", now_ms());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(st.log, fmt, ap);
    va_end(ap);
    std::fputc('\n', st.log);
    std::fflush(st.log);
}

// StartUnit(ss) -> o.  The reply goes out before JobRemoved: logind makes
// the call synchronously and matches the signal against the path it got.
int start_unit(sd_bus_message *m, void *data, sd_bus_error *) {
    State &st = *static_cast<State *>(data);
    const char *unit = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &unit, &mode);
    if (r < 0) return r;
    note(st, "StartUnit %s %s", unit, mode);
    const unsigned id = ++st.jobs;
    char path[64];
    std::snprintf(path, sizeof path, "/org/freedesktop/systemd1/job/%u", id);
    r = sd_bus_reply_method_return(m, "o", path);
    if (r < 0) return r;
    return sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                              "JobRemoved", "uoss", id, path, unit, "done");
}

int subscribe(sd_bus_message *m, void *data, sd_bus_error *) {
    note(*static_cast<State *>(data), "Subscribe");
    return sd_bus_reply_method_return(m, "");
}

// CheckAuthorization((sa{sv})sa{ss}us) -> (bba{ss}): authorized or not, never
// a challenge.
int check_authorization(sd_bus_message *m, void *data, sd_bus_error *) {
    State &st = *static_cast<State *>(data);
    int r = sd_bus_message_skip(m, "(sa{sv})");
    const char *action = nullptr;
    if (r >= 0) r = sd_bus_message_read(m, "s", &action);
    if (r < 0) return r;
    bool yes = false;
    for (char **a = st.allowed; *a; ++a) yes = yes || std::strcmp(*a, action) == 0;
    note(st, "CheckAuthorization %s %s", action, yes ? "yes" : "no");
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "(bba{ss})", static_cast<int>(yes), 0, 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartUnit", "ss", "o", start_unit, 0),
    SD_BUS_METHOD("Subscribe", "", "", subscribe, 0),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

// LoadState of any unit under /org/freedesktop/systemd1/unit/: logind asks
// before it starts a sleep target.
int load_state(sd_bus *, const char *path, const char *, const char *, sd_bus_message *reply, void *data, sd_bus_error *) {
    note(*static_cast<State *>(data), "LoadState %s", path);
    return sd_bus_message_append(reply, "s", "loaded");
}

const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", load_state, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kAuthority[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", check_authorization, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tav_fake_systemd LOG [ACTION...]\n");
        return 2;
    }
    State st;
    st.log = std::fopen(argv[1], "a");
    if (!st.log) {
        std::fprintf(stderr, "tav_fake_systemd: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    st.allowed = argv + 2;

    // SIGTERM/SIGINT through a descriptor, so that the loop below ends cleanly.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

    sd_bus *bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                             kManager, &st);
    if (r >= 0) r = sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit", "org.freedesktop.systemd1.Unit",
                                               kUnit, nullptr, &st);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                                             "org.freedesktop.PolicyKit1.Authority", kAuthority, &st);
    if (r >= 0) r = sd_bus_request_name(bus, kSystemd, 0);
    if (r >= 0) r = sd_bus_request_name(bus, kPolkit, 0);
    if (r < 0 || sfd < 0) {
        std::fprintf(stderr, "tav_fake_systemd: cannot serve on the system bus: %s\n", std::strerror(r < 0 ? -r : errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {sfd, POLLIN, 0}};
        uint64_t usec = UINT64_MAX;
        sd_bus_get_timeout(bus, &usec);
        int timeout = -1;
        if (usec != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
            timeout = usec > now ? static_cast<int>((usec - now + 999) / 1000) : 0;
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
    }
    sd_bus_flush_close_unref(bus);
    std::fclose(st.log);
    return 0;
}
