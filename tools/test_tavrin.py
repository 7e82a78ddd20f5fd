# SPDX-License-Identifier: MIT
"""Tests of the tavrin command-line tool, run as a program.

Environment: TAVRIN (the tool), TAVRIN_VERSION (the version it must report),
TAV_FAKE_INHIBIT (a stand-in for systemd-inhibit that the namespace tests
bind-mount over the real one; they need root and skip without it, except
under CI=true, where that is a failure).
"""

import json
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

TAVRIN = os.environ.get("TAVRIN", "tavrin")
FAKE = os.environ.get("TAV_FAKE_INHIBIT", "")
REPORT_FAIL = os.environ.get("TAV_REPORT_FAIL", "")  # preloaded: tav_report fails
REPORT_UNCONFIRMED = os.environ.get("TAV_REPORT_UNCONFIRMED", "")  # preloaded: the inhibitor reads "unconfirmed"
REPORT_POWER = os.environ.get("TAV_REPORT_POWER", "")  # preloaded: tav_on's options logged, a scripted pause
REAL_INHIBIT = "/usr/bin/systemd-inhibit"
REPORT_KEYS = ["active", "mode", "remaining_s", "keep_display", "platform", "mechanism", "pid", "name"]
STUB_WARNING = "the sleep inhibitor is not held"


def run(args, timeout=60, **kw):
    return subprocess.run([TAVRIN] + args, capture_output=True, text=True, timeout=timeout, **kw)


