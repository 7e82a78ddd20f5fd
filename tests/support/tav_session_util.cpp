// SPDX-License-Identifier: MIT
// The session tests' fixture (see tav_session_util.h).
#include "tav_session_util.h"

#include <velmora_tavrin.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace tavtest {

// Runs session cases against a live session bus: SetUp connects and insists on a session that
// nothing inhibits, and the wait helpers poll the single queries inhibited and has_owner until a
// deadline. Cases start the proxy themselves. TearDown stops it before dropping the connection,
// because stop_proxy still asks the bus about the name.
std::string env_or_empty(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

void SessionTest::SetUp() {
    if (env_or_empty("TAV_E2E_SESSION") != "1")
        TAV_SKIP_OR_FAIL("needs the session of tests/e2e/with-session.sh");
    ASSERT_GE(sd_bus_open_user(&bus_), 0);
    ASSERT_TRUE(wait_inhibited(false, 3000)) << "the session is inhibited before the test";
}

void SessionTest::TearDown() {
    stop_proxy();
    // gtest calls TearDown after a skipped or failed SetUp too; bus_ may then be null, which
    // sd-bus accepts.
    sd_bus_flush_close_unref(bus_);
}

int SessionTest::inhibited(uint32_t flag) {
    sd_bus_error err{};
    sd_bus_message *reply = nullptr;
    int yes = -1;
    if (sd_bus_call_method(bus_, SESSION_MANAGER, "/org/gnome/SessionManager", SESSION_MANAGER,
                           "IsInhibited", &err, &reply, "u", flag) >= 0)
        if (sd_bus_message_read(reply, "b", &yes) < 0) yes = -1;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return yes;
}

bool SessionTest::wait_flag(uint32_t flag, bool want, long long ms) {
    const int64_t end = tav_now_ms() + ms;
    // An error gives -1, which matches neither wanted value, so a failing call is retried until
    // the deadline.
    while (inhibited(flag) != (want ? 1 : 0)) {
        if (tav_now_ms() >= end) return false;
        usleep(10000);
    }
    return true;
}

bool SessionTest::wait_inhibited(bool want, int ms) { return wait_flag(8, want, ms); }

bool SessionTest::has_owner(const char *name) {
    sd_bus_error err{};
    sd_bus_message *reply = nullptr;
    // Unlike in inhibited(), an error reads as a plain no.
    int yes = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &err, &reply, "s", name) >= 0)
        if (sd_bus_message_read(reply, "b", &yes) < 0) yes = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return yes == 1;
}

bool SessionTest::wait_owner(const char *name, bool want, int ms) {
    const int64_t end = tav_now_ms() + ms;
    while (has_owner(name) != want) {
        if (tav_now_ms() >= end) return false;
        usleep(20000);
    }
    return true;
}

void SessionTest::start_proxy() {
    const std::string prog = env_or_empty("TAV_E2E_PROXY");
    ASSERT_FALSE(prog.empty()) << "TAV_E2E_PROXY is not set";
    proxy_ = fork();
    ASSERT_GE(proxy_, 0);
    if (proxy_ == 0) {
        execl(prog.c_str(), prog.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails; _exit keeps the forked copy from running the test
        // program's exit handlers.
        _exit(127);
    }
    ASSERT_TRUE(wait_owner(SCREENSAVER, true, 5000)) << prog << " did not take its name";
}

void SessionTest::stop_proxy(int sig) {
    // Lets TearDown follow a case that stopped the proxy itself, and keeps -1 away from kill,
    // where it means every process it may signal.
    if (proxy_ <= 0) return;
    kill(proxy_, sig);
    waitpid(proxy_, nullptr, 0);
    proxy_ = -1;
    EXPECT_TRUE(wait_owner(SCREENSAVER, false, 3000));
}

}  // namespace tavtest
