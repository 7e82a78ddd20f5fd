// SPDX-License-Identifier: MIT
// The desktop session's services, as the idle inhibitor asks them on a
// session-bus connection of the library's own: the connection's set-up (its
// Hello answered later), a round of Inhibit calls to
// org.freedesktop.ScreenSaver and then org.gnome.SessionManager, their
// answers and the part's own bounds on them, NameOwnerChanged of both names,
// and the UnInhibit of the release.  Nothing here waits: each call is sent
// and its answer handled on a later turn of the watcher, after
// sd_bus_process() has returned.  What a round that holds nothing leads to
// (the portal's request, the X server, the retry) and the part's state are
// display.cpp's.
#include "platform/display_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace tav_display {


namespace {

constexpr uint64_t kCallTimeoutUs = 250000;  // every method call, the Hello included
constexpr int64_t kConnectBoundMs = static_cast<int64_t>(kCallTimeoutUs / 1000);
// A service that does not answer: sd-bus ends the call at kCallTimeoutUs;
// this bound is the part's own, should sd-bus's answer not come.
constexpr int64_t kAnswerBoundMs = kConnectBoundMs + 50;
constexpr int kProcessBatch = 64;  // messages handled per tav_display_process()
constexpr char kScreenSaver[] = "org.freedesktop.ScreenSaver";
constexpr char kSessionManager[] = "org.gnome.SessionManager";
constexpr uint32_t kGsmInhibitIdle = 8;

struct display_service {
    const char *name;  // bus name, also the interface
    const char *path;
    int gnome;  // 1: org.gnome.SessionManager's Inhibit(susu)
};

// The bus names whose owners the connection follows.
constexpr const char *kWatched[] = {kScreenSaver, kSessionManager};

// In order of preference; the second path of the screen saver is the one
// older services export.
constexpr display_service kServices[] = {
    {kScreenSaver, "/org/freedesktop/ScreenSaver", 0},
    {kScreenSaver, "/ScreenSaver", 0},
    {kSessionManager, "/org/gnome/SessionManager", 1},
};


// The first entry of kServices after i that is another service.
int next_service(size_t i) {
    for (size_t k = i + 1; k < std::size(kServices); ++k)
        if (std::strcmp(kServices[k].name, kServices[i].name) != 0) return static_cast<int>(k);
    return 0;
}

void ask(size_t i);

// What service i answered to Inhibit: r 0 with the cookie and the unique
// name of the service that answered, or a negative errno with the error in
// *err.  A hold ends the round; so does the part's own bound (ETIMEDOUT),
// and the next round begins with the next service: one that does not answer
// never hides the others.  Any other failure asks the next service.
void answered(size_t i, int r, const sd_bus_error *err, uint32_t cookie, const char *owner) {
    end_step();
    if (r == 0) {
        set_held(kServices[i].name, static_cast<int>(i));
        dp().d.cookie = cookie;
        std::snprintf(dp().d.owner, sizeof dp().d.owner, "%s", owner);
        return;
    }
    // The second path of the same service is worth a try only when the
    // service answered that it has no such object or method.
    dp().s.skip_next = i == 0 && !tav_bus_missing_object(err);
    if (!dp().s.round_reason[0] && !tav_bus_missing_service(err))
        std::snprintf(dp().s.round_reason, sizeof dp().s.round_reason, "%s: %s", kServices[i].name,
                      err->message ? err->message : std::strerror(-r));
    if (r == -ETIMEDOUT) {
        if (!dp().s.round_reason[0])
            std::snprintf(dp().s.round_reason, sizeof dp().s.round_reason, "%s did not answer", kServices[i].name);
        dp().s.first_service = next_service(i);
        // A slow service is no absent one: the next round asks the bus
        // again rather than settle for the X server.
        set_unavailable("%s", dp().s.round_reason);
        schedule_retry();
        return;
    }
    ask(i + 1);
}

// Keeps the answer to the call out in dp().s.answer, for pump().
int on_inhibit_reply(sd_bus_message *m, void *userdata, sd_bus_error *) {
    // An answer to a call given up on, or one that a closing connection
    // makes up, changes nothing: the step's bound or the loss of the bus
    // has its say instead.
    if (reinterpret_cast<uintptr_t>(userdata) != dp().s.call_tag || dp().d.step != STEP_ASKING || dp().s.answer.done ||
        sd_bus_is_open(dp().s.bus) <= 0)
        return 0;
    dp().s.answer.done = true;
    dp().s.answer.err = sd_bus_error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    dp().s.answer.cookie = 0;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        // Any error answer, sd-bus's own NoReply at kCallTimeoutUs included,
        // is EIO with its name and text in err: only the part's own bound
        // reads as ETIMEDOUT.
        sd_bus_error_copy(&dp().s.answer.err, sd_bus_message_get_error(m));
        dp().s.answer.r = -EIO;
    } else {
        dp().s.answer.r = sd_bus_message_read(m, "u", &dp().s.answer.cookie);
        if (dp().s.answer.r > 0) dp().s.answer.r = 0;
    }
    const char *sender = sd_bus_message_get_sender(m);
    std::snprintf(dp().s.answer.owner, sizeof dp().s.answer.owner, "%s", sender ? sender : "");
    return 0;
}

