#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, and nothing when everything is present, so running
# it again is cheap:
#   bash scripts/setup.sh run      building and running the tool: a C/C++
#                                  toolchain, make, CMake, pkg-config,
#                                  libsystemd (sd-bus) and yyjson
#   bash scripts/setup.sh test     that, and what the tests, benchmarks and fuzz
#                                  run need (also the default, with no argument)
#   bash scripts/setup.sh trixie   only the pinned trixie source below (Debian 12),
#                                  so that apt finds libyyjson0 for the packages;
#                                  installs nothing
#
# "test" also fetches Debian's elogind and libelogind0 packages with
# apt-get download into .cache/elogind-debs of the source tree (or
# $TAV_ELOGIND_DEBS), for the elogind test world, which only unpacks them:
# elogind conflicts with systemd and is never installed.
#
# yyjson is not packaged for Debian 12; when it is missing there, the Debian 13
# ("trixie") suite is added beside the machine's own Debian archive, pinned at
# priority 100 so that no installed package moves, and only libyyjson-dev is
# taken from it.  The archive address is what apt itself lists as the
# configured archives (apt-get indextargets), so every layout of the apt
# sources counts: deb822 files of any name, the one-line sources.list, *.list
# files.  None is written here.  Every failure says what failed and what to do.
set -euo pipefail

me=setup
fail() {
    echo "$me: $1" >&2
    shift
    local line
    for line in "$@"; do echo "$me: $line" >&2; done
    exit 1
}
# A command that fails unexpectedly still says so, never a silent exit.
trap 'rc=$?; echo "$me: failed (status $rc): $BASH_COMMAND" >&2; echo "$me: fix the cause above and run it again" >&2' ERR

what=${1:-test}
case $what in
    run | test | trixie) ;;
    *) echo "$me: usage: setup.sh [run|test|trixie]" >&2; exit 2 ;;
esac

# Prints the Debian packages among "$@" that are not installed.
missing_pkgs() {
    local p
    for p in "$@"; do
        [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || echo "$p"
    done
}

# Any one of the places counts: a pkg-config file, or a CMake package file
# (each place tested on its own, so one that does not exist fails nothing).
have_yyjson() {
    pkg-config --exists yyjson 2>/dev/null && return 0
    local f
    for f in /usr/lib/*/cmake/yyjson/yyjson-config.cmake /usr/local/lib/cmake/yyjson/yyjson-config.cmake \
             /usr/local/lib/*/cmake/yyjson/yyjson-config.cmake; do
        [ -e "$f" ] && return 0
    done
    return 1
}

# Succeeds when apt has a candidate version of package $1.  apt-cache's text
# is read whole, never through a pipe: under pipefail a reader that stops
# early (grep -q) makes apt-cache die of SIGPIPE, and the test would fail
# whatever apt knows.
apt_has() {
    local policy
    policy=$(apt-cache policy "$1" 2>/dev/null) || return 1
    [[ $policy =~ Candidate:\ [0-9] ]]
}

# The major version of the clang that is (or will be) installed, for its
# compiler-rt package (libclang-rt-N-dev): the installed clang's own, else
# the one Debian's "clang" depends on, else the release's default.
clang_major() {
    local v
    if v=$(clang -dumpversion 2>/dev/null) && [ -n "$v" ]; then
        echo "${v%%.*}"
        return
    fi
    v=$(apt-cache depends clang 2>/dev/null) || v=""
    if [[ $v =~ Depends:\ clang-([0-9]+) ]]; then
        echo "${BASH_REMATCH[1]}"
        return
    fi
    case $(codename) in
        bookworm) echo 14 ;;
        trixie) echo 19 ;;
        *) echo "" ;;
    esac
}

# The release's code name ("bookworm"), or "" where /etc/os-release names
# none.  TAV_OS_RELEASE names another file (the tests of each release's cases).
codename() {
    local VERSION_CODENAME="" f=${TAV_OS_RELEASE:-/etc/os-release}
    [ -r "$f" ] && . "$f"
    echo "$VERSION_CODENAME"
}

