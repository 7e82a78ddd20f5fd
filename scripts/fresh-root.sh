#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a fresh minimal Debian root, as a new user's machine would
# be: the root is made with mmdebstrap (--variant=minbase, plus git and
# ca-certificates, as after "apt-get install git" and a clone), this checkout
# (its tracked and untracked files that git does not ignore, and .git) is
# copied to /src in it, and the command runs there as root:
#   bash scripts/fresh-root.sh trixie                     # CI=true bash scripts/test.sh
#   bash scripts/fresh-root.sh bookworm bash scripts/run.sh -t 3
#
# The root is the root of a private mount namespace of its own (bound onto
# itself, then pivot_root), so the tests that make namespaces, user
# namespaces too, run as they do on a machine.  The pids are the machine's (the kernel's process
# events, which some tests use, reach only the initial pid namespace): /proc
# is mounted anew but shows them all; /dev and /sys are the host's, /run and
# /tmp empty tmpfs.  Nothing of the root
# outlives the run unless TAV_FRESH_KEEP=1.
#
# Cached, where the machine allows (TAV_FRESH_CACHE, default
# /var/cache/velmora-tavrin; "" for none): the minbase tarball of each
# release, made again after a week, and the packages apt downloads in the
# root.  The archive is the one the machine's own apt sources name (so a
# mirror or proxy set there counts), else mmdebstrap's default.
set -euo pipefail
me=fresh-root
fail() { echo "$me: $*" >&2; exit 1; }

[ $# -ge 1 ] || fail "usage: fresh-root.sh RELEASE [COMMAND [ARG...]]   (RELEASE: bookworm, trixie, ...)"
release=$1
shift
[ $# -gt 0 ] || set -- env CI=true bash scripts/test.sh
[[ $release =~ ^[a-z]+$ ]] || fail "\"$release\" is no Debian code name"
[ "$(id -u)" -eq 0 ] || fail "making and entering a root needs root (sudo bash scripts/fresh-root.sh $release ...)"
command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing: apt-get install mmdebstrap (setup.sh test installs it)"
command -v unshare >/dev/null || fail "unshare (util-linux) is missing"

src=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
cache=${TAV_FRESH_CACHE-/var/cache/velmora-tavrin}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tav-fresh-$release.XXXXXX")
cleanup() {
    [ "${TAV_FRESH_KEEP:-0}" = 1 ] && { echo "$me: kept $work" >&2; return; }
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# The machine's own Debian archive, as its apt sources name it.
mirror=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(IDENTIFIER) $(COMPONENT) $(SITE)' \
             2>/dev/null | awk '$1 == "deb" && $2 == "Packages" && $3 == "main" && $4 ~ /^[a-z+]+:\/\/.*\/debian\/?$/ {
             print $4; exit }' || true)

tarball=""
if [ -n "$cache" ] && mkdir -p "$cache" 2>/dev/null; then
    tarball=$cache/$release-minbase.tar
    [ -f "$tarball" ] && [ -z "$(find "$tarball" -mtime +7)" ] || rm -f "$tarball"
fi
make_root() {
    local out=$1
    echo "$me: making a minimal $release root${mirror:+ from $mirror}" >&2
    # shellcheck disable=SC2086
    mmdebstrap --quiet --variant=minbase --include=git,ca-certificates "$release" "$out" ${mirror:-} >&2 ||
        fail "mmdebstrap $release failed (see above): check the network and the apt sources"
}
root=$work/root
mkdir "$root"
if [ -n "$tarball" ]; then
    # mmdebstrap tells the output's form by its ending: the partial file ends in .tar too.
    [ -f "$tarball" ] || { make_root "$tarball.new.tar" && mv "$tarball.new.tar" "$tarball"; }
    tar -C "$root" -xf "$tarball"
else
    make_root "$root"
fi

# The checkout as a clone would have it (no build trees, no caches).
mkdir "$root/src"
(cd "$src" && { git ls-files -z --cached --others --exclude-standard; printf '.git\0'; } |
    tar --null -T - -cf - 2>/dev/null) | tar -C "$root/src" -xf - ||
    fail "copying $src into the root failed"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# apt in the root locks its archive folder: a second run of the same release
# at the same time goes without the shared one rather than fail on the lock.
apt_cache=""
if [ -n "$cache" ]; then
    apt_cache=$cache/apt-$release
    mkdir -p "$apt_cache/partial"
    exec 9>"$cache/apt-$release.lock"
    if ! flock -n 9; then
        echo "$me: another run uses $apt_cache; this one downloads into its own root" >&2
        apt_cache=""
    fi
fi

echo "$me: running in the $release root: $*" >&2
# The inner shell sets up the mounts; "$@" is passed through untouched.
rc=0
unshare --mount --fork --propagation private bash -euc '
    root=$1 apt_cache=$2
    shift 2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    [ -z "$apt_cache" ] || mount --bind "$apt_cache" "$root/var/cache/apt/archives"
    # The root becomes the namespace'"'"'s own root (pivot_root, not chroot): a
    # chrooted process may not make user namespaces, which bubblewrap (and
    # so flatpak run) needs.  The old root is let go of lazily.
    old=.fresh-root-old
    mkdir -p "$root/$old"
    cd "$root"
    pivot_root . "$old"
    cd /
    "/$old/usr/bin/umount" -l "/$old" 2>/dev/null || umount -l "/$old"
    rmdir "/$old"
    exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 /bin/bash -c "cd /src && exec \"\$@\"" bash "$@"
' bash "$root" "$apt_cache" "$@" || rc=$?
echo "$me: the command in the $release root exited $rc after ${SECONDS} s (all told)" >&2
exit $rc
