// SPDX-License-Identifier: MIT
// The search of PATH for systemd-inhibit on hostile hosts: elements too long
// for a candidate, directories of that name, a PATH longer than a page.
//
// Each case runs in a child with its own mount namespace, where the fixed
// places of systemd-inhibit hold nothing executable: /usr/bin/systemd-inhibit
// (also /bin's, through the /bin link) is covered by a file of mode 0644 and
// /usr/local/bin by a tmpfs, which also holds the scratch directories.  The
// stand-in tav_fake_inhibit is bind-mounted where a case wants a program, and
// its log tells which path was run.
#include "tav_internal.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kStage = "/usr/local/bin/.tav";
const std::string kLog = kStage + "/log";

void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// An empty file of the given mode at path.
bool make_file(const std::string &path, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    fchmod(fd, mode);
    close(fd);
    return true;
}

// Makes path run the fake: an empty file with the fake bind-mounted over it.
void place_fake(const std::string &path) {
    make_dirs(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(make_file(path, 0755)) << path << ": " << std::strerror(errno);
    ASSERT_EQ(mount(TAV_FAKE_INHIBIT, path.c_str(), nullptr, MS_BIND, nullptr), 0) << path << ": " << std::strerror(errno);
}

// Hides the fixed places; PATH is left for the case to set.
void hide_fixed_places() {
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    make_dirs(kStage);
    struct stat st;
    if (stat("/usr/bin/systemd-inhibit", &st) == 0) {
        ASSERT_TRUE(make_file(kStage + "/noexec", 0644));
        ASSERT_EQ(mount((kStage + "/noexec").c_str(), "/usr/bin/systemd-inhibit", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    }
    setenv("TAV_FAKE_LOG", kLog.c_str(), 1);
    unsetenv("TAV_FAKE_MODE");
}

// The paths the fake was run at, in order, from its log.
std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream f(kLog);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("exe=", 0) == 0) out.push_back(line.substr(4));
    return out;
}

// Takes the inhibitor with PATH set to path and returns the mechanism; the
// fake logs before the take's start check ends, or soon after.
std::string take_with_path(const std::string &path) {
    setenv("PATH", path.c_str(), 1);
    char mech[TAV_MECHANISM_SIZE] = "";
    EXPECT_EQ(tav_plat_inhibit_on(0, mech, sizeof mech), 0);
    for (int i = 0; i < 2000 && std::strcmp(mech, "systemd-inhibit") == 0 && runs().empty(); ++i) usleep(2000);
    return mech;
}

// Takes the inhibitor with PATH set to path and expects the fake placed at
// good to be the one program run.
void expect_found(const std::string &good, const std::string &path) {
    EXPECT_EQ(take_with_path(path), "systemd-inhibit");
    EXPECT_EQ(runs(), std::vector<std::string>{good});
}

// Runs body in a child with its own mount namespace; fails the test when the
// body reported a failure, crashed or hung.
void run_hidden(const std::function<void()> &body) {
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(60);
        if (unshare(CLONE_NEWNS) != 0) _exit(2);
        hide_fixed_places();
        if (!::testing::Test::HasFailure()) body();
        tav_plat_inhibit_off();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "namespaced body failed (above), status " << st;
}

class PathSearch : public ::testing::Test {
protected:
    void SetUp() override { TAV_REQUIRE_MOUNT_NS(); }
};

// A directory whose candidate exceeds 511 bytes, while its cut to 511 bytes
// ends in ".../systemd-inhi", which is an executable file.  The element is
// skipped, and a later one is still searched.
TEST_F(PathSearch, OverLongElementIsSkippedNeverCut) {
    run_hidden([] {
        const std::string dir = kStage + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                                std::string(498 - kStage.size() - 403, 'f');
        ASSERT_EQ(dir.size(), 498u);
        const std::string cut = dir + "/systemd-inhi";
        ASSERT_EQ(cut.size(), 511u);
        place_fake(cut);
        EXPECT_EQ(take_with_path(dir), "stub");
        EXPECT_TRUE(runs().empty()) << "ran " << runs()[0];
        tav_plat_inhibit_off();

        const std::string good = kStage + "/good/systemd-inhibit";
        place_fake(good);
        expect_found(good, dir + ":" + kStage + "/good");
    });
}

// A directory named systemd-inhibit, in PATH or at a fixed place, is passed
// over and the search goes on.
TEST_F(PathSearch, DirectoryOfThatNameIsPassedOver) {
    run_hidden([] {
        make_dirs(kStage + "/p0/systemd-inhibit");
        make_dirs("/usr/local/bin/systemd-inhibit");
        const std::string good = kStage + "/p1/systemd-inhibit";
        place_fake(good);
        expect_found(good, kStage + "/p0:" + kStage + "/p1");
    });
}

// PATH is searched to its end, however long: here its only valid element
// comes after more than a page of others.
TEST_F(PathSearch, LongPathIsSearchedToItsEnd) {
    run_hidden([] {
        std::string path;
        while (path.size() < 5000) path += "/nonexistent/" + std::to_string(path.size()) + ":";
        const std::string good = kStage + "/last/systemd-inhibit";
        place_fake(good);
        path += kStage + "/last";
        ASSERT_GT(path.size(), 4096u);
        expect_found(good, path);
    });
}

}  // namespace
