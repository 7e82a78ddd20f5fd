/* SPDX-License-Identifier: MIT */
// Helpers of the tests that run in the desktop session of
// tests/e2e/with-session.sh.
#ifndef TAV_SESSION_UTIL_H
#define TAV_SESSION_UTIL_H

#include "tav_test_util.h"

#include <velmora_tavrin.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavtest {

inline constexpr char SCREENSAVER[] = "org.freedesktop.ScreenSaver";
inline constexpr char SESSION_MANAGER[] = "org.gnome.SessionManager";

inline std::string env_or_empty(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Base fixture of the cases that need the session of
// tests/e2e/with-session.sh: a connection of the test's own to its session
// bus, for asking the session manager, and the screen saver service, which
// a case starts and stops itself.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (env_or_empty("TAV_E2E_SESSION") != "1")
            TAV_SKIP_OR_FAIL("needs the session of tests/e2e/with-session.sh");
        ASSERT_GE(sd_bus_open_user(&bus_), 0);
        ASSERT_TRUE(wait_inhibited(false, 3000)) << "the session is inhibited before the test";
    }
    void TearDown() override {
        stop_proxy();
        sd_bus_flush_close_unref(bus_);
    }

    // org.gnome.SessionManager.IsInhibited(idle): 1, 0, or -1 on error.
    int inhibited() {
        sd_bus_error err{};
        sd_bus_message *reply = nullptr;
        int yes = -1;
        if (sd_bus_call_method(bus_, SESSION_MANAGER, "/org/gnome/SessionManager", SESSION_MANAGER,
                               "IsInhibited", &err, &reply, "u", 8u) >= 0)
            if (sd_bus_message_read(reply, "b", &yes) < 0) yes = -1;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&err);
        return yes;
    }
    // Releases are asynchronous in the session: poll.
    bool wait_inhibited(bool want, int ms) {
        const int64_t end = tav_now_ms() + ms;
        while (inhibited() != (want ? 1 : 0)) {
            if (tav_now_ms() >= end) return false;
            usleep(20000);
        }
        return true;
    }
    bool has_owner(const char *name) {
        sd_bus_error err{};
        sd_bus_message *reply = nullptr;
        int yes = 0;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &err, &reply, "s", name) >= 0)
            if (sd_bus_message_read(reply, "b", &yes) < 0) yes = 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&err);
        return yes == 1;
    }
    bool wait_owner(const char *name, bool want, int ms) {
        const int64_t end = tav_now_ms() + ms;
        while (has_owner(name) != want) {
            if (tav_now_ms() >= end) return false;
            usleep(20000);
        }
        return true;
    }
    // Starts the screen saver service and waits until it owns its name.
    void start_proxy() {
        const std::string prog = env_or_empty("TAV_E2E_PROXY");
        ASSERT_FALSE(prog.empty()) << "TAV_E2E_PROXY is not set";
        proxy_ = fork();
        ASSERT_GE(proxy_, 0);
        if (proxy_ == 0) {
            execl(prog.c_str(), prog.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_owner(SCREENSAVER, true, 5000)) << prog << " did not take its name";
    }
    void stop_proxy(int sig = SIGTERM) {
        if (proxy_ <= 0) return;
        kill(proxy_, sig);
        waitpid(proxy_, nullptr, 0);
        proxy_ = -1;
        EXPECT_TRUE(wait_owner(SCREENSAVER, false, 3000));
    }

    sd_bus *bus_ = nullptr;
    pid_t proxy_ = -1;
};

}  // namespace tavtest

#endif  // TAV_SESSION_UTIL_H