# Sets archive_uri to the address of the machine's Debian archive ("" when
# there is none): the first configured
# "deb" archive whose suite is the release's own code name with a "main"
# component (so neither the security suite nor a third-party repository that
# names its suite after the release).  apt reads every source file for this,
# whatever its form, without needing "apt-get update" first.
debian_archive() {
    local suite=$1 targets
    archive_uri=""
    targets=$(apt-get indextargets --no-release-info \
        --format '$(TARGET_OF) $(IDENTIFIER) $(RELEASE) $(COMPONENT) $(SITE)' 2>&1) ||
        fail "apt-get indextargets failed: apt cannot read its sources:" "$targets" \
             "fix the apt sources (see man sources.list), then run setup.sh again"
    archive_uri=$(awk -v s="$suite" '$1 == "deb" && $2 == "Packages" && $3 == s && $4 == "main" && $5 ~ /^[a-z+]+:\/\// {
        print $5; exit }' <<<"$targets")
}

# Writes the pinned trixie source beside the machine's Debian archive into
# apt's own directories (Dir::Etc), then updates the lists.
add_trixie_source() {
    local suite sources prefs uri
    suite=$(codename)
    eval "$(apt-config shell sources Dir::Etc::sourceparts/d prefs Dir::Etc::preferencesparts/d)"
    [ -n "${sources:-}" ] && [ -n "${prefs:-}" ] || fail "apt-config names no sources.list.d or preferences.d"
    sources=${sources%/} prefs=${prefs%/}
    if [ -e "$sources/velmora-tavrin-trixie.sources" ]; then
        echo "$me: the trixie source is there already ($sources/velmora-tavrin-trixie.sources)" >&2
    else
        debian_archive "$suite"
        uri=$archive_uri
        [ -n "$uri" ] || fail "no Debian archive for \"$suite\" with \"main\" among apt's sources" \
            "(apt-get indextargets --no-release-info lists none); add one, e.g. in /etc/apt/sources.list:" \
            "  deb http://MIRROR/debian $suite main" \
            "or install yyjson (libyyjson-dev, libyyjson0) by hand, then run setup.sh again"
        cat >"$sources/velmora-tavrin-trixie.sources" <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
        cat >"$prefs/velmora-tavrin-trixie" <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
        echo "$me: added the trixie suite of $uri, pinned at 100 ($sources/velmora-tavrin-trixie.sources," \
             "$prefs/velmora-tavrin-trixie)" >&2
    fi
    updated=0
}

export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
    [ $updated -eq 1 ] && return 0
    apt-get update -qq ||
        fail "apt-get update failed (see above): check the network and the apt sources, then run setup.sh again"
    updated=1
}
need_root() {
    [ "$(id -u)" -eq 0 ] || fail "$1" "run as root (sudo bash scripts/setup.sh $what), or install them yourself"
}

src=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
elogind_debs=${TAV_ELOGIND_DEBS:-$src/.cache/elogind-debs}
have_elogind_debs() { compgen -G "$elogind_debs/elogind_*.deb" >/dev/null && compgen -G "$elogind_debs/libelogind0_*.deb" >/dev/null; }

# Downloads the two packages (as root: apt's lists may need an update first).
fetch_elogind_debs() {
    mkdir -p "$elogind_debs"
    (cd "$elogind_debs" && apt-get download -qq elogind libelogind0 2>/dev/null) ||
        { apt_update && (cd "$elogind_debs" && apt-get download -qq elogind libelogind0); } ||
        fail "apt-get download of elogind and libelogind0 into $elogind_debs failed (see above)" \
             "check the network and the apt sources, then run setup.sh again"
}

if [ "$what" = trixie ]; then
    suite=$(codename)
    if [ "$suite" != bookworm ]; then
        echo "$me: this is not Debian 12 (code name \"${suite:-none}\"): no trixie source is needed" >&2
        exit 0
    fi
    need_root "adding the trixie source needs root"
    add_trixie_source
    apt_update
    exit 0
fi

