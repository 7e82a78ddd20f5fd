// SPDX-License-Identifier: MIT
// The hold while it lasts: the options text for tav_on, the take, the pass
// over the report after each notification or tick (what is told of the
// inhibitor and the display part, what ends the hold), and the end.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "tavrin_hold.h"

#include "tavrin_signals.h"

#include <velmora_tavrin.h>
#include <yyjson.h>

#include "common/tav_text.h"  // the library's own UTF-8 cut and validator

#include <sys/timerfd.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTickMs = 200;
constexpr long long kStrictPendingMs = 1000;  // how long --strict waits for a lost inhibitor's retake

// Builds the options text for tav_on; the caller frees it with free().  Returns
// nullptr when the writer refuses it (a name that is not valid UTF-8).
char *build_options(const cli &c, int command_pid, const char *name) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    switch (c.kind) {
    case hold_kind::indefinite:
        yyjson_mut_obj_add_str(doc, root, "mode", c.bound_s > 0 ? "minutes" : "indefinite");
        if (c.bound_s > 0) yyjson_mut_obj_add_int(doc, root, "seconds", c.bound_s);
        break;
    case hold_kind::pid:
    case hold_kind::command:
        yyjson_mut_obj_add_str(doc, root, "mode", "while_pid");
        yyjson_mut_obj_add_int(doc, root, "pid", c.kind == hold_kind::pid ? c.pid : command_pid);
        break;
    case hold_kind::process:
        yyjson_mut_obj_add_str(doc, root, "mode", "while_process");
        if (!c.first) yyjson_mut_obj_add_bool(doc, root, "any", true);
        if (c.grace_s > 0) yyjson_mut_obj_add_int(doc, root, "grace_s", c.grace_s);
        if (c.wait_s > 0) yyjson_mut_obj_add_int(doc, root, "wait_s", c.wait_s);
        if (c.match_args) yyjson_mut_obj_add_str(doc, root, "match", "args");
        name = c.process;
        break;
    }
    if (c.display) yyjson_mut_obj_add_bool(doc, root, "keep_display", true);
    if (c.lid) yyjson_mut_obj_add_bool(doc, root, "lid", true);
    if (c.shutdown) yyjson_mut_obj_add_bool(doc, root, "shutdown", true);
    if (c.strict) yyjson_mut_obj_add_bool(doc, root, "strict", true);
    if (c.ac_only) yyjson_mut_obj_add_bool(doc, root, "ac_only", true);
    if (c.battery_floor > 0) yyjson_mut_obj_add_int(doc, root, "battery_floor", c.battery_floor);
    if (name) yyjson_mut_obj_add_str(doc, root, "name", name);
    char *text = yyjson_mut_write(doc, 0, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

}  // namespace

// Says one thing on stderr, on a line of its own: the status line, when drawn,
// is cleared first and drawn again by the next pass.
TAV_PRINTF(2, 3) void tell(run &x, const char *format, ...) {
    x.line.clear();
    std::va_list ap;
    va_start(ap, format);
    vsay(format, ap);
    va_end(ap);
}

