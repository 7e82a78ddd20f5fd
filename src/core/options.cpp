// SPDX-License-Identifier: MIT
// The options reader: the options text of tav_on into a hold request, or
// the reason it is refused.

#include "core/core.h"

#include "common/tav_text.h"

#include <yyjson.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tav_core {

namespace {

// Truncates toward zero and clamps into the 32-bit signed range.
int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

yyjson_val *member(yyjson_val *root, const char *key) { return yyjson_obj_getn(root, key, std::strlen(key)); }

// "keep_display": a boolean, or an integer whose low 32 bits are not all zero.
int32_t read_keep_display(yyjson_val *v) {
    if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? 1 : 0;
    if (yyjson_is_uint(v)) return (yyjson_get_uint(v) & 0xFFFFFFFFu) != 0;
    if (yyjson_is_sint(v)) return (static_cast<uint64_t>(yyjson_get_sint(v)) & 0xFFFFFFFFu) != 0;
    return 0;
}

// A true/false key: 1 for true, 0 for false and every other type.
int32_t read_flag(yyjson_val *v) { return yyjson_is_bool(v) && yyjson_get_bool(v) ? 1 : 0; }

// "grace_s" or "wait_s" in milliseconds, held to 0 ... 3600 s.
int64_t grace_ms_of(double seconds) {
    if (!(seconds > 0.0)) return 0;
    if (seconds >= 3600.0) return 3600000;
    return static_cast<int64_t>(seconds * 1000.0 + 0.5);
}

// "battery_floor": a percentage truncated toward zero, held to 99; below 1
// there is no floor.
int32_t read_floor(yyjson_val *v) {
    if (!yyjson_is_num(v)) return 0;
    const double d = yyjson_get_num(v);
    if (!(d >= 1.0)) return 0;
    return d >= 99.0 ? 99 : static_cast<int32_t>(d);
}

// Sets the mode named by mode_text and checks what it requires; minutes turn
// into seconds where no seconds were given.  Returns a parse_result.
int32_t check_mode(const char *mode_text, double minutes, hold_request *req) {
    if (std::strcmp(mode_text, "indefinite") == 0) {
        req->mode = MODE_INDEFINITE;
    } else if (std::strcmp(mode_text, "minutes") == 0) {
        req->mode = MODE_MINUTES;
        if (req->seconds < 0) {
            if (!(minutes > 0.0)) return PARSE_NO_MINUTES;
            req->seconds = saturate_i32(minutes * 60.0 + 0.5);
            if (req->seconds < 1) req->seconds = 1;
        }
    } else if (std::strcmp(mode_text, "while_pid") == 0) {
        req->mode = MODE_WHILE_PID;
        if (req->pid <= 0) return PARSE_NO_PID;
    } else if (std::strcmp(mode_text, "while_process") == 0) {
        req->mode = MODE_WHILE_PROCESS;
        if (req->name[0] == '\0') return PARSE_NO_NAME;
    } else {
        return PARSE_UNKNOWN_MODE;
    }
    return PARSE_OK;
}

// Reads the members of the options object root into *out.
void read_members(yyjson_val *root, parsed_options *out) {
    hold_request &req = out->req;
    yyjson_val *v = member(root, "mode");
    const char *mode_text = yyjson_is_str(v) ? yyjson_get_str(v) : "indefinite";
    req.keep_display = read_keep_display(member(root, "keep_display"));
    req.strict = read_flag(member(root, "strict"));
    req.lid = read_flag(member(root, "lid"));
    req.shutdown = read_flag(member(root, "shutdown"));
    req.any = read_flag(member(root, "any"));
    v = member(root, "grace_s");
    if (yyjson_is_raw(v)) req.grace_ms = yyjson_get_raw(v)[0] == '-' ? 0 : grace_ms_of(3600.0);
    else req.grace_ms = yyjson_is_num(v) ? grace_ms_of(yyjson_get_num(v)) : 0;
    v = member(root, "wait_s");
    req.wait_ms = yyjson_is_num(v) ? grace_ms_of(yyjson_get_num(v)) : 0;
    v = member(root, "match");
    req.match_args = yyjson_is_str(v) && std::strcmp(yyjson_get_str(v), "args") == 0 ? 1 : 0;
    req.ac_only = read_flag(member(root, "ac_only"));
    req.battery_floor = read_floor(member(root, "battery_floor"));
    v = member(root, "minutes");
    const double minutes = yyjson_is_num(v) ? yyjson_get_num(v) : 0.0;
    v = member(root, "seconds");
    req.seconds = yyjson_is_num(v) ? saturate_i32(yyjson_get_num(v)) : -1;
    v = member(root, "pid");
    req.pid = yyjson_is_num(v) ? saturate_i32(yyjson_get_num(v)) : 0;
    v = member(root, "name");
    if (yyjson_is_str(v)) tav_copy_utf8_cut(req.name, sizeof req.name, yyjson_get_str(v));
    out->result = check_mode(mode_text, minutes, &req);
    if (out->result == PARSE_UNKNOWN_MODE) tav_copy_utf8_cut(out->mode_text, sizeof out->mode_text, mode_text);
}

// Whether the only number beyond a double's range in doc (kept as raw text
// by YYJSON_READ_BIGNUM_AS_RAW) is the root's "grace_s".  An immutable
// document's values lie in one array, so this looks at each without
// recursion, whatever the nesting.
bool only_grace_is_raw(yyjson_doc *doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *grace = yyjson_is_obj(root) ? member(root, "grace_s") : nullptr;
    const size_t count = yyjson_doc_get_val_count(doc);
    for (size_t i = 0; i < count; ++i)
        if (yyjson_is_raw(root + i) && root + i != grace) return false;
    return true;
}

}  // namespace

// Parses a non-empty options text into *out (zeroed first).  Touches nothing
// else; the document lives only inside this call.  A "grace_s" beyond a
// double's range (1e999) is a number all the same and is held to its bound;
// anywhere else such a number leaves the text refused, as the reader does.
void parse_options(const char *options_json, parsed_options *out) {
    std::memset(out, 0, sizeof *out);
    const size_t len = std::strlen(options_json);
    yyjson_doc *doc = yyjson_read(options_json, len, 0);
    if (!doc) {
        doc = yyjson_read(options_json, len, YYJSON_READ_BIGNUM_AS_RAW);
        if (doc && !only_grace_is_raw(doc)) {
            yyjson_doc_free(doc);
            doc = nullptr;
        }
    }
    if (!doc) {
        out->result = PARSE_INVALID;
        return;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) read_members(root, out);
    else out->result = PARSE_NOT_OBJECT;
    yyjson_doc_free(doc);
}

// Writes the failure reason of refused options into the error slot.
void fail_parse(const parsed_options &p) {
    switch (p.result) {
    case PARSE_INVALID: tav_fail_invalid_options(); break;
    case PARSE_NOT_OBJECT: tav_fail_options_not_object(); break;
    case PARSE_UNKNOWN_MODE: tav_fail_unknown_mode(p.mode_text); break;
    case PARSE_NO_MINUTES: tav_fail_minutes_required(); break;
    case PARSE_NO_PID: tav_fail_pid_required(); break;
    default: tav_fail_name_required(); break;
    }
}

}  // namespace tav_core
