#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, and nothing when everything is present, so running
# it again is cheap:
#   bash scripts/setup.sh run    building and running the tool: a C/C++
#                                toolchain, make, CMake, pkg-config, libsystemd
#                                (sd-bus) and yyjson
#   bash scripts/setup.sh test   that, and what the tests, benchmarks and fuzz
#                                run need (also the default, with no argument)
#
# "test" also fetches Debian's elogind and libelogind0 packages with
# apt-get download into .cache/elogind-debs of the source tree (or
# $TAV_ELOGIND_DEBS), for the elogind test world, which only unpacks them:
# elogind conflicts with systemd and is never installed.
#
# yyjson is not packaged for Debian 12; when it is missing there, the Debian 13
# ("trixie") suite is added beside the machine's own Debian source, pinned at
# priority 100 so that no installed package moves, and only libyyjson-dev is
# taken from it.  The archive address is copied from the machine's existing
# apt configuration; none is written here.
set -euo pipefail

what=${1:-test}
case $what in
    run | test) ;;
    *) echo "setup: usage: setup.sh [run|test]" >&2; exit 2 ;;
esac

# Prints the Debian packages among "$@" that are not installed.
missing_pkgs() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

have_yyjson() {
    pkg-config --exists yyjson 2>/dev/null && return 0
    ls /usr/lib/*/cmake/yyjson/yyjson-config.cmake /usr/local/lib/cmake/yyjson/yyjson-config.cmake \
       /usr/local/lib/*/cmake/yyjson/yyjson-config.cmake >/dev/null 2>&1
}

export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() { [ $updated -eq 1 ] || { apt-get update -qq; updated=1; }; }

src=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
elogind_debs=${TAV_ELOGIND_DEBS:-$src/.cache/elogind-debs}
have_elogind_debs() { ls "$elogind_debs"/elogind_*.deb "$elogind_debs"/libelogind0_*.deb >/dev/null 2>&1; }

# Downloads the two packages (as root: apt's lists may need an update first).
fetch_elogind_debs() {
    mkdir -p "$elogind_debs"
    (cd "$elogind_debs" && apt-get download -qq elogind libelogind0 2>/dev/null) ||
        { apt_update && (cd "$elogind_debs" && apt-get download -qq elogind libelogind0); }
}

missing=()
# Building and running the tool.  Commands are looked up first, so that a
# toolchain installed some other way counts too.
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
command -v pkg-config >/dev/null || missing+=(pkg-config)
[ -e /usr/include/systemd/sd-bus.h ] || missing+=(libsystemd-dev)
if [ "$what" = test ]; then
    command -v clang++ >/dev/null || missing+=(clang)
    [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
    [ -e /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
    command -v python3 >/dev/null || missing+=(python3)
    command -v nm >/dev/null || missing+=(binutils)
    # Sanitizer runtimes for g++ and clang (the fuzzer needs clang's); the
    # Python package's venv install (python3-venv, -setuptools, -wheel); the
    # man page and its render check (scdoc, groff-base); the Debian packages
    # (dpkg-dev for dpkg-shlibdeps, file for CPack, fakeroot, lintian); the
    # logind and desktop-session harnesses (dbus, xvfb, gnome-session-bin,
    # gnome-settings-daemon).
    mapfile -t -O "${#missing[@]}" missing < <(missing_pkgs libtsan2 libasan8 libubsan1 libclang-rt-14-dev \
        python3-venv python3-setuptools python3-wheel scdoc groff-base dpkg-dev file fakeroot lintian \
        dbus xvfb gnome-session-bin gnome-settings-daemon)
fi
want_yyjson=0
have_yyjson || want_yyjson=1
want_debs=0
[ "$what" = test ] && ! have_elogind_debs && want_debs=1

if [ ${#missing[@]} -eq 0 ] && [ $want_yyjson -eq 0 ]; then
    [ $want_debs -eq 1 ] || exit 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: the elogind test world fetches elogind's packages into $elogind_debs when run as root" >&2
        exit 0
    fi
    fetch_elogind_debs
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing: ${missing[*]} $([ $want_yyjson -eq 1 ] && echo libyyjson-dev)" >&2
    echo "setup: run as root to install them, or install them yourself" >&2
    exit 1
fi

if [ $want_yyjson -eq 1 ] && ! apt-cache policy libyyjson-dev 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    # Take the URIs of the machine's own Debian archive (deb822 or one-line form).
    uri=""
    if [ -r /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
              awk '$1=="deb" && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }')
    fi
    if [ -z "$uri" ]; then
        echo "setup: no Debian archive found in the apt configuration; install yyjson by hand" >&2
        exit 1
    fi
    cat > /etc/apt/sources.list.d/velmora-tavrin-trixie.sources <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    cat > /etc/apt/preferences.d/velmora-tavrin-trixie <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
    updated=0
fi

apt_update
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ $want_yyjson -eq 1 ]; then
    if apt-cache policy libyyjson-dev | grep -q 'bookworm'; then
        apt-get install -y -qq --no-install-recommends libyyjson-dev
    else
        apt-get install -y -qq --no-install-recommends libyyjson-dev/trixie
    fi
fi
if [ $want_debs -eq 1 ]; then
    fetch_elogind_debs
fi
