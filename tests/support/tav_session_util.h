/* SPDX-License-Identifier: MIT */
// Helpers of the tests that run in the desktop session of
// tests/e2e/with-session.sh.
#ifndef TAV_SESSION_UTIL_H
#define TAV_SESSION_UTIL_H

#include "tav_test_util.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <csignal>
#include <string>

#include <sys/types.h>

namespace tavtest {

inline constexpr char SCREENSAVER[] = "org.freedesktop.ScreenSaver";
inline constexpr char SESSION_MANAGER[] = "org.gnome.SessionManager";

// The value of environment variable name, or "".
std::string env_or_empty(const char *name);

// Base fixture of the cases that need the session of
// tests/e2e/with-session.sh: a connection of the test's own to its session
// bus, for asking the session manager, and the screen saver service, which
// a case starts and stops itself.
class SessionTest : public ::testing::Test {
protected:
    // Skips (fails under CI=true) outside the session; connects to its bus
    // and waits until nothing inhibits it.
    void SetUp() override;
    void TearDown() override;

    // org.gnome.SessionManager.IsInhibited(flag; 8: idle): 1, 0, or -1 on
    // error.
    int inhibited(uint32_t flag = 8);
    // Polls inhibited() until it is want (releases are asynchronous in the
    // session); false after ms.
    bool wait_inhibited(bool want, int ms);
    // The same for flag.
    bool wait_flag(uint32_t flag, bool want, long long ms);
    // Whether name has an owner on the session bus.
    bool has_owner(const char *name);
    // Polls has_owner(name) until it is want; false after ms.
    bool wait_owner(const char *name, bool want, int ms);
    // Starts the screen saver service and waits until it owns its name.
    void start_proxy();
    // Stops it with sig and waits until its name is gone.
    void stop_proxy(int sig = SIGTERM);

    sd_bus *bus_ = nullptr;
    pid_t proxy_ = -1;
};

}  // namespace tavtest

#endif  // TAV_SESSION_UTIL_H
