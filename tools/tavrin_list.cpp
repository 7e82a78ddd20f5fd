// SPDX-License-Identifier: MIT
// tavrin --list: logind's ListInhibitors over the system bus (libsystemd
// loaded for it alone, through the library's loader), printed as a table
// fitted to the terminal or as a JSON array.
#include "tavrin_list.h"

#include "tavrin_term.h"

#include "platform/tool_bus.h"
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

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

// One row of the table, its texts escaped (control characters as \xNN).
struct row {
    std::string cell[6];
};

constexpr int kColumns = 6;
constexpr const char *kHeader[kColumns] = {"WHO", "WHY", "WHAT", "MODE", "PID", "UID"};
// Columns cut first when the table is too wide (WHY, WHO, WHAT), and the
// fewest columns each keeps.
constexpr int kShrinkable[] = {1, 0, 2};
constexpr int kMinWidth = 8;

row row_of(const inhibitor &in) {
    return {{escape_controls(in.who), escape_controls(in.why), escape_controls(in.what), escape_controls(in.mode),
             std::to_string(in.pid), std::to_string(in.uid)}};
}

// The width to fit the table in: the terminal's on stdout, else $COLUMNS,
// else 0 (no limit).
int table_width() {
    if (const int cols = terminal_width(STDOUT_FILENO); cols > 0) return cols;
    const char *env = std::getenv("COLUMNS");
    const int cols = env ? std::atoi(env) : 0;
    return cols > 0 ? cols : 0;
}

// Widths of the columns: each as wide as its widest cell, then the text
// columns narrowed, the widest first, until the table fits max_cols.
void fit_columns(const std::vector<row> &rows, int max_cols, int width[kColumns]) {
    for (int c = 0; c < kColumns; ++c) {
        width[c] = static_cast<int>(std::strlen(kHeader[c]));
        for (const row &r : rows) width[c] = std::max(width[c], text_columns(r.cell[c]));
    }
    if (max_cols <= 0) return;
    auto total = [&] {
        int t = kColumns - 1;  // the spaces between
        for (int c = 0; c < kColumns; ++c) t += width[c];
        return t;
    };
    while (total() > max_cols) {
        int widest = -1;
        for (int c : kShrinkable)
            if (width[c] > kMinWidth && (widest < 0 || width[c] > width[widest])) widest = c;
        if (widest < 0) return;  // as narrow as it goes
        --width[widest];
    }
}

// Pads (left-aligned, or right when right is set) or cuts text to cols
// screen columns; a cut text ends in "~".
std::string fit_cell(const std::string &text, int cols, bool right) {
    std::string t = text;
    if (text_columns(t) > cols) t = clip_columns(t, cols - 1) + "~";
    const std::string pad(static_cast<std::size_t>(cols - text_columns(t)), ' ');
    return right ? pad + t : t + pad;
}

void print_table(const std::vector<row> &rows) {
    int width[kColumns];
    fit_columns(rows, table_width(), width);
    auto print = [&](const std::string *cells) {
        std::string line;
        for (int c = 0; c < kColumns; ++c) {
            if (c) line += ' ';
            line += fit_cell(cells[c], width[c], c >= 4);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    };
    if (!rows.empty()) {
        const std::string header[kColumns] = {kHeader[0], kHeader[1], kHeader[2], kHeader[3], kHeader[4], kHeader[5]};
        print(header);
    }
    for (const row &r : rows) print(r.cell);
    if (rows.empty()) std::printf("no inhibitors\n");
    else std::printf("%zu inhibitor%s\n", rows.size(), rows.size() == 1 ? "" : "s");
}

// Prints every record of the reply.  Returns false on a malformed answer.
bool print_all(sd_bus_message *reply, bool json) {
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") < 0) return false;
    yyjson_mut_doc *doc = json ? yyjson_mut_doc_new(nullptr) : nullptr;
    yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
    if (doc) yyjson_mut_doc_set_root(doc, arr);
    std::vector<row> rows;
    inhibitor in {};
    int r;
    while ((r = next_inhibitor(reply, &in)) > 0) {
        if (doc) add_json(doc, arr, in);
        else rows.push_back(row_of(in));
    }
    if (doc) {
        char *text = r == 0 ? yyjson_mut_write(doc, 0, nullptr) : nullptr;
        if (text) std::printf("%s\n", text);
        std::free(text);
        yyjson_mut_doc_free(doc);
    } else if (r == 0) {
        print_table(rows);
    }
    return r == 0;
}

}  // namespace

int list_inhibitors(bool json) {
    sd_bus *bus = nullptr;
    sd_bus_message *reply = nullptr;
    std::string why;
    // libsystemd is loaded for the list alone: no other command of the tool
    // (nor the library, for a plain hold) needs it.
    char load_why[256];
    if (!tav_sdbus_load(load_why, sizeof load_why)) {
        std::fprintf(stderr, "tavrin: no login manager reachable (libsystemd not available: %s)\n", load_why);
        return 1;
    }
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
