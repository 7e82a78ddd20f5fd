// SPDX-License-Identifier: MIT
// The sd-bus steps that the display part, the Inhibit portal and the logind
// watch share (see bus.h): where the session bus is, the connection of the
// library's own, the owner watch, calls that start nothing, the wait for the
// watcher's sleep, the bounded processing and the drop.

#include "platform/bus.h"

#include "common/tav_sys.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

// How long a connection's start waits for the bus's answers to sd-bus's
// handshake lines; a bus filter answers in well under a millisecond.
constexpr int kHandshakeBoundMs = 250;

// Writes path into out as a D-Bus address value: bytes outside the safe set
// are %-escaped.  Returns 0, or -1 when it does not fit.
int escape_address_value(const char *path, char *out, size_t size) {
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; ++p) {
        const bool safe = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                          (*p >= '0' && *p <= '9') || std::strchr("-_/.\\", *p) != nullptr;
        const int w = safe ? std::snprintf(out + n, size - n, "%c", *p)
                           : std::snprintf(out + n, size - n, "%%%02x", *p);
        if (w < 0 || static_cast<size_t>(w) >= size - n) return -1;
        n += static_cast<size_t>(w);
    }
    return 0;
}

// Starts bus on address: relayed (see tav_bus_start_relayed), or plainly.
int start_client(sd_bus *bus, const char *address, bool relayed) {
    if (relayed) return tav_bus_start_relayed(bus, address, kHandshakeBoundMs);
    const int r = sd_bus_set_address(bus, address);
    return r < 0 ? r : sd_bus_start(bus);
}

}  // namespace

extern "C" {

int tav_bus_session_address(char *out, size_t size) {
    const char *env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && *env) {
        std::snprintf(out, size, "%s", env);
        return 1;
    }
    const char *rt = std::getenv("XDG_RUNTIME_DIR");
    if (!rt || *rt != '/') return 0;
    char path[TAV_BUS_ADDRESS_SIZE];
    std::snprintf(path, sizeof path, "%s/bus", rt);
    struct stat st;
    if (tav_sys.stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    const int n = std::snprintf(out, size, "unix:path=");
    return escape_address_value(path, out + n, size - static_cast<size_t>(n)) == 0;
}

int tav_bus_open(const char *address, uint64_t call_timeout_us, bool relayed, sd_bus **out, int *fd) {
    sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return r;
    if ((r = sd_bus_set_bus_client(bus, 1)) >= 0 &&
        (call_timeout_us == 0 || (r = sd_bus_set_method_call_timeout(bus, call_timeout_us)) >= 0) &&
        (r = sd_bus_set_description(bus, TAV_APP_ID)) >= 0 &&
        (r = start_client(bus, address, relayed)) >= 0)
        r = sd_bus_get_fd(bus);
    if (r < 0) {
        sd_bus_close(bus);
        sd_bus_unref(bus);
        return r;
    }
    *out = bus;
    *fd = r;
    return 0;
}

int tav_bus_watch_owner(sd_bus *bus, const char *name, sd_bus_message_handler_t handler, void *userdata) {
    char match[256];
    std::snprintf(match, sizeof match,
                  "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='%s'",
                  name);
    return sd_bus_add_match_async(bus, nullptr, match, handler, nullptr, userdata);
}

int tav_bus_new_call(sd_bus *bus, const char *dest, const char *path, const char *iface, const char *method,
                     sd_bus_message **out) {
    int r = sd_bus_message_new_method_call(bus, out, dest, path, iface, method);
    if (r >= 0) r = sd_bus_message_set_auto_start(*out, 0);
    return r;
}

bool tav_bus_missing_service(const sd_bus_error *e) {
    return sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

bool tav_bus_missing_object(const sd_bus_error *e) {
    return sd_bus_error_has_name(e, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
           sd_bus_error_has_name(e, SD_BUS_ERROR_UNKNOWN_METHOD) ||
           sd_bus_error_has_name(e, SD_BUS_ERROR_UNKNOWN_INTERFACE);
}

void tav_bus_wait(sd_bus *bus, int fd, tav_wait *w) {
    const int ev = sd_bus_get_events(bus);
    tav_wait_fd(w, fd, static_cast<short>(ev > 0 ? ev : 0));
    uint64_t usec = UINT64_MAX;
    // sd-bus's timeouts are CLOCK_MONOTONIC microseconds, as tav_now_ms().
    if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX)
        tav_wait_due(w, static_cast<int64_t>((usec + 999) / 1000));
}

int tav_bus_process(sd_bus *bus, int batch) {
    for (int i = 0; i < batch; ++i) {
        const int r = sd_bus_process(bus, nullptr);
        if (r == 0) break;
        if (r < 0) {
            sd_bus_close(bus);
            return r;
        }
    }
    return 0;
}

void tav_bus_drop(sd_bus **bus, int *fd) {
    if (!*bus) return;
    sd_bus_close(*bus);
    sd_bus_unref(*bus);
    *bus = nullptr;
    *fd = -1;
}

}  // extern "C"