def start(args, **kw):
    return subprocess.Popen([TAVRIN] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def first_report(proc):
    """Reads the start report of a tavrin started with --json."""
    line = proc.stdout.readline()
    return json.loads(line)


def cmdline_of(pid):
    """The command line of pid, NUL-separated; "" once it is gone."""
    return read_text("/proc/%d/cmdline" % pid)


def read_text(path):
    try:
        with open(path) as f:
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
            ["-w", "12x"], ["-w", "99999999999"], ["-w", "1", "-p", "make"], ["-t", "5", "--until", "10:00"],
            ["--quiet", "--json"], ["-p", "make", "-n", "other"],
            ["-n", "\udcff"], ["-p", ""], ["--until", "24:00"], ["--until", "9:00"], ["--until", "10:60"],
            ["--json-fd", "x"], ["--json-fd", "987"], ["--list", "-t", "5"],
            ["--first"], ["--grace", "5"], ["-w", "1", "--first"], ["-p", "x", "--first", "--grace", "5"],
            ["-p", "x", "--grace", "1h1s"], ["-p", "x", "--grace", "abc"], ["-p", "x", "--grace"],
            ["--list", "--lid"], ["--list", "--shutdown"], ["--lid=1"],
            ["--list", "--ac-only"], ["--list", "--battery-floor", "20"], ["--ac-only=1"],
            ["--battery-floor", "0"], ["--battery-floor", "100"], ["--battery-floor", "20%%"], ["--battery-floor"],
            ["--match-args"], ["-w", "1", "--match-args"], ["--wait", "5"], ["-p", "x", "--wait", "1h1s"],
            ["-p", "x", "--first", "--wait", "5"], ["-p", "x", "--wait", "5", "--wait", "6"],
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

    def test_usage_errors_name_the_option_and_the_expected_form(self):
        cases = [
            (["-w", "abc"], "tavrin: -w: invalid pid: 'abc' (expected a positive process id)\n"),
            (["-w", ""], "tavrin: -w: invalid pid: '' (expected a positive process id)\n"),
            (["-p", ""], "tavrin: -p: empty process name (expected the name of a running program)\n"),
            (["-t", "1x"], "tavrin: -t: invalid duration: '1x' (expected a number of seconds, or days, hours, "),
            (["--until", "7pm"], "tavrin: --until: invalid time: '7pm' (expected a local time HH:MM or HH:MM:SS"),
            (["--json", "--", "true"], "tavrin: --json with a COMMAND needs --json-fd N or --json-file PATH"),
            (["-t"], "tavrin: -t: missing value (expected a DURATION"),
            (["-dw"], "tavrin: -w: missing value (expected a PID)\n"),
            (["--until"], "tavrin: --until: missing value (expected a time HH:MM)\n"),
            (["--bogus"], "tavrin: unknown option: --bogus (expected one of the options of tavrin --help)\n"),
            (["--bogus=1"], "tavrin: unknown option: --bogus=1 (expected"),
            (["-x"], "tavrin: unknown option: -x (expected"),
            (["--json=1"], "tavrin: --json: takes no value (expected --json alone)\n"),
            (["-t", "5", "-t", "6"], "tavrin: -t given twice (expected it once)\n"),
            (["--time=5", "-t", "6"], "tavrin: -t given twice (expected it once)\n"),
            (["--until", "10:00", "--until", "11:00"], "tavrin: --until given twice (expected it once)\n"),
            (["-n", "a", "--name", "b"], "tavrin: -n given twice (expected it once)\n"),
            (["-t", "0.4s"], "tavrin: -t: duration too short: '0.4s' (expected at least 1 second)\n"),
            (["-t", "69y"], "tavrin: -t: invalid duration: '69y' (expected a number of seconds"),
            (["-t", "2147483648"], "tavrin: -t: duration too long: '2147483648' (expected at most 2147483647 "),
            (["--strikt"], "tavrin: unknown option: --strikt (did you mean --strict?)\n"),
            (["--jsonfile=x"], "tavrin: unknown option: --jsonfile=x (did you mean --json-file?)\n"),
            (["--dispaly"], "tavrin: unknown option: --dispaly (did you mean --display?)\n"),
            (["--lst"], "tavrin: unknown option: --lst (did you mean --list?)\n"),
            (["-p", "\udcff"], "tavrin: -p: the name is not valid UTF-8 (expected a UTF-8 text)\n"),
            (["--battery-floor", "0"], "tavrin: --battery-floor: invalid percent: '0' (expected a whole percent "
                                       "of 1 to 99, e.g. 20 or 20%)\n"),
            (["--battery-floor", "12.5%"], "tavrin: --battery-floor: invalid percent: '12.5%' (expected"),
            (["--battery-floor", "-5"], "tavrin: --battery-floor: invalid percent: '-5' (expected"),
            (["--battery-floor"], "tavrin: --battery-floor: missing value (expected a PERCENT, e.g. 20%)\n"),
            (["-t", "5", "--match-args"], "tavrin: --match-args needs -p (expected -p NAME --match-args)\n"),
            (["--wait", "5m", "--", "true"], "tavrin: --wait needs -p (expected -p NAME --wait DURATION)\n"),
            (["-p", "x", "--wait", "2h"], "tavrin: --wait: duration too long: '2h' (expected at most 1h)\n"),
            (["-p", "x", "--wait", "soon"], "tavrin: --wait: invalid duration: 'soon' (expected a number"),
            (["-p", "x", "--wait"], "tavrin: --wait: missing value (expected a DURATION, e.g. 5m)\n"),
            (["-p", "x", "--first", "--wait", "5"], "tavrin: --first and --wait exclude each other"),
            (["--ac-onyl"], "tavrin: unknown option: --ac-onyl (did you mean --ac-only?)\n"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 125 if "--" in args else 2)  # with a COMMAND: see ExitStatusTest
                self.assertTrue(r.stderr.startswith(text), r.stderr)

    def test_failed_hold_exits_1_with_the_library_reason(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        # Control characters come back escaped.
        for args, reason in ((["-w", str(gone.pid)], "pid %d is not alive" % gone.pid),
                             (["-p", "tav-no-such-process"], "process not found: tav-no-such-process"),
                             (["-p", "tav-\x1b\x07"], "process not found: tav-\\x1b\\x07")):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "tavrin: %s\n" % reason)
                # With --json, the failure is a record on stdout too.
                r = run(["--json"] + args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(json.loads(r.stdout), {"ended": "error", "exit_status": 1, "error": reason})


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
                 ("596523h14m7s", 2147483647), ("1d", 86400), ("1D2H3M4S", 93784), ("90S", 90), ("1h30", 5400),
                 ("1.5h", 5400), ("0.5m", 30), ("1.5", 2), ("2d12h", 216000), ("1d30m", 88200), ("0.25d", 21600),
                 ("1.25h15", 5400), ("24855d3h14m7s", 2147483647)]
        for text, seconds in cases:
            with self.subTest(text=text):
                st = self.seconds_of(text)
                self.assertEqual((st["active"], st["mode"]), (1, "minutes"))
                # One second may pass between the hold's start and its report.
                self.assertIn(st["remaining_s"], (seconds, seconds - 1))

    def test_invalid_durations(self):
        for text in ("", "abc", "m", "h1", "5 m", " 5", "5 ", "+5", "-5", "1.h", ".5h", "1..5h", "5x", "1h1h",
                     "30m1h", "1s1m", "1m30", "1d30", "1s5", "1hm", "1e3", "1,5h", "1h 30"):
            with self.subTest(text=text):
                r = run(["-t", text])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("tavrin: -t: invalid duration: '%s' (expected " % text, r.stderr)
                self.assertIn("1h30, 1.5h", r.stderr)

    def test_durations_out_of_range_say_which_end(self):
        for text, end in (("0", "short"), ("0s", "short"), ("0h0m", "short"), ("0.4s", "short"),
                          ("2147483648", "long"), ("596523h14m8s", "long"), ("99999999999999999999s", "long")):
            with self.subTest(text=text):
                r = run(["-t", text])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(r.stderr.startswith("tavrin: -t: duration too %s: '%s' (expected at " % (end, text)),
                                r.stderr)

    def test_until_is_the_next_such_local_time(self):
        # Far enough from now that the second it is read in cannot matter.
        for ahead in (120, 23 * 3600):
            at = time.localtime(time.time() + ahead)
            for text in ("%02d:%02d" % (at.tm_hour, at.tm_min), "%02d:%02d:%02d" % (at.tm_hour, at.tm_min, at.tm_sec)):
                with self.subTest(text=text):
                    st = self.seconds_of_args(["--until", text])
                    self.assertEqual(st["mode"], "minutes")
                    want = ahead - (at.tm_sec if len(text) == 5 else 0)
                    self.assertLessEqual(abs(st["remaining_s"] - want), 3, st)

    def seconds_of_args(self, args):
        proc = start(["--json"] + args)
        try:
            return first_report(proc)
        finally:
            proc.terminate()
            proc.communicate(timeout=30)


class HoldTest(unittest.TestCase):
    """Holds that end by themselves or by a signal, in whatever mode the host gives."""

    def test_json_gives_two_reports_and_a_timed_hold_ends_by_itself(self):
        r = run(["--json", "-t", "1", "-d", "-n", "two reports"])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        begin, end = json.loads(lines[0]), json.loads(lines[-1])
        # Between them at most the event of the display part, pending at the
        # start, becoming held or unavailable.
        self.assertLessEqual(len(lines), 3, r.stdout)
        if len(lines) == 3:
            self.assertEqual(begin["display"]["state"], "pending")
            # A part never held is never lost: one that fails is told on stderr alone.
            self.assertEqual(json.loads(lines[1])["event"], "display_held")
        self.assertEqual(list(begin)[:8], REPORT_KEYS)
        self.assertIn(begin["inhibitor"]["state"], ("held", "pending", "stub"))
        self.assertEqual((begin["active"], begin["mode"], begin["keep_display"], begin["name"]),
                         (1, "minutes", 1, "two reports"))
        self.assertEqual(end, {"ended": "time_up", "exit_status": 0})
        # The warning is there exactly when no login manager held the inhibitor.
        self.assertEqual(STUB_WARNING in r.stderr, begin["mechanism"] == "stub", r.stderr)

    @unittest.skipUnless(REPORT_FAIL or os.environ.get("CI") == "true", "needs TAV_REPORT_FAIL")
    def test_a_report_that_cannot_be_read_is_taken_as_not_held(self):
        # The shim is not the first preloaded library in a sanitizer build.
        env = dict(os.environ, LD_PRELOAD=REPORT_FAIL, ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        # A process that is not ours, so that someone else reaps it when it ends.
        pid = subprocess.run(["sh", "-c", "sleep 3 >/dev/null 2>&1 & echo $!"], capture_output=True, text=True,
                             timeout=30).stdout.strip()
        for args, ended in ((["-t", "1"], "time_up"), (["-w", pid], "process_ended")):
            with self.subTest(args=args):
                r = run(["--json"] + args, env=env, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                records = [json.loads(x) for x in r.stdout.splitlines()]
                # The end of the hold is still seen (tav_status tells it).
                self.assertEqual(records, [{"active": 1, "report_error": "report serialize failed"},
                                           {"ended": ended, "exit_status": 0}])
                self.assertIn("tavrin: warning: the report cannot be read: report serialize failed: taking it "
                              "that this machine is NOT being kept awake\n", r.stderr)

    @unittest.skipUnless(REPORT_UNCONFIRMED or os.environ.get("CI") == "true", "needs TAV_REPORT_UNCONFIRMED")
    def test_an_unconfirmed_inhibitor_is_told_once_and_is_no_loss(self):
        # The sleep inhibitor alone, then the display part of -d as well.
        for display, told in (("0", ["the sleep inhibitor is asked"]),
                              ("1", ["the sleep inhibitor is asked", "the display inhibitor is asked"])):
            with self.subTest(display_unconfirmed=display):
                env = dict(os.environ, LD_PRELOAD=REPORT_UNCONFIRMED, TAV_FAKE_DISPLAY_UNCONFIRMED=display,
                           ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
                r = run(["--json", "-t", "2", "-d"], env=env, timeout=30)
                records = [json.loads(x) for x in r.stdout.splitlines()]
                self.assertEqual(records[-1], {"ended": "time_up", "exit_status": 0}, r.stderr)
                self.assertEqual(records[0]["inhibitor"]["state"], "unconfirmed")
                # Not held, but no loss: said once each, no warning, no alarm.
                self.assertEqual(r.stderr.count("nothing here can confirm that it holds"), len(told), r.stderr)
                for start in told:
                    self.assertIn("tavrin: " + start + " of the portal, which said yes", r.stderr)
                self.assertNotIn(STUB_WARNING, r.stderr)
                self.assertNotIn("lost", r.stderr)
                if display == "1":
                    self.assertEqual(records[0]["display"]["state"], "unconfirmed")
                    self.assertNotIn("the display may still blank", r.stderr)

    def test_a_long_name_is_cut_on_a_character_boundary(self):
        r = run(["--json", "-t", "1", "-n", "\u00e9" * 200])
        self.assertEqual(r.returncode, 0, r.stderr)
        begin, end = (json.loads(x) for x in r.stdout.splitlines())
        self.assertEqual(begin["name"], "\u00e9" * 127)
        self.assertEqual(end, {"ended": "time_up", "exit_status": 0})

    def test_signals_end_the_hold_with_128_plus_the_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                proc = start(["--json"])
                self.assertEqual(first_report(proc)["mode"], "indefinite")
                proc.send_signal(sig)
                out, _ = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 128 + sig)
                self.assertEqual(json.loads(out), {"ended": "signal", "exit_status": 128 + sig})

    def test_pid_hold_ends_with_the_process(self):
        child = subprocess.Popen(["sleep", "60"])
        proc = start(["--json", "-w", str(child.pid)])
        st = first_report(proc)
        self.assertEqual((st["mode"], st["pid"]), ("while_pid", child.pid))
        child.kill()
        child.wait()
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)

    def start_named(self, name):
        child = subprocess.Popen([name, "60"], executable="/bin/sleep")
        self.addCleanup(lambda: (child.kill(), child.wait()))
        self.assertTrue(wait_for(lambda: cmdline_of(child.pid).startswith(name + "\0")))
        return child

    def test_process_hold_follows_every_process_of_the_name(self):
        # -p holds while any process of the name runs; --first only while the
        # first one found does.
        for first in (False, True):
            with self.subTest(first=first):
                name = "tav-any-%d-%d" % (os.getpid(), first)
                a, b = self.start_named(name), self.start_named(name)
                proc = start(["--json", "-p", name] + (["--first"] if first else []))
                st = first_report(proc)
                self.assertEqual((st["mode"], st["pid"]), ("while_process", min(a.pid, b.pid)))
                low, high = sorted((a, b), key=lambda c: c.pid)
                low.kill()
                low.wait()
                if first:
                    proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, 0)
                    self.assertIsNone(high.poll(), "the second process ended too")
                    continue
                time.sleep(0.5)
                self.assertIsNone(proc.poll(), "the hold ended while a process of the name ran")
                high.kill()
                high.wait()
                out, _ = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(json.loads(out.splitlines()[-1])["ended"], "process_ended")

    def test_grace_waits_for_a_restart(self):
        name = "tav-grace-%d" % os.getpid()
        child = self.start_named(name)
        proc = start(["--json", "-p", name, "--grace", "2s"])
        self.assertEqual(first_report(proc)["pid"], child.pid)
        child.kill()
        child.wait()
        time.sleep(0.7)
        self.assertIsNone(proc.poll(), "the hold ended within its grace")
        again = self.start_named(name)
        time.sleep(2.5)  # beyond the first grace: the restart holds it
        self.assertIsNone(proc.poll(), "the restarted process did not keep the hold")
        again.kill()
        again.wait()
        t0 = time.monotonic()
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertGreater(time.monotonic() - t0, 1.5, "the grace was cut short")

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


def power_env(**extra):
    """The environment of a tavrin with the report_power stand-in preloaded."""
    # The shim is not the first preloaded library in a sanitizer build.
    return dict(os.environ, LD_PRELOAD=REPORT_POWER, ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0",
                **extra)


@unittest.skipUnless(REPORT_POWER or os.environ.get("CI") == "true", "needs TAV_REPORT_POWER")
class PowerTest(unittest.TestCase):
    """The battery rules and the process lookup's options as tav_on gets them,
    and a pause of the inhibitor told as such, not as a loss (the report_power
    stand-in scripts it)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tav-power-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def options_of(self, args):
        """The options text that tavrin ARGS gives tav_on, parsed; the hold
        ends within its 1 s bound (or at once where it cannot be taken)."""
        log = os.path.join(self.dir, "options")
        if os.path.exists(log):
            os.unlink(log)
        r = run(["-q", "-t", "1"] + args, env=power_env(TAV_OPTIONS_LOG=log), timeout=30)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        return json.loads(lines[0])

    def test_the_options_of_the_new_flags(self):
        name = "tav-opt-%d" % os.getpid()
        child = subprocess.Popen([name, "60"], executable="/bin/sleep")
        self.addCleanup(lambda: (child.kill(), child.wait()))
        self.assertTrue(wait_for(lambda: cmdline_of(child.pid).startswith(name + "\0")))
        minutes = {"mode": "minutes", "seconds": 1}
        process = {"mode": "while_process", "any": True, "name": name}
        cases = [
            ([], minutes),
            (["--ac-only"], dict(minutes, ac_only=True)),
            (["--battery-floor", "20%"], dict(minutes, battery_floor=20)),
            (["--battery-floor", "5", "--ac-only"], dict(minutes, ac_only=True, battery_floor=5)),
            (["--battery-floor", "99%", "-p", name], dict(process, battery_floor=99)),
            (["-p", name, "--match-args"], dict(process, match="args")),
            (["-p", name, "--wait", "1m30s", "--match-args"], dict(process, match="args", wait_s=90)),
            (["-p", name, "--wait", "1h"], dict(process, wait_s=3600)),
            (["-p", name, "--wait", "0"], process),  # no wait at all
            (["-p", name, "--first", "--match-args"], {"mode": "while_process", "name": name, "match": "args"}),
            (["-p", name, "--grace", "5", "--wait", "5"], dict(process, grace_s=5, wait_s=5)),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.options_of(args), want)
        got = self.options_of(["--ac-only", "--", "true"])
        self.assertEqual((got["mode"], got["ac_only"], got["name"]), ("while_pid", True, "true"))

    def start_scripted(self, paused_at_start, args=(), **env):
        """Starts tavrin --json with the pause scripted by a file: present, the
        inhibitor reads paused on battery; absent, held."""
        self.pause = os.path.join(self.dir, "pause")
        if paused_at_start:
            self.set_paused(True)
        self.out = open(os.path.join(self.dir, "out"), "w+")
        self.err = open(os.path.join(self.dir, "err"), "w+")
        self.addCleanup(self.out.close)
        self.addCleanup(self.err.close)
        proc = subprocess.Popen([TAVRIN, "--json", "-t", "60"] + list(args), stdout=self.out, stderr=self.err,
                                env=power_env(TAV_FAKE_PAUSE=self.pause, **env))
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_for(lambda: self.records()), "no start record")
        return proc

    def set_paused(self, paused):
        if paused:
            with open(self.pause, "w") as f:
                f.write("on battery, 42 %\n")
        else:
            os.unlink(self.pause)

    def records(self):
        return [json.loads(x) for x in read_text(self.out.name).splitlines()]

    def events(self):
        return [r["event"] for r in self.records() if "event" in r]

    def stderr(self):
        return read_text(self.err.name)

    def test_a_pause_is_told_and_is_no_loss(self):
        paused = ("tavrin: sleep inhibitor paused (on battery, 42 %): this machine is NOT being kept awake until "
                  "it is taken again\n")
        for at_start in (False, True):
            with self.subTest(paused_at_start=at_start):
                # --strict does not give up on a pause: it is the rule asked for.
                proc = self.start_scripted(at_start, ["--strict"] if not at_start else [])
                self.assertEqual(self.records()[0]["inhibitor"]["state"], "paused" if at_start else "held")
                if not at_start:
                    self.set_paused(True)
                    self.assertTrue(wait_for(lambda: "inhibitor_paused" in self.events()), self.stderr())
                    self.assertIn({"event": "inhibitor_paused", "reason": "on battery, 42 %"}, self.records())
                self.assertTrue(wait_for(lambda: paused in self.stderr()), self.stderr())
                time.sleep(1.5)  # beyond --strict's wait for a pending retake
                self.assertIsNone(proc.poll(), self.stderr())
                self.set_paused(False)
                self.assertTrue(wait_for(lambda: "inhibitor_held" in self.events()), self.stderr())
                events = self.events()
                self.assertEqual(events, ["inhibitor_resumed", "inhibitor_held"] if at_start else
                                 ["inhibitor_paused", "inhibitor_resumed", "inhibitor_held"])
                # Told once, never as a loss.
                self.assertEqual(self.stderr().count(paused), 1, self.stderr())
                self.assertNotIn("lost", self.stderr())
                self.assertRegex(self.stderr(), "sleep inhibitor taken %safter [0-9.]+ s\n"
                                 % ("" if at_start else "again "))
                proc.terminate()
                self.assertEqual(proc.wait(timeout=30), 143)
                self.assertEqual(self.records()[-1], {"ended": "signal", "exit_status": 143})


    def test_a_pause_lets_the_display_go_without_a_loss(self):
        # With -d the display part is let go with the pause: no display loss is told.
        proc = self.start_scripted(False, ["-d"], TAV_FAKE_DISPLAY="1")
        self.assertEqual(self.records()[0]["display"]["state"], "held")
        self.set_paused(True)
        self.assertTrue(wait_for(lambda: "inhibitor_paused" in self.events()), self.stderr())
        time.sleep(0.5)
        self.set_paused(False)
        self.assertTrue(wait_for(lambda: "inhibitor_held" in self.events()), self.stderr())
        time.sleep(0.5)
        self.assertNotIn("display_lost", self.events())
        self.assertNotIn("lost", self.stderr())
        proc.terminate()
        self.assertEqual(proc.wait(timeout=30), 143)


class ProcessWaitTest(unittest.TestCase):
    """-p NAME --wait and --match-args against the library's lookup."""

    def test_a_process_that_never_starts_ends_the_hold_as_a_failure(self):
        name = "tav-never-%d" % os.getpid()
        t0 = time.monotonic()
        r = run(["--json", "-p", name, "--wait", "1"], timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        records = [json.loads(x) for x in r.stdout.splitlines()]
        self.assertEqual((records[0]["mode"], records[0]["pid"]), ("while_process", 0))
        self.assertEqual(records[-1], {"ended": "process_not_started", "exit_status": 1})
        self.assertIn("tavrin: process did not start: %s\n" % name, r.stderr)
        self.assertGreater(time.monotonic() - t0, 0.8, "the wait was cut short")

    def test_a_process_that_starts_within_the_wait_is_followed(self):
        name = "tav-late-%d" % os.getpid()
        proc = start(["--json", "-p", name, "--wait", "30s"])
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertEqual(first_report(proc)["pid"], 0)
        time.sleep(0.5)
        self.assertIsNone(proc.poll(), "the hold did not wait")
        child = subprocess.Popen([name, "60"], executable="/bin/sleep")
        self.addCleanup(lambda: child.poll() is None and (child.kill(), child.wait()))
        time.sleep(2)
        self.assertIsNone(proc.poll(), "the hold ended while its process ran")
        child.kill()
        child.wait()
        out, _ = proc.communicate(timeout=30)
        # It ran, so its end is that of a process followed.
        self.assertEqual((proc.returncode, json.loads(out.splitlines()[-1])["ended"]), (0, "process_ended"))

    def test_match_args_finds_a_script_by_its_name(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "tav-script-%d.sh" % os.getpid())
            # "; true" keeps the shell from exec'ing sleep: it stays, with the script's path as $0.
            child = subprocess.Popen(["sh", "-c", "sleep 60; true", script])
            self.addCleanup(lambda: child.poll() is None and (child.kill(), child.wait()))
            self.assertTrue(wait_for(lambda: script in cmdline_of(child.pid)))
            name = os.path.basename(script)
            r = run(["-p", name])
            self.assertEqual((r.returncode, r.stderr), (1, "tavrin: process not found: %s\n" % name))
            proc = start(["--json", "-p", name, "--match-args"])
            self.assertEqual(first_report(proc)["pid"], child.pid)
            child.kill()
            child.wait()
            proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 0)

    def test_the_report_shows_the_power_rules(self):
        for args, ac_only, floor in (([], 0, 0), (["--ac-only", "--battery-floor", "20%"], 1, 20)):
            with self.subTest(args=args):
                r = run(["--json", "-t", "1"] + args)
                power = json.loads(r.stdout.splitlines()[0])["power"]
                self.assertIn(power["source"], ("ac", "battery", "unknown"))
                self.assertEqual((power["ac_only"], power["battery_floor"]), (ac_only, floor))


# A host without a login manager, whatever this one has: every hold is stub,
# and --strict fails.
NO_LOGIN_MANAGER = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/tav-bus",
                        DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tav-bus", PATH="/usr/bin:/bin")


class ExitStatusTest(unittest.TestCase):
    """With a COMMAND tavrin's own failures exit 125, a COMMAND that cannot be
    run 126, one not found 127, and otherwise the command's status passes;
    without one the statuses are 0, 1 and 2."""

    def test_the_exit_table(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        hint = "tavrin: {0}: no such command; to keep awake for {0}, use -t {0}".format
        with tempfile.TemporaryDirectory() as tmp:
            unwritable = os.path.join(tmp, "no-such-dir", "records")
            script = os.path.join(tmp, "script")
            with open(script, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(script, 0o644)
            # What (a usage error's starts with "usage"), the arguments, the exit
            # status, and how the last line tavrin says before any usage text starts.
            cases = [
                ("usage: -t invalid", ["-t", "5x", "--", "true"], 125, "tavrin: -t: invalid duration: '5x'"),
                ("usage: unknown option, no --", ["--bogus", "sh", "-c", "exit 0"], 125,
                 "tavrin: unknown option: --bogus"),
                ("usage: -w and COMMAND", ["-w", "1", "--", "true"], 125,
                 "tavrin: -w, -p and COMMAND exclude each other"),
                ("usage: --json with nowhere to go", ["--json", "--", "true"], 125,
                 "tavrin: --json with a COMMAND needs"),
                ("usage: -n not UTF-8", ["-n", "\udcff", "--", "true"], 125, "tavrin: -n: the name is not valid UTF-8"),
                ("--strict, no login manager", ["--strict", "--", "sh", "-c", "exit 0"], 125,
                 "tavrin: sleep inhibitor not taken: "),
                ("--json-file unwritable", ["--json-file", unwritable, "--", "true"], 125, "tavrin: cannot open "),
                ("records fail", ["--json-file", "/dev/full", "--", "sh", "-c", "exit 4"], 125, None),
                ("not found", ["--", "/nonexistent/program"], 127,
                 "tavrin: cannot run /nonexistent/program: No such file or directory"),
                ("not found in PATH", ["tav-no-such-command"], 127,
                 "tavrin: cannot run tav-no-such-command: No such file or directory"),
                ("not found, reads as -t 45m", ["45m"], 127, hint("45m")),
                ("not found, reads as -t 90", ["-n", "x", "--", "90"], 127, hint("90")),
                ("not found, reads as -t 1h30m", ["-q", "1h30m"], 127, hint("1h30m")),
                ("not found, a duration -t refuses", ["0.4s"], 127, "tavrin: cannot run 0.4s: No such file"),
                ("not found, a duration in a path", ["./45m"], 127, "tavrin: cannot run ./45m: No such file"),
                ("not runnable", ["--", script], 126, "tavrin: cannot run %s: Permission denied" % script),
                ("not runnable, a device", ["--", "/dev/null"], 126, "tavrin: cannot run /dev/null: Permission denied"),
                ("exit 3", ["--", "sh", "-c", "exit 3"], 3, None),
                ("exit 2, no usage error", ["--", "sh", "-c", "exit 2"], 2, None),
                ("exit 0", ["--", "sh", "-c", "exit 0"], 0, None),
                ("no -- needed", ["sh", "-c", "exit 5"], 5, None),
                ("arguments as given", ["--", "sh", "-c", 'test "$1" = "a b" && test "$2" = -t', "x", "a b", "-t"],
                 0, None),
                ("killed by SIGTERM", ["--", "sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM, None),
                ("killed by SIGKILL", ["--", "sh", "-c", "kill -KILL $$"], 128 + signal.SIGKILL, None),
                # Without a COMMAND, as before.
                ("usage: -t invalid, no COMMAND", ["-t", "5x"], 2, "tavrin: -t: invalid duration: '5x'"),
                ("usage: an option's value is no COMMAND", ["-n", "make", "-t", "5x"], 2,
                 "tavrin: -t: invalid duration: '5x'"),
                ("usage: a value missing", ["--json-file"], 2, "tavrin: --json-file: missing value"),
                ("--strict, no login manager, no COMMAND", ["--strict", "-t", "5"], 1,
                 "tavrin: sleep inhibitor not taken: "),
                ("--json-file unwritable, no COMMAND", ["--json-file", unwritable, "-t", "5"], 1,
                 "tavrin: cannot open "),
                ("hold not taken", ["-w", str(gone.pid)], 1, "tavrin: pid %d is not alive" % gone.pid),
                ("time up", ["-t", "1"], 0, None),
            ]
            for what, args, code, told in cases:
                with self.subTest(what):
                    r = run(args, env=NO_LOGIN_MANAGER, cwd=tmp)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertEqual("usage: tavrin" in r.stderr, what.startswith("usage"), r.stderr)
                    said = r.stderr.split("usage: tavrin")[0].splitlines()
                    if told:
                        self.assertTrue(said and said[-1].startswith(told), r.stderr)


class CommandTest(unittest.TestCase):
    def test_the_hold_is_tied_to_the_command(self):
        with tempfile.TemporaryDirectory() as tmp:
            mark = os.path.join(tmp, "pid")
            records = os.path.join(tmp, "records")
            r = run(["--json-file", records, "--", "sh", "-c", 'echo $$ > "$0"; echo out', mark])
            self.assertEqual((r.returncode, r.stdout), (0, "out\n"), r.stderr)
            with open(records) as f:
                begin, end = (json.loads(x) for x in f.read().splitlines())
            with open(mark) as f:
                command_pid = int(f.read())
        self.assertEqual((begin["mode"], begin["pid"], begin["name"]), ("while_pid", command_pid, "sh"))
        self.assertEqual(end, {"ended": "command_exited", "exit_status": 0})

    def test_a_signal_to_tavrin_is_passed_to_the_command(self):
        proc = start(["--json-fd", "1", "--", "sleep", "60"])
        sleeper = first_report(proc)["pid"]
        proc.terminate()
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM)
        self.assertFalse(pid_alive(sleeper))


# Runs tavrin (argv[1:]) on its controlling terminal, the pseudo-terminal on
# fd 2: in the foreground, or with "bg" first in a process group of its own
# that the terminal does not serve.
TERMINAL_WRAPPER = r"""
import fcntl, os, sys, termios
os.setsid()
fcntl.ioctl(2, termios.TIOCSCTTY, 0)
args = sys.argv[1:]
if args[0] != "bg":
    os.execv(args[0], args)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.execv(args[1], args[1:])
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def columns(text):
    """Screen columns of text as a terminal shows it: East Asian wide and full
    width characters two, combining marks none."""
    import unicodedata
    return sum(0 if unicodedata.combining(ch) else 2 if unicodedata.east_asian_width(ch) in "WF" else 1
               for ch in text)


def set_size(fd, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))


class TerminalTest(unittest.TestCase):
    def run_on_terminal(self, args, background=False, cols=80, during=None):
        """Runs tavrin with stderr on a pseudo-terminal of cols columns (its
        controlling terminal); during(master) is called once it has drawn.
        Returns (code, terminal text)."""
        master, slave = pty.openpty()
        set_size(master, cols)
        try:
            proc = subprocess.Popen([sys.executable, "-c", TERMINAL_WRAPPER] + (["bg"] if background else [])
                                    + [TAVRIN] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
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
                if during and b"\x1b[K" in text:
                    during(master)
                    during = None
            return proc.wait(timeout=30), text.decode()
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)

    def drawn_lines(self, text):
        """The texts of the status line as drawn (between "\r" and "\x1b[K")."""
        return re.findall(r"\r([^\r\x1b]*)\x1b\[K", text)

    def test_a_background_job_draws_nothing(self):
        code, text = self.run_on_terminal(["-t", "2", "-n", "bg"], background=True)
        self.assertEqual(code, 0)
        self.assertNotIn("keeping awake", text)
        self.assertNotIn("hold ended", text)

    def test_the_line_is_cut_to_the_width_and_redrawn_when_it_changes(self):
        name = "n" * 100
        code, text = self.run_on_terminal(["-t", "3", "-n", name], cols=40,
                                          during=lambda master: set_size(master, 70))
        self.assertEqual(code, 0)
        lines = [x for x in self.drawn_lines(text) if x]
        self.assertTrue(lines, repr(text))
        self.assertTrue(all(len(x) <= 69 for x in lines), lines)
        self.assertEqual(len(lines[0]), 39, lines)
        # SIGWINCH redraws at once with the new width.
        self.assertIn(69, [len(x) for x in lines], lines)

    def test_wide_characters_are_counted_as_two_columns(self):
        # Counted as one each, the line would overflow and wrap on every redraw.
        for name in ("\u6f22\u5b57" * 30, "e\u0301" * 60 + "\U0001F600" * 20):
            with self.subTest(name=name[:4]):
                code, text = self.run_on_terminal(["-t", "2", "-n", name], cols=41)
                self.assertEqual(code, 0)
                lines = [x for x in self.drawn_lines(text) if x]
                self.assertTrue(lines, repr(text))
                for line in lines:
                    self.assertIn(columns(line), (39, 40), line)

    def test_the_line_shows_the_display_part(self):
        code, text = self.run_on_terminal(["-t", "1", "-d"], cols=200)
        self.assertEqual(code, 0)
        self.assertRegex(text, r"\rtavrin: (NOT )?keeping awake, 0:01 left \[\w[\w-]*, display "
                               r"(kept on|pending|NOT kept on)\]\x1b\[K")

    def test_control_characters_of_names_are_escaped(self):
        code, text = self.run_on_terminal(["-t", "1", "-n", "a\x1b]0;x\x07b\tc\u0085d\u00e9"])
        self.assertEqual(code, 0)
        self.assertIn("a\\x1b]0;x\\x07b\\x09c\\xc2\\x85d\u00e9\x1b[K", text)
        # The only raw escapes are tavrin's own "erase to the end of line".
        self.assertEqual(text.count("\x1b"), text.count("\x1b[K"), repr(text))
        self.assertNotIn("\x07", text)

    def test_status_line_counts_down_in_place(self):
        code, text = self.run_on_terminal(["-t", "2", "-n", "tty"])
        self.assertEqual(code, 0)
        self.assertRegex(text, r"\rtavrin: (NOT )?keeping awake, 0:02 left \[(stub|systemd-inhibit)\] tty\x1b\[K")
        self.assertRegex(text, r"\rtavrin: (NOT )?keeping awake, 0:01 left")
        self.assertTrue(text.endswith("\r\x1b[Ktavrin: hold ended: time is up\r\n"), repr(text))

    def test_quiet_and_pipes_get_no_status_line(self):
        code, text = self.run_on_terminal(["--quiet", "-t", "1"])
        self.assertEqual(code, 0)
        self.assertNotIn("keeping awake", text)
        r = run(["-t", "1"])
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertNotIn("keeping awake", r.stderr)


def ignore_sigchld():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


def full_pipe():
    """A pipe whose write end is full: a writer to it blocks."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


class SignalTest(unittest.TestCase):
    """tavrin obeys its signals and its parent whatever it inherits."""

    def test_an_inherited_ignored_sigchld_changes_nothing(self):
        for args, code in ((["--", "sh", "-c", "exit 4"], 4), (["--", "/nonexistent/program"], 127)):
            with self.subTest(args=args):
                r = run(args, preexec_fn=ignore_sigchld)
                self.assertEqual(r.returncode, code, r.stderr)
        proc = start(["--json-fd", "1", "--", "sleep", "60"], preexec_fn=ignore_sigchld)
        sleeper = first_report(proc)["pid"]
        proc.terminate()
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM)
        self.assertFalse(pid_alive(sleeper))

    def test_an_ignored_sigint_stays_ignored(self):
        proc = start(["--json", "-t", "1h"], preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        first_report(proc)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        self.assertIsNone(proc.poll())
        proc.terminate()
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(json.loads(out), {"ended": "signal", "exit_status": 128 + signal.SIGTERM})

    def test_nohup_keeps_sighup_ignored(self):
        proc = subprocess.Popen(["nohup", TAVRIN, "--json", "-t", "2"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        first_report(proc)
        proc.send_signal(signal.SIGHUP)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(json.loads(out), {"ended": "time_up", "exit_status": 0})

    def test_a_signal_ends_it_while_its_output_is_blocked(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                r, w = full_pipe()
                try:
                    proc = subprocess.Popen([TAVRIN, "--json", "-t", "1h"], stdout=w, stderr=subprocess.DEVNULL)
                    # Its start record cannot be written: it is blocked by then.
                    time.sleep(0.5)
                    self.assertIsNone(proc.poll())
                    began = time.monotonic()
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=30), 128 + sig)
                    self.assertLess(time.monotonic() - began, 1.0)
                finally:
                    os.close(r)
                    os.close(w)


def closing(*fds):
    """A preexec_fn that closes fds in the child before tavrin starts."""
    return lambda: [os.close(fd) for fd in fds]


class FaultTest(unittest.TestCase):
    """What tavrin is given that it did not expect: closed standard
    descriptors, records that cannot be written, a command name that is not
    UTF-8.  Each case: tavrin's arguments, how it is started, its exit status,
    and what must be on its stdout and stderr."""

    RECORDS_LOST = "tavrin: cannot write the JSON records: "

    def run_case(self, args, stdout=subprocess.PIPE, preexec=None, pass_fds=()):
        proc = subprocess.Popen([TAVRIN] + args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                preexec_fn=preexec, pass_fds=pass_fds)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, (out or b"").decode(errors="replace"), err.decode(errors="replace")

    def test_the_cases(self):
        with tempfile.TemporaryDirectory() as tmp:
            odd = os.path.join(tmp.encode(), b"tav-\xff")
            os.symlink("/bin/sh", odd)
            r, w = os.pipe()
            os.close(r)  # a records reader that has gone away
            try:
                full = open("/dev/full", "wb")
                cases = [
                    # stdout closed: tavrin's own pipe must not take descriptor 1 (it hung).
                    ("stdout closed", ["--json", "-t", "1"], dict(preexec=closing(1)), 0, None, None),
                    # The command gets /dev/null there too, not tavrin's pipes.
                    ("0-2 closed", ["--", "sh", "-c", "echo x"], dict(preexec=closing(0, 1, 2)), 0, None, None),
                    # The command keeps the descriptor the records share with it.
                    ("--json-fd 1", ["--json-fd", "1", "--", "sh", "-c", "echo out"], {}, 0, "\nout\n", None),
                    ("--json-fd 2", ["--json-fd", "2", "--", "sh", "-c", "echo err >&2"], {}, 0, None, "err\n"),
                    # A records reader gone: said once, and a failure of tavrin's own
                    # (125 with a COMMAND, rather than the command's status).
                    ("EPIPE", ["--json-fd", str(w), "--", "sh", "-c", "exit 3"], dict(pass_fds=(w,)), 125, None,
                     self.RECORDS_LOST + "Broken pipe"),
                    ("EPIPE, no command", ["--json-fd", str(w), "-t", "1"], dict(pass_fds=(w,)), 1, None,
                     self.RECORDS_LOST + "Broken pipe"),
                    ("/dev/full", ["--json", "-t", "1"], dict(stdout=full), 1, None,
                     self.RECORDS_LOST + "No space left on device"),
                    ("/dev/full, command", ["--json-file", "/dev/full", "--", "sh", "-c", "exit 4"], {}, 125, None,
                     self.RECORDS_LOST + "No space left on device"),
                    # A command's own name need not be UTF-8; the hold's is made so.
                    ("name not UTF-8", ["--json-fd", "1", "--", odd, "-c", "exit 5"], {}, 5, '"name":"tav-\\\\xff"',
                     None),
                ]
                for what, args, how, code, out_has, err_has in cases:
                    with self.subTest(what):
                        got, out, err = self.run_case(args, **how)
                        self.assertEqual(got, code, err)
                        if out_has:
                            self.assertIn(out_has, out)
                        if err_has:
                            self.assertIn(err_has, err)
                            self.assertEqual(err.count(self.RECORDS_LOST), 1 if "JSON" in err_has else 0, err)
                        self.assertNotIn("not valid UTF-8", err)
            finally:
                full.close()
                os.close(w)


def block_sigterm():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})


class ToolFaultTest(unittest.TestCase):
    """One row per way tavrin went wrong: its arguments, how it is started
    (stderr a full pipe nobody reads, SIGTERM blocked by its parent), what is
    done to it while it runs (a stop signal, its records' reader leaving after
    one byte), its exit status, what its records and stderr must and must not
    hold.  Without a login manager, so that every hold warns on stderr."""

    RECORDS_LOST = "tavrin: cannot write the JSON records: Broken pipe"
    END_BY_SIGTERM = {"ended": "signal", "exit_status": 128 + signal.SIGTERM}

    def run_row(self, args, full_stderr=False, preexec=None, act=None):
        """Runs tavrin; act is "term" (SIGTERM once the start record is out),
        "term at once" (SIGTERM right after the start), or "head" (read one
        byte of the records, then close them).  Returns the exit status, the
        records read, stderr, and how long tavrin took to end after SIGTERM."""
        stderr_r = stderr_w = None
        if full_stderr:
            stderr_r, stderr_w = full_pipe()
        try:
            proc = subprocess.Popen([TAVRIN] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=stderr_w if full_stderr else subprocess.PIPE, env=NO_LOGIN_MANAGER,
                                    preexec_fn=preexec)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            took, out = None, b""
            if act == "head":
                out = proc.stdout.read(1)
                proc.stdout.close()
                err = proc.stderr.read()
                proc.wait(timeout=60)
            else:
                if act == "term":
                    out = proc.stdout.readline()
                    time.sleep(0.3)  # by then blocked on its warning, when stderr is full
                if act:
                    began = time.monotonic()
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(timeout=30)
                    took = time.monotonic() - began
                rest, err = proc.communicate(timeout=60)
                out += rest
            return proc.returncode, out.decode(errors="replace"), (err or b"").decode(errors="replace"), took
        finally:
            for f in (proc.stdout, proc.stderr):
                if f:
                    f.close()
            for fd in (stderr_r, stderr_w):
                if fd is not None:
                    os.close(fd)

    def test_the_rows(self):
        with tempfile.TemporaryDirectory() as tmp:
            odd = {}
            for what, raw in (("overlong", b"tav-\xc0\xaf"), ("surrogate", b"tav-\xed\xa0\x80")):
                odd[what] = os.path.join(tmp.encode(), raw)
                os.symlink("/bin/sh", odd[what])
            # (what, args, how started, what is done, exit status, in the records, not in the records,
            #  on stderr)
            rows = [
                ("SIGTERM with stderr full", ["--json", "-t", "1h"], dict(full_stderr=True), "term",
                 128 + signal.SIGTERM, None, None, None),
                ("end record lost", ["--json", "-t", "2"], {}, "head", 1, None, None, self.RECORDS_LOST),
                ("end record lost, command", ["--json-fd", "1", "--", "sleep", "2"], {}, "head", 125, None, None,
                 self.RECORDS_LOST),
                ("--grace 0s", ["--json", "-p", "tav-none-such", "--grace", "0s"], {}, None, 1,
                 '"error":"process not found: tav-none-such"', None, None),
                ("--grace 0m0s", ["--json", "-p", "tav-none-such", "--grace", "0m0s"], {}, None, 1,
                 '"error":"process not found', None, None),
                ("--grace 0.4s", ["-p", "tav-none-such", "--grace", "0.4s"], {}, None, 2, None, None,
                 "--grace: duration too short: '0.4s'"),
                ("command name overlong", ["--json-fd", "1", "--", odd["overlong"], "-c", "exit 5"], {}, None, 5,
                 '"name":"tav-\\\\xc0\\\\xaf"', None, None),
                ("command name surrogate", ["--json-fd", "1", "--", odd["surrogate"], "-c", "exit 5"], {}, None, 5,
                 '"name":"tav-\\\\xed\\\\xa0\\\\x80"', None, None),
                ("-n surrogate", ["-t", "1", "-n", b"a\xed\xa0\x80"], {}, None, 2, None, None,
                 "tavrin: -n: the name is not valid UTF-8"),
                ("-p overlong", ["-p", b"a\xc0\xaf"], {}, None, 2, None, None,
                 "tavrin: -p: the name is not valid UTF-8"),
                ("SIGTERM before the handlers", ["--json", "-t", "3"], dict(preexec=block_sigterm), "term at once",
                 128 + signal.SIGTERM, None, None, None),
                ("display never held", ["--json", "-d", "-t", "2"], {}, None, 0, '"ended":"time_up"',
                 '"display_lost"', "the display may still blank"),
            ]
            for what, args, how, act, code, out_has, out_lacks, err_has in rows:
                with self.subTest(what):
                    got, out, err, took = self.run_row(args, act=act, **how)
                    self.assertEqual(got, code, err)
                    if out_has:
                        self.assertIn(out_has, out)
                    if out_lacks:
                        self.assertNotIn(out_lacks, out)
                    if err_has:
                        self.assertIn(err_has, err)
                    if how.get("full_stderr"):
                        self.assertLess(took, 1.0)  # at most 100 ms is meant; generous for a loaded machine
                    if code == 128 + signal.SIGTERM:
                        self.assertEqual(json.loads(out.splitlines()[-1]), self.END_BY_SIGTERM, out)


class BoundTest(unittest.TestCase):
    """-t with -w or a COMMAND: whichever comes first ends the hold."""

    def records(self, out):
        return [json.loads(x) for x in out.splitlines()]

    def test_time_first_ends_a_pid_hold(self):
        child = subprocess.Popen(["sleep", "60"])
        try:
            r = run(["--json", "-t", "1", "-w", str(child.pid)])
            begin, end = self.records(r.stdout)
            self.assertEqual((begin["mode"], begin["pid"]), ("while_pid", child.pid))
            self.assertEqual((r.returncode, end), (0, {"ended": "time_up", "exit_status": 0}))
            self.assertIsNone(child.poll())
        finally:
            child.kill()
            child.wait()

    def test_process_first_ends_a_bounded_hold(self):
        child = subprocess.Popen(["sleep", "1"])
        proc = start(["--json", "-t", "1h", "-w", str(child.pid)])
        self.assertEqual(first_report(proc)["pid"], child.pid)
        child.wait()  # an unreaped child would still count as alive
        out, _ = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, json.loads(out)), (0, {"ended": "process_ended", "exit_status": 0}))

    def test_command_first_and_a_command_that_outlives_the_time(self):
        r = run(["--json-fd", "1", "-t", "1h", "--", "sh", "-c", "exit 3"])
        self.assertEqual((r.returncode, self.records(r.stdout)[-1]), (3, {"ended": "command_exited", "exit_status": 3}))
        with tempfile.TemporaryDirectory() as tmp:
            records = os.path.join(tmp, "records")
            began = time.monotonic()
            r = run(["--json-file", records, "-t", "1", "--", "sh", "-c", "sleep 2.5; echo done; exit 5"])
            self.assertGreaterEqual(time.monotonic() - began, 2.4)
            self.assertEqual((r.returncode, r.stdout), (5, "done\n"))
            self.assertIn("tavrin: time is up: the hold has ended, sh keeps running\n", r.stderr)
            with open(records) as f:
                self.assertEqual(self.records(f.read())[-1], {"ended": "time_up", "exit_status": 5})


class ManPageTest(unittest.TestCase):
    HERE = os.path.dirname(os.path.abspath(__file__))

    def skip_or_fail(self, why):
        if os.environ.get("CI") == "true":
            self.fail("CI=true: " + why)
        self.skipTest(why)

    def test_the_man_page_renders_without_warnings(self):
        if not shutil.which("groff"):
            self.skip_or_fail("needs groff")
        r = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(self.HERE, "tavrin.1")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_the_shipped_page_matches_its_source(self):
        if not shutil.which("scdoc") or not shutil.which("groff"):
            self.skip_or_fail("needs scdoc and groff")
        with open(os.path.join(self.HERE, "tavrin.1.scd"), "rb") as src:
            built = subprocess.run(["scdoc"], stdin=src, capture_output=True, timeout=60, check=True).stdout
        with open(os.path.join(self.HERE, "tavrin.1"), "rb") as f:
            shipped = f.read()
        # Compared as rendered text, undated: scdoc dates the page the day it
        # runs, and its releases write the same page in other roff (1.11.2 ".P"
        # and "\\", 1.11.3 ".PP" and "\e").
        undated = lambda page: re.sub(rb'^(\.TH "tavrin" "1") "[^"]*"', rb"\1", page, flags=re.M)
        self.assertNotEqual(undated(shipped), shipped)
        text = lambda page: subprocess.run(["groff", "-man", "-Tutf8", "-P-c"], input=undated(page),
                                           capture_output=True, timeout=60, check=True).stdout
        self.assertEqual(text(shipped).decode(), text(built).decode(),
                         "tools/tavrin.1 is stale: regenerate it with scdoc")

    def test_the_rendered_page_shows_no_markup(self):
        if not shutil.which("groff"):
            self.skip_or_fail("needs groff")
        r = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", os.path.join(self.HERE, "tavrin.1")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("128+N when signal N killed it", " ".join(r.stdout.split()))
        self.assertNotRegex(r.stdout, r"(?<![\w\\])_[A-Z]+_|\*[a-z-]+\*")

    def test_every_option_of_the_help_is_in_the_man_page_and_completions(self):
        help_text = run(["--help"]).stdout
        options = sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", help_text)))
        self.assertIn("--json-file", options)
        with open(os.path.join(self.HERE, "tavrin.1.scd")) as f:
            page = f.read().replace("\\", "")
        for name in ("tavrin.bash", "_tavrin", "tavrin.fish"):
            with open(os.path.join(self.HERE, "completions", name)) as f:
                comp = f.read()
            for opt in options:
                with self.subTest(file=name, option=opt):
                    self.assertIn(opt, page)
                    self.assertTrue(opt in comp or "-l " + opt[2:] in comp, opt)


# Runs the bash completion in a shell without bash-completion loaded: each
# line of stdin is a command line to complete (its last word the one being
# completed, words split by the shell), and each answer is printed as one
# line of NUL-separated candidates.
COMPLETE = r"""
source "$1"
while IFS= read -r line; do
    eval "COMP_WORDS=($line)"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tavrin
    printf '%s\0' "${COMPREPLY[@]}"
    echo
done
"""


class CompletionTest(unittest.TestCase):
    HERE = os.path.dirname(os.path.abspath(__file__))

    def test_bash_completion_without_bash_completion_loaded(self):
        if not shutil.which("bash"):
            self.skipTest("needs bash")
        name = "tav sp %d" % (os.getpid() % 10000)  # comm keeps 15 bytes
        # A process whose name (comm) has spaces, as -p matches it.
        holder = subprocess.Popen([sys.executable, "-c", "import ctypes, sys, time\n"
                                   "ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)\n"
                                   "print(flush=True)\ntime.sleep(60)", name], stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        holder.stdout.readline()
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "logs"))
            cases = [
                # (command line, candidates that must be there, candidates that must not)
                ('tavrin -- ech', {"echo"}, set()),
                ('tavrin -t 5 ech', {"echo"}, set()),
                ('tavrin -p "tav sp"', {name.replace(" ", "\\ ")}, {"tav", "sp"}),
                ('tavrin --time = 1', {"1h", "1h30", "1d"}, {"30m"}),
                ('tavrin --time=1', {"--time=1h", "--time=1d"}, set()),
                ('tavrin --json-file %s/l' % tmp, {tmp + "/logs"}, set()),
                ('tavrin --stri', {"--strict"}, set()),
                ('tavrin --battery-floor 2', {"20%"}, {"10%"}),
                ('tavrin -p x --wait 5', {"5m"}, {"30s"}),
                # The values of the new options are no COMMAND.
                ('tavrin --battery-floor 20 --wait 5m ech', {"echo"}, set()),
                ('tavrin --ac', {"--ac-only"}, set()),
            ]
            script = "\n".join(c[0] for c in cases) + "\n"
            r = subprocess.run(["bash", "--norc", "--noprofile", "-c", COMPLETE, "complete",
                                os.path.join(self.HERE, "completions", "tavrin.bash")],
                               input=script, capture_output=True, text=True, timeout=60)
        # No "_command_offset: command not found", nor anything else.
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        answers = r.stdout.split("\n")
        for (line, want, unwanted), answer in zip(cases, answers):
            with self.subTest(line=line):
                got = set(answer.split("\0")) - {""}
                self.assertLessEqual(want, got)
                self.assertFalse(unwanted & got, got)


class ListTest(unittest.TestCase):
    """tavrin --list.  Under tests/e2e/with-logind.sh it runs once before any
    bus exists (TAV_E2E_NOLOGIND=1) and once with a private logind
    (TAV_E2E_LOGIND=1); elsewhere it checks what this host gives."""

    def test_no_login_manager_is_said_plainly(self):
        if os.environ.get("TAV_E2E_LOGIND") == "1":
            self.skipTest("a login manager runs here")
        for args in (["--list"], ["--list", "--json"]):
            r = run(args)
            if os.environ.get("TAV_E2E_NOLOGIND") != "1" and r.returncode == 0:
                self.skipTest("this host has a login manager")
            self.assertEqual((r.returncode, r.stdout), (1, ""))
            self.assertRegex(r.stderr, r"^tavrin: no login manager reachable \(.+\)\n$")

    def test_inhibitors_are_listed_ours_and_others(self):
        if os.environ.get("TAV_E2E_LOGIND") != "1":
            self.skipTest("needs the login manager of tests/e2e/with-logind.sh")
        other = subprocess.Popen(["systemd-inhibit", "--what", "idle", "--who", "tav-list-test",
                                  "--why", "a\tb", "--mode", "block", "sleep", "60"])
        ours = start(["--json", "-n", "listed hold"])
        try:
            self.assertEqual(first_report(ours)["mechanism"], "systemd-inhibit")
            found = []
            self.assertTrue(wait_for(lambda: found.append(json.loads(run(["--list", "--json"]).stdout)) or
                                     {"tav-list-test", "velmora-tavrin"} <= {x["who"] for x in found[-1]}))
            entries = {x["who"]: x for x in found[-1]}
            self.assertEqual(sorted(entries["tav-list-test"]), ["mode", "pid", "uid", "what", "who", "why"])
            self.assertEqual((entries["tav-list-test"]["what"], entries["tav-list-test"]["mode"],
                              entries["tav-list-test"]["why"], entries["tav-list-test"]["uid"]),
                             ("idle", "block", "a\tb", os.getuid()))
            self.assertEqual(set(entries["velmora-tavrin"]["what"].split(":")), {"idle", "sleep"})
            table = run(["--list"])
            self.assertEqual(table.returncode, 0)
            self.assertTrue(table.stdout.startswith("WHO "), table.stdout)
            self.assertIn("tav-list-test", table.stdout)
            self.assertIn("a\\x09b", table.stdout)  # control characters escaped
            self.assertRegex(table.stdout, r"\n\d+ inhibitors\n$")
        finally:
            other.terminate()
            other.wait()
            ours.terminate()
            ours.communicate(timeout=30)


    def test_the_table_fits_the_width_and_counts_its_rows(self):
        if os.environ.get("TAV_E2E_LOGIND") != "1":
            self.skipTest("needs the login manager of tests/e2e/with-logind.sh")
        self.assertTrue(wait_for(lambda: run(["--list", "--json"]).stdout == "[]\n"))
        self.assertEqual(run(["--list"]).stdout, "no inhibitors\n")
        why = "a reason long enough to need more than eighty columns on its own \u6f22\u5b57\u6f22\u5b57"
        others = [subprocess.Popen(["systemd-inhibit", "--what", "idle", "--who", "tav-list-%d" % i, "--why", why,
                                    "--mode", "block", "sleep", "60"]) for i in range(2)]
        try:
            self.assertTrue(wait_for(lambda: len(json.loads(run(["--list", "--json"]).stdout)) == 2))
            for cols in ("80", "200"):
                with self.subTest(cols=cols):
                    lines = run(["--list"], env=dict(os.environ, COLUMNS=cols)).stdout.splitlines()
                    self.assertEqual(lines[-1], "2 inhibitors")
                    self.assertEqual(len(lines), 4, lines)
                    widths = [columns(x) for x in lines]
                    self.assertLessEqual(max(widths), int(cols), lines)
                    # Columns line up: every row has its PID column end where the header's does.
                    self.assertEqual(len({columns(x.rsplit(" ", 1)[0].rstrip()) for x in lines[:3]}), 1, lines)
                    self.assertEqual(why in lines[1], cols == "200", lines)
        finally:
            for p in others:
                p.terminate()
                p.wait()


def inhibitor_child(parent):
    """The pid of the systemd-inhibit child of parent (the retake's, after a loss)."""
    def found():
        for entry in os.listdir("/proc"):
            stat = read_text("/proc/%s/stat" % entry) if entry.isdigit() else ""
            # "pid (comm) state ppid ...": comm may hold spaces, so split after it.
            if stat.startswith(entry + " (systemd-inhibit) ") and int(stat.rsplit(")", 1)[1].split()[1]) == parent:
                return int(entry)
        return None
    wait_for(lambda: found() is not None)
    return found()


@unittest.skipUnless(os.environ.get("TAV_E2E_LOGIND") == "1",
                     "needs the login manager of tests/e2e/with-logind.sh")
class LossTest(unittest.TestCase):
    """Losses of the sleep inhibitor against a real logind: its child killed,
    logind paused meanwhile.  stderr goes to a file (no terminal): every loss
    and re-take must still be told there, and as event records."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.logind = int(os.environ["TAV_E2E_LOGIND_PID"])
        self.addCleanup(os.kill, self.logind, signal.SIGCONT)

    def start_hold(self, args):
        """Starts tavrin with records and stderr in files; returns it and its
        start record."""
        self.records = tempfile.mktemp(dir=self.tmp.name)  # tavrin creates it
        self.errors = self.records + ".stderr"
        with open(self.errors, "w") as err:
            proc = subprocess.Popen([TAVRIN, "--json-file", self.records] + args, stdout=subprocess.DEVNULL,
                                    stderr=err)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(wait_for(lambda: read_text(self.records).count("\n") >= 1))
        begin = json.loads(read_text(self.records).splitlines()[0])
        self.assertEqual(begin["inhibitor"]["state"], "held")
        return proc, begin

    def events(self):
        return [json.loads(x) for x in read_text(self.records).splitlines()[1:] if '"event"' in x]

    def held(self):
        return [e for e in self.events() if e["event"] == "inhibitor_held"]

    def test_losses_and_retakes_are_told(self):
        proc, begin = self.start_hold(["-t", "1h", "-n", "told"])
        os.kill(begin["inhibitor"]["pid"], signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(self.held()) == 1), self.events())
        # The second time logind cannot answer for a while: a gap of about 1.5 s.
        os.kill(self.logind, signal.SIGSTOP)
        os.kill(inhibitor_child(proc.pid), signal.SIGKILL)
        time.sleep(1.5)
        os.kill(self.logind, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: len(self.held()) == 2), self.events())
        proc.terminate()
        self.assertEqual(proc.wait(timeout=30), 128 + signal.SIGTERM)
        lines = read_text(self.records).splitlines()
        kinds = [json.loads(x).get("event") for x in lines[1:-1]]
        self.assertEqual(kinds, ["inhibitor_lost", "inhibitor_held"] * 2, lines)
        self.assertEqual(json.loads(lines[-1]), {"ended": "signal", "exit_status": 128 + signal.SIGTERM})
        self.assertTrue(all(e["reason"] for e in self.events() if e["event"] == "inhibitor_lost"))
        err = read_text(self.errors)
        lost = re.findall(r"^tavrin: sleep inhibitor lost \((.+)\): this machine is NOT being kept awake until it "
                          r"is taken again$", err, re.M)
        again = [float(x) if unit == "s" else float(x) / 1000 for x, unit in
                 re.findall(r"^tavrin: sleep inhibitor taken again after ([0-9.]+) (s|ms)$", err, re.M)]
        self.assertEqual((len(lost), len(again)), (2, 2), err)
        self.assertGreaterEqual(again[1], 1.2, err)

    def test_strict_gives_up_when_the_retake_stays_pending(self):
        for args, code, command_status in ((["-t", "1h"], 1, None),
                                           (["--", "sh", "-c", "sleep 3; exit 4"], 125, 4)):
            with self.subTest(args=args):
                proc, begin = self.start_hold(["--strict"] + args)
                os.kill(self.logind, signal.SIGSTOP)
                try:
                    os.kill(begin["inhibitor"]["pid"], signal.SIGKILL)
                    began = time.monotonic()
                    # Without a COMMAND it gives up 1 s after the loss; with one
                    # it ends the hold then and waits for the command.
                    self.assertTrue(wait_for(lambda: "giving up" in read_text(self.errors), 10),
                                    read_text(self.errors))
                    self.assertLess(time.monotonic() - began, 5)
                finally:
                    os.kill(self.logind, signal.SIGCONT)
                self.assertEqual(proc.wait(timeout=30), code, read_text(self.errors))
                end = json.loads(read_text(self.records).splitlines()[-1])
                want = {"ended": "inhibitor_lost", "exit_status": code}
                if command_status is not None:
                    want["command_status"] = command_status
                self.assertEqual(end, want)


@unittest.skipUnless(os.environ.get("TAV_E2E_SESSION") == "1", "needs the session of tests/e2e/with-session.sh")
class DisplayLossTest(unittest.TestCase):
    """The display part of -d lost and taken again: the screen saver service
    of tests/e2e/with-session.sh (TAV_E2E_PROXY) killed and started again."""

    def start_proxy(self):
        proxy = subprocess.Popen([os.environ["TAV_E2E_PROXY"]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proxy.poll() is None and (proxy.kill(), proxy.wait()))
        owned = ["busctl", "--user", "status", "org.freedesktop.ScreenSaver"]
        self.assertTrue(wait_for(lambda: subprocess.run(owned, capture_output=True, timeout=30).returncode == 0))
        return proxy

    def test_display_losses_and_retakes_are_told(self):
        proxy = self.start_proxy()
        with tempfile.TemporaryDirectory() as tmp:
            records, errors = os.path.join(tmp, "records"), os.path.join(tmp, "stderr")
            with open(errors, "w") as err:
                proc = subprocess.Popen([TAVRIN, "-d", "--json-file", records, "-t", "1h"], stdout=subprocess.DEVNULL,
                                        stderr=err)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            events = lambda: [json.loads(x).get("event") for x in read_text(records).splitlines()[1:]]
            start = lambda: json.loads(read_text(records).splitlines()[0])["display"]["state"]
            self.assertTrue(wait_for(lambda: read_text(records) and (start() == "held" or "display_held" in events())),
                            read_text(records))
            held_first = events().count("display_held")  # 1 where the start found it pending
            proxy.kill()
            proxy.wait()
            self.assertTrue(wait_for(lambda: "display_lost" in events()), read_text(records))
            self.start_proxy()
            self.assertTrue(wait_for(lambda: events().count("display_held") == held_first + 1, 30),
                            read_text(records))
            proc.terminate()
            self.assertEqual(proc.wait(timeout=30), 128 + signal.SIGTERM)
            self.assertEqual([e for e in events() if e and e.startswith("display")],
                             ["display_held"] * held_first + ["display_lost", "display_held"])
            err = read_text(errors)
            self.assertRegex(err, r"(?m)^tavrin: display inhibitor lost \(.+\): the display is NOT being kept on "
                                  r"until it is taken again$")
            self.assertRegex(err, r"(?m)^tavrin: display inhibitor taken again after [0-9.]+ m?s$")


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

    def start_in_namespace(self, args, fake_mode, stderr=subprocess.PIPE, **fake_env):
        env = dict(os.environ, TAV_FAKE_MODE=fake_mode, TAV_FAKE_LOG=self.log, **fake_env)
        # unshare and sh exec in place, so the pid returned is tavrin's.
        return subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" %s && exec "$@"' % REAL_INHIBIT, FAKE, TAVRIN] + args,
            stdout=subprocess.PIPE, stderr=stderr, text=True, env=env)

    def test_a_grant_pending_at_the_start_is_told_when_it_comes_or_fails(self):
        # The grant is still pending when tav_on returns (after 100 ms); it
        # then comes, or fails (and the library's later retries fail alike:
        # told once, not on every retry).
        pending = "tavrin: warning: the sleep inhibitor is not granted yet"
        for mode, event, told in (("grant_after", "inhibitor_held", "tavrin: sleep inhibitor taken after "),
                                  ("fail_after", "inhibitor_lost", "tavrin: warning: " + STUB_WARNING + " (")):
            with self.subTest(mode=mode):
                proc = self.start_in_namespace(["--json", "-t", "3"], mode, TAV_FAKE_MS="400")
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, err)
                records = [json.loads(x) for x in out.splitlines()]
                self.assertEqual(records[0]["inhibitor"]["state"], "pending")
                self.assertEqual([r.get("event") for r in records[1:-1]], [event], records)
                self.assertEqual((err.count(pending), err.count(told)), (1, 1), err)

    def test_strict_gives_up_when_the_retake_ends_in_stub(self):
        # stderr on a terminal: the give-up notice must not be glued to the line.
        master, slave = pty.openpty()
        set_size(master, 200)
        try:
            proc = self.start_in_namespace(["--strict", "-t", "1h"], "hold", stderr=slave)
            self.assertTrue(wait_for(lambda: "end\n" in read_text(self.log)))
            (pid, _), = self.fake_runs()
            time.sleep(0.5)  # a status line or two
            # From now on the program found is one that fails: the retake is stub.
            # -r: in tavrin's root too, which in a chroot is not the namespace's "/".
            subprocess.run(["nsenter", "-t", str(proc.pid), "-m", "-r", "mount", "--bind", "/bin/false",
                            REAL_INHIBIT], check=True, timeout=30)
            began = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            self.assertEqual(proc.wait(timeout=30), 1)
            self.assertLess(time.monotonic() - began, 5)
            os.close(slave)
            slave = -1
            text = b""
            while select.select([master], [], [], 5)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                text += chunk
            text = text.decode()
            self.assertIn("tavrin: --strict: no sleep inhibitor is held (", text)
            self.assertIn("keeping awake", text)
            self.assertNotRegex(text, r"keeping awake[^\r\n]*tavrin: ")
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)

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

    def test_lid_and_shutdown_are_asked_of_the_inhibitor(self):
        for args, what in ((["--lid"], "idle:sleep:handle-lid-switch"), (["--shutdown"], "idle:sleep:shutdown"),
                           (["--lid", "--shutdown"], "idle:sleep:shutdown:handle-lid-switch"),
                           (["-d", "--shutdown"], "idle:sleep:shutdown:handle-lid-switch")):
            with self.subTest(args=args):
                proc = self.start_in_namespace(["--json", "-t", "30"] + args, "pause")
                st = first_report(proc)
                self.assertEqual(st["inhibitor"]["what"], what)
                self.assertEqual(st["keep_display"], 1 if "-d" in args else 0)
                pid, argv = self.fake_runs()[-1]
                self.assertEqual(argv[1:3], ["--what", what])
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=30)
                self.assertTrue(wait_gone(pid))

    def test_the_stub_warning_points_only_refusals_to_the_servers_section(self):
        # Only polkit's refusals, which a server's setup lifts, point to the
        # man page's SERVERS; logind's "busy" answer and other ends do not.
        refused = "the login manager refused the sleep inhibitor: "
        busy = "The operation inhibition has been requested for is already running"
        for what, mode, msg, reason, pointed in (
                ("exits", "exit", None, "systemd-inhibit ended: exit status 0", False),
                ("access denied", "fail_after", None, refused + "Access denied", True),
                ("no session", "fail_after", "Failed to inhibit: Interactive authentication required.",
                 refused + "Interactive authentication required.", True),
                ("busy", "fail_after", "Failed to inhibit: " + busy, refused + busy, False)):
            with self.subTest(what):
                extra = dict(TAV_FAKE_MS="0", **({"TAV_FAKE_MSG": msg} if msg else {}))
                proc = self.start_in_namespace(["--json", "-t", "1"], mode, **extra)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(json.loads(out.splitlines()[0])["mechanism"], "stub")
                self.assertIn("tavrin: warning: %s (%s): the hold is recorded, but this machine is NOT being kept "
                              "awake%s\n" % (STUB_WARNING, reason, " (see SERVERS in tavrin(1))" if pointed else ""),
                              err)

    def test_the_command_starts_after_the_inhibitor_and_ends_it(self):
        # The command sees the fake's log complete: the inhibitor was already held.
        proc = self.start_in_namespace(["--", "sh", "-c", 'grep -q "^end$" "$0" && exit 7', self.log], "pause")
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 7, err)
        (pid, argv), = self.fake_runs()
        self.assertEqual(argv[1:3], ["--what", "idle:sleep"])
        self.assertTrue(wait_gone(pid))

    def test_strict_fails_when_no_inhibitor_is_granted(self):
        proc = self.start_in_namespace(["--strict", "--json", "-t", "5"], "exit")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("tavrin: sleep inhibitor not taken: ", err)
        end = json.loads(out)
        self.assertEqual((end["ended"], end["exit_status"]), ("error", 1))
        self.assertTrue(end["error"].startswith("sleep inhibitor not taken: "), end)

    def test_the_time_bound_ends_the_inhibitor_while_the_command_runs_on(self):
        proc = self.start_in_namespace(["-t", "1", "--", "sleep", "4"], "hold")
        self.assertTrue(wait_for(lambda: "end\n" in read_text(self.log)))
        (pid, argv), = self.fake_runs()
        self.assertTrue(wait_gone(pid, timeout=3), "the inhibitor outlived the time bound")
        self.assertIsNone(proc.poll(), "tavrin ended before its command")
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("keeps running", err)


if __name__ == "__main__":
    unittest.main()
