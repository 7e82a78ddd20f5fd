# SPDX-License-Identifier: MIT
"""Tests of the tavrin command-line tool, run as a program.

Environment: TAVRIN (the tool), TAVRIN_VERSION (the version it must report),
TAV_FAKE_INHIBIT (a stand-in for systemd-inhibit that the namespace tests
bind-mount over the real one; they need root and skip without it, except
under CI=true, where that is a failure).
"""

import json
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import time
import unittest

TAVRIN = os.environ.get("TAVRIN", "tavrin")
FAKE = os.environ.get("TAV_FAKE_INHIBIT", "")
REAL_INHIBIT = "/usr/bin/systemd-inhibit"
REPORT_KEYS = ["active", "mode", "remaining_s", "keep_display", "platform", "mechanism", "pid", "name"]
STUB_WARNING = "no login manager took the sleep inhibitor"


def run(args, timeout=60, **kw):
    return subprocess.run([TAVRIN] + args, capture_output=True, text=True, timeout=timeout, **kw)


def start(args, **kw):
    return subprocess.Popen([TAVRIN] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def first_report(proc):
    """Reads the start report of a tavrin started with --json."""
    line = proc.stdout.readline()
    return json.loads(line)


def cmdline_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return f.read()
    except OSError:
        return ""


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_for(predicate, timeout=15.0):
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(0.05)
    return predicate()


def wait_gone(pid, timeout=15.0):
    return wait_for(lambda: not pid_alive(pid), timeout)


def namespaces_usable():
    if os.geteuid() != 0 or not os.path.exists(FAKE) or not os.path.exists(REAL_INHIBIT):
        return False
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


NAMESPACES = namespaces_usable()


class UsageTest(unittest.TestCase):
    def test_usage_errors_exit_2(self):
        cases = [
            ["--bogus"], ["-x"], ["-t"], ["-t", "1x"], ["-w", "0"], ["-w", "abc"], ["-w", "-5"],
            ["-w", "12x"], ["-w", "99999999999"], ["-t", "5", "-w", "1"], ["-t", "5", "-p", "make"],
            ["-w", "1", "--", "true"], ["--quiet", "--json"], ["-p", "make", "-n", "other"],
            ["-n", "\udcff"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = run(args, env=dict(os.environ, LC_ALL="C.UTF-8"))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("usage: tavrin", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_version_and_help(self):
        r = run(["--version"])
        self.assertEqual((r.returncode, r.stdout), (0, "tavrin %s\n" % os.environ.get("TAVRIN_VERSION", "")))
        for flag in ("-h", "--help"):
            r = run([flag])
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.startswith("usage: tavrin"))
            self.assertIn("--time DURATION", r.stdout)

    def test_failed_hold_exits_1_with_the_library_reason(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        for args, reason in ((["-w", str(gone.pid)], "pid %d is not alive" % gone.pid),
                             (["-p", "tav-no-such-process"], "process not found: tav-no-such-process")):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "tavrin: %s\n" % reason)


class DurationTest(unittest.TestCase):
    def seconds_of(self, text):
        """The hold length that tavrin -t text reports at its start."""
        proc = start(["--json", "-t", text])
        try:
            return first_report(proc)
        finally:
            proc.terminate()
            proc.communicate(timeout=30)

    def test_valid_durations(self):
        cases = [("90", 90), ("90s", 90), ("45m", 2700), ("2h", 7200), ("1h30m", 5400), ("1m30s", 90),
                 ("1h2m3s", 3723), ("1h5s", 3605), ("0h5m", 300), ("007", 7), ("2147483647", 2147483647),
                 ("596523h14m7s", 2147483647)]
        for text, seconds in cases:
            with self.subTest(text=text):
                st = self.seconds_of(text)
                self.assertEqual((st["active"], st["mode"]), (1, "minutes"))
                # One second may pass between the hold's start and its report.
                self.assertIn(st["remaining_s"], (seconds, seconds - 1))

    def test_invalid_durations(self):
        for text in ("", "abc", "m", "h1", "5 m", " 5", "5 ", "+5", "-5", "1.5h", "1H", "5x", "1h1h", "30m1h",
                     "1s1m", "1h30", "0", "0s", "0h0m", "2147483648", "596523h14m8s", "99999999999999999999s"):
            with self.subTest(text=text):
                r = run(["-t", text])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("tavrin: invalid duration: %s\n" % text, r.stderr)


class HoldTest(unittest.TestCase):
    """Holds that end by themselves or by a signal, in whatever mode the host gives."""

    def test_json_gives_two_reports_and_a_timed_hold_ends_by_itself(self):
        r = run(["--json", "-t", "1", "-d", "-n", "two reports"])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 2, r.stdout)
        begin, end = (json.loads(x) for x in lines)
        self.assertEqual(list(begin), REPORT_KEYS)
        self.assertEqual((begin["active"], begin["mode"], begin["keep_display"], begin["name"]),
                         (1, "minutes", 1, "two reports"))
        self.assertEqual(end, {"active": 0, "mode": "none", "remaining_s": 0, "keep_display": 0,
                               "platform": "linux", "mechanism": "none", "pid": 0, "name": ""})
        # The warning is there exactly when no login manager held the inhibitor.
        self.assertEqual(STUB_WARNING in r.stderr, begin["mechanism"] == "stub", r.stderr)

    def test_signals_end_the_hold_with_128_plus_the_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                proc = start(["--json"])
                self.assertEqual(first_report(proc)["mode"], "indefinite")
                proc.send_signal(sig)
                out, _ = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 128 + sig)
                self.assertEqual(json.loads(out)["active"], 0)

    def test_pid_hold_ends_with_the_process(self):
        child = subprocess.Popen(["sleep", "60"])
        proc = start(["--json", "-w", str(child.pid)])
        st = first_report(proc)
        self.assertEqual((st["mode"], st["pid"]), ("while_pid", child.pid))
        child.kill()
        child.wait()
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)

    def test_process_hold_ends_with_the_process(self):
        name = "tav-tool-%d" % os.getpid()
        child = subprocess.Popen([name, "60"], executable="/bin/sleep")
        # Popen returns once exec has begun, a moment before the new command line
        # is readable in /proc; the lookup reads it.
        self.assertTrue(wait_for(lambda: cmdline_of(child.pid).startswith(name + "\0")))
        proc = start(["--json", "-p", name])
        st = first_report(proc)
        self.assertEqual((st["mode"], st["pid"], st["name"]), ("while_process", child.pid, name))
        child.kill()
        child.wait()
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)


