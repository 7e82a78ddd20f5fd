// SPDX-License-Identifier: MIT
#include "tavrin_list.h"

#include "tavrin_term.h"

#include <systemd/sd-bus.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t kCallTimeoutUs = 2000000;  // a busy logind still answers in time

struct inhibitor {
    const char *what, *who, *why, *mode;
    uint32_t uid, pid;
};

// Calls ListInhibitors; *reply owns the answer.  Returns 0, or a negative errno
// with the bus's own text in *why when the call fails.
int call_list(sd_bus *bus, sd_bus_message **reply, std::string *why) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message *call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "ListInhibitors");
    if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutUs, &err, reply);
    if (r < 0) *why = err.message ? err.message : std::strerror(-r);
    sd_bus_error_free(&err);
    sd_bus_message_unref(call);
    return r;
}

// Reads the next (what, who, why, mode, uid, pid) record.  Returns 1 when one
// was read, 0 at the end of the array, negative on a malformed answer.
int next_inhibitor(sd_bus_message *reply, inhibitor *in) {
    return sd_bus_message_read(reply, "(ssssuu)", &in->what, &in->who, &in->why, &in->mode, &in->uid,
                               &in->pid);
}

void add_json(yyjson_mut_doc *doc, yyjson_mut_val *arr, const inhibitor &in) {
    yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
    yyjson_mut_obj_add_strcpy(doc, o, "who", in.who);
    yyjson_mut_obj_add_strcpy(doc, o, "why", in.why);
    yyjson_mut_obj_add_strcpy(doc, o, "what", in.what);
    yyjson_mut_obj_add_strcpy(doc, o, "mode", in.mode);
    yyjson_mut_obj_add_uint(doc, o, "pid", in.pid);
    yyjson_mut_obj_add_uint(doc, o, "uid", in.uid);
}

void print_row(const inhibitor &in) {
    std::printf("%-20s %-28s %-34s %-7s %8u %6u\n", escape_controls(in.who).c_str(),
                escape_controls(in.why).c_str(), escape_controls(in.what).c_str(),
                escape_controls(in.mode).c_str(), in.pid, in.uid);
}

// Prints every record of the reply.  Returns false on a malformed answer.
bool print_all(sd_bus_message *reply, bool json) {
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") < 0) return false;
    yyjson_mut_doc *doc = json ? yyjson_mut_doc_new(nullptr) : nullptr;
    yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
    if (doc) yyjson_mut_doc_set_root(doc, arr);
    if (!json) std::printf("%-20s %-28s %-34s %-7s %8s %6s\n", "WHO", "WHY", "WHAT", "MODE", "PID", "UID");
    inhibitor in {};
    int r;
    while ((r = next_inhibitor(reply, &in)) > 0) {
        if (doc) add_json(doc, arr, in);
        else print_row(in);
    }
    if (doc) {
        char *text = r == 0 ? yyjson_mut_write(doc, 0, nullptr) : nullptr;
        if (text) std::printf("%s\n", text);
        std::free(text);
        yyjson_mut_doc_free(doc);
    }
    return r == 0;
}

}  // namespace

int list_inhibitors(bool json) {
    sd_bus *bus = nullptr;
    sd_bus_message *reply = nullptr;
    std::string why;
    int r = sd_bus_open_system(&bus);
    if (r < 0) why = std::string("no system bus: ") + std::strerror(-r);
    else r = call_list(bus, &reply, &why);
    if (r < 0) {
        std::fprintf(stderr, "tavrin: no login manager reachable (%s)\n", why.c_str());
        sd_bus_flush_close_unref(bus);
        return 1;
    }
    const bool ok = print_all(reply, json);
    if (!ok) std::fputs("tavrin: the login manager's answer cannot be read\n", stderr);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return ok ? 0 : 1;
}
