// SPDX-License-Identifier: MIT
// Handle holds where no call to logind can be made (no system bus): each
// runs the login manager's program as a child of its own, beside the
// default hold's, loses it and takes it again on its own, and ends only its
// own at tav_hold_off.  The stand-in systemd-inhibit holds at /usr/bin.
// The runner and its helpers are in tav_inhibit_util.h.
#include "tav_inhibit_util.h"

#include <yyjson.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

using namespace tavtest;

// A member of a hold's report by path ("inhibitor/pid"), as text.
std::string hold_member(const tav_hold *h, const char *path) {
    char *text = tav_hold_report(h);
    std::string out = "<no report>";
    if (text) {
        yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
        char pointer[96];
        std::snprintf(pointer, sizeof pointer, "/%s", path);
        yyjson_val *v = doc ? yyjson_ptr_get(yyjson_doc_get_root(doc), pointer) : nullptr;
        out = !v ? "<missing>" : yyjson_is_str(v) ? yyjson_get_str(v) : std::to_string(yyjson_get_sint(v));
        yyjson_doc_free(doc);
        tav_free_string(text);
    }
    return out;
}

bool wait_member(const tav_hold *h, const char *path, const std::string &want, int timeout_ms) {
    const int64_t until = mono_ms() + timeout_ms;
    while (hold_member(h, path) != want) {
        if (mono_ms() > until) return false;
        usleep(2000);
    }
    return true;
}

TEST_F(Inhibit, HandleHoldsWithoutLogindEachRunTheProgram) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "hold", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
        ASSERT_EQ(tav_on("{\"name\":\"default\"}"), 1) << tav_last_error();
        tav_hold *a = tav_hold_on("{\"name\":\"alpha\"}");
        tav_hold *b = tav_hold_on("{\"name\":\"beta\",\"lid\":true}");
        ASSERT_TRUE(a && b) << tav_last_error();
        const std::vector<fake_run> runs = wait_runs(3);
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[1].args.at(6), "alpha");
        EXPECT_EQ(runs[2].args.at(2), "idle:sleep:handle-lid-switch");
        EXPECT_EQ(runs[2].args.at(6), "beta");
        for (const tav_hold *h : {a, b}) {
            EXPECT_TRUE(wait_member(h, "mechanism", "systemd-inhibit", 5000)) << hold_member(h, "inhibitor/reason");
            EXPECT_EQ(hold_member(h, "inhibitor/interface"), "org.freedesktop.login1");
        }
        const pid_t pa = std::stoi(hold_member(a, "inhibitor/pid"));
        const pid_t pb = std::stoi(hold_member(b, "inhibitor/pid"));
        EXPECT_EQ(pa, runs[1].pid);
        EXPECT_EQ(pb, runs[2].pid);
        // None of the children is taken for a process of the name.
        EXPECT_EQ(tav_plat_find_process("systemd-inhibit"), -1);

        // A lost child is alpha's alone, and taken again at once.
        kill(pa, SIGKILL);
        EXPECT_TRUE(wait_member(a, "inhibitor/retakes", "1", 5000));
        EXPECT_TRUE(wait_member(a, "inhibitor/state", "held", 5000)) << hold_member(a, "inhibitor/reason");
        EXPECT_EQ(hold_member(a, "inhibitor/losses"), "1");
        EXPECT_NE(hold_member(a, "inhibitor/pid"), std::to_string(pa));
        EXPECT_EQ(hold_member(b, "inhibitor/pid"), std::to_string(pb));
        EXPECT_EQ(hold_member(b, "inhibitor/losses"), "0");

        // Each end ends its own child; the default hold's stays.
        EXPECT_EQ(tav_hold_off(b), 1);
        EXPECT_TRUE(wait_gone(pb, 2000));
        EXPECT_EQ(tav_hold_off(a), 1);
        EXPECT_EQ(my_children().size(), 1u) << describe(my_children());
        tav_off();
        expect_no_children();
    });
}

// A forked copy keeps none of the holds' children: its copies of their
// descriptors are closed, and ending its copy of the library ends nothing.
TEST_F(Inhibit, ForkedCopyKeepsNoneOfTheHoldsChildren) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "hold", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
        tav_hold *a = tav_hold_on("{\"name\":\"alpha\"}");
        ASSERT_NE(a, nullptr) << tav_last_error();
        ASSERT_TRUE(wait_member(a, "mechanism", "systemd-inhibit", 5000));
        const int fds = open_fd_count();
        const pid_t copy = fork();
        ASSERT_GE(copy, 0);
        if (copy == 0) {
            // Its own descriptors beside the inherited ones: the library's
            // copies of the child's pipes and pidfd are gone.
            const bool closed = open_fd_count() < fds;
            const bool refused = tav_hold_off(a) == 0;
            _exit(closed && refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(copy, &status, 0), copy);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(hold_member(a, "inhibitor/state"), "held");
        EXPECT_EQ(tav_hold_off(a), 1);
        expect_no_children();
    });
}

}  // namespace
