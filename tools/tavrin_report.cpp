// SPDX-License-Identifier: MIT
// The hold as tavrin sees it: tav_report (or tav_status) parsed into a
// report, its readings, the status line, and the JSON records of --json.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "tavrin_report.h"

#include "tavrin_cli.h"
#include "tavrin_signals.h"
#include "tavrin_term.h"

#include <velmora_tavrin.h>
#include <yyjson.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool g_records_failed = false;

namespace {

std::string str_of(yyjson_val *obj, const char *key) {
    const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
    return s ? s : "";
}

long long int_of(yyjson_val *obj, const char *key, long long missing) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : missing;
}

// Calls tav_report, or tav_status when status is set, and parses the text.
// Returns the document (the caller frees it) with its text in *raw, or
// nullptr with the reason in *error.
yyjson_doc *read_json(bool status, std::string *raw, std::string *error) {
    char *text;
    {
        signals_blocked b;
        text = status ? tav_status() : tav_report();
    }
    if (!text) {
        const char *e = tav_last_error();
        *error = e && *e ? e : "no report";
        return nullptr;
    }
    *raw = text;
    tav_free_string(text);
    yyjson_doc *doc = yyjson_read(raw->data(), raw->size(), 0);
    if (doc && yyjson_is_obj(yyjson_doc_get_root(doc))) return doc;
    yyjson_doc_free(doc);
    *error = "the report is not a JSON object";
    return nullptr;
}

}  // namespace

// Reads tav_report into *r.  A report that cannot be had or read leaves r
// unreadable with the reason, and the hold is then taken as not kept; the
// members of tav_status are read instead where it can be had, so that the
// end of the hold is still seen.
void read_report(report *r) {
    *r = report {};
    r->read_at_ms = tav_now_ms();
    yyjson_doc *doc = read_json(false, &r->raw, &r->error);
    if (!doc) {
        std::string unused;
        doc = read_json(true, &r->raw, &unused);
        r->status_only = doc != nullptr;
    }
    r->readable = doc && !r->status_only;
    if (!r->readable) r->raw.clear();
    if (!doc) return;
    yyjson_val *root = yyjson_doc_get_root(doc);
    r->active = int_of(root, "active", 0);
    r->remaining = int_of(root, "remaining_s", 0);
    r->pid = int_of(root, "pid", 0);
    r->mode = str_of(root, "mode");
    r->mechanism = str_of(root, "mechanism");
    r->name = str_of(root, "name");
    yyjson_val *inh = yyjson_obj_get(root, "inhibitor");
    r->inhibitor_state = str_of(inh, "state");
    r->inhibitor_reason = str_of(inh, "reason");
    r->inhibitor_since_ms = int_of(inh, "since_ms", -1);
    r->inhibitor_losses = int_of(inh, "losses", 0);
    r->granted_ms = int_of(inh, "granted_ms", -1);
    yyjson_val *disp = yyjson_obj_get(root, "display");  // absent from older libraries
    r->display_state = str_of(disp, "state");
    r->display_reason = str_of(disp, "reason");
    r->display_interface = str_of(disp, "interface");
    r->display_since_ms = int_of(disp, "since_ms", -1);
    r->display_losses = int_of(disp, "losses", 0);
    yyjson_val *power = yyjson_obj_get(root, "power");  // absent from older libraries
    r->power_source = str_of(power, "source");
    r->power_percent = int_of(power, "percent", -1);
    yyjson_doc_free(doc);
}

// True when the report shows the sleep inhibitor held (by a login manager,
// or by the portal with the session's confirmation).
bool inhibitor_held(const report &r) {
    if (!r.readable) return false;
    if (!r.inhibitor_state.empty()) return r.inhibitor_state == "held";
    return r.mechanism != "stub" && r.mechanism != "none" && !r.mechanism.empty();
}

// True when it is held, or asked of the portal with nothing here to confirm
// it ("unconfirmed"): not held for sure, but no loss either.
bool inhibitor_kept(const report &r) {
    return inhibitor_held(r) || (r.readable && r.inhibitor_state == "unconfirmed");
}

// True when the hold's battery rule (ac_only, battery_floor) let the
// inhibitor go until the power comes back: no loss.
bool inhibitor_paused(const report &r) { return r.readable && r.inhibitor_state == "paused"; }

// Why the report shows no inhibitor held, for the messages.
std::string inhibitor_why(const report &r) {
    if (!r.readable) return "the report cannot be read: " + r.error;
    if (!r.inhibitor_reason.empty()) return r.inhibitor_reason;
    if (r.inhibitor_state == "pending") return "the retake is not granted yet";
    if (r.inhibitor_state == "paused") return "on battery";
    return "mechanism \"" + r.mechanism + "\"";
}

// Since when (tav_now_ms) the report's inhibitor state has stood; the time it
// was read where the library does not say.
long long inhibitor_since(const report &r) {
    return r.inhibitor_since_ms >= 0 ? r.read_at_ms - r.inhibitor_since_ms : r.read_at_ms;
}

long long display_since(const report &r) {
    return r.display_since_ms >= 0 ? r.read_at_ms - r.display_since_ms : r.read_at_ms;
}

