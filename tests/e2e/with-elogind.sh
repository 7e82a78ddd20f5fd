#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program against a private D-Bus system bus and a real elogind,
# with systemd-inhibit hidden, so that the library finds elogind-inhibit.
#
#   tests/e2e/with-elogind.sh TEST_PROGRAM [ARGS...]
#
# elogind conflicts with systemd and is never installed: Debian's elogind and
# libelogind0 packages are only unpacked (dpkg-deb -x) into a tmpfs of the
# private namespaces.  The .debs come from $TAV_ELOGIND_DEBS, by default
# .cache/elogind-debs of the source tree, where `scripts/setup.sh test` puts
# them (apt-get download); when that folder holds none, this script fetches
# them there itself the same way.
#
# Like with-logind.sh, the script re-runs itself in new mount and pid
# namespaces, mounts an empty tmpfs on /run and runs the program twice:
#   1. with TAV_E2E_NOELOGIND=1 and GTEST_FILTER='NoElogind*', before any bus
#      exists;
#   2. with TAV_E2E_ELOGIND=1 and GTEST_FILTER='-NoElogind*', once
#      dbus-daemon --system and elogind answer; TAV_E2E_ELOGIND_PID names
#      elogind.
# Both times a non-executable file is bind-mounted over every systemd-inhibit
# of the fixed places and of PATH, elogind-inhibit's folder leads PATH, and
# LD_LIBRARY_PATH names the unpacked libelogind (the programs of the
# packages look for it under /lib/elogind, which stays the host's).
# Exit status: that of the first failing run, else 0; 77 (skip) when root,
# the namespaces, the programs or the packages are missing, which under
# CI=true is 1.
set -u

me=with-elogind
. "$(dirname "$(readlink -f "$0")")/harness.sh"
src=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)