class CommandTest(unittest.TestCase):
    def test_exit_status_is_passed_on(self):
        cases = [
            (["--", "sh", "-c", "exit 3"], 3),
            (["--", "sh", "-c", "exit 0"], 0),
            (["sh", "-c", "exit 5"], 5),  # no "--" needed
            (["--", "sh", "-c", 'kill -TERM $$'], 128 + signal.SIGTERM),
            (["--", "sh", "-c", 'kill -KILL $$'], 128 + signal.SIGKILL),
            (["--", "sh", "-c", 'test "$1" = "a b" && test "$2" = -t', "x", "a b", "-t"], 0),
            (["--", "/nonexistent/program"], 127),
            (["--", "/dev/null"], 126),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, code, r.stderr)

    def test_the_hold_is_tied_to_the_command(self):
        with tempfile.TemporaryDirectory() as tmp:
            mark = os.path.join(tmp, "pid")
            r = run(["--json", "--", "sh", "-c", 'echo $$ > "$0"', mark])
            self.assertEqual(r.returncode, 0, r.stderr)
            begin, end = (json.loads(x) for x in r.stdout.splitlines())
            with open(mark) as f:
                command_pid = int(f.read())
        self.assertEqual((begin["mode"], begin["pid"], begin["name"]), ("while_pid", command_pid, "sh"))
        self.assertEqual(end["active"], 0)

    def test_a_signal_to_tavrin_is_passed_to_the_command(self):
        proc = start(["--json", "--", "sleep", "60"])
        sleeper = first_report(proc)["pid"]
        proc.terminate()
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM)
        self.assertFalse(pid_alive(sleeper))


