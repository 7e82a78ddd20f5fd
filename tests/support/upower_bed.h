/* SPDX-License-Identifier: MIT */
// The real upowerd over umockdev's power supplies, for gtest programs: runs
// tests/e2e/upower_bed.py on the system bus of this process (that of
// DBUS_SYSTEM_BUS_ADDRESS, else the default socket, as with-logind.sh makes
// it) and drives it through its stdin.  Each call returns once UPower has
// published the change (its signal is out), or false with why in error.
#ifndef TAV_UPOWER_BED_H
#define TAV_UPOWER_BED_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TAV_SOURCE_DIR
#error "upower_bed.h needs TAV_SOURCE_DIR (the tests' CMake defines it)"
#endif

extern char **environ;

namespace tavtest {

struct UpowerBed {
    pid_t pid = -1;
    int to = -1;         // its stdin
    int from = -1;       // its stdout
    bool missing = false;  // start found no upowerd or umockdev (the bed exited 77)
    std::string error;   // why the last call failed
    std::string pending;  // read past the last line

    UpowerBed() = default;
    UpowerBed(const UpowerBed &) = delete;
    UpowerBed &operator=(const UpowerBed &) = delete;
    ~UpowerBed() { stop(); }

    // Starts the bed with the mains supply online or not and the battery at
    // percent; true once upowerd answers ("ready"), within 20 s.
    bool start(bool ac_online, int percent) {
        stop();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]), close(in[1]);
            return fail(std::string("pipe: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string script = std::string(TAV_SOURCE_DIR) + "/tests/e2e/upower_bed.py";
        const std::string ac = ac_online ? "1" : "0", pct = std::to_string(percent);
        const char *argv[] = {"/usr/bin/python3", script.c_str(), "--ac", ac.c_str(), "--percent", pct.c_str(),
                              nullptr};
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
        if (rc != 0) {
            pid = -1;
            return fail(std::string("posix_spawn: ") + std::strerror(rc));
        }
        return expect("ready", 20000);
    }

    // The mains supply online or offline; the battery charges or discharges with it.
    bool set_ac(bool online) { return say(online ? "ac 1" : "ac 0"); }

    // The battery's charge, 0-100.
    bool set_percent(int percent) { return say("battery " + std::to_string(percent)); }

    // Ends upowerd; true once its name has no owner.
    bool stop_upower() { return say("stop-upower"); }

    // Starts it again; true once it answers.
    bool start_upower() { return say("start-upower"); }

    // Ends the bed and upowerd (quit, then SIGTERM after 5 s); nothing when not started.
    void stop() {
        if (pid > 0) {
            if (to >= 0) {
                const char quit[] = "quit\n";
                (void)!write(to, quit, sizeof quit - 1);
                close(to);
                to = -1;
            }
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50 * 1000);
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGTERM);
                waitpid(pid, &status, 0);
            }
            pid = -1;
        }
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        to = from = -1;
        pending.clear();
    }

    bool fail(const std::string &why) {
        error = why;
        return false;
    }

    // Sends one command; true on its "ok" within 30 s.
    bool say(const std::string &command) {
        if (to < 0) return fail("the bed is not started");
        const std::string line = command + "\n";
        if (write(to, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return fail("cannot write to the bed: " + std::string(std::strerror(errno)));
        return expect("ok", 30000);
    }

    // Reads one line within bound_ms; true when it is want, else why.
    bool expect(const char *want, int bound_ms) {
        std::string got;
        if (!read_line(bound_ms, &got)) {
            int status = 0;
            pid_t done = 0;
            for (int i = 0; i < 40 && pid > 0 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(50 * 1000);
            if (pid > 0 && done == pid) {
                pid = -1;
                missing = WIFEXITED(status) && WEXITSTATUS(status) == 77;
                return fail(missing ? "upowerd or umockdev is missing (the bed skipped)" : "the bed ended");
            }
            return fail(std::string("no \"") + want + "\" from the bed within " + std::to_string(bound_ms) + " ms");
        }
        if (got == want) return true;
        return fail(got.empty() ? "an empty line from the bed" : got);
    }

    bool read_line(int bound_ms, std::string *out) {
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *out = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            pollfd p = {from, POLLIN, 0};
            if (poll(&p, 1, bound_ms) <= 0) return false;
            char buf[256];
            const ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
};

}  // namespace tavtest

#endif  // TAV_UPOWER_BED_H
