# SPDX-License-Identifier: MIT
"""Keep a Linux machine awake from Python, through the velmora_tavrin library.

    import velmora_tavrin as vt

    with vt.keep_awake(minutes=30, name="nightly build"):
        run_the_build()

One hold exists per process: on() and keep_awake() end any hold that is
already on.  The library is looked for, in this order, at the path in
VELMORA_TAVRIN_LIBRARY, as the installed libvelmora_tavrin.so.0, and in the
build/ directory of the source tree this file belongs to.
"""

import contextlib
import ctypes
import ctypes.util
import json
import os
import threading

__all__ = ["TavrinError", "keep_awake", "on", "off", "status", "library_path"]

_SONAME = "libvelmora_tavrin.so.0"


class TavrinError(RuntimeError):
    """A failure reported by the library; .message holds its reason."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


_lib = None
_lib_path = None
_load_lock = threading.Lock()


def _candidates():
    env = os.environ.get("VELMORA_TAVRIN_LIBRARY")
    if env:
        # An explicit choice is the only one tried: falling back would hide a typo.
        return [env]
    found = [_SONAME]
    name = ctypes.util.find_library("velmora_tavrin")
    if name and name != _SONAME:
        found.append(name)
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    found.append(os.path.join(repo, "build", _SONAME))
    return found


def _declare(lib):
    lib.tav_on.argtypes = [ctypes.c_char_p]
    lib.tav_on.restype = ctypes.c_int
    lib.tav_off.argtypes = []
    lib.tav_off.restype = ctypes.c_int
    # A c_void_p keeps the pointer itself, so that it can be given back;
    # c_char_p would turn it into bytes and lose it.
    lib.tav_status.argtypes = []
    lib.tav_status.restype = ctypes.c_void_p
    lib.tav_free_string.argtypes = [ctypes.c_void_p]
    lib.tav_free_string.restype = None
    lib.tav_last_error.argtypes = []
    lib.tav_last_error.restype = ctypes.c_char_p
    lib.tav_clear_error.argtypes = []
    lib.tav_clear_error.restype = None
    return lib


def _library():
    global _lib, _lib_path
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
                raise TavrinError("cannot load velmora_tavrin: " + "; ".join(tried))
        return _lib


def library_path():
    """Returns the path (or name) from which the library was loaded."""
    _library()
    return _lib_path


def _last_error(lib):
    return (lib.tav_last_error() or b"").decode("utf-8", "replace")


def _options(minutes=None, seconds=None, pid=None, process=None, display=False, name=None):
    timed = minutes is not None or seconds is not None
    if timed + (pid is not None) + (process is not None) > 1:
        raise ValueError("choose one of minutes/seconds, pid and process")
    if minutes is not None and seconds is not None:
        raise ValueError("give minutes or seconds, not both")
    if process is not None and name is not None:
        raise ValueError("a process hold is named after its process; leave out name")
    opts = {}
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
        opts["name"] = name
    return opts


def on(minutes=None, seconds=None, pid=None, process=None, display=False, name=None):
    """Takes a hold, ending any current one.  Without arguments it lasts until
    off(); minutes/seconds make it timed, pid and process tie it to a process.
    Raises TavrinError with the library's reason when it cannot be taken."""
    text = json.dumps(_options(minutes, seconds, pid, process, display, name)).encode("utf-8")
    lib = _library()
    if lib.tav_on(text) != 1:
        raise TavrinError(_last_error(lib))


def off():
    """Ends the current hold, if any."""
    _library().tav_off()


def status():
    """Returns the library's report of the current hold as a dict."""
    lib = _library()
    ptr = lib.tav_status()
    if not ptr:
        raise TavrinError(_last_error(lib))
    try:
        text = ctypes.string_at(ptr)
    finally:
        lib.tav_free_string(ptr)
    return json.loads(text.decode("utf-8"))


@contextlib.contextmanager
def keep_awake(minutes=None, seconds=None, pid=None, process=None, display=False, name=None):
    """Holds for the length of a with block (or less, when the hold is timed or
    tied to a process) and ends the hold on the way out; yields status()."""
    on(minutes=minutes, seconds=seconds, pid=pid, process=process, display=display, name=name)
    try:
        yield status()
    finally:
        off()