// Sends Inhibit to the first service from i on that the round does not pass
// over; its answer comes to on_inhibit_reply.  Past the last service the
// round has failed.
void ask(size_t i) {
    if (i < std::size(kServices) && dp().s.skip_next) {
        dp().s.skip_next = false;
        ++i;
    }
    if (i >= std::size(kServices)) {
        round_failed(dp().s.round_reason, sizeof dp().s.round_reason);
        return;
    }
    const display_service &s = kServices[i];
    sd_bus_message *m = nullptr;
    int r = tav_bus_new_call(dp().s.bus, s.name, s.path, s.name, "Inhibit", &m);
    if (r >= 0)
        r = s.gnome ? sd_bus_message_append(m, "susu", TAV_APP_ID, 0u, dp().d.why, kGsmInhibitIdle)
                    : sd_bus_message_append(m, "ss", TAV_APP_ID, dp().d.why);
    end_step();
    if (r >= 0)
        r = sd_bus_call_async(dp().s.bus, nullptr, m, on_inhibit_reply, reinterpret_cast<void *>(dp().s.call_tag),
                              kCallTimeoutUs);
    sd_bus_message_unref(m);
    if (r < 0) {
        const sd_bus_error none{};
        answered(i, r, &none, 0, "");
        return;
    }
    dp().d.step = STEP_ASKING;
    dp().s.asking = static_cast<int>(i);
    dp().d.step_end_ms = tav_now_ms() + kAnswerBoundMs;
}

// NameOwnerChanged of one of the services: the holder going away makes the
// part unavailable; any of them getting an owner while not held makes the
// next tav_display_process() take the inhibitor again at once.  The unique
// name tells the holder from an owner that left before our take.
int on_owner_changed(sd_bus_message *m, void *, sd_bus_error *) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (!dp().d.wanted) return 0;
    if (dp().d.holder >= 0 && std::strcmp(name, kServices[dp().d.holder].name) == 0 &&
        std::strcmp(old_owner, dp().d.owner) == 0) {
        set_unavailable("%s went away", name);
        retry_from_start();
    }
    // An attempt under way plans what follows it itself.
    if (dp().d.display.state != TAV_DISPLAY_HELD && dp().d.step == STEP_NONE && *new_owner) dp().d.due_ms = tav_now_ms();
    return 0;
}

// The connection's failure while it was being set up: unavailable with
// why (an errno), and a retry.
void connect_failed(int err) {
    drop_bus();
    set_unavailable("cannot connect to the session bus: %s", std::strerror(err));
    schedule_retry();
}

