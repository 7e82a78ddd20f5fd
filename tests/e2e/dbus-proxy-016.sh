#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Gives an xdg-dbus-proxy of 0.1.6 or later, the first that lets sd-bus
# pipeline its handshake, without installing it.
#
#   tests/e2e/dbus-proxy-016.sh                    prints the program's path
#   tests/e2e/dbus-proxy-016.sh COMMAND [ARGS...]  runs COMMAND with the path
#                                                  in TAV_FLATPAK_PROXY
#
# The system's own when it is new enough (Debian 13 and later).  Else the
# newest version apt knows (Debian 12: the pinned trixie suite of
# scripts/setup.sh), fetched with apt-get download together with the
# libraries it needs from the same suite (its Depends and theirs: that
# release's libc and glib, which Debian 12's are too old for), unpacked with
# dpkg-deb -x into $TAV_PROXY_CACHE (default /var/cache/velmora-tavrin) and
# run through a wrapper that starts it with that release's own loader and
# libraries.  Fetched once; the wrapper is the path printed.  Run it outside
# the harnesses' namespaces: the fetch needs the network.
# Exit status: COMMAND's, or 0 after printing; 77 (skip) when no such proxy can
# be had, which under CI=true is 1.
set -u

me=dbus-proxy-016
. "$(dirname "$(readlink -f "$0")")/harness.sh"

want=0.1.6
cache=${TAV_PROXY_CACHE:-/var/cache/velmora-tavrin}

# The version a proxy program says it is ("xdg-dbus-proxy 0.1.6"), or "".
version_of() {
    "$1" --version 2>/dev/null | awk '$1 == "xdg-dbus-proxy" { print $2; exit }'
}

new_enough() {
    [ -n "$1" ] && dpkg --compare-versions "$1" ge "$want"
}

# The newest "VERSION SUITE" apt knows of xdg-dbus-proxy, e.g. "0.1.6-1 trixie".
newest_known() {
    apt-cache madison xdg-dbus-proxy 2>/dev/null | awk -F'|' '
        { gsub(/ /, "", $2); n = split($3, w, " "); split(w[2], s, "/"); print $2, s[1] }' |
        sort -V -r -k1,1 | head -n 1
}

# The packages xdg-dbus-proxy of suite $1 needs at run time, itself among
# them (Depends and Pre-Depends, recursively, as that suite has them), one a
# line; virtual names are left out.
closure_of() {
    apt-cache -t "$1" depends --recurse --important xdg-dbus-proxy 2>/dev/null |
        awk '/^[a-z0-9]/ && $1 != "xdg-dbus-proxy" { print $1 }' | sort -u
}

# Fetches xdg-dbus-proxy $1 of suite $2 and what it needs into folder $3,
# with the wrapper $3/xdg-dbus-proxy.  Messages on standard error.
fetch() {
    local ver=$1 suite=$2 dir=$3 debs pkg
    local -a names=("xdg-dbus-proxy=$ver")
    debs=$dir.debs
    rm -rf "$debs" && mkdir -p "$debs" "$dir" || return 1
    # apt's download user must be able to write there.
    chmod 0777 "$debs"
    for pkg in $(closure_of "$suite"); do
        names+=("$pkg/$suite")
    done
    echo "$me: fetching ${names[*]}" >&2
    (cd "$debs" && apt-get download -q "${names[@]}") >&2 || return 1
    for pkg in "$debs"/*.deb; do
        dpkg-deb -x "$pkg" "$dir" || return 1
    done
    rm -rf "$debs"
    [ -x "$dir/usr/bin/xdg-dbus-proxy" ] && [ -x "$dir/usr/lib64/ld-linux-x86-64.so.2" ] || {
        echo "$me: the packages hold no xdg-dbus-proxy or no loader" >&2
        return 1
    }
    local libs
    libs=$(find "$dir/usr/lib" "$dir/lib" -maxdepth 1 -type d -name '*-linux-gnu' 2>/dev/null | paste -sd:)
    # The release's own loader and libraries only: the host's are older.
    cat >"$dir/xdg-dbus-proxy" <<WRAPPER
#!/bin/sh
# xdg-dbus-proxy $ver of $suite, with that release's loader and libraries.
exec "$dir/usr/lib64/ld-linux-x86-64.so.2" --inhibit-cache --library-path "$libs" "$dir/usr/bin/xdg-dbus-proxy" "\$@"
WRAPPER
    chmod 0755 "$dir/xdg-dbus-proxy"
}

# Prints the path of a proxy of $want or later, or why there is none (exit 1).
find_proxy() {
    local sys ver suite dir got
    sys=$(command -v xdg-dbus-proxy 2>/dev/null)
    if [ -n "$sys" ] && new_enough "$(version_of "$sys")"; then
        echo "$sys"
        return 0
    fi
    read -r ver suite < <(newest_known) || true
    new_enough "${ver:-}" || {
        echo "apt knows no xdg-dbus-proxy $want or later (on Debian 12, bash scripts/setup.sh trixie adds the trixie suite)"
        return 1
    }
    dir=$cache/xdg-dbus-proxy-$ver
    if ! new_enough "$(version_of "$dir/xdg-dbus-proxy")"; then
        mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || {
            echo "cannot write $cache (set TAV_PROXY_CACHE, or run as root)"
            return 1
        }
        # One fetch at a time: parallel tests share the cache.
        exec 9>"$cache/.xdg-dbus-proxy.lock"
        flock 9
        if ! new_enough "$(version_of "$dir/xdg-dbus-proxy")"; then
            rm -rf "$dir"
            fetch "$ver" "$suite" "$dir" || {
                rm -rf "$dir" "$dir.debs"
                echo "cannot fetch xdg-dbus-proxy $ver of $suite with apt-get download (see above)"
                return 1
            }
        fi
        exec 9>&-
    fi
    got=$(version_of "$dir/xdg-dbus-proxy")
    new_enough "$got" || {
        echo "$dir/xdg-dbus-proxy does not run: $("$dir/xdg-dbus-proxy" --version 2>&1 | head -n 1)"
        return 1
    }
    echo "$dir/xdg-dbus-proxy"
}

out=$(find_proxy) || skip "$out"
if [ $# -eq 0 ]; then
    echo "$out"
    exit 0
fi
TAV_FLATPAK_PROXY=$out exec "$@"
