// SPDX-License-Identifier: MIT
// The start of the library's bus connections: sd-bus's handshake reaches
// the bus line by line, its BEGIN only once every line before it has been
// answered, so that a bus filter that drops a client which pipelines BEGIN
// (xdg-dbus-proxy before 0.1.6, a Flatpak app's session bus) lets it in.
// Against a scripted stand-in for such a filter, and against the real
// xdg-dbus-proxy in front of a dbus-daemon of the test's own.
#include "platform/bus.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How the stand-in answers the lines of a handshake.
enum class Script {
    strict,     // as the bus does, and drops a client whose BEGIN comes before its answers
    rejecting,  // REJECTED to the AUTH line
    silent,     // never answers
};

// A stand-in bus at a socket of its own that takes one client: it answers
// the handshake by its script and records what it saw.
class FilterStandIn {
public:
    FilterStandIn(Script script, const std::string &name) : script_(script) {
        dir_ = testing::TempDir() + "tav-bus-XXXXXX";
        if (!mkdtemp(dir_.data())) return;
        path_ = dir_ + "/" + name;
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listen_fd_, 1) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~FilterStandIn() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }
    // Waits until the client's connection has ended (or timeout_ms passed).
    bool finished(int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!finished_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return finished_;
    }
    bool begin_seen() const { return begin_seen_; }
    bool begin_early() const { return begin_early_; }
    // What came after BEGIN: the first byte of the Hello message ('l' for a
    // little-endian message), or 0.
    char after_begin() const { return after_begin_; }

private:
    void serve() {
        pollfd p = {listen_fd_, POLLIN, 0};
        while (!done_ && poll(&p, 1, 50) == 0) {
        }
        if (done_) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string in;
        int unanswered = 0;
        while (!done_ && fd >= 0) {
            pollfd c = {fd, POLLIN, 0};
            if (poll(&c, 1, 50) <= 0) continue;
            char buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            if (begin_seen_) {
                if (!after_begin_) after_begin_ = buf[0];
                break;
            }
            in.append(buf, static_cast<size_t>(n));
            // Lines that came with this read: a BEGIN among them came before
            // their answers could have been read.
            int lines_in_read = 0;
            size_t eol;
            while ((eol = in.find("\r\n")) != std::string::npos) {
                std::string line = in.substr(0, eol);
                in.erase(0, eol + 2);
                if (!line.empty() && line[0] == '\0') line.erase(0, 1);
                if (line == "BEGIN") {
                    begin_seen_ = true;
                    begin_early_ = unanswered > 0 || lines_in_read > 0;
                    if (!in.empty()) after_begin_ = in[0];
                    break;
                }
                ++unanswered;
                ++lines_in_read;
                const std::string answer = answer_to(line);
                if (!answer.empty() && write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()))
                    --unanswered;
            }
            // As xdg-dbus-proxy 0.1.4 does: a client that began early is dropped.
            if (begin_early_ || after_begin_) break;
        }
        if (fd >= 0) close(fd);
        finished_ = true;
    }
    std::string answer_to(const std::string &line) const {
        if (script_ == Script::silent) return "";
        if (line.rfind("AUTH", 0) == 0) {
            if (script_ == Script::rejecting) return "REJECTED EXTERNAL\r\n";
            return line == "AUTH EXTERNAL" ? "DATA\r\n" : "OK 0123456789abcdef0123456789abcdef\r\n";
        }
        if (line.rfind("DATA", 0) == 0) return "OK 0123456789abcdef0123456789abcdef\r\n";
        if (line == "NEGOTIATE_UNIX_FD") return "AGREE_UNIX_FD\r\n";
        return "ERROR\r\n";
    }

    Script script_;
    std::string dir_, path_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> done_{false}, finished_{false};
    std::atomic<bool> begin_seen_{false}, begin_early_{false};
    std::atomic<char> after_begin_{0};
};

class BusStart : public testing::Test {
protected:
    void SetUp() override {
        char why[256] = "";
        if (!tav_sdbus_load(why, sizeof why)) GTEST_SKIP() << "no libsystemd: " << why;
    }
    void TearDown() override { tav_bus_drop(&bus_, &fd_); }
    // Opens a connection as the library's parts do; returns its result.
    int open(const std::string &address) { return tav_bus_open(address.c_str(), 0, true, &bus_, &fd_); }
    sd_bus *bus_ = nullptr;
    int fd_ = -1;
};

