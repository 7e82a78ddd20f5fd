#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a host program as a real Flatpak app: `flatpak run` of an app made on
# the spot, offline, whose session bus is the filtered one that flatpak puts
# behind the host's xdg-dbus-proxy, as every app without --socket=session-bus
# has.
#
#   tests/e2e/flatpak.sh [--proxy PATH] COMMAND [ARGS...]
#
# The runtime org.velmora.TestRuntime is made from the host's own files: in
# its /usr the loader closure (ldd) of COMMAND, of every file named by
# TAV_FLATPAK_FILES (space-separated) and of libsystemd.so.0 (which the
# library loads by soname), those files themselves, ld.so and ldconfig (flatpak
# makes the sandbox's ld.so.cache with the runtime's own), and /usr/bin/sh.
# The app org.velmora.TavrinTest holds COMMAND and the files again, programs
# in /app/bin and libraries in /app/lib, with no permission but devel (for the
# sanitizers; its bus is the default filtered one).  Both are exported into a local
# repository, added with --no-gpg-verify, and installed --user, all under
# $XDG_RUNTIME_DIR/flatpak (a HOME and a system installation of its own, never
# the real ones); a second run with the same files reuses them.
#
# The app runs COMMAND (by its name in /app/bin) with ARGS; the variables
# named by TAV_FLATPAK_ENV (space-separated), and CI, reach it through --env=.
# --proxy PATH runs another xdg-dbus-proxy (FLATPAK_DBUSPROXY=PATH);
# tests/e2e/dbus-proxy-016.sh gives one of 0.1.6.  TAV_FLATPAK_LOG_BUS=1 has
# the proxy log the session bus's traffic (flatpak run --log-session-bus).
#
# Run inside tests/e2e/with-session.sh --portal, like sandbox.sh.  Exit
# status: COMMAND's; 77 (skip) when flatpak, bwrap or ldd are missing or the
# session is not there, which under CI=true is 1; 1 when the app cannot be
# made or installed.
set -u

me=flatpak
. "$(dirname "$(readlink -f "$0")")/harness.sh"

runtime=org.velmora.TestRuntime
app=org.velmora.TavrinTest
remote=tav-local
libsystemd=/usr/lib/x86_64-linux-gnu/libsystemd.so.0

usage() {
    echo "usage: $0 [--proxy PATH] COMMAND [ARGS...]" >&2
    exit 2
}