class TerminalTest(unittest.TestCase):
    def run_on_terminal(self, args):
        """Runs tavrin with stderr on a pseudo-terminal; returns (code, terminal text)."""
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([TAVRIN] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=slave)
            os.close(slave)
            slave = -1
            text = b""
            while True:
                ready, _, _ = select.select([master], [], [], 30)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal's last writer has gone
                    break
                if not chunk:
                    break
                text += chunk
            return proc.wait(timeout=30), text.decode()
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)

    def test_status_line_counts_down_in_place(self):
        code, text = self.run_on_terminal(["-t", "2", "-n", "tty"])
        self.assertEqual(code, 0)
        self.assertRegex(text, r"\rtavrin: keeping awake, 0:02 left \[(stub|systemd-inhibit)\] tty\x1b\[K")
        self.assertIn("\rtavrin: keeping awake, 0:01 left", text)
        self.assertTrue(text.endswith("\r\x1b[Ktavrin: hold ended: time is up\r\n"), repr(text))

    def test_quiet_and_pipes_get_no_status_line(self):
        code, text = self.run_on_terminal(["--quiet", "-t", "1"])
        self.assertEqual(code, 0)
        self.assertNotIn("keeping awake", text)
        r = run(["-t", "1"])
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertNotIn("keeping awake", r.stderr)


@unittest.skipUnless(NAMESPACES or os.environ.get("CI") == "true",
                     "needs root and unshare to put a fake systemd-inhibit in place")
class InhibitorTest(unittest.TestCase):
    """With a stand-in for systemd-inhibit bind-mounted over the real one in a
    private mount namespace, so that the inhibitor child can be watched."""

    def setUp(self):
        if not NAMESPACES:
            self.fail("CI=true: root and unshare are required for these tests")
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "fake.log")
        self.children = []

    def tearDown(self):
        for pid in self.children:
            if pid_alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.tmp.cleanup()

    def start_in_namespace(self, args, fake_mode):
        env = dict(os.environ, TAV_FAKE_MODE=fake_mode, TAV_FAKE_LOG=self.log)
        # unshare and sh exec in place, so the pid returned is tavrin's.
        return subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" %s && exec "$@"' % REAL_INHIBIT, FAKE, TAVRIN] + args,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    def fake_runs(self):
        """Each start of the fake: its pid and its arguments."""
        with open(self.log) as f:
            text = f.read()
        runs = []
        for block in text.split("end\n"):
            if not block.strip():
                continue
            pid = int(re.search(r"^pid=(\d+)$", block, re.M).group(1))
            runs.append((pid, re.findall(r"^arg\d+=(.*)$", block, re.M)))
        self.children += [pid for pid, _ in runs]
        return runs

    def test_a_signal_ends_the_inhibitor_child(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                # "pause" ignores the closed pipe: only tavrin's tav_off ends it.
                proc = self.start_in_namespace(["--json", "-d"], "pause")
                st = first_report(proc)
                self.assertEqual(st["mechanism"], "systemd-inhibit")
                pid, argv = self.fake_runs()[-1]
                self.assertEqual(argv[1:3], ["--what", "idle:sleep:handle-lid-switch"])
                self.assertTrue(pid_alive(pid))
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 128 + sig)
                self.assertTrue(wait_gone(pid), "the inhibitor child outlived tavrin")
                self.assertNotIn(STUB_WARNING, err)

    def test_stub_warning_when_the_inhibitor_exits_at_once(self):
        proc = self.start_in_namespace(["--json", "-t", "1"], "exit")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(json.loads(out.splitlines()[0])["mechanism"], "stub")
        self.assertIn("tavrin: warning: " + STUB_WARNING, err)
        self.assertIn("NOT being kept awake", err)

    def test_the_command_starts_after_the_inhibitor_and_ends_it(self):
        # The command sees the fake's log complete: the inhibitor was already held.
        proc = self.start_in_namespace(["--", "sh", "-c", 'grep -q "^end$" "$0" && exit 7', self.log], "pause")
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 7, err)
        (pid, argv), = self.fake_runs()
        self.assertEqual(argv[1:3], ["--what", "idle:sleep"])
        self.assertTrue(wait_gone(pid))


if __name__ == "__main__":
    unittest.main()
