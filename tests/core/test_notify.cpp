// SPDX-License-Identifier: MIT
// The notification descriptor: readable on every change the watcher makes,
// one per process.
#include "core_test.h"

#include <gtest/gtest.h>

#include <yyjson.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Whether fd is readable now; empties it when it is.
bool drain(int fd) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char buf[3];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    return true;
}

int64_t member_int(const std::string &text, const char *part, const char *key) {
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    const int64_t v = yyjson_get_sint(yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), part), key));
    yyjson_doc_free(doc);
    return v;
}

using Notify = coretest::Fixture;

// One descriptor per process; the watcher's changes make it readable (a loss
// and its retake, the hold's own end), the host's own calls do not; the
// losses and retakes are the hold's.
TEST_F(Notify, ReadableOnEveryChangeTheWatcherMakes) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 3) << tav_last_error();
    EXPECT_EQ(tav_notify_fd(), fd);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    drain(fd);
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":10})"), 1);
    settle();
    EXPECT_FALSE(drain(fd));
    fake::fire_inhibit_event(TAV_INHIBIT_EVENT_LOST);
    ASSERT_TRUE(eventually([&] { return drain(fd); }));
    ASSERT_TRUE(eventually([] { return fake::retakes() == 1; }));
    const std::string text = report_text();
    EXPECT_EQ(member_int(text, "inhibitor", "losses"), 1) << text;
    EXPECT_EQ(member_int(text, "inhibitor", "retakes"), 1) << text;
    drain(fd);
    fake::set_clock_ms(fake::kStartMs + 10000);
    ASSERT_TRUE(eventually([&] { return drain(fd); }));
    EXPECT_TRUE(coretest::wait_released(3000));
    EXPECT_EQ(member_int(report_text(), "inhibitor", "retakes"), 0);
    EXPECT_EQ(member_int(report_text(), "inhibitor", "losses"), 0);
    EXPECT_EQ(tav_off(), 1);
    EXPECT_FALSE(drain(fd));
    EXPECT_EQ(tav_notify_fd(), fd);
}

// A forked child closes the parent's pipe and makes its own on its first call.
TEST_F(Notify, ForkedChildGetsItsOwn) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool parent_copy_closed = fcntl(fd, F_GETFD) < 0;
        const int mine = tav_notify_fd();
        _exit(parent_copy_closed && mine >= 0 && tav_notify_fd() == mine ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(tav_notify_fd(), fd);
}

}  // namespace
