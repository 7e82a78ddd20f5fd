// SPDX-License-Identifier: MIT
// The power source as UPower tells it, for the battery rules: a follower
// keeps a system-bus connection of its own, follows the owner of
// org.freedesktop.UPower, its OnBattery and its display device's
// Percentage from their PropertiesChanged signals, and asks for them
// (Get and GetAll, never starting a service) when it opens and whenever
// UPower gets an owner.  Nothing waits for the bus: the connection, the
// matches and the questions are sent, and their answers come on later
// turns through the follower's descriptor in its owner's sleep.  While
// nothing changes it wants no turn: no poll, no timer; a broken connection
// is opened again on the retry back-off.  sd-bus makes its own system
// calls, out of the tav_sys seam's reach; the look for the socket goes
// through it.
#include "common/tav_backoff.h"
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/bus.h"
#include "platform/platform.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>

namespace {

constexpr const char kSystemBusSocket[] = "/run/dbus/system_bus_socket";
constexpr const char kService[] = "org.freedesktop.UPower";
constexpr const char kRootPath[] = "/org/freedesktop/UPower";
constexpr const char kDisplayPath[] = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char kDeviceIface[] = "org.freedesktop.UPower.Device";
constexpr const char kPropsIface[] = "org.freedesktop.DBus.Properties";

constexpr int kBatch = 32;            // messages handled per turn
constexpr int kAnswerBoundMs = 5000;  // sd-bus's bound on each question

}  // namespace

struct tav_power {
    sd_bus *bus;             // the connection, or NULL
    int fd;                  // its socket, kept apart for tav_power_forget
    bool opened;             // the first turn has looked for the bus
    int64_t due_ms;          // when the connection is opened again, -1: never
    tav_backoff retry;       // the pause before that
    sd_bus_slot *ask_root;   // the pending Get of OnBattery, or NULL
    sd_bus_slot *ask_display;  // the pending GetAll of the display device, or NULL
    char owner[256];         // UPower's unique name while known, else ""
    int on_battery;          // -1 unknown, else 0 or 1
    double charge;           // the display device's Percentage, -1 unknown
    int present;             // its IsPresent, -1 unknown
    uint32_t type;           // its Type (0: none of UPower's kinds)
    char why[TAV_REASON_SIZE];  // the reason while unknown
    tav_power_info info;     // what tav_power_get shows
};

