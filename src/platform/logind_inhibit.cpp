// SPDX-License-Identifier: MIT
// A "block" inhibitor taken straight from logind (or elogind, which owns the
// same name): one org.freedesktop.login1.Manager.Inhibit call on a system-bus
// connection of this call's own, and the descriptor it returns, which holds
// the inhibitor until it is closed.  What the handle holds take; the default
// hold keeps its systemd-inhibit child.

#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/bus.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr const char kSystemBusSocket[] = "/run/dbus/system_bus_socket";

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the socket's, when
// it is there.  NULL when there is no system bus to reach.
const char *system_bus_address() {
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address && *address) return address;
    struct stat st;
    if (tav_sys.stat(kSystemBusSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
    return "unix:path=/run/dbus/system_bus_socket";
}

// What logind answers a caller it turns away (polkit's verdicts among them).
bool is_refusal(const sd_bus_error *e) {
    return sd_bus_error_has_name(e, SD_BUS_ERROR_ACCESS_DENIED) ||
           sd_bus_error_has_name(e, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) ||
           sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.PermissionDenied") ||
           sd_bus_error_has_name(e, "org.freedesktop.login1.OperationInProgress");
}

// Writes why the call failed: logind's refusal, its absence, its silence or
// its own words.
void fail_call(const sd_bus_error *e, int r, int timeout_ms) {
    const char *words = e->message && *e->message ? e->message : std::strerror(r < 0 ? -r : EIO);
    if (is_refusal(e)) tav_fail_login_refused(words);
    else if (tav_bus_missing_service(e)) tav_fail_logind_missing();
    else if (r == -ETIMEDOUT || sd_bus_error_has_name(e, SD_BUS_ERROR_NO_REPLY)) tav_fail_logind_silent(timeout_ms);
    else tav_fail_logind_error(words);
}

// Sends the Inhibit call on bus and keeps the descriptor of its answer.
// Returns TAV_LOGIND_TAKEN with *fd, or TAV_LOGIND_FAILED (reason written).
int call_inhibit(sd_bus *bus, const char *what, const char *who, const char *why, int timeout_ms, int *fd) {
    sd_bus_message *call = nullptr, *reply = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = tav_bus_new_call(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &call);
    if (r >= 0) r = sd_bus_message_append(call, "ssss", what, who, why, "block");
    if (r >= 0) r = sd_bus_call(bus, call, static_cast<uint64_t>(timeout_ms) * 1000, &e, &reply);
    int result = TAV_LOGIND_FAILED;
    int held = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &held);
    if (r >= 0) {
        // The answer's descriptor is the message's: a copy above 2 and
        // close-on-exec (in one step) outlives it.
        *fd = tav_sys.fcntl(held, F_DUPFD_CLOEXEC, 3);
        if (*fd >= 0) result = TAV_LOGIND_TAKEN;
        else tav_fail_logind_error(std::strerror(errno));
    } else {
        fail_call(&e, r, timeout_ms);
    }
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return result;
}

}  // namespace

extern "C" int tav_logind_inhibit(const char *what, const char *who, const char *why, int timeout_ms, int *fd) {
    *fd = -1;
    const char *address = system_bus_address();
    if (!address) {
        tav_fail_system_no_bus();
        return TAV_LOGIND_UNREACHABLE;
    }
    if (!tav_sdbus_load()) {
        tav_fail_portal_no_libsystemd();
        return TAV_LOGIND_UNREACHABLE;
    }
    sd_bus *bus = nullptr;
    int bus_fd = -1;
    const int r = tav_bus_open(address, 0, false, &bus, &bus_fd);
    if (r < 0) {
        tav_fail_system_cannot_connect(std::strerror(-r));
        return TAV_LOGIND_UNREACHABLE;
    }
    const int result = call_inhibit(bus, what, who, why, timeout_ms, fd);
    tav_bus_drop(&bus, &bus_fd);
    return result;
}