proxy=
if [ "${1:-}" = --proxy ]; then
    [ $# -ge 2 ] || usage
    proxy=$2
    shift 2
fi
[ $# -ge 1 ] || usage

for tool in flatpak bwrap ldd sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || skip "needs $tool (apt-get install flatpak)"
done
[ -n "${XDG_RUNTIME_DIR:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] ||
    skip "needs a session bus and \$XDG_RUNTIME_DIR (run inside with-session.sh --portal)"
[ -z "$proxy" ] || [ -x "$proxy" ] || skip "no xdg-dbus-proxy at $proxy"
[ -e "$libsystemd" ] || skip "needs $libsystemd"
command=$(command -v "$1") || { echo "$me: no program $1" >&2; exit 2; }
command=$(readlink -f "$command")
shift
# Each file once: COMMAND may be among TAV_FLATPAK_FILES too.
files=()
for f in "$command" ${TAV_FLATPAK_FILES:-}; do
    [ -f "$f" ] || { echo "$me: no file $f (TAV_FLATPAK_FILES)" >&2; exit 2; }
    [[ " ${files[*]} " == *" $f "* ]] || files+=("$f")
done

top=$XDG_RUNTIME_DIR/flatpak
mkdir -p "$top" || { echo "$me: cannot make $top" >&2; exit 1; }
export HOME=$top/home
export XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache XDG_CONFIG_HOME=$HOME/.config
export FLATPAK_SYSTEM_DIR=$top/system

fail() {
    echo "$me: $*" >&2
    [ -s "$top/build.log" ] && tail -n 30 "$top/build.log" >&2
    exit 1
}

# Prints the files the loader maps for each argument: the paths ldd names.
closure() {
    ldd "$@" 2>/dev/null | awk '
        $2 == "=>" && $3 ~ /^\// { print $3 }
        $1 ~ /^\// && $1 !~ /:$/ { print $1 }' | sort -u
}

# Copies host file $1 to $2, following links (the runtime holds files).
put() {
    mkdir -p "$(dirname "$2")" && cp -L "$1" "$2"
}

# Makes the runtime and the app in $top/work, exports and installs them.
build() {
    local work=$top/work repo=$top/repo lib rt ad f name
    rm -rf "$work" "$repo" "$HOME" "$FLATPAK_SYSTEM_DIR"
    mkdir -p "$work" "$HOME" "$FLATPAK_SYSTEM_DIR" || return 1
    rt=$work/runtime
    ad=$work/app
    lib=$(dirname "$(closure "$libsystemd" | grep '/libc\.so\.6$')")
    [ -n "$lib" ] && [ "$lib" != . ] || { echo "ldd names no libc.so.6 for $libsystemd"; return 1; }
    lib=usr/lib/$(basename "$lib")
    mkdir -p "$rt/usr/bin" "$rt/usr/sbin" "$rt/$lib" || return 1
    while read -r f; do
        case $f in
            /lib64/* | /usr/lib64/*) put "$f" "$rt/usr/lib64/${f##*/lib64/}" ;;
            *) put "$f" "$rt/$lib/$(basename "$f")" ;;
        esac || return 1
    done < <(closure "${files[@]}" "$libsystemd" /usr/bin/sh)
    for f in "${files[@]}"; do
        put "$f" "$rt/$lib/$(basename "$f")" || return 1
    done
    put /usr/bin/sh "$rt/usr/bin/sh" && put "$(command -v ldconfig)" "$rt/usr/sbin/ldconfig" || return 1
    mkdir -p "$rt/usr/etc" && printf '/%s\n/app/lib\n' "$lib" >"$rt/usr/etc/ld.so.conf" || return 1
    printf '[Runtime]\nname=%s\nruntime=%s/x86_64/master\nsdk=%s/x86_64/master\n' \
        "$runtime" "$runtime" "$runtime" >"$rt/metadata" || return 1
    flatpak build-export --runtime --files=usr "$repo" "$rt" master || return 1
    flatpak remote-add --user --no-gpg-verify "$remote" "file://$repo" || return 1
    flatpak install --user -y --noninteractive "$remote" "runtime/$runtime/x86_64/master" || return 1

    flatpak build-init "$ad" "$app" "$runtime" "$runtime" master || return 1
    mkdir -p "$ad/files/bin" "$ad/files/lib" || return 1
    for f in "${files[@]}"; do
        name=$(basename "$f")
        case $name in
            *.so | *.so.*) put "$f" "$ad/files/lib/$name" ;;
            *) put "$f" "$ad/files/bin/$name" ;;
        esac || return 1
    done
    # devel: flatpak's seccomp filter then lets ptrace through, which
    # LeakSanitizer needs at exit in a sanitizer build.  The bus stays filtered.
    flatpak build-finish "$ad" --command="$(basename "$command")" --allow=devel || return 1
    flatpak build-export "$repo" "$ad" master || return 1
    flatpak install --user -y --noninteractive "$remote" "app/$app/x86_64/master" || return 1
}

# The same files (by name and content) make the same app, whichever of them
# is COMMAND: built once a session.
key=$(for f in "${files[@]}"; do
    echo "$f $(sha256sum <"$f")"
done | sort | sha256sum)
exec 9>"$top/lock"
flock 9
if [ "$(cat "$top/key" 2>/dev/null)" != "$key" ]; then
    start=$(date +%s%N)
    rm -f "$top/key"
    build >"$top/build.log" 2>&1 || fail "cannot make or install the app (log: $top/build.log)"
    echo "$key" >"$top/key"
    echo "$me: runtime and app made and installed in $((($(date +%s%N) - start) / 1000000)) ms" >&2
fi
exec 9>&-

run=(flatpak run --user --command="$(basename "$command")")
for name in CI ${TAV_FLATPAK_ENV:-}; do
    [ -n "${!name+set}" ] && run+=(--env="$name=${!name}")
done
[ "${TAV_FLATPAK_LOG_BUS:-}" = 1 ] && run+=(--log-session-bus)
if [ -n "$proxy" ]; then
    export FLATPAK_DBUSPROXY=$proxy
else
    unset FLATPAK_DBUSPROXY
fi
exec "${run[@]}" "$app" "$@"
