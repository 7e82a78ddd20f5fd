# SPDX-License-Identifier: MIT
"""Keep a Linux machine awake from Python, through the velmora_tavrin library.

    import velmora_tavrin as vt

    with vt.keep_awake(minutes=30, name="nightly build"):
        run_the_build()

Each keep_awake() block holds on its own (tav_hold_on): blocks nest, and
several threads may hold at once.  on() keeps one hold for the module, ending
its previous one; off() ends it.  With a library older than 0.4 there is one
hold per process, and a keep_awake() inside another (or beside it, in another
thread) raises RuntimeError rather than end the enclosing hold.  The library
is looked for at the path in VELMORA_TAVRIN_LIBRARY (only there, when it is
set), else as the installed libvelmora_tavrin.so.0, else in the build/
directory of the source tree this package belongs to.

Importing it loads nothing but this file: ctypes, json and the library itself
are loaded on the first call, so that a program that only may hold pays
nothing at its start.
"""

from __future__ import annotations

import _thread
import math
import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # only for type checkers: typing costs an import at run time
    import ctypes
    from typing import Any, Callable, Dict, Iterator, List, Optional, Union

    Number = Union[int, float]

__all__ = ["TavrinError", "StubWarning", "LossWarning", "keep_awake", "on", "off", "status", "report",
           "notify_fd", "library_path", "library_version", "__version__"]

_SONAME = "libvelmora_tavrin.so.0"
_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.dirname(_HERE)))
# Largest values the library takes: seconds and pids are 32-bit signed, and
# minutes * 60 must stay within that too.
_INT32_MAX = 2147483647
_MINUTES_MAX = _INT32_MAX // 60
_WAIT_MAX_S = 3600  # the library holds "wait_s" to this


