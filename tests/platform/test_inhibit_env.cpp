// SPDX-License-Identifier: MIT
// Which systemd-inhibit is run: the fixed places, then PATH, then the same
// for elogind-inhibit, and stub mode when none of them holds a program that
// runs.
// The runner and its helpers are in tav_inhibit_util.h.
#include "tav_inhibit_util.h"

namespace {

using namespace tavtest;

// ---- stub mode ----------------------------------------------------------------

TEST_F(Inhibit, ChildThatEndsAtOnceMeansStub) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "exit", 1);
        const int fds = open_fd_count();
        const take_result r = take();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.mech, "stub");
        EXPECT_EQ(wait_runs(1).size(), 1u) << "the fake was run";
        expect_no_children();
        EXPECT_EQ(open_fd_count(), fds);
        tav_plat_inhibit_off();
    });
}

TEST_F(Inhibit, DirectoryAtFixedPathMeansStub) {
    run_isolated({slot::noexec, slot::dir}, [] {
        const int fds = open_fd_count();
        const take_result r = take();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.mech, "stub");
        expect_no_children();  // the child that failed to exec was reaped
        EXPECT_EQ(open_fd_count(), fds);
        tav_plat_inhibit_off();
    });
}

// ---- the search: fixed places, then PATH --------------------------------------

