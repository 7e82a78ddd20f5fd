# SPDX-License-Identifier: MIT
"""Tests of the Python binding against the built library.

Run from this directory with VELMORA_TAVRIN_LIBRARY naming the library:
    VELMORA_TAVRIN_LIBRARY=../../build/libvelmora_tavrin.so.0 python3 test_velmora_tavrin.py -v
Under tests/e2e/with-logind.sh it runs twice: without any bus (stub mode),
then with TAV_E2E_LOGIND=1, when a real login manager must take the inhibitor
and its list of inhibitors is checked too.  The tests of the one hold per
process of a library older than 0.4 run against the built one with its
handle holds hidden (OldLibrary).
"""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
import warnings

import velmora_tavrin as vt


def setUpModule():
    """Holds in stub mode warn; the tests that are about the warning catch it
    themselves, the others need not hear it.  (Here rather than at import:
    the unittest runner sets its own filters before it runs the tests.)"""
    warnings.filterwarnings("ignore", category=vt.StubWarning)

IDLE = {"active": 0, "mode": "none", "remaining_s": 0, "keep_display": 0, "platform": "linux",
        "mechanism": "none", "pid": 0, "name": ""}
E2E = bool(os.environ.get("TAV_E2E_LOGIND"))


def expected_mechanism():
    """"systemd-inhibit" when a login manager can take the inhibitor, else "stub"."""
    if E2E:
        return "systemd-inhibit"
    tool = shutil.which("systemd-inhibit") or "/usr/bin/systemd-inhibit"
    try:
        ok = subprocess.run([tool, "--list"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    return "systemd-inhibit" if ok else "stub"


# The default hold's (a library older than 0.4 holds so), and a handle hold's.
MECHANISM = expected_mechanism()
HOLD_MECHANISM = "logind" if MECHANISM == "systemd-inhibit" else "stub"


def held_names():
    """The names of the process's handle holds, from tav_report's "holds"
    (what the module's report() gives while on() holds nothing), sorted."""
    return sorted(h["name"] for h in vt._json_call("tav_report")["holds"])


class OldLibrary:
    """The built library as one older than 0.4 looks to the binding: the same,
    without the handle holds."""

    def __init__(self, lib):
        self.__dict__["_lib"] = lib

    def __getattr__(self, name):
        if name.startswith("tav_hold_"):
            raise AttributeError(name)
        return getattr(self._lib, name)

    def __setattr__(self, name, value):
        setattr(self._lib, name, value)


def use_old_library(test):
    """Has the binding use OldLibrary until test's cleanup, or until the
    function returned is called."""
    vt.off()
    real = vt._library()
    vt._lib = OldLibrary(real)

    def back():
        vt.off()
        vt._lib = real
    test.addCleanup(back)
    return back


def wait_for(predicate, timeout=15.0):
    """Polls predicate until it is true or timeout seconds have passed."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def cmdline_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return f.read()
    except OSError:
        return ""


class OptionsTest(unittest.TestCase):
    """The options text built from keyword arguments, without the library."""

    def test_keywords_become_options(self):
        cases = [
            ({}, {"mode": "indefinite"}),
            ({"minutes": 30}, {"mode": "minutes", "minutes": 30}),
            ({"seconds": 90, "name": "x"}, {"mode": "minutes", "seconds": 90, "name": "x"}),
            ({"pid": 42, "display": True}, {"mode": "while_pid", "pid": 42, "keep_display": True}),
            ({"process": "make"}, {"mode": "while_process", "name": "make"}),
            ({"name": "n", "display": False}, {"mode": "indefinite", "name": "n"}),
            ({"minutes": 1.5, "strict": True}, {"mode": "minutes", "minutes": 1.5, "strict": True}),
            ({"strict": False}, {"mode": "indefinite"}),
            ({"lid": True, "shutdown": True}, {"mode": "indefinite", "lid": True, "shutdown": True}),
            ({"process": "rsync", "lid": True, "shutdown": False},
             {"mode": "while_process", "name": "rsync", "lid": True}),
            # os.fsdecode's escapes of bytes that are not UTF-8 go as those bytes' \xNN.
            ({"name": "caf\udce9"}, {"mode": "indefinite", "name": "caf\\xe9"}),
            # The battery rules, for every mode; the process lookup's.
            ({"ac_only": True, "battery_floor": 20}, {"mode": "indefinite", "ac_only": True, "battery_floor": 20}),
            ({"minutes": 5, "ac_only": False, "battery_floor": None}, {"mode": "minutes", "minutes": 5}),
            ({"pid": 42, "battery_floor": 99}, {"mode": "while_pid", "pid": 42, "battery_floor": 99}),
            ({"process": "backup.py", "match_args": True},
             {"mode": "while_process", "name": "backup.py", "match": "args"}),
            # A wait is for any process of the name, the one kind that waits.
            ({"process": "rsync", "wait": 300}, {"mode": "while_process", "name": "rsync", "any": True, "wait_s": 300}),
            ({"process": "rsync", "wait": 0, "match_args": False},
             {"mode": "while_process", "name": "rsync", "any": True, "wait_s": 0}),
        ]
        for kw, want in cases:
            with self.subTest(kw=kw):
                self.assertEqual(vt._options(**kw), want)

    def test_conflicting_keywords_are_refused(self):
        for kw in ({"minutes": 1, "pid": 2}, {"seconds": 1, "process": "a"}, {"pid": 1, "process": "a"},
                   {"minutes": 1, "seconds": 2}, {"process": "a", "name": "b"}, {"match_args": True},
                   {"pid": 1, "wait": 5}, {"minutes": 1, "match_args": True}):
            with self.subTest(kw=kw), self.assertRaises(ValueError):
                vt.on(**kw)

    def test_bad_arguments_are_refused_naming_the_argument(self):
        nan, inf = float("nan"), float("inf")
        cases = [
            ({"minutes": "30"}, TypeError, "minutes"),
            ({"minutes": True}, TypeError, "minutes"),
            ({"minutes": None, "seconds": "5"}, TypeError, "seconds"),
            ({"seconds": [1]}, TypeError, "seconds"),
            ({"pid": 12.0}, TypeError, "pid"),
            ({"pid": "12"}, TypeError, "pid"),
            ({"process": 7}, TypeError, "process"),
            ({"name": 5}, TypeError, "name"),
            ({"name": b"bytes"}, TypeError, "name"),
            ({"display": 1}, TypeError, "display"),
            ({"strict": "yes"}, TypeError, "strict"),
            ({"lid": 1}, TypeError, "lid"),
            ({"shutdown": None}, TypeError, "shutdown"),
            ({"ac_only": 1}, TypeError, "ac_only"),
            ({"battery_floor": "20%"}, TypeError, "battery_floor"),
            ({"battery_floor": True}, TypeError, "battery_floor"),
            ({"battery_floor": 0}, ValueError, "battery_floor"),
            ({"battery_floor": 100}, ValueError, "battery_floor"),
            ({"battery_floor": nan}, ValueError, "battery_floor"),
            ({"process": "a", "match_args": "yes"}, TypeError, "match_args"),
            ({"process": "a", "wait": "5m"}, TypeError, "wait"),
            ({"process": "a", "wait": -1}, ValueError, "wait"),
            ({"process": "a", "wait": 3601}, ValueError, "wait"),
            ({"minutes": nan}, ValueError, "minutes"),
            ({"minutes": 0}, ValueError, "minutes"),
            ({"minutes": -2}, ValueError, "minutes"),
            ({"minutes": inf}, ValueError, "minutes"),
            ({"minutes": 35791395}, ValueError, "minutes"),
            ({"seconds": nan}, ValueError, "seconds"),
            ({"seconds": -1}, ValueError, "seconds"),
            ({"seconds": 0}, ValueError, "seconds"),
            ({"seconds": 0.5}, ValueError, "seconds"),
            ({"seconds": 2 ** 31}, ValueError, "seconds"),
            ({"pid": 0}, ValueError, "pid"),
            ({"pid": -5}, ValueError, "pid"),
            ({"pid": 2 ** 31}, ValueError, "pid"),
            ({"process": ""}, ValueError, "process"),
            ({"name": "a\0b"}, ValueError, "name"),
            ({"name": "\ud800"}, ValueError, "name"),
            ({"process": "a\udcff"}, ValueError, "process"),
        ]
        vt.on(name="kept")
        try:
            for kw, error, arg in cases:
                for call in (vt.on, lambda **k: vt.keep_awake(**k).__enter__()):
                    with self.subTest(kw=kw, call=call), self.assertRaises(error) as caught:
                        call(**kw)
                    self.assertTrue(str(caught.exception).startswith(arg + " must be "), caught.exception)
            # Refused before the library is asked: the hold before them stands.
            self.assertEqual(vt.status()["name"], "kept")
        finally:
            vt.off()

    def test_edge_values_are_accepted(self):
        for kw in ({"minutes": 35791394}, {"minutes": 0.001}, {"seconds": 1}, {"seconds": 2.5},
                   {"seconds": 2 ** 31 - 1}, {"battery_floor": 1}, {"battery_floor": 99},
                   {"process": "a", "wait": 3600}, {"process": "a", "wait": 0.5}):
            with self.subTest(kw=kw):
                vt._options(**kw)


class HoldTest(unittest.TestCase):
    def setUp(self):
        vt.off()

    def tearDown(self):
        vt.off()

    def test_no_hold_reports_the_idle_state(self):
        self.assertEqual(vt.status(), IDLE)

    def test_keep_awake_holds_for_the_block(self):
        block = vt.keep_awake(name="py block")
        with block as st:
            self.assertEqual(st["active"], 1)
            self.assertEqual(st["mode"], "indefinite")
            self.assertEqual(st["mechanism"], HOLD_MECHANISM)
            self.assertEqual(st["name"], "py block")
            self.assertEqual(block.status(), st)
            rep = block.report()
            self.assertEqual({k: rep[k] for k in IDLE}, st)
            self.assertEqual((rep["inhibitor"]["why"], rep["ended"]), ("py block", ""))
            # A handle hold: the default hold, which the module reports without on(), is idle.
            self.assertEqual(vt.status(), IDLE)
            self.assertEqual(held_names(), ["py block"])
        self.assertEqual(held_names(), [])
        for read in (block.status, block.report):
            with self.subTest(read=read), self.assertRaises(RuntimeError):
                read()

    def test_keep_awake_as_a_decorator_holds_for_each_call(self):
        @vt.keep_awake(name="decorated")
        def job(x):
            return x, held_names()

        for x in (1, 2):
            self.assertEqual(job(x), (x, ["decorated"]))
            self.assertEqual(held_names(), [])

    def test_keep_awake_ends_the_hold_on_an_exception(self):
        with self.assertRaises(KeyError):
            with vt.keep_awake(minutes=10, name="raising"):
                self.assertEqual(held_names(), ["raising"])
                raise KeyError("boom")
        self.assertEqual(held_names(), [])

    def test_timed_hold_with_display(self):
        vt.on(minutes=30, display=True, name="nightly build")
        st = vt.status()
        self.assertEqual((st["active"], st["mode"], st["keep_display"], st["name"]),
                         (1, "minutes", 1, "nightly build"))
        self.assertIn(st["remaining_s"], (1799, 1800))

    def test_next_on_replaces_the_hold(self):
        vt.on(minutes=5)
        vt.on(name="second")
        st = vt.status()
        self.assertEqual((st["mode"], st["name"], st["remaining_s"]), ("indefinite", "second", 0))
        self.assertEqual(held_names(), ["second"])

    def test_seconds_hold_ends_by_itself(self):
        vt.on(seconds=1)
        self.assertEqual(vt.status()["active"], 1)
        # Its handle stays until off(): it reports the hold, ended.
        ended = dict(IDLE, mode="minutes")
        self.assertTrue(wait_for(lambda: vt.status() == ended), vt.status())
        self.assertEqual(vt.report()["ended"], "its time ran out")
        vt.off()
        self.assertEqual(vt.status(), IDLE)
        self.assertEqual(held_names(), [])

    def test_a_name_of_bytes_that_are_not_utf8_is_held(self):
        vt.on(name=os.fsdecode(b"caf\xe9 \xff"))
        self.assertEqual(vt.status()["name"], "caf\\xe9 \\xff")

    def test_pid_hold_ends_with_the_process(self):
        child = subprocess.Popen(["sleep", "60"])
        try:
            vt.on(pid=child.pid)
            st = vt.status()
            self.assertEqual((st["active"], st["mode"], st["pid"]), (1, "while_pid", child.pid))
        finally:
            child.kill()
            child.wait()
        self.assertTrue(wait_for(lambda: vt.status()["active"] == 0))

    def test_process_hold_finds_the_process_by_name(self):
        name = "tav-py-%d" % os.getpid()
        child = subprocess.Popen([name, "60"], executable=shutil.which("sleep"))
        # Popen returns once exec has begun, a moment before the new command line
        # is readable in /proc; the lookup reads it.
        self.assertTrue(wait_for(lambda: cmdline_of(child.pid).startswith(name + "\0")))
        try:
            vt.on(process=name)
            st = vt.status()
            self.assertEqual((st["mode"], st["pid"], st["name"]), ("while_process", child.pid, name))
        finally:
            child.kill()
            child.wait()
        self.assertTrue(wait_for(lambda: vt.status()["active"] == 0))


class ErrorTest(unittest.TestCase):
    def setUp(self):
        vt.off()

    def test_failures_raise_the_library_reason(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        # The first two pass the binding's own checks; the others would be
        # refused by them, so their options go to the library directly.
        cases = [
            ({"pid": gone.pid}, "pid %d is not alive" % gone.pid),
            ({"process": "tav-no-such-process"}, "process not found: tav-no-such-process"),
            ({"mode": "while_process", "name": ""}, "while_process requires name"),
            ({"mode": "minutes", "minutes": 0}, "minutes mode requires minutes>0 or seconds>=0"),
            ({"mode": "while_pid", "pid": 0}, "while_pid requires positive pid"),
        ]
        for kw, message in cases:
            with self.subTest(kw=kw):
                vt.on(name="before")
                with self.assertRaises(vt.TavrinError) as caught:
                    if "mode" in kw:
                        vt._take(kw, stacklevel=1)
                    else:
                        vt.on(**kw)
                self.assertEqual(caught.exception.message, message)
                self.assertEqual(str(caught.exception), message)
                self.assertIsInstance(caught.exception, RuntimeError)
                # A failed request leaves no hold, not even the one before it.
                self.assertEqual(vt.status(), IDLE)

    def test_off_clears_the_error(self):
        with self.assertRaises(vt.TavrinError):
            vt.on(process="tav-no-such-process")
        vt.off()
        self.assertEqual(vt._library().tav_last_error(), b"")


class StatusMemoryTest(unittest.TestCase):
    """status() gives every text back to the library, and reports a failure."""

    READERS = ("tav_status", "tav_report", "tav_hold_report")

    def setUp(self):
        self.lib = vt._library()
        self.real = {fn: getattr(self.lib, fn) for fn in self.READERS + ("tav_free_string",)}
        self.given, self.freed = [], []

        def counting(fn):
            def call(*args):
                ptr = self.real[fn](*args)
                self.given.append(ptr)
                return ptr
            return call

        def counting_free(ptr):
            self.freed.append(ptr)
            self.real["tav_free_string"](ptr)

        for fn in self.READERS:
            setattr(self.lib, fn, counting(fn))
        self.lib.tav_free_string = counting_free

    def tearDown(self):
        for fn, real in self.real.items():
            setattr(self.lib, fn, real)
        vt.off()

    def test_each_report_is_freed_once(self):
        block = vt.keep_awake(name="memory block")
        cases = [
            ("the default hold", lambda: None, vt.status, ""),
            ("the on() hold", lambda: vt.on(name="memory"), vt.status, "memory"),
            ("a block's hold", block.__enter__, block.status, "memory block"),
        ]
        self.addCleanup(block.__exit__, None, None, None)
        for what, take, read, name in cases:
            with self.subTest(what):
                # Taking a hold reads its report, to see whether it is a stub.
                take()
                del self.given[:], self.freed[:]
                for _ in range(3):
                    self.assertEqual(read()["name"], name)
                self.assertEqual(len(self.given), 3)
                self.assertTrue(all(isinstance(p, int) and p for p in self.given))
                self.assertEqual(self.freed, self.given)

    def test_a_hold_whose_report_cannot_be_read_is_taken_as_not_held(self):
        for old in (False, True):
            with self.subTest(old_library=old):
                restore = use_old_library(self) if old else vt.off
                fn = "tav_report" if old else "tav_hold_report"

                def failing_report(*args):
                    self.lib.tav_set_error(b"status serialize failed")
                    return None

                setattr(self.lib, fn, failing_report)
                with self.assertWarns(vt.StubWarning) as caught:
                    vt.on(name="unread")
                self.assertIn("the report cannot be read: status serialize failed", str(caught.warning))
                setattr(self.lib, fn, self.real[fn])
                self.assertEqual(vt.status()["active"], 1)
                # A warning turned into an error leaves no hold behind.
                vt.off()
                setattr(self.lib, fn, failing_report)
                with warnings.catch_warnings():
                    warnings.simplefilter("error", vt.StubWarning)
                    for call in (vt.on, lambda: vt.keep_awake(name="unread block").__enter__()):
                        with self.subTest(call=call), self.assertRaises(vt.StubWarning):
                            call()
                        self.assertEqual(vt.status(), IDLE)
                setattr(self.lib, fn, self.real[fn])
                if not old:
                    self.assertEqual(held_names(), [])
                with vt.keep_awake():  # nor the block's lock held
                    pass
                restore()

    def test_a_failed_report_raises_with_the_error_text(self):
        self.lib.tav_status = lambda: None
        self.lib.tav_set_error(b"status serialize failed")
        with self.assertRaises(vt.TavrinError) as caught:
            vt.status()
        self.assertEqual(caught.exception.message, "status serialize failed")
        self.assertEqual(self.freed, [])

    def test_results_are_declared_as_pointers(self):
        # A c_char_p would turn the pointer into bytes and lose it.
        cases = [
            ("tav_status", [], ctypes.c_void_p),
            ("tav_hold_on", [ctypes.c_char_p], ctypes.c_void_p),
            ("tav_hold_off", [ctypes.c_void_p], ctypes.c_int),
            ("tav_hold_report", [ctypes.c_void_p], ctypes.c_void_p),
            ("tav_free_string", [ctypes.c_void_p], None),
        ]
        for fn, args, result in cases:
            with self.subTest(fn):
                real = self.real.get(fn) or getattr(self.lib, fn)
                self.assertEqual((real.argtypes, real.restype), (args, result))


class LoadingTest(unittest.TestCase):
    """Which library file the module loads."""

    def run_python(self, code, env):
        here = os.path.dirname(os.path.dirname(vt.__file__))
        return subprocess.run([sys.executable, "-c", code], env=env, cwd=here, capture_output=True,
                              text=True, timeout=60)

    @unittest.skipUnless(os.environ.get("VELMORA_TAVRIN_LIBRARY"), "VELMORA_TAVRIN_LIBRARY is not set")
    def test_environment_names_the_library(self):
        self.assertEqual(vt.library_path(), os.environ["VELMORA_TAVRIN_LIBRARY"])

    def test_missing_named_library_is_an_error(self):
        env = dict(os.environ, VELMORA_TAVRIN_LIBRARY="/nonexistent/libvelmora_tavrin.so.0")
        r = self.run_python("import velmora_tavrin as vt\n"
                            "try:\n    vt.on()\nexcept vt.TavrinError as e:\n    print(e.message)\n", env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cannot load velmora_tavrin: tried /nonexistent/libvelmora_tavrin.so.0 (", r.stdout)
        self.assertIn("set VELMORA_TAVRIN_LIBRARY to the path of libvelmora_tavrin.so.0", r.stdout)

    @unittest.skipUnless(os.environ.get("VELMORA_TAVRIN_LIBRARY"), "VELMORA_TAVRIN_LIBRARY is not set")
    def test_without_a_name_the_loader_search_is_used(self):
        env = dict(os.environ)
        lib = env.pop("VELMORA_TAVRIN_LIBRARY")
        env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.abspath(lib))
        # The soname is tried first: find_library (ldconfig, a compiler) is not run.
        r = self.run_python("import sys, velmora_tavrin as vt\nprint(vt.library_path())\n"
                            "with vt.keep_awake() as st:\n    print(st['active'])\n"
                            "print('ctypes.util' in sys.modules)\n", env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["libvelmora_tavrin.so.0", "1", "False"])

    def test_import_loads_nothing_but_the_package(self):
        # What makes an import slow: each of these costs milliseconds.
        r = self.run_python("import sys\nbefore = set(sys.modules)\nimport velmora_tavrin\n"
                            "print(sorted(m for m in set(sys.modules) - before\n"
                            "             if m.split('.')[0] in ('ctypes', 'json', 're', 'typing', 'threading',\n"
                            "                                    'contextlib', 'warnings', 'subprocess')))\n",
                            dict(os.environ))
        self.assertEqual((r.returncode, r.stdout), (0, "[]\n"), r.stderr)


def source_version():
    """The version in the source tree's CMakeLists.txt."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(\s*velmora_tavrin\s+VERSION\s+([0-9.]+)", f.read()).group(1)


class VersionTest(unittest.TestCase):
    def test_package_library_and_project_agree(self):
        want = os.environ.get("TAV_VERSION") or source_version()
        self.assertEqual(source_version(), want)
        self.assertEqual(vt.__version__, want)
        self.assertEqual(vt.library_version(), want)


class ReportTest(unittest.TestCase):
    def tearDown(self):
        vt.off()

    def test_report_extends_status_with_the_inhibitor(self):
        idle = vt.report()
        self.assertEqual(list(idle)[:8], list(IDLE))
        self.assertEqual({k: idle[k] for k in IDLE}, IDLE)
        self.assertEqual(idle["inhibitor"]["state"], "none")
        vt.on(name="reported")
        st, rep = vt.status(), vt.report()
        self.assertEqual({k: rep[k] for k in IDLE}, st)
        self.assertIn(rep["inhibitor"]["state"], ("stub",) if MECHANISM == "stub" else ("held", "pending"))
        self.assertEqual(rep["inhibitor"]["why"], "reported")
        # The on() hold's own report: why it ended, no "holds".
        self.assertEqual(list(rep)[-1], "ended")
        self.assertNotIn("holds", rep)
        self.assertEqual(idle["holds"], [])


class StubWarningTest(unittest.TestCase):
    def tearDown(self):
        vt.off()

    @unittest.skipUnless(MECHANISM == "stub", "a login manager takes the inhibitor here")
    def test_a_stub_hold_warns(self):
        with self.assertWarns(vt.StubWarning) as caught:
            vt.on(name="stubbed")
        self.assertIn("stub mode", str(caught.warning))
        self.assertEqual(caught.filename, __file__)
        with self.assertWarns(vt.StubWarning) as caught:
            with_line = sys._getframe().f_lineno + 1
            with vt.keep_awake() as st:
                self.assertEqual(st["mechanism"], "stub")
        # It points at the user's with line, not into contextlib or the package.
        self.assertEqual((caught.filename, caught.lineno), (__file__, with_line))
        # The usual filters silence it.
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("ignore", vt.StubWarning)
            vt.on()
        self.assertEqual(seen, [])

    @unittest.skipUnless(MECHANISM == "systemd-inhibit", "no login manager takes the inhibitor here")
    def test_a_real_hold_does_not_warn(self):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            vt.on(strict=True)
            # A block's own report is read, not the idle default hold's.
            with vt.keep_awake(strict=True), vt.keep_awake(name="inner"):
                pass
        self.assertEqual([w for w in seen if issubclass(w.category, vt.StubWarning)], [])


class OneHoldTest(unittest.TestCase):
    """With a library older than 0.4 a second keep_awake would end the first
    one's hold: it is refused."""

    def setUp(self):
        use_old_library(self)

    def test_nested_keep_awake_is_refused(self):
        with vt.keep_awake(name="outer"):
            with self.assertRaises(RuntimeError) as caught:
                with vt.keep_awake(name="inner"):
                    pass
            self.assertIn("would end the enclosing one", str(caught.exception))
            self.assertNotIsInstance(caught.exception, vt.TavrinError)
            self.assertEqual(vt.status()["name"], "outer")
        self.assertEqual(vt.status(), IDLE)
        # Once the block has ended, the next one may start.
        with vt.keep_awake(name="after") as st:
            self.assertEqual(st["name"], "after")

    def test_concurrent_keep_awake_is_refused(self):
        inside, done, errors = threading.Event(), threading.Event(), []

        def holder():
            with vt.keep_awake(name="thread"):
                inside.set()
                done.wait(30)

        t = threading.Thread(target=holder)
        t.start()
        try:
            self.assertTrue(inside.wait(30))
            try:
                with vt.keep_awake(name="main"):
                    pass
            except RuntimeError as exc:
                errors.append(exc)
            self.assertEqual(vt.status()["name"], "thread")
        finally:
            done.set()
            t.join()
        self.assertEqual(len(errors), 1)
        self.assertIn("one hold per process", str(errors[0]))


def listed_names():
    """The names of this process's inhibitors in logind's list, sorted."""
    found = re.findall(r'"[^"]*" "velmora-tavrin" "([^"]*)" "block" \d+ (\d+)', logind_inhibitors())
    return sorted(why for why, pid in found if int(pid) == os.getpid())


class HoldsTest(unittest.TestCase):
    """Each keep_awake block is a hold of its own: blocks nest, threads hold
    at once, and on()/off() keep one hold beside them.  With a real login
    manager, each is its own inhibitor in logind's list."""

    def tearDown(self):
        vt.off()

    def assert_held(self, names):
        """The handle holds are those of names, and logind lists the same."""
        self.assertEqual(held_names(), sorted(names))
        if E2E:
            self.assertTrue(wait_for(lambda: listed_names() == sorted(names), 10), logind_inhibitors())

    def test_nested_blocks_hold_each_under_its_own_name(self):
        outer, inner = vt.keep_awake(name="outer"), vt.keep_awake(name="inner", minutes=5)
        with outer as outer_st:
            with inner as inner_st:
                self.assertEqual((outer_st["name"], inner_st["name"], inner_st["mode"]),
                                 ("outer", "inner", "minutes"))
                for block, name in ((outer, "outer"), (inner, "inner")):
                    rep = block.report()
                    self.assertEqual((rep["active"], rep["name"], rep["inhibitor"]["why"], rep["ended"]),
                                     (1, name, name, ""))
                    self.assertEqual(rep["mechanism"], HOLD_MECHANISM)
                # The module's report without on(): the default hold's, listing both.
                self.assertEqual(sorted(h["name"] for h in vt.report()["holds"]), ["inner", "outer"])
                self.assert_held(["inner", "outer"])
            # The inner block's exit leaves the outer hold on.
            self.assertEqual(outer.status(), outer_st)
            self.assert_held(["outer"])
            # One keep_awake object holds once at a time.
            with self.assertRaises(RuntimeError) as caught:
                with outer:
                    pass
            self.assertIn("holding already", str(caught.exception))
            self.assertEqual(outer.status(), outer_st)
        self.assert_held([])

    def test_blocks_in_four_threads_hold_at_once(self):
        names = ["thread %d" % i for i in range(4)]
        all_in = threading.Barrier(len(names) + 1)
        looked = threading.Barrier(len(names) + 1)
        reported, errors = {}, []

        def holder(name):
            try:
                block = vt.keep_awake(name=name, seconds=600)
                with block:
                    all_in.wait(30)
                    reported[name] = block.report()["inhibitor"]["why"]
                    looked.wait(30)
            except BaseException as exc:
                errors.append(exc)
                all_in.abort()
                looked.abort()

        threads = [threading.Thread(target=holder, args=(n,)) for n in names]
        for t in threads:
            t.start()
        try:
            all_in.wait(30)
            self.assert_held(names)
            looked.wait(30)
        except BaseException:
            looked.abort()  # the holders leave their blocks at once
            raise
        finally:
            for t in threads:
                t.join()
        self.assertEqual(errors, [])
        self.assertEqual(reported, {n: n for n in names})
        self.assert_held([])

    def test_on_and_off_beside_a_block(self):
        def on_outside():
            vt.on(name="module")
            with vt.keep_awake(name="block") as st:
                self.assertEqual((vt.status()["name"], st["name"]), ("module", "block"))
                self.assert_held(["block", "module"])
                vt.off()
                self.assertEqual(vt.status(), IDLE)
                self.assert_held(["block"])
            self.assert_held([])

        def on_inside():
            block = vt.keep_awake(name="block")
            with block:
                vt.on(name="first")
                vt.on(name="module")  # ends the first
                self.assertEqual((vt.status()["name"], block.status()["name"]), ("module", "block"))
                self.assert_held(["block", "module"])
            self.assertEqual(vt.status()["active"], 1)
            self.assert_held(["module"])
            vt.off()
            self.assert_held([])

        for case in (on_outside, on_inside):
            with self.subTest(case.__name__):
                case()


def fork_quietly():
    """os.fork(), without 3.12's warning about forking a process with threads
    (the library's watcher is one): the child here only calls the library."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return os.fork()


def child_result(test, pid, r, timeout=30.0):
    """What the child pid wrote to r (JSON) before exiting with 0; fails the
    test, killing the child, when it does not end within timeout seconds."""
    end = time.monotonic() + timeout
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > end:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            test.fail("the forked child hangs")
        time.sleep(0.02)
    with os.fdopen(r, "rb") as f:
        text = f.read().decode()
    try:
        return json.loads(text)
    except ValueError:
        test.fail("the forked child failed:\n" + text)


def own_block(watch):
    """Runs a block of the calling process's own; returns its name and the
    handle holds left after it."""
    with vt.keep_awake(name="own", warn_on_loss=watch) as st:
        name = st["name"]
    return name, held_names()


def refused(call):
    """The type of what call() raises, or None."""
    try:
        call()
    except Exception as exc:
        return type(exc).__name__
    return None


class ForkTest(unittest.TestCase):
    """A child forked inside a keep_awake block holds nothing of the parent's
    (neither the block's hold nor the on() hold), leaves the block without
    waiting for the parent's watcher, and may hold for itself; the parent's
    holds go on untouched."""

    def setUp(self):
        # The children here start threads after a fork of a threaded process:
        # ThreadSanitizer refuses that, and AddressSanitizer's allocator is not
        # fork-safe beside a thread that allocates (the loss watcher's).
        preload = os.environ.get("LD_PRELOAD", "")
        if "libtsan" in preload or "libasan" in preload:
            self.skipTest("a sanitizer's runtime cannot run threads in a child of a threaded fork")

    def tearDown(self):
        vt.off()

    def test_a_child_forked_inside_a_block(self):
        def take_on():
            vt.on(name="child on")
            return vt.status()["name"]

        # What the child does inside the parent's block, what that gives, and
        # whether the child holds once it has left the block: the block ends
        # nothing of the child's own.
        actions = [
            ("nothing", lambda watch: None, None, 0),
            ("a block of its own", own_block, ["own", []], 0),
            ("on()", lambda watch: take_on(), "child on", 1),
        ]
        for watch in (False, True):
            for what, inside, want_inside, want_after in actions:
                with self.subTest(watch=watch, inside=what):
                    r, w = os.pipe()
                    pid = -1
                    try:
                        vt.on(name="parent on")
                        block = vt.keep_awake(name="parent", warn_on_loss=watch)
                        with block:
                            before = block.report()["inhibitor"]
                            pid = fork_quietly()
                            if pid == 0:
                                found = {"status": vt.status(), "inhibitor": vt.report()["inhibitor"]["state"],
                                         "holds": held_names(), "block report": refused(block.report),
                                         "inside": inside(watch)}
                            else:
                                os.close(w)
                                found = child_result(self, pid, r)
                                # The parent's holds are as they were.
                                self.assertEqual((block.status()["name"], vt.status()["name"]),
                                                 ("parent", "parent on"))
                                after = block.report()["inhibitor"]
                                self.assertEqual((after["state"], after["pid"]), (before["state"], before["pid"]))
                        if pid == 0:
                            found["after"] = vt.status()["active"]
                            vt.off()
                            found["own block after"] = own_block(watch)
                            os.write(w, json.dumps(found).encode())
                    except BaseException:
                        if pid != 0:
                            raise
                        import traceback
                        os.write(w, traceback.format_exc().encode())
                    finally:
                        if pid == 0:
                            os._exit(0)
                    self.assertEqual(found, {"status": IDLE, "inhibitor": "none", "holds": [],
                                             "block report": "RuntimeError", "inside": want_inside,
                                             "after": want_after, "own block after": ["own", []]})
                    self.assertEqual(vt.status()["name"], "parent on")
                    vt.off()
                    self.assertEqual(held_names(), [])

    def test_a_child_forked_beside_a_block_of_another_thread(self):
        inside, done = threading.Event(), threading.Event()

        def holder():
            with vt.keep_awake(name="thread", warn_on_loss=True):
                inside.set()
                done.wait(30)

        t = threading.Thread(target=holder)
        t.start()
        try:
            self.assertTrue(inside.wait(30))
            r, w = os.pipe()
            pid = fork_quietly()
            if pid == 0:
                try:
                    os.write(w, json.dumps(own_block(True)).encode())
                finally:
                    os._exit(0)
            os.close(w)
            self.assertEqual(child_result(self, pid, r), ["own", []])
            self.assertEqual(held_names(), ["thread"])
        finally:
            done.set()
            t.join()


class LossWarningTest(unittest.TestCase):
    """What warn_on_loss makes of the block's own detailed report, here given
    by a stand-in for the block's report() once the block has begun."""

    def setUp(self):
        self.inhibitor = None
        self.addCleanup(vt.off)

    def fake(self, block):
        """Has block.report() give self.inhibitor as its inhibitor, until unfake()."""
        real_report = block.report

        def fake_report():
            if isinstance(self.inhibitor, Exception):
                raise self.inhibitor
            return dict(real_report(), inhibitor=self.inhibitor)

        block.report = fake_report

    @staticmethod
    def unfake(block):
        del block.report

    def test_warns_once_per_growth_of_the_losses_count_at_the_users_line(self):
        lost = "the sleep inhibitor was lost"
        cases = [
            # Taken again before the watcher looked: the state is as before.
            ({"state": "held", "losses": 1, "reason": ""}, [lost + " and has been taken again"]),
            ({"state": "pending", "losses": 1, "reason": "the retake is not granted yet"},
             [lost + " (the retake is not granted yet): nothing keeps the machine awake until it is taken "
              "again"]),
            ({"state": "stub", "losses": 2, "reason": ""},
             [lost + ' 2 times (state "stub"): nothing keeps the machine awake until it is taken again']),
            # The hold ended by itself (a timed one): no loss.
            ({"state": "none", "losses": 0, "reason": ""}, []),
            ({"state": "none", "losses": 0, "reason": "the hold ended"}, []),
            (vt.TavrinError("status serialize failed"), []),
        ]
        for inhibitor, want in cases:
            with self.subTest(inhibitor=inhibitor):
                block = vt.keep_awake(name="watched", warn_on_loss=True)
                with warnings.catch_warnings(record=True) as seen:
                    warnings.simplefilter("always", vt.LossWarning)
                    with_line = sys._getframe().f_lineno + 1
                    with block:
                        self.inhibitor = inhibitor
                        self.fake(block)
                    self.unfake(block)
                losses = [w for w in seen if issubclass(w.category, vt.LossWarning)]
                self.assertEqual([str(w.message) for w in losses], want)
                self.assertEqual({(w.filename, w.lineno) for w in losses}, {(__file__, with_line)} if want else set())

    def test_each_block_warns_of_its_own_hold(self):
        # Nested blocks, each watched: a loss of the inner hold alone is
        # told once, at the inner block's line (the outer watcher looks a
        # last time at its block's exit).
        outer, inner = vt.keep_awake(name="outer", warn_on_loss=True), vt.keep_awake(name="inner",
                                                                                     warn_on_loss=True)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always", vt.LossWarning)
            with outer:
                inner_line = sys._getframe().f_lineno + 1
                with inner:
                    self.inhibitor = {"state": "held", "losses": 1, "reason": ""}
                    self.fake(inner)
                self.unfake(inner)
        losses = [w for w in seen if issubclass(w.category, vt.LossWarning)]
        self.assertEqual([(w.filename, w.lineno) for w in losses], [(__file__, inner_line)])

    def test_a_loss_is_seen_without_a_wake_up_of_the_descriptor(self):
        # The host may drain the descriptor before the watcher wakes: the
        # watcher looks at the report every so often all the same.
        fd = vt.notify_fd()
        try:
            while os.read(fd, 64):
                pass
        except BlockingIOError:
            pass
        block = vt.keep_awake(warn_on_loss=True)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always", vt.LossWarning)
            with block:
                self.inhibitor = {"state": "held", "losses": 1, "reason": ""}
                self.fake(block)
                self.assertTrue(wait_for(lambda: any(issubclass(w.category, vt.LossWarning) for w in seen)))
        self.assertEqual(len([w for w in seen if issubclass(w.category, vt.LossWarning)]), 1)


def logind_inhibitors():
    """The text of logind's ListInhibitors answer."""
    return subprocess.run(["busctl", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors"],
                          capture_output=True, text=True, timeout=30, check=True).stdout


class NotifyTest(unittest.TestCase):
    def test_notify_fd_is_one_nonblocking_closeonexec_descriptor(self):
        fd = vt.notify_fd()
        self.assertEqual(vt.notify_fd(), fd)
        self.assertFalse(os.get_blocking(fd))
        self.assertFalse(os.get_inheritable(fd))


@unittest.skipUnless(E2E, "needs a real login manager (run through tests/e2e/with-logind.sh)")
class LogindTest(unittest.TestCase):
    def tearDown(self):
        vt.off()

    def test_keep_awake_warns_of_each_real_loss(self):
        # The default hold of a library older than 0.4: its inhibitor is a
        # child that can be killed (a handle hold's is logind's descriptor).
        use_old_library(self)

        def retaken(inh):
            return inh["losses"] >= 1 and inh["state"] == "held"

        def kill_inhibitor():
            os.kill(vt.report()["inhibitor"]["pid"], 9)
            self.assertTrue(wait_for(lambda: retaken(vt.report()["inhibitor"])), vt.report())

        def kill_holding_the_interpreter(drain):
            # Calls through PyDLL keep the GIL, and so does a loop that never
            # sleeps: the watcher thread cannot run until the library has
            # taken the inhibitor again (and the host, when drain, has read
            # the descriptor empty).
            lib = ctypes.PyDLL(vt.library_path())
            lib.tav_report.restype = ctypes.c_void_p
            lib.tav_free_string.argtypes = [ctypes.c_void_p]

            def inhibitor():
                ptr = lib.tav_report()
                try:
                    return json.loads(ctypes.string_at(ptr))["inhibitor"]
                finally:
                    lib.tav_free_string(ptr)

            fd = vt.notify_fd()
            switch = sys.getswitchinterval()
            sys.setswitchinterval(1000)
            try:
                os.kill(inhibitor()["pid"], 9)
                end = time.monotonic() + 15
                while not retaken(inhibitor()) and time.monotonic() < end:
                    pass
                if drain:
                    try:
                        while os.read(fd, 64):
                            pass
                    except BlockingIOError:
                        pass
            finally:
                sys.setswitchinterval(switch)
            self.assertTrue(retaken(vt.report()["inhibitor"]), vt.report())

        def end_by_itself():
            self.assertTrue(wait_for(lambda: vt.status()["active"] == 0))
            # The watcher looks at least every _LOSS_POLL_S: it has seen the end.
            time.sleep(2 * vt._LOSS_POLL_S)

        cases = [
            ("the inhibitor child killed", {}, kill_inhibitor, 1),
            ("killed and taken again while the interpreter is held", {},
             lambda: kill_holding_the_interpreter(False), 1),
            ("the same, and the host reads the descriptor", {}, lambda: kill_holding_the_interpreter(True), 1),
            ("a timed hold ends in the block", {"seconds": 1}, end_by_itself, 0),
        ]
        for what, kw, make, want in cases:
            with self.subTest(what):
                with warnings.catch_warnings(record=True) as seen:
                    warnings.simplefilter("always", vt.LossWarning)

                    def warned():
                        return [w for w in seen if issubclass(w.category, vt.LossWarning)]

                    with_line = sys._getframe().f_lineno + 1
                    with vt.keep_awake(name="watched", warn_on_loss=True, **kw):
                        make()
                        # Seen while the block goes on, not only at its end.
                        self.assertTrue(wait_for(lambda: len(warned()) >= want))
                losses = warned()
                self.assertEqual(len(losses), want, [str(w.message) for w in losses])
                for w in losses:
                    self.assertTrue(str(w.message).startswith("the sleep inhibitor was lost"), w.message)
                    self.assertEqual((w.filename, w.lineno), (__file__, with_line))

    def test_logind_lists_the_inhibitor_while_held(self):
        for old, mechanism in ((False, "logind"), (True, "systemd-inhibit")):
            restore = use_old_library(self) if old else vt.off
            for display, what in ((False, {"idle", "sleep"}), (True, {"idle", "sleep", "handle-lid-switch"})):
                with self.subTest(old_library=old, display=display):
                    with vt.keep_awake(display=display) as st:
                        self.assertEqual(st["mechanism"], mechanism)
                        listed = logind_inhibitors()
                        ours = re.findall(r'"([^"]*)" "velmora-tavrin" "keep-awake" "block"', listed)
                        self.assertEqual(len(ours), 1, listed)
                        self.assertEqual(set(ours[0].split(":")), what)
                    self.assertTrue(wait_for(lambda: "velmora-tavrin" not in logind_inhibitors(), 10),
                                    logind_inhibitors())
            restore()


if __name__ == "__main__":
    # tests/e2e/with-logind.sh passes a gtest filter to choose the run; every
    # test here decides for itself from TAV_E2E_LOGIND, so it is dropped.
    unittest.main(argv=[a for a in sys.argv if not a.startswith("--gtest_filter=")])