def _source_version() -> str:
    """Returns the version in the source tree's CMakeLists.txt, or "0+unknown"."""
    import re
    try:
        with open(os.path.join(_SOURCE_TREE, "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(r"project\(\s*velmora_tavrin\s+VERSION\s+([0-9.]+)", f.read())
    except OSError:
        m = None
    return m.group(1) if m else "0+unknown"


try:
    from ._version import __version__  # written when the package is built
except ImportError:  # used straight from the source tree: read on first use (PEP 562)
    def __getattr__(name: str) -> Any:
        if name == "__version__":
            global __version__
            __version__ = _source_version()
            return __version__
        raise AttributeError("module %r has no attribute %r" % (__name__, name))


class TavrinError(RuntimeError):
    """A failure reported by the library; .message holds its reason."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class StubWarning(UserWarning):
    """A hold went on in stub mode, or its report could not be read: no login
    manager holds an inhibitor (as far as can be known), so nothing keeps the
    machine awake.  Silence it with the warnings filters."""


class LossWarning(UserWarning):
    """The sleep inhibitor of a keep_awake(warn_on_loss=True) block was lost:
    nothing keeps the machine awake until the library takes it again."""


_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None
_load_lock = _thread.allocate_lock()
# Held by the keep_awake() block that owns the process's one hold, with a
# library older than 0.4 (no handle holds).
_block_lock = _thread.allocate_lock()
# The handle of the on() hold (tav_hold_on), or None; _hold_lock guards it,
# and is held across every call given it, since off() in another thread frees it.
_hold: Optional[_Hold] = None
_hold_lock = _thread.allocate_lock()
# How long the loss watcher waits at most between two looks at the report: a
# host that reads the notification descriptor itself may drain a wake-up
# before the watcher sees it.
_LOSS_POLL_S = 1.0
# The members of a report that status() gives, in their order.
_STATUS_MEMBERS = ("active", "mode", "remaining_s", "keep_display", "platform", "mechanism", "pid", "name")


def _after_fork_in_child() -> None:
    """A forked child has only the forking thread and none of the parent's
    holds (the library drops them): locks held by the parent's other threads,
    or by a keep_awake block of the parent, would never be let go here, and
    the on() hold's handle is the parent's (tav_hold_off only frees it here)."""
    global _load_lock, _block_lock, _hold_lock, _hold
    _load_lock = _thread.allocate_lock()
    _block_lock = _thread.allocate_lock()
    _hold_lock = _thread.allocate_lock()
    parents, _hold = _hold, None
    if parents is not None and _lib is not None:
        _lib.tav_hold_off(parents.ptr)
        _lib.tav_clear_error()  # its "not a hold of this process" is no failure here


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _candidates() -> Iterator[str]:
    """Yields the paths to try, in order; lazily, since find_library runs
    ldconfig (and maybe a compiler) and is needed only when the soname fails."""
    env = os.environ.get("VELMORA_TAVRIN_LIBRARY")
    if env:
        # An explicit choice is the only one tried: falling back would hide a typo.
        yield env
        return
    yield _SONAME
    import ctypes.util
    name = ctypes.util.find_library("velmora_tavrin")
    if name and name != _SONAME:
        yield name
    if os.path.exists(os.path.join(_SOURCE_TREE, "CMakeLists.txt")):
        yield os.path.join(_SOURCE_TREE, "build", _SONAME)


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    import ctypes
    lib.tav_on.argtypes = [ctypes.c_char_p]
    lib.tav_on.restype = ctypes.c_int
    lib.tav_off.argtypes = []
    lib.tav_off.restype = ctypes.c_int
    # A c_void_p keeps the pointer itself, so that it can be given back;
    # c_char_p would turn it into bytes and lose it.
    for report_fn in ("tav_status", "tav_report"):
        if hasattr(lib, report_fn):
            getattr(lib, report_fn).argtypes = []
            getattr(lib, report_fn).restype = ctypes.c_void_p
    if hasattr(lib, "tav_hold_on"):  # since 0.4
        lib.tav_hold_on.argtypes = [ctypes.c_char_p]
        lib.tav_hold_on.restype = ctypes.c_void_p
        lib.tav_hold_off.argtypes = [ctypes.c_void_p]
        lib.tav_hold_off.restype = ctypes.c_int
        lib.tav_hold_report.argtypes = [ctypes.c_void_p]
        lib.tav_hold_report.restype = ctypes.c_void_p
    if hasattr(lib, "tav_notify_fd"):
        lib.tav_notify_fd.argtypes = []
        lib.tav_notify_fd.restype = ctypes.c_int
    if hasattr(lib, "tav_version"):
        lib.tav_version.argtypes = []
        lib.tav_version.restype = ctypes.c_char_p
    lib.tav_free_string.argtypes = [ctypes.c_void_p]
    lib.tav_free_string.restype = None
    lib.tav_last_error.argtypes = []
    lib.tav_last_error.restype = ctypes.c_char_p
    lib.tav_clear_error.argtypes = []
    lib.tav_clear_error.restype = None
    return lib


def _library() -> ctypes.CDLL:
    """Returns the loaded library, loading it on first use; raises TavrinError
    naming every path tried when none loads."""
    global _lib, _lib_path
    if _lib is not None:
        return _lib
    import ctypes
    with _load_lock:
        if _lib is None:
            tried = []
            for path in _candidates():
                try:
                    lib = ctypes.CDLL(path)
                except OSError as exc:
                    tried.append("%s (%s)" % (path, exc))
                    continue
                _lib, _lib_path = _declare(lib), path
                break
            else:
                raise TavrinError("cannot load velmora_tavrin: tried " + "; ".join(tried) +
                                  "; set VELMORA_TAVRIN_LIBRARY to the path of " + _SONAME +
                                  ", or install the library where the loader finds it"
                                  " (ldconfig, LD_LIBRARY_PATH)")
        return _lib


def library_path() -> str:
    """Returns the path (or name) from which the library was loaded."""
    _library()
    assert _lib_path is not None
    return _lib_path


def library_version() -> str:
    """Returns the version of the loaded library, as tav_version() gives it."""
    lib = _library()
    if not hasattr(lib, "tav_version"):
        raise TavrinError("the loaded library is older than 0.2 and has no tav_version")
    return lib.tav_version().decode("utf-8")


def _last_error(lib: ctypes.CDLL) -> str:
    return (lib.tav_last_error() or b"").decode("utf-8", "replace")


def _check_number(arg: str, value: Any, low: Number, high: Number, low_open: bool = False,
                  integral: bool = False) -> None:
    """Raises TypeError when value is no number (bools are none) and ValueError
    when it is NaN or outside low..high (above low when low_open)."""
    kinds = (int,) if integral else (int, float)
    if isinstance(value, bool) or not isinstance(value, kinds):
        raise TypeError("%s must be %s, not %s" % (arg, "an int" if integral else "a number",
                                                   type(value).__name__))
    if math.isnan(value) or value > high or value < low or (low_open and value == low):
        raise ValueError("%s must be %s %s and at most %s, not %r"
                         % (arg, "above" if low_open else "at least", low, high, value))


def _check_text(arg: str, value: Any) -> None:
    """Raises TypeError for a non-str and ValueError for an empty text or one with a NUL."""
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (arg, type(value).__name__))
    if not value or "\0" in value:
        raise ValueError("%s must be a non-empty text without NUL characters, not %r" % (arg, value))


def _valid_name(name: str) -> str:
    """Returns name as a text the library takes: characters that stand for
    bytes that are not UTF-8 (os.fsdecode's surrogate escapes) become the
    \\xNN escapes of those bytes, as the library writes such bytes itself.
    Raises ValueError for a surrogate that stands for no byte."""
    try:
        raw = name.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raise ValueError("name must be a text without lone surrogates, not %r" % name) from None
    return raw.decode("utf-8", "backslashreplace")


def _check_flag(arg: str, value: Any) -> None:
    if not isinstance(value, bool):
        raise TypeError("%s must be a bool, not %s" % (arg, type(value).__name__))


def _check_arguments(minutes: Any, seconds: Any, pid: Any, process: Any, display: Any,
                     name: Any, strict: Any, lid: Any = False, shutdown: Any = False,
                     ac_only: Any = False, battery_floor: Any = None, match_args: Any = False,
                     wait: Any = None) -> None:
    """Raises TypeError or ValueError, naming the argument, for a bad value."""
    if minutes is not None:
        _check_number("minutes", minutes, 0, _MINUTES_MAX, low_open=True)
    if seconds is not None:
        # Under a second the library's hold would end at once.
        _check_number("seconds", seconds, 1, _INT32_MAX)
    if pid is not None:
        _check_number("pid", pid, 1, _INT32_MAX, integral=True)
    if process is not None:
        _check_text("process", process)
    if name is not None:
        _check_text("name", name)
    _check_flag("display", display)
    _check_flag("strict", strict)
    _check_flag("lid", lid)
    _check_flag("shutdown", shutdown)
    _check_flag("ac_only", ac_only)
    _check_flag("match_args", match_args)
    if battery_floor is not None:
        _check_number("battery_floor", battery_floor, 1, 99)
    if wait is not None:
        _check_number("wait", wait, 0, _WAIT_MAX_S)
    timed = minutes is not None or seconds is not None
    if timed + (pid is not None) + (process is not None) > 1:
        raise ValueError("choose one of minutes/seconds, pid and process")
    if minutes is not None and seconds is not None:
        raise ValueError("give minutes or seconds, not both")
    if process is not None and name is not None:
        raise ValueError("a process hold is named after its process; leave out name")
    if process is None and (match_args or wait is not None):
        raise ValueError("%s needs process (it is about finding the process)"
                         % ("match_args" if match_args else "wait"))
    if process is not None and any("\ud800" <= ch <= "\udfff" for ch in process):
        raise ValueError("process must be a name of valid UTF-8 (the lookup compares it as such), not %r"
                         % process)


def _options(minutes: Optional[Number] = None, seconds: Optional[Number] = None,
             pid: Optional[int] = None, process: Optional[str] = None, display: bool = False,
             name: Optional[str] = None, strict: bool = False, lid: bool = False,
             shutdown: bool = False, ac_only: bool = False, battery_floor: Optional[Number] = None,
             match_args: bool = False, wait: Optional[Number] = None) -> Dict[str, Any]:
    """Returns the options object for tav_on; raises TypeError or ValueError."""
    _check_arguments(minutes, seconds, pid, process, display, name, strict, lid, shutdown,
                     ac_only, battery_floor, match_args, wait)
    opts: Dict[str, Any]
    if minutes is not None:
        opts = {"mode": "minutes", "minutes": minutes}
    elif seconds is not None:
        opts = {"mode": "minutes", "seconds": seconds}
    elif pid is not None:
        opts = {"mode": "while_pid", "pid": pid}
    elif process is not None:
        opts = {"mode": "while_process", "name": process}
    else:
        opts = {"mode": "indefinite"}
    if display:
        opts["keep_display"] = True
    if name is not None:
        opts["name"] = _valid_name(name)
    if strict:
        opts["strict"] = True
    if lid:
        opts["lid"] = True
    if shutdown:
        opts["shutdown"] = True
    if ac_only:
        opts["ac_only"] = True
    if battery_floor is not None:
        opts["battery_floor"] = battery_floor
    if match_args:
        opts["match"] = "args"
    if wait is not None:
        # The library waits for a first process only for a hold that follows
        # any process of the name, so a waiting hold is one.
        opts["any"] = True
        opts["wait_s"] = wait
    return opts


def _options_text(opts: Dict[str, Any]) -> bytes:
    import json
    return json.dumps(opts).encode("utf-8")


class _Hold:
    """A handle of tav_hold_on; a Python object of its own, so that "still the
    same hold" is a test of identity even when the library reuses an address."""

    __slots__ = ("ptr",)

    def __init__(self, ptr: int) -> None:
        self.ptr = ptr


def _has_holds(lib: ctypes.CDLL) -> bool:
    """Whether the library has handle holds (0.4 and later)."""
    return hasattr(lib, "tav_hold_on")


def _hold_on(lib: ctypes.CDLL, opts: Dict[str, Any]) -> _Hold:
    """Takes a handle hold of opts; raises TavrinError with the library's reason."""
    ptr = lib.tav_hold_on(_options_text(opts))
    if not ptr:
        raise TavrinError(_last_error(lib))
    return _Hold(ptr)


def _json_text(lib: ctypes.CDLL, ptr: Optional[int]) -> Dict[str, Any]:
    """Returns the report text at ptr as a dict, giving the text back to the
    library; raises TavrinError with the library's reason when ptr is NULL."""
    import ctypes
    import json
    if not ptr:
        raise TavrinError(_last_error(lib))
    try:
        text = ctypes.string_at(ptr)
    finally:
        lib.tav_free_string(ptr)
    result: Dict[str, Any] = json.loads(text.decode("utf-8", "backslashreplace"))
    return result


def _json_call(fn_name: str) -> Dict[str, Any]:
    """Returns the JSON text of a library report function as a dict."""
    lib = _library()
    if not hasattr(lib, fn_name):
        raise TavrinError("the loaded library is older than 0.2 and has no %s" % fn_name)
    return _json_text(lib, getattr(lib, fn_name)())


def _hold_report(lib: ctypes.CDLL, hold: _Hold) -> Dict[str, Any]:
    """Returns tav_hold_report of hold as a dict.  The caller keeps hold from
    being ended meanwhile (an ended handle is freed memory)."""
    return _json_text(lib, lib.tav_hold_report(hold.ptr))


def _status_of(rep: Dict[str, Any]) -> Dict[str, Any]:
    return {k: rep[k] for k in _STATUS_MEMBERS if k in rep}


def _inhibitor_state(read: Optional[Callable[[], Dict[str, Any]]] = None) -> "tuple[bool, str]":
    """Returns (held, why not) of the sleep inhibitor in the report read()
    gives (None: the default hold's).  A report that cannot be read counts as
    not held, with its reason; one the portal keeps without confirmation
    ("unconfirmed") counts as held: it is no loss."""
    lib = _library()
    try:
        if read is None and not hasattr(lib, "tav_report"):
            st = status()
            return st.get("mechanism") not in ("stub", "none"), 'mechanism "%s"' % st.get("mechanism")
        inh = (read or report)().get("inhibitor", {})
    except (TavrinError, ValueError) as exc:  # ValueError: the text is no JSON
        return False, "the report cannot be read: %s" % exc
    return inh.get("state") in ("held", "unconfirmed"), inh.get("reason") or 'state "%s"' % inh.get("state")


def _warn_stub(why: str, stacklevel: int) -> None:
    """Warns with StubWarning that a hold is not held, why being
    _inhibitor_state's; stacklevel is that of the caller's caller."""
    import warnings
    if why.startswith("the report cannot be read"):
        text = "the hold is on, but %s: taking it that nothing keeps the machine awake" % why
    else:
        text = "the hold is on in stub mode: nothing keeps the machine awake (%s)" % why
    warnings.warn(StubWarning(text), stacklevel=stacklevel + 1)


def _take_default(lib: ctypes.CDLL, opts: Dict[str, Any], stacklevel: int) -> None:
    """on() with a library older than 0.4: takes the default hold (tav_on)."""
    if lib.tav_on(_options_text(opts)) != 1:
        raise TavrinError(_last_error(lib))
    try:
        held, why = _inhibitor_state()
        if not held:
            _warn_stub(why, stacklevel + 1)
    except BaseException:
        # Whatever escapes (an error filter, KeyboardInterrupt) leaves no hold.
        lib.tav_off()
        raise


def _take(opts: Dict[str, Any], stacklevel: int) -> None:
    """Takes the on() hold of opts, then ends the one before it (also when the
    take fails: no hold is left); raises TavrinError with the library's reason.
    Warns with StubWarning when it went on in stub mode or its report cannot
    be read.  stacklevel is that of the caller's caller, the user's line."""
    global _hold
    lib = _library()
    if not _has_holds(lib):
        _take_default(lib, opts, stacklevel + 1)
        return
    with _hold_lock:
        previous, _hold = _hold, None
        try:
            taken = _hold_on(lib, opts)
        finally:
            # Ended after the new one is on, so that nothing lapses between.
            if previous is not None:
                lib.tav_hold_off(previous.ptr)
        _hold = taken
        held, why = _inhibitor_state(lambda: _hold_report(lib, taken))
    if held:
        return
    try:
        _warn_stub(why, stacklevel + 1)
    except BaseException:
        # Whatever escapes (an error filter, KeyboardInterrupt) leaves no hold.
        with _hold_lock:
            if _hold is taken:
                _hold = None
                lib.tav_hold_off(taken.ptr)
        raise


def on(minutes: Optional[Number] = None, seconds: Optional[Number] = None,
       pid: Optional[int] = None, process: Optional[str] = None, display: bool = False,
       name: Optional[str] = None, strict: bool = False, lid: bool = False,
       shutdown: bool = False, ac_only: bool = False, battery_floor: Optional[Number] = None,
       match_args: bool = False, wait: Optional[Number] = None) -> None:
    """Takes the module's hold, ending its previous one (keep_awake blocks are
    apart from it).  Without arguments it lasts until off(); minutes/seconds
    make it timed, pid and process tie it to a process.
    strict=True fails rather than go on in stub mode; lid=True blocks the lid
    switch (a closed lid does not suspend), shutdown=True shutdown and reboot.
    ac_only=True pauses the hold (its sleep inhibitor let go) while on battery,
    battery_floor=N (1-99) while on battery below N percent.  With process,
    match_args=True also finds the name among the arguments of a command line
    ("python3 backup.py" as "backup.py"), and wait=S (0-3600 seconds) waits
    that long for a first process instead of failing, then follows every
    process of the name; the hold ends by itself when none comes.  Raises TypeError or
    ValueError for bad arguments (the current hold stays), TavrinError with the
    library's reason when the hold cannot be taken (no hold is left)."""
    _take(_options(minutes, seconds, pid, process, display, name, strict, lid, shutdown,
                   ac_only, battery_floor, match_args, wait), stacklevel=2)


def off() -> None:
    """Ends the module's hold (that of on()), if any."""
    global _hold
    lib = _library()
    if not _has_holds(lib):
        lib.tav_off()
        return
    with _hold_lock:
        taken, _hold = _hold, None
        if taken is not None:
            lib.tav_hold_off(taken.ptr)
    lib.tav_clear_error()  # as tav_off() does


def _on_hold_report() -> Optional[Dict[str, Any]]:
    """Returns the on() hold's tav_hold_report as a dict, or None without one."""
    if _hold is None:  # read without the lock: a plain look, settled below
        return None
    with _hold_lock:
        if _hold is None:
            return None
        return _hold_report(_library(), _hold)


def status() -> Dict[str, Any]:
    """Returns the status of the on() hold as a dict; without one, the
    library's status of the default hold (tav_status)."""
    rep = _on_hold_report()
    return _json_call("tav_status") if rep is None else _status_of(rep)


def report() -> Dict[str, Any]:
    """Returns the detailed report of the on() hold (tav_hold_report, with
    "ended") as a dict; without one, that of the default hold (tav_report,
    with "holds": every handle hold of the process, keep_awake blocks too).
    Its first members are those of status(), then "inhibitor" (and "display"
    where the library has it)."""
    rep = _on_hold_report()
    return _json_call("tav_report") if rep is None else rep


def notify_fd() -> int:
    """Returns the library's notification descriptor: it turns readable when
    the detailed report changes in a way worth knowing (the inhibitor lost or
    held again, the display part, the hold ended by itself).  Read it until
    BlockingIOError to clear it, then call report().  Owned by the library:
    never close it.  Raises TavrinError when it cannot be had."""
    lib = _library()
    if not hasattr(lib, "tav_notify_fd"):
        raise TavrinError("the loaded library is older than 0.3 and has no tav_notify_fd")
    fd: int = lib.tav_notify_fd()
    if fd < 0:
        raise TavrinError(_last_error(lib))
    return fd


def _user_site() -> "tuple[str, int, Dict[str, Any]]":
    """Returns the file, line and globals of the innermost caller outside this
    package: the with line of a block, or the call of a decorated function."""
    import sys
    frame: Any = sys._getframe(1)
    while frame.f_back is not None and frame.f_globals.get("__name__") == __name__:
        frame = frame.f_back
    return frame.f_code.co_filename, frame.f_lineno, frame.f_globals


class _LossWatcher:
    """A thread that warns with LossWarning each time the count of inhibitor
    losses in the block's own detailed report (block.report()) grows,
    pointing at the user's line of the block (site).  A count, not the
    state: a loss the library has already made good (taken again, while this
    thread waited for the interpreter) is still a loss, and the hold's own
    end (state "none") is none.  It looks at each wake-up of the
    notification descriptor and at least every _LOSS_POLL_S, and never reads
    the descriptor: draining it is the host's business, and a wake-up the
    host drains first is made good by the next look.  stop() ends the thread
    and looks a last time.  It belongs to the process that made it: a forked
    child has no such thread (see abandon())."""

    def __init__(self, site: "tuple[str, int, Dict[str, Any]]", block: "keep_awake") -> None:
        self._fd = notify_fd()
        self._site = site
        self._block = block
        # A hold starts with no losses: one between the take and this
        # thread's start is a loss during the block too.
        self._losses = 0
        self._count_lock = _thread.allocate_lock()
        self._stop_r, self._stop_w = os.pipe()
        self._done = _thread.allocate_lock()
        self._done.acquire()
        try:
            _thread.start_new_thread(self._run, ())
        except BaseException:
            self.abandon()
            raise

    def _look(self) -> None:
        """Warns when the losses count grew since the last look.  A report
        that cannot be read tells of no loss: the next one will."""
        try:
            inh = self._block.report().get("inhibitor", {})
            losses = int(inh.get("losses", 0))
        except (TavrinError, ValueError, TypeError, AttributeError):
            return
        with self._count_lock:  # the thread's look and stop()'s never count one loss twice
            # A new hold (on() inside the block, before 0.4) starts its count again from 0.
            grown, self._losses = losses - self._losses, losses
        if grown <= 0:
            return
        import warnings
        times = "" if grown == 1 else " %d times" % grown
        state, reason = inh.get("state"), inh.get("reason")
        if state in ("held", "unconfirmed"):
            text = "the sleep inhibitor was lost%s%s and has been taken again" % (
                times, " (%s)" % reason if reason else "")
        else:
            text = ("the sleep inhibitor was lost%s (%s): nothing keeps the machine awake until it is taken "
                    "again" % (times, reason or 'state "%s"' % state))
        filename, lineno, module_globals = self._site
        warnings.warn_explicit(LossWarning(text), LossWarning, filename, lineno,
                               module=module_globals.get("__name__"),
                               registry=module_globals.setdefault("__warningregistry__", {}),
                               module_globals=module_globals)

    def _run(self) -> None:
        import select
        try:
            wait_on = [self._fd, self._stop_r]
            while True:
                ready, _, _ = select.select(wait_on, [], [], _LOSS_POLL_S)
                if self._stop_r in ready:
                    return
                self._look()
                # A descriptor the host leaves unread stays readable: until
                # the next poll only the stop pipe is waited on.
                wait_on = [self._stop_r] if self._fd in ready else [self._fd, self._stop_r]
        finally:
            self._done.release()

    def stop(self) -> None:
        """Ends the thread, then warns of any loss it has not seen yet."""
        os.write(self._stop_w, b"x")
        with self._done:
            pass
        self.abandon()
        self._look()

    def abandon(self) -> None:
        """Closes the stop pipe without waiting for the thread: in a forked
        child, where that thread does not exist, and after stop()."""
        for fd in (self._stop_r, self._stop_w):
            os.close(fd)
        self._stop_r = self._stop_w = -1


class keep_awake:
    """Holds for the length of a with block (or less, when the hold is timed or
    tied to a process) and ends the hold on the way out; the block gets
    status() (or {"active": 1, "report_error": why} when it cannot be read).
    Each block is a hold of its own (tav_hold_on), under its own name: blocks
    nest, several threads hold at once, and on()/off() touch none of them;
    the block's status() and report() describe its hold.  One keep_awake
    object holds once at a time (RuntimeError when entered again while it
    holds).  With a library older than 0.4 the process has one hold: a block
    inside another keep_awake block of this process raises RuntimeError.
    warn_on_loss=True warns with LossWarning whenever the block's sleep
    inhibitor is lost during the block.  Bad arguments raise as for on().  A
    child forked inside the block holds nothing of it: leaving the block there
    ends nothing, and the child may hold for itself."""

    def __init__(self, minutes: Optional[Number] = None, seconds: Optional[Number] = None,
                 pid: Optional[int] = None, process: Optional[str] = None, display: bool = False,
                 name: Optional[str] = None, strict: bool = False, warn_on_loss: bool = False,
                 lid: bool = False, shutdown: bool = False, ac_only: bool = False,
                 battery_floor: Optional[Number] = None, match_args: bool = False,
                 wait: Optional[Number] = None) -> None:
        _check_flag("warn_on_loss", warn_on_loss)
        self._opts = _options(minutes, seconds, pid, process, display, name, strict, lid, shutdown,
                              ac_only, battery_floor, match_args, wait)
        self._args = (minutes, seconds, pid, process, display, name, strict, warn_on_loss, lid, shutdown,
                      ac_only, battery_floor, match_args, wait)
        self._warn_on_loss = warn_on_loss
        self._watcher: Optional[_LossWatcher] = None
        # The process that entered the block (0: not entered); before 0.4,
        # the process's block lock it took there.
        self._pid = 0
        self._lock: Any = None
        # Its handle hold while it holds; _mu keeps a report() beside the
        # block's exit from using the handle as it is freed.
        self._hold: Optional[_Hold] = None
        self._mu = _thread.allocate_lock()

    def __enter__(self) -> Dict[str, Any]:
        lib = _library()
        if _has_holds(lib):
            with self._mu:
                if self._pid:
                    raise RuntimeError("this keep_awake is holding already; a block inside it needs a "
                                       "keep_awake of its own")
                self._pid = os.getpid()
            try:
                hold = _hold_on(lib, self._opts)
            except BaseException:
                self._pid = 0
                raise
            with self._mu:
                self._hold = hold
            read: Optional[Callable[[], Dict[str, Any]]] = self.report
        else:
            # The library keeps one hold per process: a second block would
            # silently end the first one's hold, so it is refused instead.
            lock = _block_lock
            if not lock.acquire(False):
                raise RuntimeError("keep_awake is already holding in this process; there is one hold per "
                                   "process, so a nested or concurrent keep_awake would end the enclosing one")
            self._pid, self._lock = os.getpid(), lock
            if lib.tav_on(_options_text(self._opts)) != 1:
                self._pid, self._lock = 0, None
                lock.release()
                raise TavrinError(_last_error(lib))
            read = None
        # The hold is on: whatever escapes from here on (an error filter,
        # KeyboardInterrupt) ends it again.
        try:
            held, why = _inhibitor_state(read)
            if not held:
                _warn_stub(why, stacklevel=2)
            if self._warn_on_loss:
                self._watcher = _LossWatcher(_user_site(), self)
            try:
                return self.status()
            except TavrinError as exc:
                return {"active": 1, "report_error": exc.message}
        except BaseException:
            self._end()
            raise

    def report(self) -> Dict[str, Any]:
        """Returns the detailed report of the block's hold (tav_hold_report,
        with "ended": why it ended by itself, "" while on) as a dict; raises
        RuntimeError outside the block (and in a child forked inside it),
        TavrinError when the library cannot give it.  Before 0.4: report()."""
        lib = _library()
        if not _has_holds(lib):
            return report()
        if self._pid != os.getpid():  # before the lock: a forked child may find it held
            raise RuntimeError("this keep_awake block holds nothing here: it is not entered, or it was "
                               "entered by the parent of this forked process")
        with self._mu:
            if self._hold is None:
                raise RuntimeError("this keep_awake block holds nothing here: it is not entered")
            return _hold_report(lib, self._hold)

    def status(self) -> Dict[str, Any]:
        """Returns the status members of report() (those of status()).  Before
        0.4: status()."""
        if not _has_holds(_library()):
            return status()
        return _status_of(self.report())

    def _end(self) -> None:
        """Stops the watcher, then ends the block's hold."""
        watcher, self._watcher = self._watcher, None
        try:
            if watcher is not None:
                watcher.stop()
        finally:
            lib = _library()
            if self._lock is not None:
                lock, self._lock, self._pid = self._lock, None, 0
                try:
                    lib.tav_off()
                finally:
                    lock.release()
            else:
                with self._mu:
                    hold, self._hold, self._pid = self._hold, None, 0
                    if hold is not None:
                        lib.tav_hold_off(hold.ptr)

    def __exit__(self, *exc_info: Any) -> None:
        if self._pid != os.getpid():
            # A block entered before a fork, left in the child: the hold, the
            # watcher thread and the locks are the parent's, and the child has
            # none of them (the library dropped the hold; a lock may have
            # been held by a thread of the parent).  Its own holds are not
            # this block's to end.  tav_hold_off of the parent's handle here
            # only frees it.
            if self._watcher is not None:
                self._watcher.abandon()
                self._watcher = None
            hold, self._hold = self._hold, None
            if hold is not None:
                lib = _library()
                lib.tav_hold_off(hold.ptr)
                lib.tav_clear_error()  # its "not a hold of this process" is no failure here
            self._pid, self._lock, self._mu = 0, None, _thread.allocate_lock()
            return
        self._end()

    def __call__(self, func: Any) -> Any:
        """Used as a decorator: each call of func runs inside a block of its own."""
        import functools

        @functools.wraps(func)
        def held(*args: Any, **kwargs: Any) -> Any:
            with keep_awake(*self._args):
                return func(*args, **kwargs)
        return held