// Lays out the candidates: cwd holds systemd-inhibit itself and
// bin/systemd-inhibit (never to be run: relative PATH elements are skipped);
// p0 holds a non-executable one, p1 an executable one.
// Ends in cwd.
void lay_out_candidates(const std::string &cwd) {
    make_dirs(cwd + "/bin");
    make_dirs(kStage + "/p0");
    make_dirs(kStage + "/p1");
    place_fake(cwd + "/systemd-inhibit");
    place_fake(cwd + "/bin/systemd-inhibit");
    write_file(kStage + "/p0/systemd-inhibit", "#!/bin/sh\n", 0644);
    place_fake(kStage + "/p1/systemd-inhibit");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

struct path_case {
    const char *name;
    const char *path;  // null: PATH unset
    const char *exe;   // null: stub
};

// Takes with PATH as the case sets it and checks what was run; *starts
// counts the programs started so far.
void expect_search(const path_case &c, size_t *starts) {
    if (c.path) setenv("PATH", c.path, 1);
    else unsetenv("PATH");
    const take_result r = take();
    EXPECT_EQ(r.rc, 0);
    if (!c.exe) {
        EXPECT_EQ(r.mech, "stub");
        // Nothing to start, so no start check either.
        EXPECT_LT(r.ms, 80);
        EXPECT_EQ(read_runs().size(), *starts) << "a program was started";
    } else {
        EXPECT_EQ(r.mech, "systemd-inhibit");
        const std::vector<fake_run> runs = wait_runs(++*starts);
        if (!runs.empty()) {
            EXPECT_EQ(runs.back().exe, c.exe);
        }
    }
    tav_plat_inhibit_off();
    expect_no_children();
}

TEST_F(Inhibit, SearchesPathOnlyAsTheRulesSay) {
    run_isolated(kNoFixedPath, [] {
        const std::string cwd = kStage + "/cwd";
        ASSERT_NO_FATAL_FAILURE(lay_out_candidates(cwd));
        const std::string p1 = kStage + "/p1/systemd-inhibit";
        const std::string p0p1 = kStage + "/p0:" + kStage + "/p1";
        const std::string gap_p1 = ":/nonexistent::" + kStage + "/p1:";
        const std::string rel_then_p1 = "bin:" + kStage + "/p1";
        const path_case cases[] = {
            {"unset", nullptr, nullptr},
            {"empty", "", nullptr},
            {"separators only", ":::", nullptr},
            {"empty element is not the current directory", "a::b", nullptr},
            {"leading and trailing separators", ":nowhere:", nullptr},
            {"relative element skipped", "bin", nullptr},
            {"current directory skipped", ".:./bin", nullptr},
            {"relative element skipped, an absolute one after it searched", rel_then_p1.c_str(), p1.c_str()},
            {"non-executable candidate passed over", p0p1.c_str(), p1.c_str()},
            {"empty and missing elements skipped", gap_p1.c_str(), p1.c_str()},
        };
        size_t starts = 0;
        for (const path_case &c : cases) {
            SCOPED_TRACE(c.name);
            expect_search(c, &starts);
        }
    });
}

TEST_F(Inhibit, FixedPathWinsOverPathListedFirst) {
    struct win_case {
        layout l;
        const char *exe;
    };
    const win_case cases[] = {
        {{slot::noexec, slot::fake}, kUsrLocal},
        {{slot::fake, slot::fake}, kUsrBin},
    };
    for (const win_case &c : cases) {
        SCOPED_TRACE(c.exe);
        run_isolated(c.l, [&c] {
            make_dirs(kStage + "/p1");
            place_fake(kStage + "/p1/systemd-inhibit");
            setenv("PATH", (kStage + "/p1:/usr/local/bin:/usr/bin").c_str(), 1);
            const take_result r = take();
            EXPECT_EQ(r.mech, "systemd-inhibit");
            const std::vector<fake_run> runs = wait_runs(1);
            if (!runs.empty()) {
                EXPECT_EQ(runs[0].exe, c.exe);
            }
            tav_plat_inhibit_off();
        });
    }
}

// elogind-inhibit is looked for only when no systemd-inhibit is found, in the
// same places, and run under its own name; the mechanism names it.
TEST_F(Inhibit, ElogindInhibitOnlyWhereNoSystemdInhibitIs) {
    struct elogind_case {
        const char *name;
        bool elogind_fixed;   // at /usr/local/bin/elogind-inhibit
        bool elogind_path;    // in a PATH folder
        bool systemd_path;    // systemd-inhibit in a later PATH folder
        const char *exe;      // what runs
        const char *mech;
    };
    const std::string fixed = "/usr/local/bin/elogind-inhibit";
    const std::string in_path = kStage + "/p0/elogind-inhibit";
    const std::string systemd = kStage + "/p1/systemd-inhibit";
    const elogind_case cases[] = {
        {"at a fixed place", true, false, false, fixed.c_str(), "elogind-inhibit"},
        {"on PATH", false, true, false, in_path.c_str(), "elogind-inhibit"},
        {"systemd-inhibit anywhere wins", true, true, true, systemd.c_str(), "systemd-inhibit"},
    };
    for (const elogind_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated(kNoFixedPath, [&] {
            make_dirs(kStage + "/p0");
            make_dirs(kStage + "/p1");
            if (c.elogind_fixed) place_fake(fixed);
            if (c.elogind_path) place_fake(in_path);
            if (c.systemd_path) place_fake(systemd);
            setenv("PATH", (kStage + "/p0:" + kStage + "/p1").c_str(), 1);
            const take_result r = take();
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.mech, c.mech);
            const std::vector<fake_run> runs = wait_runs(1);
            if (!runs.empty()) {
                EXPECT_EQ(runs[0].exe, c.exe);
                ASSERT_FALSE(runs[0].args.empty());
                EXPECT_EQ(runs[0].args[0], c.mech);
            }
            const tav_inhibit_info i = inhibit_info();
            EXPECT_STREQ(i.program, c.mech);
            tav_plat_inhibit_off();
            expect_no_children();
        });
    }
}

TEST_F(Inhibit, NotFoundIsStubWithItsReason) {
    run_isolated(kNoFixedPath, [] {
        unsetenv("PATH");
        ASSERT_EQ(tav_plat_inhibit_take(1, ""), 0);
        const tav_inhibit_info i = inhibit_info();
        EXPECT_EQ(i.state, TAV_INHIBIT_STUB);
        EXPECT_STREQ(i.reason, "systemd-inhibit not found");
        EXPECT_STREQ(i.why, "keep-awake");
        EXPECT_STREQ(i.what, "idle:sleep:handle-lid-switch");
        EXPECT_EQ(i.granted_ms, -1);
        // Nothing for the watcher to wait for: no child, no grant, no time.
        tav_wait w;
        tav_plat_inhibit_wait(&w, tav_now_ms());
        EXPECT_EQ(w.nfds, 0);
        EXPECT_EQ(w.due_ms, -1);
        tav_plat_inhibit_off();
    });
}

}  // namespace