namespace {

std::string clock_text(long long s) {
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

}  // namespace

// "1.2 s" for a gap of ms milliseconds, "33 ms" under a second.
std::string seconds_text(long long ms) {
    char buf[32];
    ms = std::max(0LL, ms);
    if (ms < 1000) std::snprintf(buf, sizeof buf, "%lld ms", ms);
    else std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// The status line; limit_s is the time left of an upper bound, -1 without one.
std::string status_line(const report &r, long long limit_s) {
    if (!r.readable) return escape_controls("tavrin: NOT keeping awake: the report cannot be read (" + r.error + ")");
    std::string line = inhibitor_held(r)     ? "tavrin: keeping awake"
                       : inhibitor_kept(r)   ? "tavrin: keeping awake (unconfirmed)"
                       : inhibitor_paused(r) ? "tavrin: paused, NOT keeping awake"
                                             : "tavrin: NOT keeping awake";
    if (r.mode == "minutes") {
        line += ", " + clock_text(r.remaining) + " left";
    } else if (r.mode == "while_pid") {
        line += " while pid " + std::to_string(r.pid) + " lives";
    } else if (r.mode == "while_process") {
        // pid 0: none of the name is left, and a grace waits for a new one.
        line += r.pid > 0 ? " while " + r.name + " (pid " + std::to_string(r.pid) + ") runs"
                          : " while " + r.name + " runs, waiting for one to start";
    } else {
        line += " until interrupted";
    }
    if (limit_s >= 0) line += ", at most " + clock_text(limit_s);
    const bool waiting = r.inhibitor_state == "pending" || r.inhibitor_state == "paused";
    line += " [" + (waiting ? r.inhibitor_state : r.mechanism);
    // The charge while on battery, where a battery rule may pause the hold.
    if (r.power_source == "battery" && r.power_percent >= 0)
        line += ", on battery " + std::to_string(r.power_percent) + " %";
    if (r.display_state == "held") line += ", display kept on";
    else if (r.display_state == "pending") line += ", display pending";
    else if (r.display_state == "unavailable") line += ", display NOT kept on";
    line += "]";
    if (!r.name.empty() && r.mode != "while_process") line += " " + r.name;
    return escape_controls(line);
}

namespace {

// Where the JSON records go: -1 for none.
int g_json_fd = -1;

// Writes one record.  A descriptor that fails (the reader gone, a full disk)
// is said once and then left alone; the hold goes on without its records.
void emit(const std::string &record) {
    if (g_json_fd < 0) return;
    if (write_all(g_json_fd, record + "\n")) return;
    const int e = errno;
    if (g_stopping) return;  // a stop signal cut a blocked write short: no fault of the reader
    say("cannot write the JSON records: %s (no more records are written)", std::strerror(e));
    g_json_fd = -1;
    g_records_failed = true;
}

// Writes a record of one object built by fill(doc, root).
template <typename F>
void emit_object(F fill) {
    if (g_json_fd < 0) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    fill(doc, root);
    char *text = yyjson_mut_write(doc, 0, nullptr);
    if (text) emit(text);
    std::free(text);
    yyjson_mut_doc_free(doc);
}

}  // namespace

// Writes the end record: how the hold ended, the exit status, for errors their
// text, and the command's own status where tavrin's differs from it.
void emit_end(const char *ended, int exit_status, const char *error, int command_status) {
    emit_object([&](yyjson_mut_doc *doc, yyjson_mut_val *root) {
        yyjson_mut_obj_add_str(doc, root, "ended", ended);
        yyjson_mut_obj_add_int(doc, root, "exit_status", exit_status);
        // Escaped, since a library message may quote a name that is not valid UTF-8.
        if (error) yyjson_mut_obj_add_strcpy(doc, root, "error", escape_controls(error).c_str());
        if (command_status >= 0) yyjson_mut_obj_add_int(doc, root, "command_status", command_status);
    });
}

// Writes an event record: {"event":name} and one more member, a text (key,
// text) or a number (key, number) when text is null.
void emit_event(const char *name, const char *key, const char *text, long long number) {
    emit_object([&](yyjson_mut_doc *doc, yyjson_mut_val *root) {
        yyjson_mut_obj_add_str(doc, root, "event", name);
        if (text) yyjson_mut_obj_add_strcpy(doc, root, key, escape_controls(text).c_str());
        else yyjson_mut_obj_add_int(doc, root, key, number);
    });
}

// The start record: the report, or where it cannot be read a record that says so.
void emit_start(const report &r) {
    if (r.readable) return emit(r.raw);
    emit_object([&](yyjson_mut_doc *doc, yyjson_mut_val *root) {
        yyjson_mut_obj_add_int(doc, root, "active", 1);
        yyjson_mut_obj_add_strcpy(doc, root, "report_error", escape_controls(r.error).c_str());
    });
}

// Opens where the JSON records go.  Returns false (said on stderr) on failure.
bool open_records(const cli &c) {
    if (!c.json) return true;
    g_json_fd = c.json_fd >= 0 ? c.json_fd : STDOUT_FILENO;
    if (!c.json_file) return true;
    g_json_fd = open(c.json_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_json_fd >= 0) return true;
    const int e = errno;
    restore_start_mask();  // no hold follows: a stop signal may end tavrin as ever, also while this waits
    say("cannot open %s: %s", escape_controls(c.json_file).c_str(), std::strerror(e));
    return false;
}
