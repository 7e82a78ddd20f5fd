// SPDX-License-Identifier: MIT
// libsystemd is loaded only for what uses it: a host whose holds never keep
// the display on maps none of it; one whose hold does loads it at that first
// use; and without it the display part says so while the sleep inhibitor
// holds as ever.  This program links no libsystemd of its own, and each case
// runs in a fresh process (the namespaced runner forks), so /proc/self/maps
// shows only what the library loaded.
#include "platform/sdbus.h"
#include "tav_inhibit_util.h"
#include "tav_process_util.h"
#include "tav_sys_fail.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using namespace tavtest;

// Whether any libsystemd is mapped into this process.
bool libsystemd_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libsystemd.so") != std::string::npos) return true;
    return false;
}

// A session bus address that names no socket: the display part loads sd-bus
// and then fails to connect, with no session needed.
void no_such_session_bus() { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tav-no-bus", 1); }

// Holds of every mode without the display part, with their inhibitor held
// (the stand-in grants), map no libsystemd, even with a session bus at hand.
// No system bus either (its socket hidden in the runner's mount namespace):
// with one, the watch for the login manager going away uses sd-bus.
TEST_F(Inhibit, HoldsWithoutTheDisplayMapNoLibsystemd) {
    run_isolated(kFakeAtUsrBin, [] {
        no_such_session_bus();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        struct stat st {};
        if (stat("/run/dbus", &st) == 0 && S_ISDIR(st.st_mode)) {
            ASSERT_EQ(mount("tmpfs", "/run/dbus", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        }
        for (const char *options : {static_cast<const char *>(nullptr), R"({"mode":"minutes","minutes":5})",
                                    R"({"mode":"while_pid","pid":1})"}) {
            SCOPED_TRACE(options ? options : "(none)");
            ASSERT_EQ(tav_on(options), 1) << tav_last_error();
            EXPECT_TRUE(wait_part("inhibitor", "state", "held", 2000));
            usleep(50 * 1000);  // a few watcher passes
            EXPECT_FALSE(libsystemd_mapped());
            tav_off();
        }
        EXPECT_FALSE(tav_sdbus_loaded());
    });
}

// A hold that keeps the display on loads libsystemd at the display part's
// first attempt.
TEST_F(Inhibit, KeepDisplayLoadsLibsystemd) {
    run_isolated(kFakeAtUsrBin, [] {
        no_such_session_bus();
        ASSERT_EQ(tav_on(R"({"keep_display":true})"), 1) << tav_last_error();
        EXPECT_TRUE(wait_part("display", "state", "unavailable", 2000));
        EXPECT_NE(part_text("display", "reason").find("cannot connect to the session bus"), std::string::npos)
            << part_text("display", "reason");
        EXPECT_TRUE(libsystemd_mapped());
        tav_off();
    });
}

// Without libsystemd (its dlopen fails) the display part is unavailable with
// that reason, and the sleep inhibitor is held all the same.
TEST_F(Inhibit, MissingLibsystemdIsADisplayReason) {
    run_isolated(kFakeAtUsrBin, [] {
        no_such_session_bus();
        tav_sys_fail("dlopen", 1, ENOENT, TAV_FAIL_PERSIST);
        ASSERT_EQ(tav_on(R"({"keep_display":true})"), 1) << tav_last_error();
        EXPECT_TRUE(wait_part("display", "state", "unavailable", 2000));
        EXPECT_EQ(part_text("display", "reason"), "libsystemd not available");
        EXPECT_EQ(part_text("inhibitor", "state"), "held");
        EXPECT_TRUE(hold_active());
        EXPECT_FALSE(libsystemd_mapped());
        tav_off();
        tav_sys_reset();
    });
}

}  // namespace
