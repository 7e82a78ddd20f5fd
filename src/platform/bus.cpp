// SPDX-License-Identifier: MIT
// The sd-bus steps that the display part, the Inhibit portal and the logind
// watch share: where the session bus is, the drop of a connection of the
// library's own and the bounded processing of what arrived on it.

#include "common/tav_sys.h"
#include "platform/platform.h"

#include "platform/sdbus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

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

}  // namespace

extern "C" int tav_bus_session_address(char *out, size_t size) {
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

extern "C" {

void tav_bus_drop(sd_bus **bus, int *fd) {
    if (!*bus) return;
    sd_bus_close(*bus);
    sd_bus_unref(*bus);
    *bus = nullptr;
    *fd = -1;
}

void tav_bus_process(sd_bus *bus, int batch) {
    for (int i = 0; i < batch; ++i) {
        const int r = sd_bus_process(bus, nullptr);
        if (r == 0) break;
        if (r < 0) {
            sd_bus_close(bus);
            break;
        }
    }
}

}  // extern "C"