namespace {

// Writes a table reason (a tav_fail_* call) into p->why.
template <typename F>
void set_why(tav_power *p, F fail) {
    tav_reason_scope scope(p->why);
    fail();
}

// Drops the pending questions: their answers are never handled.  Calls no
// sd-bus without one (libsystemd may not be loaded).
void cancel_asks(tav_power *p) {
    if (p->ask_root) p->ask_root = sd_bus_slot_unref(p->ask_root);
    if (p->ask_display) p->ask_display = sd_bus_slot_unref(p->ask_display);
}

// Nothing known, no reason: before the first answers of an owner.
void clear_known(tav_power *p) {
    cancel_asks(p);
    p->owner[0] = '\0';
    p->on_battery = -1;
    p->charge = -1;
    p->present = -1;
    p->type = 0;
    p->why[0] = '\0';
}

// UPower is not there (or no longer): nothing known, and why.
template <typename F>
void set_unknown(tav_power *p, F fail) {
    clear_known(p);
    set_why(p, fail);
}

// Reads one property value of a{sv} (at its variant) when its name is one
// of the display device's or OnBattery; skips any other.  Returns sd-bus's
// result.
int read_property(tav_power *p, sd_bus_message *m, const char *name) {
    if (std::strcmp(name, "OnBattery") == 0) {
        int b = 0;
        const int r = sd_bus_message_read(m, "v", "b", &b);
        if (r >= 0) p->on_battery = b ? 1 : 0;
        return r;
    }
    if (std::strcmp(name, "Percentage") == 0) return sd_bus_message_read(m, "v", "d", &p->charge);
    if (std::strcmp(name, "IsPresent") == 0) {
        int b = 0;
        const int r = sd_bus_message_read(m, "v", "b", &b);
        if (r >= 0) p->present = b ? 1 : 0;
        return r;
    }
    if (std::strcmp(name, "Type") == 0) return sd_bus_message_read(m, "v", "u", &p->type);
    return sd_bus_message_skip(m, "v");
}

// Reads a{sv} at m's position into *p (the names read_property knows).
// Returns sd-bus's result.
int read_properties(tav_power *p, sd_bus_message *m) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *name = nullptr;
        if ((r = sd_bus_message_read(m, "s", &name)) >= 0 && (r = read_property(p, m, name)) >= 0)
            r = sd_bus_message_exit_container(m);
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

// A question's error: UPower gone (as a vanished owner), silent, or another.
void answer_failed(tav_power *p, sd_bus_message *m) {
    const sd_bus_error *e = sd_bus_message_get_error(m);
    if (tav_bus_missing_service(e))
        set_unknown(p, [] { tav_fail_power_missing(); });
    else if (sd_bus_error_has_name(e, SD_BUS_ERROR_NO_REPLY) || sd_bus_error_has_name(e, SD_BUS_ERROR_TIMEOUT))
        set_why(p, [] { tav_fail_power_silent(kAnswerBoundMs); });
    else
        set_why(p, [e] { tav_fail_power_error(e->message ? e->message : e->name); });
}

// Notes the answering owner: its later signals are the ones believed.
void note_owner(tav_power *p, sd_bus_message *m) {
    const char *sender = sd_bus_message_get_sender(m);
    if (sender && !p->owner[0]) std::snprintf(p->owner, sizeof p->owner, "%s", sender);
}

int on_root_answer(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *p = static_cast<tav_power *>(userdata);
    p->ask_root = sd_bus_slot_unref(p->ask_root);  // sd-bus keeps its own reference while it calls this
    // The bus answered (for UPower, or that it is missing): the connection
    // works, and a later loss waits the first pause again.
    if (!sd_bus_message_is_method_error(m, SD_BUS_ERROR_NO_REPLY)) tav_backoff_reset(&p->retry);
    if (sd_bus_message_is_method_error(m, nullptr)) {
        answer_failed(p, m);
        return 0;
    }
    note_owner(p, m);
    int b = 0;
    if (sd_bus_message_read(m, "v", "b", &b) < 0) {
        set_why(p, [] { tav_fail_power_error("OnBattery is not a boolean"); });
        return 0;
    }
    p->on_battery = b ? 1 : 0;
    return 0;
}

// The display device's answer.  Its errors leave the source as it is: an
// UPower without a display device knows OnBattery all the same.
int on_display_answer(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *p = static_cast<tav_power *>(userdata);
    p->ask_display = sd_bus_slot_unref(p->ask_display);
    if (sd_bus_message_is_method_error(m, nullptr)) {
        if (tav_bus_missing_service(sd_bus_message_get_error(m))) answer_failed(p, m);
        return 0;
    }
    note_owner(p, m);
    if (read_properties(p, m) < 0) p->charge = -1;
    return 0;
}

// Sends one question, its answer to handler; returns sd-bus's result.
int ask(tav_power *p, sd_bus_slot **slot, const char *path, const char *method, const char *iface, const char *prop,
        sd_bus_message_handler_t handler) {
    sd_bus_message *m = nullptr;
    int r = tav_bus_new_call(p->bus, kService, path, kPropsIface, method, &m);
    if (r >= 0) r = prop ? sd_bus_message_append(m, "ss", iface, prop) : sd_bus_message_append(m, "s", iface);
    if (r >= 0) r = sd_bus_call_async(p->bus, slot, m, handler, p, static_cast<uint64_t>(kAnswerBoundMs) * 1000);
    sd_bus_message_unref(m);
    return r;
}

// Asks UPower for everything followed, dropping any question before.
int ask_all(tav_power *p) {
    cancel_asks(p);
    const int r = ask(p, &p->ask_root, kRootPath, "Get", kService, "OnBattery", on_root_answer);
    return r < 0 ? r : ask(p, &p->ask_display, kDisplayPath, "GetAll", kDeviceIface, nullptr, on_display_answer);
}

// NameOwnerChanged of UPower: a new owner is asked again, an owner gone
// leaves nothing known.
int on_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *p = static_cast<tav_power *>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (!(new_owner && *new_owner)) {
        if (old_owner && *old_owner) set_unknown(p, [] { tav_fail_power_missing(); });
        return 0;
    }
    clear_known(p);  // the new owner's answers replace all that was known
    std::snprintf(p->owner, sizeof p->owner, "%s", new_owner);
    if (ask_all(p) < 0) sd_bus_close(p->bus);  // no memory: treated as a broken connection
    return 0;
}

// PropertiesChanged of UPower or of its display device, from its owner
// alone (anyone may send a signal on the system bus).
int on_changed(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *p = static_cast<tav_power *>(userdata);
    const char *sender = sd_bus_message_get_sender(m);
    if (!p->owner[0] || !sender || std::strcmp(sender, p->owner) != 0) return 0;
    const char *iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0) return 0;
    read_properties(p, m);
    return 0;
}

// Asks the bus, without waiting, for the PropertiesChanged of iface on path.
// No sender in the rule: sd-bus compares a sender with the unique name of
// the message, so on_changed checks it.
int watch_changes(tav_power *p, const char *path, const char *iface) {
    char match[320];
    std::snprintf(match, sizeof match,
                  "type='signal',path='%s',interface='%s',member='PropertiesChanged',arg0='%s'", path, kPropsIface,
                  iface);
    return sd_bus_add_match_async(p->bus, nullptr, match, on_changed, nullptr, p);
}