if [ "${TAV_E2E_INNER:-}" != 1 ]; then
    [ $# -ge 1 ] || { echo "usage: $0 TEST_PROGRAM [ARGS...]" >&2; exit 2; }
    [ "$(id -u)" = 0 ] || skip "needs root (private mount namespace, own dbus-daemon and elogind)"
    for tool in unshare mount dbus-daemon busctl dpkg-deb; do
        command -v "$tool" >/dev/null 2>&1 || skip "needs $tool"
    done
    debs=${TAV_ELOGIND_DEBS:-$src/.cache/elogind-debs}
    if ! ls "$debs"/elogind_*.deb "$debs"/libelogind0_*.deb >/dev/null 2>&1; then
        command -v apt-get >/dev/null 2>&1 || skip "no elogind packages in $debs and no apt-get to fetch them"
        mkdir -p "$debs" && (cd "$debs" && apt-get download elogind libelogind0 >/dev/null 2>&1) ||
            skip "no elogind packages in $debs, and apt-get download elogind libelogind0 failed"
    fi
    ns=(-m --propagation private --pid --fork --kill-child --mount-proc)
    if ! unshare "${ns[@]}" true 2>/dev/null; then
        ns=(-m --propagation private)
        unshare "${ns[@]}" true 2>/dev/null ||
            skip "unshare of a mount namespace failed (needs CAP_SYS_ADMIN)"
        echo "$me: no pid namespace; orphans go to the host's init" >&2
    fi
    self=$(readlink -f "$0")
    TAV_E2E_INNER=1 TAV_ELOGIND_DEBS=$debs exec unshare "${ns[@]}" "$self" "$@"
fi

# ---- inside the namespaces ---------------------------------------------------
debs=$TAV_ELOGIND_DEBS
unset TAV_E2E_INNER TAV_E2E_ELOGIND TAV_E2E_ELOGIND_PID TAV_E2E_NOELOGIND GTEST_FILTER TAV_ELOGIND_DEBS
dbus_pid=
elogind_pid=
logdir=

stop_all() {
    stop_pids $elogind_pid $dbus_pid
    elogind_pid=
    dbus_pid=
}

trap 'stop_all' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mount -t tmpfs -o mode=0755 tmpfs /run || give_up "cannot mount a tmpfs on /run"
mkdir -p /run/dbus /run/systemd /run/tav-e2e/elogind
logdir=/run/tav-e2e
root=/run/tav-e2e/elogind

# Newest of each package, should the folder hold several versions.
for pkg in libelogind0 elogind; do
    deb=$(ls "$debs"/${pkg}_*.deb 2>/dev/null | sort -V | tail -n 1)
    [ -n "$deb" ] && dpkg-deb -x "$deb" "$root" || give_up "cannot unpack $pkg from $debs"
done

# The first executable file of the given paths under the unpacked root.
first_of() {
    local p
    for p in "$@"; do
        [ -f "$root$p" ] && [ -x "$root$p" ] && { echo "$root$p"; return 0; }
    done
    return 1
}
# Debian 12's elogind (246) has it in a folder of its own, Debian 13's (255)
# straight in /usr/libexec.
daemon=$(first_of /lib/elogind/elogind /usr/lib/elogind/elogind /usr/libexec/elogind/elogind /libexec/elogind/elogind \
                  /usr/libexec/elogind /libexec/elogind) ||
    give_up "the elogind package holds no elogind daemon"
inhibit=$(first_of /bin/elogind-inhibit /usr/bin/elogind-inhibit) ||
    give_up "the elogind package holds no elogind-inhibit"
libdirs=$(find "$root" \( -name 'libelogind.so.*' -o -name 'libelogind-shared-*.so' \) -printf '%h\n' | sort -u |
    paste -sd: -)
export LD_LIBRARY_PATH=$libdirs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
"$inhibit" --help >/dev/null 2>&1 || give_up "elogind-inhibit does not run from $root (libraries: $libdirs)"

# Hide every systemd-inhibit the library could find: the fixed places (a
# merged /bin is the same file as /usr/bin) and each folder of PATH.
blank=$logdir/not-a-program
: >"$blank"
chmod 0644 "$blank"
for dir in /usr/bin /bin /usr/local/bin $(echo "${PATH:-}" | tr ':' ' '); do
    f=$dir/systemd-inhibit
    [ -e "$f" ] || continue
    mount --bind "$blank" "$f" 2>/dev/null || give_up "cannot hide $f"
done
export PATH=$(dirname "$inhibit")${PATH:+:$PATH}

# 1. No bus at all.
TAV_E2E_NOELOGIND=1 GTEST_FILTER='NoElogind*' "$@"
rc_none=$?

# 2. A system bus and elogind of our own.  The bus reads elogind's policy
# for org.freedesktop.login1 from the unpacked package as well.
cat >"$logdir/system.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/system.conf</include>
  <includedir>$root/usr/share/dbus-1/system.d</includedir>
</busconfig>
EOF
dbus-daemon --config-file="$logdir/system.conf" --nofork --nopidfile --nosyslog >"$logdir/dbus.log" 2>&1 &
dbus_pid=$!
wait_for "$dbus_pid" test -S /run/dbus/system_bus_socket || give_up "dbus-daemon --system did not come up within 10 s"

# Where /sys/fs/cgroup is a tmpfs holding v1 hierarchies, elogind makes a
# folder of its own there for its named hierarchy; that tmpfs is the host's,
# so a private one keeps the host as it was.
if [ "$(stat -f -c %T /sys/fs/cgroup 2>/dev/null)" = tmpfs ]; then
    mount -t tmpfs -o mode=0755 tmpfs /sys/fs/cgroup || give_up "cannot mount a tmpfs on /sys/fs/cgroup"
fi
"$daemon" >"$logdir/elogind.log" 2>&1 &
elogind_pid=$!
start=$(date +%s%N)
wait_for "$elogind_pid" busctl --system status org.freedesktop.login1 || give_up "elogind did not answer on the bus within 10 s"
echo "$me: elogind answers after $((($(date +%s%N) - start) / 1000000)) ms" >&2

TAV_E2E_ELOGIND=1 TAV_E2E_ELOGIND_PID=$elogind_pid GTEST_FILTER='-NoElogind*' "$@"
rc_elogind=$?
[ "$rc_elogind" = 0 ] || show_logs

stop_all
if [ "$rc_none" != 0 ]; then exit "$rc_none"; fi
exit "$rc_elogind"
