# SPDX-License-Identifier: MIT
"""Tests of the Python binding against the built library.

Run from this directory with VELMORA_TAVRIN_LIBRARY naming the library:
    VELMORA_TAVRIN_LIBRARY=../../build/libvelmora_tavrin.so.0 python3 test_velmora_tavrin.py -v
Under tests/e2e/with-logind.sh it runs twice: without any bus (stub mode),
then with TAV_E2E_LOGIND=1, when a real login manager must take the inhibitor
and its list of inhibitors is checked too.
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


MECHANISM = expected_mechanism()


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
        ]
        for kw, want in cases:
            with self.subTest(kw=kw):
                self.assertEqual(vt._options(**kw), want)

    def test_conflicting_keywords_are_refused(self):
        for kw in ({"minutes": 1, "pid": 2}, {"seconds": 1, "process": "a"}, {"pid": 1, "process": "a"},
                   {"minutes": 1, "seconds": 2}, {"process": "a", "name": "b"}):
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
                   {"seconds": 2 ** 31 - 1}):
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
        with vt.keep_awake(name="py block") as st:
            self.assertEqual(st["active"], 1)
            self.assertEqual(st["mode"], "indefinite")
            self.assertEqual(st["mechanism"], MECHANISM)
            self.assertEqual(st["name"], "py block")
            self.assertEqual(vt.status(), st)
        self.assertEqual(vt.status(), IDLE)

    def test_keep_awake_as_a_decorator_holds_for_each_call(self):
        @vt.keep_awake(name="decorated")
        def job(x):
            return x, vt.status()["name"]

        for x in (1, 2):
            self.assertEqual(job(x), (x, "decorated"))
            self.assertEqual(vt.status(), IDLE)

    def test_keep_awake_ends_the_hold_on_an_exception(self):
        with self.assertRaises(KeyError):
            with vt.keep_awake(minutes=10):
                raise KeyError("boom")
        self.assertEqual(vt.status(), IDLE)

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

    def test_seconds_hold_ends_by_itself(self):
        vt.on(seconds=1)
        self.assertEqual(vt.status()["active"], 1)
        self.assertTrue(wait_for(lambda: vt.status() == IDLE), vt.status())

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

    def setUp(self):
        self.lib = vt._library()
        self.real_status = self.lib.tav_status
        self.real_free = self.lib.tav_free_string
        self.given, self.freed = [], []

        def counting_status():
            ptr = self.real_status()
            self.given.append(ptr)
            return ptr

        def counting_free(ptr):
            self.freed.append(ptr)
            self.real_free(ptr)

        self.lib.tav_status = counting_status
        self.lib.tav_free_string = counting_free

    def tearDown(self):
        self.lib.tav_status = self.real_status
        self.lib.tav_free_string = self.real_free
        vt.off()

    def test_each_report_is_freed_once(self):
        vt.on(name="memory")
        # on() reads the reports itself, to see whether the hold is a stub.
        del self.given[:], self.freed[:]
        for _ in range(3):
            self.assertEqual(vt.status()["name"], "memory")
        self.assertEqual(len(self.given), 3)
        self.assertTrue(all(isinstance(p, int) and p for p in self.given))
        self.assertEqual(self.freed, self.given)

    def test_a_hold_whose_report_cannot_be_read_is_taken_as_not_held(self):
        real_report = self.lib.tav_report
        self.addCleanup(setattr, self.lib, "tav_report", real_report)

        def failing_report():
            self.lib.tav_set_error(b"status serialize failed")
            return None

        self.lib.tav_report = failing_report
        with self.assertWarns(vt.StubWarning) as caught:
            vt.on(name="unread")
        self.assertIn("the report cannot be read: status serialize failed", str(caught.warning))
        self.assertEqual(vt.status()["active"], 1)
        # A warning turned into an error leaves no hold behind.
        vt.off()
        with warnings.catch_warnings():
            warnings.simplefilter("error", vt.StubWarning)
            for call in (vt.on, lambda: vt.keep_awake().__enter__()):
                with self.subTest(call=call), self.assertRaises(vt.StubWarning):
                    call()
                self.assertEqual(vt.status(), IDLE)
        with vt.keep_awake():  # nor the block's lock held
            pass

    def test_a_failed_report_raises_with_the_error_text(self):
        self.lib.tav_status = lambda: None
        self.lib.tav_set_error(b"status serialize failed")
        with self.assertRaises(vt.TavrinError) as caught:
            vt.status()
        self.assertEqual(caught.exception.message, "status serialize failed")
        self.assertEqual(self.freed, [])

    def test_status_result_is_declared_as_a_pointer(self):
        self.assertIs(self.real_status.restype, ctypes.c_void_p)
        self.assertEqual(self.real_free.argtypes, [ctypes.c_void_p])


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
        self.assertEqual([w for w in seen if issubclass(w.category, vt.StubWarning)], [])


class OneHoldTest(unittest.TestCase):
    """A second keep_awake would end the first one's hold: it is refused."""

    def tearDown(self):
        vt.off()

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
    """Runs a block of the calling process's own; returns its name and
    whether a hold is left after it."""
    with vt.keep_awake(name="own", warn_on_loss=watch) as st:
        name = st["name"]
    return name, vt.status()["active"]


