#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a stand-in Flatpak sandbox: a private root of its own (a
# new mount namespace; a tmpfs holding every top-level folder of / bound in,
# then chroot) with no inhibitor program in it, and a /.flatpak-info naming
# the app, which is how xdg-desktop-portal tells a sandboxed caller and its
# app id (it reads /proc/PID/root/.flatpak-info, and refuses one without
# [Application] name=, or, from 1.18 on, without [Instance] instance-id=).
#
#   tests/e2e/sandbox.sh [--bare] COMMAND [ARGS...]
#
# --bare: the same private root without /.flatpak-info, an unsandboxed caller
# that has no inhibitor program either.  The command gets TAV_E2E_SANDBOX
# (flatpak or bare).  Its working folder is kept.  Needs root; run inside
# tests/e2e/with-session.sh --portal, whose $XDG_RUNTIME_DIR holds the root.
set -u

me=sandbox
. "$(dirname "$(readlink -f "$0")")/harness.sh"

app=org.velmora.TavrinTest
kind=flatpak
if [ "${1:-}" = --bare ]; then
    kind=bare
    shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--bare] COMMAND [ARGS...]" >&2; exit 2; }

if [ "${TAV_SANDBOX_INNER:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || skip "needs root (a private mount namespace)"
    [ -n "${XDG_RUNTIME_DIR:-}" ] || skip "needs \$XDG_RUNTIME_DIR (run inside with-session.sh --portal)"
    root=$(mktemp -d "$XDG_RUNTIME_DIR/sandbox.XXXXXX") || skip "cannot make a folder in $XDG_RUNTIME_DIR"
    args=("$@")
    [ "$kind" = bare ] && args=(--bare "${args[@]}")
    TAV_SANDBOX_INNER=1 TAV_SANDBOX_ROOT=$root exec unshare -m --propagation private "$(readlink -f "$0")" "${args[@]}"
fi

# ---- inside the mount namespace ----------------------------------------------
root=$TAV_SANDBOX_ROOT
unset TAV_SANDBOX_INNER TAV_SANDBOX_ROOT
mount -t tmpfs tmpfs "$root" || { echo "$me: cannot mount a tmpfs on $root" >&2; exit 1; }
for entry in /*; do
    name=${entry#/}
    if [ -L "$entry" ]; then
        cp -P "$entry" "$root/$name"
    elif [ -d "$entry" ]; then
        mkdir "$root/$name" && mount --rbind "$entry" "$root/$name" ||
            { echo "$me: cannot bind $entry" >&2; exit 1; }
    fi
done
# No login manager's program: what is not a regular file is not run.
for program in systemd-inhibit elogind-inhibit; do
    for dir in /usr/bin /bin /usr/local/bin; do
        [ -f "$root$dir/$program" ] && ! [ -L "$root$dir/$program" ] && mount --bind /dev/null "$root$dir/$program"
    done
done
if [ "$kind" = flatpak ]; then
    # xdg-desktop-portal 1.18 and later also read the instance's id, and the
    # pid of its sandbox from $XDG_RUNTIME_DIR/.flatpak/ID/bwrapinfo.json, as
    # flatpak writes them: this shell's pid is the sandboxed command's (exec).
    printf '[Application]\nname=%s\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n\n[Instance]\ninstance-id=%s\narch=x86_64\nbranch=master\n' \
        "$app" "$$" >"$root/.flatpak-info"
    mkdir -p "$XDG_RUNTIME_DIR/.flatpak/$$" &&
        printf '{"child-pid": %s}\n' "$$" >"$XDG_RUNTIME_DIR/.flatpak/$$/bwrapinfo.json" ||
        { echo "$me: cannot write the instance's bwrapinfo.json" >&2; exit 1; }
fi
cwd=$PWD
export TAV_E2E_SANDBOX=$kind
exec chroot "$root" /bin/sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' sh "$cwd" "$@"
