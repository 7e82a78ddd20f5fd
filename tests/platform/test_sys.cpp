// SPDX-License-Identifier: MIT
// tav_sys_fail(): which call fails, with what, how often, and the count.
#include "tav_internal.h"
#include "tav_sys_fail.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The failures are armed in the process-wide table tav_sys, so the reset after each test keeps one
// test's failure out of the next, even when a failed ASSERT leaves the body early.
class SysFail : public ::testing::Test {
protected:
    void TearDown() override { tav_sys_reset(); }
};

// kill(self, 0) five times: which calls failed, as "ok"/errno per call.
std::vector<int> five_kills() {
    std::vector<int> seen;
    // Signal 0 delivers nothing and only runs the checks, so the process can aim it at itself.
    // errno is read only after a failed call, so a 0 in the result always means success.
    for (int i = 0; i < 5; ++i) {
        errno = 0;
        seen.push_back(tav_sys.kill(getpid(), 0) == 0 ? 0 : errno);
    }
    return seen;
}

TEST_F(SysFail, FailsTheNthCallOnceOrFromThenOn) {
    struct fail_case {
        const char *what;
        int n, flags;
        std::vector<int> seen;
    };
    const fail_case cases[] = {
        {"third call, once", 3, TAV_FAIL_ONCE, {0, 0, EPERM, 0, 0}},
        {"third call, from then on", 3, TAV_FAIL_PERSIST, {0, 0, EPERM, EPERM, EPERM}},
        {"first call, once", 1, TAV_FAIL_ONCE, {EPERM, 0, 0, 0, 0}},
        {"count only", 0, TAV_FAIL_PERSIST, {0, 0, 0, 0, 0}},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Arming again starts the count afresh: each case expects 5 calls, not 10 or 15, and n is
        // counted from this point.
        ASSERT_EQ(tav_sys_fail("kill", c.n, EPERM, c.flags), 0);
        EXPECT_EQ(five_kills(), c.seen);
        EXPECT_EQ(tav_sys_calls("kill"), 5);
    }
    // The reset puts the real call back: nothing fails, nothing is counted.
    tav_sys_reset();
    EXPECT_EQ(five_kills(), std::vector<int>(5, 0));
    // The five kills just made went uncounted, so this is still the 5 of the last case: a reset
    // stops the counting but keeps the number.
    EXPECT_EQ(tav_sys_calls("kill"), 5);
}

TEST_F(SysFail, FailsEachEntryTheWayItsCallFails) {
    ASSERT_EQ(tav_sys_fail("opendir", 1, EMFILE, TAV_FAIL_ONCE), 0);
    errno = 0;
    EXPECT_EQ(tav_sys.opendir("/"), nullptr);
    EXPECT_EQ(errno, EMFILE);

    // Error-number entries report by their result and leave errno alone.
    ASSERT_EQ(tav_sys_fail("posix_spawn", 1, EAGAIN, TAV_FAIL_ONCE), 0);
    pid_t pid = 0;
    char *const argv[] = {const_cast<char *>("true"), nullptr};
    errno = 0;
    EXPECT_EQ(tav_sys.posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, nullptr), EAGAIN);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(pid, 0) << "the real call ran";
    EXPECT_EQ(tav_sys_calls("posix_spawn"), 1);

    EXPECT_EQ(tav_sys_fail("no_such_call", 1, EIO, TAV_FAIL_ONCE), -1);
    EXPECT_EQ(tav_sys_calls("no_such_call"), -1);
}

// The variadic entries pass their optional argument through to the real call.
TEST_F(SysFail, VariadicEntriesKeepTheirThirdArgument) {
    // Both entries are armed at once and count separately. With n = 2 the first call of each
    // reaches the real function and the second fails.
    ASSERT_EQ(tav_sys_fail("openat", 2, EACCES, TAV_FAIL_ONCE), 0);
    ASSERT_EQ(tav_sys_fail("fcntl", 2, EBADF, TAV_FAIL_ONCE), 0);
    char path[] = "/tmp/tav-sys-fail-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    const std::string file = std::string(path) + "/f";
    const int fd = tav_sys.openat(AT_FDCWD, file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The process umask applies to the mode too: 022 leaves 0640 whole, while 077 would turn it
    // into 0600 and fail this check.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode did not reach the real openat";
    EXPECT_EQ(tav_sys.openat(AT_FDCWD, file.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);

    EXPECT_EQ(tav_sys.fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(tav_sys.fcntl(fd, F_GETFL), -1);
    EXPECT_EQ(errno, EBADF);
    // The third call is past the single failure, so it reads the real flags; the count below
    // includes the failed call.
    EXPECT_NE(tav_sys.fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the flag did not reach the real fcntl";
    EXPECT_EQ(tav_sys_calls("fcntl"), 3);
    close(fd);
    unlink(file.c_str());
    rmdir(path);
}

}  // namespace
