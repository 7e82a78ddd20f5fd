// SPDX-License-Identifier: MIT
// dlclose during a hold: the library stays loaded (it is linked with
// -z nodelete), its watcher goes on running, and a later dlopen finds the same
// hold and can end it.  This program does not link the library: each case
// loads it afresh in a forked child.  As root the child also gets a mount
// namespace where /usr/bin/systemd-inhibit is the stand-in tav_fake_inhibit,
// so that a real inhibitor child exists whose end can be checked.
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The library's entry points, looked up in one dlopen of it.
struct lib {
    void *handle = nullptr;
    int (*on)(const char *) = nullptr;
    int (*off)() = nullptr;
    char *(*status)() = nullptr;
    void (*free_string)(char *) = nullptr;
};

lib open_lib() {
    lib l;
    l.handle = dlopen(TAV_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(l.handle, nullptr) << dlerror();
    if (!l.handle) return l;
    l.on = reinterpret_cast<int (*)(const char *)>(dlsym(l.handle, "tav_on"));
    l.off = reinterpret_cast<int (*)()>(dlsym(l.handle, "tav_off"));
    l.status = reinterpret_cast<char *(*)()>(dlsym(l.handle, "tav_status"));
    l.free_string = reinterpret_cast<void (*)(char *)>(dlsym(l.handle, "tav_free_string"));
    EXPECT_TRUE(l.on && l.off && l.status && l.free_string);
    return l;
}

// The status report through a fresh dlopen, which is closed again.
std::string status_after_reopen() {
    lib l = open_lib();
    if (!l.status) return "";
    char *s = l.status();
    const std::string out = s ? s : "";
    l.free_string(s);
    EXPECT_EQ(dlclose(l.handle), 0);
    return out;
}

bool still_loaded() {
    void *h = dlopen(TAV_SHARED_LIB, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// In the child, as root: /usr/bin/systemd-inhibit becomes the fake, which
// holds until its standard input ends.  Returns whether it did.
bool use_fake_inhibitor() {
    struct stat st;
    if (!tavtest::can_unshare_mounts() || stat("/usr/bin/systemd-inhibit", &st) != 0) return false;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    unsetenv("TAV_FAKE_MODE");
    unsetenv("TAV_FAKE_LOG");
    return mount(TAV_FAKE_INHIBIT, "/usr/bin/systemd-inhibit", nullptr, MS_BIND, nullptr) == 0;
}

struct unload_case {
    const char *what;
    std::string options;  // for tav_on
    std::string mode;     // as the report names it
    int expire_ms;        // > 0: the hold ends by itself after this long
};

// Takes the hold, unloads, lets the watcher run past a poll or the timer,
// then checks the hold through a new dlopen and ends it there.  own_children
// are the test's children that are no inhibitor.
void take_unload_and_find(const unload_case &c, int own_children) {
    const bool fake = use_fake_inhibitor();
    lib l = open_lib();
    if (!l.on) return;
    ASSERT_EQ(l.on(c.options.c_str()), 1);
    if (fake) {
        EXPECT_EQ(tavtest::count_children(), own_children + 1) << "the inhibitor child";
    }
    ASSERT_EQ(dlclose(l.handle), 0);
    EXPECT_TRUE(still_loaded()) << "dlclose unloaded the library";
    usleep(700 * 1000);  // past the 500 ms poll of a process-bound hold
    const std::string during = status_after_reopen();
    EXPECT_NE(during.find("\"active\":1"), std::string::npos) << during;
    EXPECT_NE(during.find("\"mode\":\"" + c.mode + "\""), std::string::npos) << during;
    if (fake) {
        EXPECT_NE(during.find("\"mechanism\":\"systemd-inhibit\""), std::string::npos) << during;
    }
    if (c.expire_ms > 0) {
        usleep(static_cast<useconds_t>(c.expire_ms) * 1000);  // the watcher ends it: library code runs
        const std::string after = status_after_reopen();
        EXPECT_NE(after.find("\"active\":0"), std::string::npos) << after;
    }
    lib again = open_lib();
    if (again.off) {
        EXPECT_EQ(again.off(), 1);
    }
    EXPECT_EQ(tavtest::count_children(), own_children) << "an inhibitor was left behind";
    if (again.handle) dlclose(again.handle);
}

// Runs the case in a forked child that loads the library itself; the child
// must neither crash nor hang.
void run_case(const unload_case &c, int own_children) {
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);
        take_unload_and_find(c, own_children);
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << c.what << ": " << (WIFSIGNALED(st) ? "ended on signal " + std::to_string(WTERMSIG(st)) : "failures above");
}

TEST(Unload, DlcloseDuringEachKindOfHold) {
    if (!tavtest::can_unshare_mounts() && tavtest::in_ci()) FAIL() << "required under CI=true: " << tavtest::mount_ns_gap();
    run_case({"indefinite", "", "indefinite", 0}, 0);
    run_case({"minutes", "{\"mode\":\"minutes\",\"seconds\":2}", "minutes", 2000}, 0);

    // The watched process is a child of the test program, so it is the
    // forked case's sibling, not its child.
    const pid_t watched = fork();
    ASSERT_GE(watched, 0);
    if (watched == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
    }
    run_case({"while_pid", "{\"mode\":\"while_pid\",\"pid\":" + std::to_string(watched) + "}", "while_pid", 0}, 0);
    kill(watched, SIGKILL);
    waitpid(watched, nullptr, 0);
}

// Handle holds through a dlclose: their thread goes on (it ends the timed
// one), and a later dlopen ends them with the handles of the first.
void handle_holds_unload_and_find() {
    struct handle_lib {
        void *handle;
        void *(*on)(const char *);
        int (*off)(void *);
        char *(*report)(const void *);
        void (*free_string)(char *);
    };
    auto open_handles = [] {
        handle_lib l{dlopen(TAV_SHARED_LIB, RTLD_NOW | RTLD_LOCAL), nullptr, nullptr, nullptr, nullptr};
        if (!l.handle) return l;
        l.on = reinterpret_cast<void *(*)(const char *)>(dlsym(l.handle, "tav_hold_on"));
        l.off = reinterpret_cast<int (*)(void *)>(dlsym(l.handle, "tav_hold_off"));
        l.report = reinterpret_cast<char *(*)(const void *)>(dlsym(l.handle, "tav_hold_report"));
        l.free_string = reinterpret_cast<void (*)(char *)>(dlsym(l.handle, "tav_free_string"));
        return l;
    };
    // No call to logind here: each hold runs its own (stand-in) program.
    const bool fake = use_fake_inhibitor();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    handle_lib l = open_handles();
    ASSERT_TRUE(l.on && l.off && l.report && l.free_string) << dlerror();
    void *timed = l.on("{\"mode\":\"minutes\",\"seconds\":1}");
    void *kept = l.on("{\"name\":\"kept\"}");
    ASSERT_TRUE(timed && kept);
    if (fake) {
        EXPECT_EQ(tavtest::count_children(), 2) << "each hold's child";
    }
    ASSERT_EQ(dlclose(l.handle), 0);
    EXPECT_TRUE(still_loaded()) << "dlclose unloaded the library";
    usleep(1500 * 1000);  // the holds' thread ends the timed one: library code runs
    handle_lib again = open_handles();
    ASSERT_TRUE(again.report);
    char *text = again.report(timed);
    const std::string after = text ? text : "";
    again.free_string(text);
    EXPECT_NE(after.find("\"active\":0"), std::string::npos) << after;
    if (fake) {
        EXPECT_EQ(tavtest::count_children(), 1) << "the timed hold's child was left behind";
    }
    EXPECT_EQ(again.off(timed), 1);
    EXPECT_EQ(again.off(kept), 1);
    EXPECT_EQ(tavtest::count_children(), 0) << "an inhibitor was left behind";
    dlclose(again.handle);
}

TEST(Unload, DlcloseDuringHandleHolds) {
    if (!tavtest::can_unshare_mounts() && tavtest::in_ci()) FAIL() << "required under CI=true: " << tavtest::mount_ns_gap();
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);
        handle_holds_unload_and_find();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << (WIFSIGNALED(st) ? "ended on signal " + std::to_string(WTERMSIG(st)) : "failures above");
}

// The shared object carries the flag that makes dlclose leave it mapped.
TEST(Unload, LibraryIsMarkedNodelete) {
    FILE *p = popen("readelf -d '" TAV_SHARED_LIB "' 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    if (out.empty()) GTEST_SKIP() << "readelf is not available (status " << rc << ")";
    EXPECT_NE(out.find("NODELETE"), std::string::npos) << out;
}

}  // namespace