class ForkTest(unittest.TestCase):
    """A child forked inside a keep_awake block holds nothing of the parent's,
    leaves the block without waiting for the parent's watcher, and may hold
    for itself; the parent's hold goes on untouched."""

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
            ("a block of its own", own_block, ["own", 0], 0),
            ("on()", lambda watch: take_on(), "child on", 1),
        ]
        for watch in (False, True):
            for what, inside, want_inside, want_after in actions:
                with self.subTest(watch=watch, inside=what):
                    r, w = os.pipe()
                    pid = -1
                    try:
                        with vt.keep_awake(name="parent", warn_on_loss=watch):
                            before = vt.report()["inhibitor"]
                            pid = fork_quietly()
                            if pid == 0:
                                found = {"status": vt.status(), "inhibitor": vt.report()["inhibitor"]["state"],
                                         "inside": inside(watch)}
                            else:
                                os.close(w)
                                found = child_result(self, pid, r)
                                # The parent's hold is as it was.
                                self.assertEqual(vt.status()["name"], "parent")
                                after = vt.report()["inhibitor"]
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
                    self.assertEqual(found, {"status": IDLE, "inhibitor": "none", "inside": want_inside,
                                             "after": want_after, "own block after": ["own", 0]})
                    self.assertEqual(vt.status(), IDLE)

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
            self.assertEqual(child_result(self, pid, r), ["own", 0])
            self.assertEqual(vt.status()["name"], "thread")
        finally:
            done.set()
            t.join()


class LossWarningTest(unittest.TestCase):
    """What warn_on_loss makes of the detailed report, here given by a stand-in
    for report() once the block has begun."""

    def setUp(self):
        self.inhibitor = None
        self.real_report = real_report = vt.report
        self.addCleanup(setattr, vt, "report", real_report)
        self.addCleanup(vt.off)

        def fake_report():
            if isinstance(self.inhibitor, Exception):
                raise self.inhibitor
            return dict(real_report(), inhibitor=self.inhibitor)

        self.fake_report = fake_report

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
                with warnings.catch_warnings(record=True) as seen:
                    warnings.simplefilter("always", vt.LossWarning)
                    with_line = sys._getframe().f_lineno + 1
                    with vt.keep_awake(name="watched", warn_on_loss=True):
                        self.inhibitor = inhibitor
                        vt.report = self.fake_report
                    vt.report = self.real_report
                losses = [w for w in seen if issubclass(w.category, vt.LossWarning)]
                self.assertEqual([str(w.message) for w in losses], want)
                self.assertEqual({(w.filename, w.lineno) for w in losses}, {(__file__, with_line)} if want else set())

    def test_a_loss_is_seen_without_a_wake_up_of_the_descriptor(self):
        # The host may drain the descriptor before the watcher wakes: the
        # watcher looks at the report every so often all the same.
        fd = vt.notify_fd()
        try:
            while os.read(fd, 64):
                pass
        except BlockingIOError:
            pass
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always", vt.LossWarning)
            with vt.keep_awake(warn_on_loss=True):
                self.inhibitor = {"state": "held", "losses": 1, "reason": ""}
                vt.report = self.fake_report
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
        for display, what in ((False, {"idle", "sleep"}), (True, {"idle", "sleep", "handle-lid-switch"})):
            with self.subTest(display=display):
                with vt.keep_awake(display=display) as st:
                    self.assertEqual(st["mechanism"], "systemd-inhibit")
                    listed = logind_inhibitors()
                    ours = re.findall(r'"([^"]*)" "velmora-tavrin" "keep-awake" "block"', listed)
                    self.assertEqual(len(ours), 1, listed)
                    self.assertEqual(set(ours[0].split(":")), what)
                self.assertTrue(wait_for(lambda: "velmora-tavrin" not in logind_inhibitors(), 10),
                                logind_inhibitors())


if __name__ == "__main__":
    # tests/e2e/with-logind.sh passes a gtest filter to choose the run; every
    # test here decides for itself from TAV_E2E_LOGIND, so it is dropped.
    unittest.main(argv=[a for a in sys.argv if not a.startswith("--gtest_filter=")])
