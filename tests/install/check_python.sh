#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a finished build into a temporary prefix, installs the Python
# package into a fresh venv with pip (no build isolation, no index: no
# network), and uses it from outside the source tree against the library of
# the prefix: version, metadata, typing marker, library lookup and a hold.
#
# The venv is made from Debian's own /usr/bin/python3, as the README's recipe
# does (with python3-venv, python3-setuptools and python3-wheel), whatever
# python3 comes first on PATH: a stand-in python3 that fails is put first on
# PATH for the whole check, so that another interpreter (pyenv's, say) cannot
# be what the recipe or the check silently uses.
#
# Environment: TAV_BUILD_DIR, TAV_SOURCE_DIR, TAV_LIBDIR (relative), TAV_VERSION,
# PYTHON (the interpreter that makes the venv where there is no
# /usr/bin/python3), CMAKE.
set -euo pipefail
: "${CMAKE:=cmake}" "${PYTHON:=/usr/bin/python3}"
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3
unset LD_LIBRARY_PATH LD_PRELOAD VELMORA_TAVRIN_LIBRARY PYTHONPATH
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PYTHONDONTWRITEBYTECODE=1

work=$(mktemp -d /tmp/tav-python.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_python: $*" >&2; exit 1; }
step() { echo "-- $*"; }

step "cmake --install into $work/prefix"
"$CMAKE" --install "$TAV_BUILD_DIR" --prefix "$work/prefix" >"$work/install.log" ||
    { cat "$work/install.log"; fail "install failed"; }

# pip builds in place; a copy keeps build/ and *.egg-info out of the source
# tree (other builds run their tests at the same time).  The package reads the
# version from ../../CMakeLists.txt, so that file comes along.
mkdir -p "$work/src/bindings"
cp "$TAV_SOURCE_DIR/CMakeLists.txt" "$work/src/"
cp -r "$TAV_SOURCE_DIR/bindings/python" "$work/src/bindings/python"
rm -rf "$work/src/bindings/python/build" "$work/src/bindings/python/"*.egg-info

mkdir "$work/bin"
printf '#!/bin/sh\necho "a foreign python3 was run: $*" >&2\nexit 1\n' >"$work/bin/python3"
chmod +x "$work/bin/python3"
export PATH=$work/bin:$PATH

# Building without isolation takes setuptools and wheel from the interpreter
# (on Debian python3-setuptools and python3-wheel).
base=$PYTHON
"$base" -c 'import setuptools, wheel, venv, ensurepip' 2>/dev/null ||
    fail "$base lacks setuptools, wheel or venv (apt install python3-venv python3-setuptools python3-wheel)"
step "fresh venv of $base (with the system's setuptools)"
"$base" -m venv --system-site-packages "$work/venv" || fail "python3 -m venv failed"
py=$work/venv/bin/python
step "pip install --no-build-isolation ./bindings/python"
"$py" -m pip install -q --no-build-isolation "$work/src/bindings/python" >"$work/pip.log" 2>&1 ||
    { cat "$work/pip.log"; fail "pip install failed"; }

step "use it from outside the source tree"
cd "$work"
LD_LIBRARY_PATH=$work/prefix/$TAV_LIBDIR "$py" - "$TAV_VERSION" "$work/venv" "$work/prefix/$TAV_LIBDIR" <<'PY' ||
import importlib.metadata as md, os, sys, warnings
want, venv, libdir = sys.argv[1:]
import velmora_tavrin as vt

def check(ok, what):
    if not ok:
        sys.exit("check_python: " + what)

check(os.path.realpath(vt.__file__).startswith(os.path.realpath(venv) + os.sep), "imported " + vt.__file__)
check(vt.__version__ == want, "__version__ is %s, not %s" % (vt.__version__, want))
meta = md.metadata("velmora_tavrin")
check(meta["Version"] == want, "metadata version is %s" % meta["Version"])
check(meta["License"] == "MIT" and "License :: OSI Approved :: MIT License" in meta.get_all("Classifier"),
      "metadata does not say MIT")
check(os.path.exists(os.path.join(os.path.dirname(vt.__file__), "py.typed")), "py.typed not installed")
check(vt.library_path() == "libvelmora_tavrin.so.0", "loaded " + vt.library_path())
check(vt.library_version() == want, "library version is " + vt.library_version())
maps = open("/proc/self/maps").read()
check(os.path.realpath(libdir) in maps, "the library of the prefix is not the one mapped")
warnings.simplefilter("ignore", vt.StubWarning)
block = vt.keep_awake(seconds=60, name="venv")
with block as st:
    check((st["active"], st["name"]) == (1, "venv"), "hold not reported: %r" % st)
    check(block.report()["inhibitor"]["state"] in ("held", "stub", "pending"), "no inhibitor report")
    check([h["name"] for h in vt.report()["holds"]] == ["venv"], "hold not listed: %r" % vt.report())
check(vt.report()["holds"] == [], "hold not ended")
try:
    vt.on(minutes="30")
    check(False, "minutes='30' accepted")
except TypeError:
    pass
PY
    fail "the installed package does not work"

step "without the library anywhere, the error says how to point at it"
out=$("$py" -c 'import velmora_tavrin as vt
try:
    vt.on()
except vt.TavrinError as e:
    print(e.message)') || fail "loading error is not a TavrinError"
case $out in
    *"tried libvelmora_tavrin.so.0"*VELMORA_TAVRIN_LIBRARY*) ;;
    *) fail "unhelpful loading error: $out" ;;
esac
echo "python venv: ok"