// The bus answered our Hello: the owner watches, then the first service.
void connected(void) {
    end_step();
    for (const char *name : kWatched) {
        const int r = tav_bus_watch_owner(dp().s.bus, name, on_owner_changed, nullptr);
        if (r < 0) {
            connect_failed(-r);
            return;
        }
    }
    begin_round();
}

}  // namespace

void forget_step(void) {
    dp().d.step = STEP_NONE;
    dp().d.step_end_ms = -1;
    dp().s.asking = -1;
    ++dp().s.call_tag;
    dp().s.answer.done = false;
}

void end_step(void) {
    if (dp().s.answer.done) sd_bus_error_free(&dp().s.answer.err);
    forget_step();
}

void drop_bus(void) {
    tav_bus_drop(&dp().s.bus, &dp().s.bus_fd);
    end_step();
}

void open_bus(const char *address) {
    // libsystemd is loaded here, at the display part's first use, and not
    // by a host whose holds never keep the display on.  Without it the
    // display part is unavailable; the sleep inhibitor never needed it.
    if (!tav_sdbus_load()) {
        set_unavailable("libsystemd not available");
        return;
    }
    const int r = tav_bus_open(address, kCallTimeoutUs, true, &dp().s.bus, &dp().s.bus_fd);
    if (r < 0) {
        set_unavailable("cannot connect to the session bus: %s", std::strerror(-r));
        schedule_retry();
        return;
    }
    dp().d.step = STEP_CONNECTING;
    dp().d.step_end_ms = tav_now_ms() + kConnectBoundMs;
}

void begin_round(void) {
    dp().s.round_reason[0] = '\0';
    dp().s.skip_next = false;
    const size_t first = static_cast<size_t>(dp().s.first_service);
    dp().s.first_service = 0;
    ask(first);
}

void send_uninhibit(void) {
    if (!dp().s.bus || dp().d.holder < 0) return;
    const display_service &s = kServices[dp().d.holder];
    sd_bus_message *m = nullptr;
    int r = tav_bus_new_call(dp().s.bus, s.name, s.path, s.name, "UnInhibit", &m);
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_message_append(m, "u", dp().d.cookie);
    if (r >= 0) sd_bus_send(dp().s.bus, m, nullptr);
    sd_bus_message_unref(m);
}

void pump(int64_t now) {
    const int err = tav_bus_process(dp().s.bus, kProcessBatch);
    if (sd_bus_is_open(dp().s.bus) <= 0) {
        if (dp().d.step == STEP_X11) {  // the X server's outcome has the say
            tav_bus_drop(&dp().s.bus, &dp().s.bus_fd);
            return;
        }
        if (dp().d.step == STEP_CONNECTING) {
            connect_failed(err < 0 ? -err : ENOTCONN);
            return;
        }
        drop_bus();
        set_unavailable("lost the session bus");
        retry_from_start();
        return;
    }
    if (dp().s.answer.done) {
        inhibit_answer a = dp().s.answer;  // answered() ends the step, and with it dp().s.answer
        dp().s.answer.done = false;
        answered(static_cast<size_t>(dp().s.asking), a.r, &a.err, a.cookie, a.owner);
        sd_bus_error_free(&a.err);
        return;
    }
    if (dp().d.step == STEP_CONNECTING && sd_bus_is_ready(dp().s.bus) > 0) {
        connected();
    } else if (dp().d.step == STEP_CONNECTING && now >= dp().d.step_end_ms) {
        // sd-bus alone would wait through a slow authentication (25 s).
        connect_failed(ETIMEDOUT);
    } else if (dp().d.step == STEP_ASKING && now >= dp().d.step_end_ms) {
        const sd_bus_error none{};
        answered(static_cast<size_t>(dp().s.asking), -ETIMEDOUT, &none, 0, "");
    }
}

}  // namespace tav_display