// Opens the connection, its watches and the first questions.  first: the
// first look, where a machine without a system bus is left at that (no
// retry); later looks retry on the back-off.
void open_bus(tav_power *p, int64_t now, bool first) {
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const bool named = address && *address;
    struct stat st;
    const bool socket = named || (tav_sys.stat(kSystemBusSocket, &st) == 0 && S_ISSOCK(st.st_mode));
    char why[TAV_REASON_SIZE] = "";
    if (socket && !tav_sdbus_load(why, sizeof why)) {
        set_unknown(p, [&why] { tav_fail_power_no_libsystemd(why); });
        return;  // no retry: the library will not appear
    }
    clear_known(p);
    int r = socket ? tav_bus_open(named ? address : "unix:path=/run/dbus/system_bus_socket", 0, false, &p->bus, &p->fd)
                   : -ENOENT;
    if (r >= 0) r = tav_bus_watch_owner(p->bus, kService, on_owner_changed, p);
    if (r >= 0) r = watch_changes(p, kRootPath, kService);
    if (r >= 0) r = watch_changes(p, kDisplayPath, kDeviceIface);
    if (r >= 0) r = ask_all(p);  // after the matches, which the bus handles first
    if (r >= 0) return;
    cancel_asks(p);
    tav_bus_drop(&p->bus, &p->fd);
    if (!socket)
        set_unknown(p, [] { tav_fail_system_no_bus(); });
    else
        set_unknown(p, [r] { tav_fail_system_cannot_connect(std::strerror(-r)); });
    if (!first || socket) p->due_ms = now + tav_backoff_step(&p->retry);
}

// Makes info what is known; returns 1 when what tav_power_get shows changed.
int publish(tav_power *p, int64_t now) {
    tav_power_info next{};
    next.source = p->on_battery < 0 ? TAV_POWER_UNKNOWN : p->on_battery ? TAV_POWER_BATTERY : TAV_POWER_AC;
    next.percent = -1;
    // A display device of no kind, or one not present (a desktop: no
    // battery), has no charge to tell.
    if (next.source != TAV_POWER_UNKNOWN && p->charge >= 0 && p->present != 0 && p->type != 0)
        next.percent = static_cast<int32_t>(std::lround(p->charge < 100 ? p->charge : 100));
    if (next.source == TAV_POWER_UNKNOWN) std::snprintf(next.reason, sizeof next.reason, "%s", p->why);
    const bool first = p->info.since_ms == 0;
    next.since_ms = first || next.source != p->info.source ? now : p->info.since_ms;
    const bool changed = first || next.source != p->info.source || next.percent != p->info.percent ||
                         std::strcmp(next.reason, p->info.reason) != 0;
    p->info = next;
    return changed ? 1 : 0;
}

}  // namespace

extern "C" {

tav_power *tav_power_new(void) {
    auto *p = new (std::nothrow) tav_power{};
    if (!p) return nullptr;
    p->fd = -1;
    p->due_ms = -1;
    p->retry = tav_backoff_retry();
    p->on_battery = -1;
    p->charge = -1;
    p->present = -1;
    p->info.percent = -1;
    return p;
}

void tav_power_free(tav_power *p) {
    if (!p) return;
    cancel_asks(p);  // the slots hold the connection: let go of them first
    tav_bus_drop(&p->bus, &p->fd);
    delete p;
}

void tav_power_wait(tav_power *p, tav_wait *w, int64_t now) {
    tav_wait_clear(w);
    if (!p->opened) {
        tav_wait_due(w, now);
        return;
    }
    if (p->bus) tav_bus_wait(p->bus, p->fd, w);
    tav_wait_due(w, p->due_ms);
}

int tav_power_work(tav_power *p, const tav_wait *w, int64_t now) {
    (void)w;  // sd-bus reads what arrived without blocking, seen or not
    if (!p->opened) {
        p->opened = true;
        open_bus(p, now, true);
    } else if (p->bus) {
        tav_bus_process(p->bus, kBatch);
        if (sd_bus_is_open(p->bus) <= 0) {
            cancel_asks(p);
            tav_bus_drop(&p->bus, &p->fd);
            set_unknown(p, [] { tav_fail_power_bus_lost(); });
            p->due_ms = now + tav_backoff_step(&p->retry);
        }
    } else if (p->due_ms >= 0 && now >= p->due_ms) {
        p->due_ms = -1;
        open_bus(p, now, false);
    }
    return publish(p, now);
}

void tav_power_get(const tav_power *p, tav_power_info *out) { *out = p->info; }

// Only close() and plain stores: the parent's sd_bus object and slots are
// left alone.
void tav_power_forget(tav_power *p) {
    if (!p) return;
    p->fd = tav_safe_close(p->fd);
    p->bus = nullptr;
    p->ask_root = nullptr;
    p->ask_display = nullptr;
}

}  // extern "C"