// BEGIN waits for the answers to every line before it, and what follows it
// (the Hello) goes to the real socket, whatever the path's bytes.
TEST_F(BusStart, BeginWaitsForTheAnswersAndTheHelloFollows) {
    for (const char *name : {"bus", "a,b=c;d"}) {
        SCOPED_TRACE(name);
        FilterStandIn filter(Script::strict, name);
        ASSERT_FALSE(filter.path().empty());
        // The address's value escapes the bytes that D-Bus addresses reserve.
        std::string address = "unix:path=";
        for (const char c : filter.path()) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02x", static_cast<unsigned char>(c));
            address += std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/-_.", c) ? std::string(1, c) : esc;
        }
        ASSERT_EQ(open(address + ",guid=0123456789abcdef0123456789abcdef"), 0);
        for (int i = 0; i < 50 && !filter.finished(10); ++i) tav_bus_process(bus_, 8);
        ASSERT_TRUE(filter.finished(2000));
        EXPECT_TRUE(filter.begin_seen());
        EXPECT_FALSE(filter.begin_early());
        EXPECT_EQ(filter.after_begin(), 'l');
        tav_bus_drop(&bus_, &fd_);
    }
}

// A bus that answers anything but DATA, OK or AGREE_UNIX_FD gets the rest of
// the handshake at once, as sd-bus would have sent it, and sd-bus sees the
// refusal; so does one that never answers, once the bound has passed.
TEST_F(BusStart, AnUnexpectedOrMissingAnswerHandsTheRestOnAtOnce) {
    struct Case {
        Script script;
        const char *what;
        int at_most_ms;
    };
    for (const Case &c : {Case{Script::rejecting, "rejected", 200}, Case{Script::silent, "silent", 2000}}) {
        SCOPED_TRACE(c.what);
        FilterStandIn filter(c.script, "bus");
        const auto t0 = Clock::now();
        const int r = open("unix:path=" + filter.path());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        ASSERT_EQ(r, 0);
        EXPECT_LT(ms, c.at_most_ms);
        for (int i = 0; i < 100 && !filter.begin_seen(); ++i) {
            tav_bus_process(bus_, 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(filter.begin_seen());
        if (c.script == Script::rejecting) {
            for (int i = 0; i < 100 && bus_ && sd_bus_is_open(bus_) > 0; ++i) {
                tav_bus_process(bus_, 8);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_LE(sd_bus_is_open(bus_), 0) << "sd-bus did not see the refusal";
        }
        tav_bus_drop(&bus_, &fd_);
    }
}

// Addresses other than a lone unix:path= are left to sd-bus, which fails on
// a socket that is not there as it always has.
TEST_F(BusStart, OtherAddressFormsAreSdBusOwn) {
    EXPECT_LT(open("unix:path=/nonexistent/tav-no-bus"), 0);
    EXPECT_EQ(bus_, nullptr);
    EXPECT_LT(open("unix:abstract=tav-no-such-bus-" + std::to_string(getpid())), 0);
    EXPECT_LT(open("unix:path=/nonexistent/a;unix:path=/nonexistent/b"), 0);
}

// A process of the test's own, ended at the end of the scope.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts argv with standard output into a pipe; returns the first line.
std::string start_reading_line(Child *child, const char *const argv[]) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    child->pid = fork();
    if (child->pid == 0) {
        dup2(out[1], 1);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    pollfd p = {out[0], POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    return line;
}

bool have_program(const char *path) { return access(path, X_OK) == 0; }

// Through the real xdg-dbus-proxy in front of a dbus-daemon of the test's
// own, the connection gets its unique name: the Hello was answered.
TEST_F(BusStart, ThroughTheRealBusFilter) {
    if (!have_program("/usr/bin/dbus-daemon") || !have_program("/usr/bin/xdg-dbus-proxy"))
        TAV_SKIP_OR_FAIL("needs dbus-daemon and xdg-dbus-proxy");
    Child daemon, proxy;
    const char *const daemon_argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    const std::string address = start_reading_line(&daemon, daemon_argv);
    ASSERT_FALSE(address.empty());
    const std::string path = testing::TempDir() + "tav-proxy-" + std::to_string(getpid());
    unlink(path.c_str());
    const char *const proxy_argv[] = {"xdg-dbus-proxy", address.c_str(), path.c_str(), nullptr};
    proxy.pid = fork();
    if (proxy.pid == 0) {
        execvp(proxy_argv[0], const_cast<char *const *>(proxy_argv));
        _exit(127);
    }
    for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
    ASSERT_EQ(open("unix:path=" + path), 0);
    const char *unique = nullptr;
    for (int i = 0; i < 500 && bus_ && sd_bus_get_unique_name(bus_, &unique) < 0; ++i) {
        tav_bus_process(bus_, 8);
        usleep(10000);
    }
    ASSERT_NE(bus_, nullptr);
    EXPECT_GT(sd_bus_is_open(bus_), 0);
    ASSERT_EQ(sd_bus_get_unique_name(bus_, &unique), 0);
    EXPECT_EQ(std::string(unique).rfind(":1.", 0), 0u) << unique;
    unlink(path.c_str());
}

}  // namespace