missing=()
# Building and running the tool.  Commands are looked up first, so that a
# toolchain installed some other way counts too.
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
command -v pkg-config >/dev/null || missing+=(pkg-config)
[ -e /usr/include/systemd/sd-bus.h ] || missing+=(libsystemd-dev)
# The X server's screen saver: libxcb's, libxcb-screensaver's and libXau's
# headers (the libraries are loaded at run time).
[ -e /usr/include/xcb/xcb.h ] || missing+=(libxcb1-dev)
[ -e /usr/include/xcb/screensaver.h ] || missing+=(libxcb-screensaver0-dev)
[ -e /usr/include/X11/Xauth.h ] || missing+=(libxau-dev)
if [ "$what" = test ]; then
    command -v clang++ >/dev/null || missing+=(clang)
    [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
    [ -e /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
    command -v nm >/dev/null || missing+=(binutils)
    # Debian's own python3 (python3 on PATH may be another one); sanitizer
    # runtimes for g++ and clang (the fuzzer needs clang's); the Python
    # package's venv install (python3-venv, -setuptools, -wheel); the man page
    # and its render check (scdoc, groff-base); the Debian packages (dpkg-dev
    # for dpkg-shlibdeps, file for CPack, fakeroot, lintian); the logind and
    # desktop-session harnesses (dbus, systemd for systemd-inhibit and logind,
    # xvfb, gnome-session-bin, gnome-settings-daemon; for the session that goes
    # idle: mutter's idle monitor, idle-delay through dconf, xdotool's input;
    # for the plain X session: libxcb and libxcb-screensaver at run time, xset; for the Inhibit
    # portal: the portal and its gtk backend; for the real Flatpak sandbox:
    # flatpak, with bubblewrap and xdg-dbus-proxy; for the polkit rule's test:
    # polkitd, with pkcheck; for the power follower's bed: the real upowerd
    # over umockdev's power supplies, driven from Debian's python3 through gi).
    clang_v=$(clang_major)
    [ -n "$clang_v" ] || fail "cannot tell which clang this release has (no clang installed, apt knows none)" \
        "install clang and its compiler-rt (libclang-rt-N-dev) by hand, then run setup.sh again"
    mapfile -t -O "${#missing[@]}" missing < <(missing_pkgs python3 libtsan2 libasan8 libubsan1 \
        "libclang-rt-$clang_v-dev" libglib2.0-bin python3-venv python3-setuptools python3-wheel scdoc groff-base dpkg-dev file \
        fakeroot lintian dbus systemd xvfb gnome-session-bin gnome-settings-daemon mutter dconf-cli \
        dconf-service dconf-gsettings-backend xdotool libxcb1 libxcb-screensaver0 x11-xserver-utils xdg-desktop-portal \
        xdg-desktop-portal-gtk flatpak polkitd upower umockdev gir1.2-umockdev-1.0 python3-gi)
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

need_root "missing: ${missing[*]} $([ $want_yyjson -eq 1 ] && echo libyyjson-dev)"

# yyjson: from the release's own archive where it has one (Debian 13 and
# later); Debian 12 has none, and only there the pinned trixie suite is added.
# A fresh root has no package lists yet, so apt is asked again after an update.
if [ $want_yyjson -eq 1 ] && ! apt_has libyyjson-dev; then
    if [ "$(codename)" = bookworm ]; then
        add_trixie_source
    else
        apt_update
        apt_has libyyjson-dev ||
            fail "apt has no libyyjson-dev for this release (code name \"$(codename)\"), even after apt-get update" \
                 "add the release's main archive to the apt sources, or install yyjson by hand" \
                 "(its CMake package or pkg-config file), then run setup.sh again"
    fi
fi

apt_update
if [ ${#missing[@]} -gt 0 ]; then
    echo "$me: installing ${missing[*]}" >&2
    apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
        fail "apt-get install failed for: ${missing[*]} (see above)" \
             "check the network and the apt sources, then run setup.sh again"
fi
if [ $want_yyjson -eq 1 ]; then
    yy=libyyjson-dev
    [ "$(codename)" = bookworm ] && yy=libyyjson-dev/trixie
    echo "$me: installing $yy" >&2
    apt-get install -y -qq --no-install-recommends "$yy" ||
        fail "apt-get install $yy failed (see above)" \
             "check that the trixie source works (apt-cache policy libyyjson-dev), then run setup.sh again"
fi
if [ $want_debs -eq 1 ]; then
    fetch_elogind_debs
fi