// The time on CLOCK_BOOTTIME in ms: the clock of the bounds, which counts
// the time asleep (the monotonic tav_now_ms stops in a suspend).
long long boot_ms() {
    timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sets the upper bound seconds from now and arms its timer.  Without a timer
// (no descriptor left) the tick still finds the deadline, only later after a
// resume.
void set_deadline(run &x, long long seconds) {
    x.deadline_ms = boot_ms() + seconds * 1000;
    if (x.deadline_fd < 0) x.deadline_fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (x.deadline_fd < 0) return;
    itimerspec at {};
    at.it_value.tv_sec = static_cast<time_t>(x.deadline_ms / 1000);
    at.it_value.tv_nsec = static_cast<long>(x.deadline_ms % 1000 * 1000000);
    timerfd_settime(x.deadline_fd, TFD_TIMER_ABSTIME, &at, nullptr);
}

void end_hold(run &x) {
    if (!x.hold_on) return;
    signals_blocked b;
    tav_off();
    x.hold_on = false;
}

namespace {

long long limit_left_s(const run &x) {
    if (x.deadline_ms == 0 || !x.hold_on) return -1;
    const long long left = x.deadline_ms - boot_ms();
    return left > 0 ? (left + 999) / 1000 : 0;
}

// True when why is the library's reason for logind's refusal of the inhibitor
// (polkit's answer outside a local session, which the SERVERS recipes of the
// man page lift); logind's "busy" answer while a sleep runs is no such refusal.
bool refused_by_polkit(const std::string &why) {
    static const char kRefused[] = "the login manager refused the sleep inhibitor: ";
    return why.rfind(kRefused, 0) == 0 && why.find("already running") == std::string::npos;
}

// Says that the report r shows no inhibitor held, with its reason.
void warn_not_held(run &x, const report &r) {
    const std::string why = inhibitor_why(r);
    tell(x, "warning: the sleep inhibitor is not held (%s): the hold is recorded, but this machine is NOT being kept "
            "awake%s",
         escape_controls(why).c_str(), refused_by_polkit(why) ? " (see SERVERS in tavrin(1))" : "");
}

// Says once that the inhibitor is kept but cannot be confirmed: no alarm.
void tell_unconfirmed(run &x, const report &r) {
    tell(x, "the sleep inhibitor is asked of the %s, which said yes; nothing here can confirm that it holds",
         escape_controls(r.mechanism).c_str());
}

// Says once that the display part is kept but cannot be confirmed: no alarm.
void tell_display_unconfirmed(run &x, const report &r) {
    tell(x, "the display inhibitor is asked of the %s, which said yes; nothing here can confirm that it holds",
         escape_controls(r.display_interface).c_str());
}

// Says that the battery rule let the inhibitor go, with the library's reason.
void tell_paused(run &x, const report &r) {
    tell(x, "sleep inhibitor paused (%s): this machine is NOT being kept awake until it is taken again",
         escape_controls(inhibitor_why(r)).c_str());
}

}  // namespace

// Says at the start what the report shows is not held.
void warn_what_is_missing(run &x) {
    const report &r = x.r;
    if (inhibitor_paused(r)) {
        tell_paused(x, r);
    } else if (!r.readable) {
        tell(x, "warning: %s: taking it that this machine is NOT being kept awake",
             escape_controls(inhibitor_why(r)).c_str());
        x.told_unreadable = true;
    } else if (r.inhibitor_state == "pending") {
        tell(x, "warning: the sleep inhibitor is not granted yet: this machine is NOT being kept awake until it is");
    } else if (!inhibitor_kept(r)) {
        warn_not_held(x, r);
    } else if (!inhibitor_held(r)) {
        tell_unconfirmed(x, r);
    }
    if (x.c.display && r.display_state == "unavailable") {
        const std::string why = r.display_reason.empty() ? "no desktop session" : r.display_reason;
        tell(x, "warning: %s: the display may still blank", escape_controls(why).c_str());
    } else if (x.c.display && r.display_state == "unconfirmed") {
        tell_display_unconfirmed(x, r);
    }
}

namespace {

// Tells what changed of the sleep inhibitor between the reports was and now:
// on stderr in every mode, and as event records.
void tell_inhibitor(run &x, const report &was, const report &now) {
    // An unconfirmed inhibitor counts as kept here: its loss is told, and
    // it is told once, not warned about on every report.
    const bool held_before = inhibitor_kept(was), held_now = inhibitor_kept(now);
    // Lost and taken again between two looks: only the count shows it.
    const bool blink = held_before && held_now && now.inhibitor_losses > was.inhibitor_losses;
    const bool paused_before = inhibitor_paused(was), paused_now = inhibitor_paused(now);
    if (paused_now && !paused_before) {
        // The rule the user asked for, not a loss: "taken again after" counts
        // from here when it was held, and --strict does not give up on it.
        tell_paused(x, now);
        emit_event("inhibitor_paused", "reason", inhibitor_why(now).c_str());
        if (x.inhibitor_ever_held && x.inhibitor_lost_at_ms < 0)
            x.inhibitor_lost_at_ms = std::min(inhibitor_since(now), now.read_at_ms);
        x.first_grant_pending = false;
    } else if (paused_before && !paused_now && now.readable) {
        // On mains power again: the retake goes pending, then held (told
        // below), or fails as a grant pending at the start does.
        emit_event("inhibitor_resumed", "source", now.power_source.empty() ? "unknown" : now.power_source.c_str());
        x.resumed_at_ms = now.read_at_ms;
        x.first_grant_pending = now.inhibitor_state == "pending";
        if (!held_now && !x.first_grant_pending) {
            warn_not_held(x, now);
            emit_event("inhibitor_lost", "reason", inhibitor_why(now).c_str());
        }
    } else if (held_before && (!held_now || blink)) {
        const std::string why = blink ? "lost and taken again at once" : inhibitor_why(now);
        tell(x, "sleep inhibitor lost (%s): this machine is NOT being kept awake until it is taken again",
             escape_controls(why).c_str());
        emit_event("inhibitor_lost", "reason", why.c_str());
        x.inhibitor_lost_at_ms = blink ? now.read_at_ms : std::min(inhibitor_since(now), now.read_at_ms);
        if (!now.readable) x.told_unreadable = true;
    } else if (x.first_grant_pending && now.readable && now.inhibitor_state != "pending" && !held_now) {
        // A grant still pending at the start that then fails.  (Later retries
        // of a stub hold change nothing that was held: they are not told.)
        x.first_grant_pending = false;
        warn_not_held(x, now);
        emit_event("inhibitor_lost", "reason", inhibitor_why(now).c_str());
    } else if (!now.readable && !x.told_unreadable) {
        tell(x, "warning: %s: taking it that this machine is NOT being kept awake",
             escape_controls(inhibitor_why(now)).c_str());
        x.told_unreadable = true;
    }
    if (now.readable) x.told_unreadable = false;
    if (held_now && (!held_before || blink)) {
        const long long held_at = inhibitor_since(now);
        if (!inhibitor_held(now))
            tell_unconfirmed(x, now);
        else if (x.inhibitor_lost_at_ms >= 0)
            tell(x, "sleep inhibitor taken again after %s", seconds_text(held_at - x.inhibitor_lost_at_ms).c_str());
        else if (!x.inhibitor_ever_held)
            tell(x, "sleep inhibitor taken after %s", seconds_text(held_at - x.started_ms).c_str());
        emit_event(inhibitor_held(now) ? "inhibitor_held" : "inhibitor_unconfirmed", "granted_ms", nullptr,
                   now.granted_ms);
        x.inhibitor_lost_at_ms = -1;
        x.inhibitor_ever_held = true;
        x.first_grant_pending = false;
    }
}

// The same for the display part of a -d hold.
void tell_display(run &x, const report &was, const report &now) {
    if (!x.c.display || !now.readable) return;
    // As for the inhibitor, an unconfirmed display part counts as kept: its
    // loss is told, and it is told once.
    const auto kept = [](const report &r) { return r.display_state == "held" || r.display_state == "unconfirmed"; };
    const bool held_before = kept(was), held_now = kept(now);
    const bool blink = held_before && held_now && now.display_losses > was.display_losses;
    if (held_before && !held_now && inhibitor_paused(now)) {
        // Let go with the sleep inhibitor's pause: the rule, not a loss.
        x.display_lost_at_ms = now.read_at_ms;
    } else if (held_before && (!held_now || blink)) {
        const std::string why = blink            ? "lost and taken again at once"
                                : !now.display_reason.empty() ? now.display_reason
                                                              : "the desktop session let it go";
        tell(x, "display inhibitor lost (%s): the display is NOT being kept on until it is taken again",
             escape_controls(why).c_str());
        emit_event("display_lost", "reason", why.c_str());
        x.display_lost_at_ms = blink ? now.read_at_ms : std::min(display_since(now), now.read_at_ms);
    } else if (x.display_first_pending && now.display_state == "unavailable") {
        // Only the start's pending part is told when it fails, not each retry;
        // on stderr alone, since a part that was never held is never lost.
        x.display_first_pending = false;
        const std::string why = now.display_reason.empty() ? "no desktop session" : now.display_reason;
        tell(x, "warning: %s: the display may still blank", escape_controls(why).c_str());
    }
    if (held_now && (!held_before || blink)) {
        const bool unconfirmed = now.display_state == "unconfirmed";
        if (unconfirmed)
            tell_display_unconfirmed(x, now);
        else if (x.display_lost_at_ms >= 0)
            tell(x, "display inhibitor taken again after %s",
                 seconds_text(display_since(now) - x.display_lost_at_ms).c_str());
        emit_event(unconfirmed ? "display_unconfirmed" : "display_held", "interface", now.display_interface.c_str());
        x.display_lost_at_ms = -1;
        x.display_ever_held = true;
        x.display_first_pending = false;
    }
}

// Acts on a stop signal.  Returns true when the hold ends with it: without a
// COMMAND; with one, the signal is passed on (unless the terminal sent it to
// the whole group already) and the hold lasts until the command ends.
bool on_stop_signal(run &x, int sig) {
    x.stop_sig = sig;
    if (x.child.pid < 0) return true;
    if (!g_stop_by_kernel) signal_command(x.child, sig);
    return false;
}

// Ends the hold at its upper bound.  Returns true when tavrin ends with it.
bool on_time_up(run &x) {
    end_hold(x);
    x.deadline_ms = 0;
    if (x.child.pid < 0) return true;
    x.time_up = true;
    tell(x, "time is up: the hold has ended, %s keeps running", escape_controls(x.c.command[0]).c_str());
    return false;
}

// True when a strict hold must give up: no inhibitor is held, and none is on
// its way (stub, none, unreadable, or still pending 1 s after the loss).
// A pause is the user's own rule, no reason to give up; the retake pending
// after it gets the same 1 s, counted from the resume.
bool strict_gives_up(const run &x) {
    if (!x.c.strict || !x.hold_on || inhibitor_kept(x.r) || inhibitor_paused(x.r)) return false;
    const long long from = std::max(x.inhibitor_lost_at_ms, x.resumed_at_ms);
    if (x.r.readable && x.r.inhibitor_state == "pending" && from >= 0)
        return x.r.read_at_ms - from >= kStrictPendingMs;
    return true;
}

// Gives up a strict hold whose inhibitor is gone.  Returns true when tavrin
// ends with it; a COMMAND is left to run on, and tavrin waits for it.
bool on_inhibitor_lost(run &x) {
    end_hold(x);
    tell(x, "--strict: no sleep inhibitor is held (%s): giving up", escape_controls(inhibitor_why(x.r)).c_str());
    if (x.child.pid < 0) return true;
    x.lost = true;
    x.deadline_ms = 0;
    tell(x, "the hold has ended, %s keeps running; tavrin exits %d once it ends",
         escape_controls(x.c.command[0]).c_str(), g_exit_failure);
    return false;
}

// One pass over what may have ended the hold.  Returns true with *e filled in
// when it has ended.
bool check_hold(run &x, ending *e) {
    if (const int sig = take_stop_signal(); sig && on_stop_signal(x, sig)) {
        *e = {"signal", 128 + sig, "interrupted"};
        return true;
    }
    int st = 0;
    if (x.child.pid >= 0 && command_ended(&x.child, &st)) {
        const int code = exit_code_of(st);
        if (x.lost && !x.stop_sig) *e = {"inhibitor_lost", g_exit_failure, "the sleep inhibitor was lost", code};
        else *e = {x.stop_sig ? "signal" : x.time_up ? "time_up" : "command_exited", code, "the command has ended"};
        return true;
    }
    if (x.deadline_ms && boot_ms() >= x.deadline_ms && on_time_up(x)) {
        *e = {"time_up", 0, "time is up"};
        return true;
    }
    if (!x.hold_on) return false;
    const report was = x.r;
    read_report(&x.r);
    if (x.r.pid > 0) x.process_seen = true;
    if ((x.r.readable || x.r.status_only) && x.r.active == 0 && x.child.pid < 0) {
        const bool timed = x.c.kind == hold_kind::indefinite;
        // A -p --wait hold that ends without ever having shown a process: its
        // wait ran out, which is a failure, unlike the end of one followed.
        if (x.c.kind == hold_kind::process && x.c.wait_s > 0 && !x.process_seen) {
            tell(x, "process did not start: %s", escape_controls(x.c.process).c_str());
            *e = {"process_not_started", kExitFailure, "process did not start"};
        } else {
            *e = {timed ? "time_up" : "process_ended", 0, timed ? "time is up" : "the process has ended"};
        }
        return true;
    }
    tell_inhibitor(x, was, x.r);
    tell_display(x, was, x.r);
    if (strict_gives_up(x) && on_inhibitor_lost(x)) {
        *e = {"inhibitor_lost", kExitFailure, "the sleep inhibitor was lost"};
        return true;
    }
    return false;
}

}  // namespace

// Runs the hold until it ends.  Returns how.
ending watch(run &x) {
    ending e {};
    for (;;) {
        if (check_hold(x, &e)) return e;
        const bool redraw = g_winch != 0;
        g_winch = 0;
        if (x.hold_on) x.line.draw(status_line(x.r, limit_left_s(x)), redraw);
        long long wait = kTickMs;
        if (x.deadline_ms) wait = std::max(0LL, std::min(wait, x.deadline_ms - boot_ms()));
        // The poll's timeout stops in a suspend; the timer on CLOCK_BOOTTIME does not.
        wait_for_event(x.child.pidfd, x.deadline_ms ? x.deadline_fd : -1, wait);
    }
}

// Reports a hold that cannot go on: the reason on stderr and in the end record.
// Returns tavrin's exit status.
int fail_hold(run &x, const std::string &why, int code) {
    end_hold(x);
    drop_command(&x.child);
    tell(x, "%s", escape_controls(why).c_str());
    emit_end("error", code, why.c_str());
    return code;
}

namespace {

// Returns text cut to the library's TAV_NAME_SIZE - 1 bytes of a name, on
// a character boundary, by the library's own cut; cutting first means that
// only the part the library keeps must be valid UTF-8 for the options writer.
std::string cut_name(const std::string &text) {
    return text.substr(0, tav_utf8_cut_length(text.data(), text.size(), TAV_NAME_SIZE - 1));
}

}  // namespace

// Takes the hold.  Returns 0 when it is on, else tavrin's exit status.
int take_hold(run &x) {
    std::string held_name;
    if (x.c.name) held_name = cut_name(x.c.name);
    if (x.c.command && !x.c.name) {
        // The command's file name is the user's choice, not a text: made valid
        // (bytes that are not UTF-8, controls as \xNN) rather than refused.
        const char *slash = std::strrchr(x.c.command[0], '/');
        held_name = cut_name(escape_controls(slash ? slash + 1 : x.c.command[0]));
    }
    const char *name = x.c.name || x.c.command ? held_name.c_str() : nullptr;
    // By the library's own validator: the part of -n it keeps, all of -p (a
    // COMMAND's name is made valid above).
    const char *refused = x.c.name && !tav_utf8_valid_head(x.c.name, TAV_NAME_SIZE - 1) ? "-n: the name"
                          : x.c.process && !tav_utf8_valid_head(x.c.process, SIZE_MAX) ? "-p: the name"
                                                                                       : nullptr;
    if (refused) {
        drop_command(&x.child);
        usage_error("%s is not valid UTF-8 (expected a UTF-8 text)", refused);
    }
    char *options = build_options(x.c, x.child.pid, name);
    if (!options) {
        const std::string why = x.c.command && !x.c.name ? std::string("cannot name the hold after ") + x.c.command[0]
                                                         : std::string("cannot write the hold's options");
        return fail_hold(x, why);
    }
    int on;
    {
        signals_blocked b;
        on = tav_on(options);
    }
    std::free(options);
    if (!on) return fail_hold(x, tav_last_error());
    x.hold_on = true;
    x.started_ms = tav_now_ms();
    read_report(&x.r);  // a strict hold that would be stub has failed in tav_on
    x.inhibitor_ever_held = inhibitor_kept(x.r);
    x.first_grant_pending = x.r.readable && x.r.inhibitor_state == "pending";
    x.process_seen = x.r.pid > 0;
    x.display_ever_held = x.r.display_state == "held";
    x.display_first_pending = x.r.display_state == "pending";
    return 0;
}
