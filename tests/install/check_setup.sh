#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what scripts/setup.sh would install on each Debian release, without
# installing anything.  An os-release file of the release (TAV_OS_RELEASE) and
# stand-ins first on PATH make the machine what each case needs: dpkg-query
# (nothing installed), clang (none), apt-cache (knows what the case says),
# apt-get (records update/install, passes the rest to apt), id.
#   1. As a user: "run" asks for no package of the test tool chain; "test"
#      names the packaging and test tools, with the release's compiler-rt.
#   2. As root with yyjson missing (hidden in a private mount namespace):
#      Debian 13 takes libyyjson-dev from its own archive and writes no
#      source; Debian 12 adds the pinned trixie source (into a private apt
#      directory, APT_CONFIG) and takes libyyjson-dev/trixie.
#
# Environment: TAV_SOURCE_DIR.  Part 2 needs root and unshare; without them it
# is skipped (exit 77) after part 1 passed, unless CI=true.
set -euo pipefail
work=$(mktemp -d /tmp/tav-setup.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_setup: $*" >&2; exit 1; }
real_apt_get=$(command -v apt-get) || fail "needs apt-get"

mkdir "$work/bin" "$work/debs"
: >"$work/debs/elogind_1_amd64.deb"
: >"$work/debs/libelogind0_1_amd64.deb"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/clang"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/pkg-config"
printf '#!/bin/sh\necho "${FAKE_UID:-1000}"\n' >"$work/bin/id"
# apt-cache: "policy libyyjson-dev" has a candidate when FAKE_YYJSON=1.
cat >"$work/bin/apt-cache" <<'EOF'
#!/bin/sh
if [ "$1" = policy ] && [ "${FAKE_YYJSON:-0}" = 1 ]; then
    printf '%s:\n  Installed: (none)\n  Candidate: 0.10.0+ds-1\n' "$2"
fi
exit 0
EOF
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
if [ "\$1" = update ] || [ "\$1" = install ] || [ "\$1" = download ]; then
    echo "\$*" >>"\$FAKE_APT_LOG"
    exit 0
fi
exec "$real_apt_get" "\$@"
EOF
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH TAV_ELOGIND_DEBS=$work/debs

# One row a release: code name, the compiler-rt package of its clang.
releases=(
    "bookworm libclang-rt-14-dev"
    "trixie libclang-rt-19-dev"
)

# 1. As a user.
for row in "${releases[@]}"; do
    read -r rel rt <<<"$row"
    printf 'ID=debian\nVERSION_CODENAME=%s\n' "$rel" >"$work/os-$rel"
    export TAV_OS_RELEASE=$work/os-$rel FAKE_APT_LOG=$work/apt-$rel.log
    rc=0
    bash "$TAV_SOURCE_DIR/scripts/setup.sh" run >"$work/run.out" 2>&1 || rc=$?
    for p in clang libgtest-dev libbenchmark-dev lintian python3-venv scdoc xvfb libtsan2 "$rt"; do
        ! grep -qw -- "$p" "$work/run.out" || fail "$rel: setup.sh run asks for $p: $(cat "$work/run.out")"
    done
    # Whatever the build itself lacks on this machine, it is all "run" may name.
    [ $rc -eq 0 ] || grep -q '^setup: missing:' "$work/run.out" || fail "$rel: setup.sh run failed: $(cat "$work/run.out")"

    rc=0
    bash "$TAV_SOURCE_DIR/scripts/setup.sh" test >"$work/test.out" 2>&1 || rc=$?
    [ $rc -eq 1 ] || fail "$rel: setup.sh test as non-root with packages missing gave $rc"
    for p in lintian dpkg-dev file fakeroot python3-venv python3-setuptools python3-wheel scdoc groff-base \
             libtsan2 "$rt" libglib2.0-bin xvfb dbus gnome-session-bin gnome-settings-daemon mutter dconf-cli \
             xdotool libxcb1 libxcb-screensaver0 x11-xserver-utils xdg-desktop-portal xdg-desktop-portal-gtk \
             flatpak upower umockdev gir1.2-umockdev-1.0 python3-gi; do
        grep -qw -- "$p" "$work/test.out" || fail "$rel: setup.sh test does not name $p: $(cat "$work/test.out")"
    done
    [ ! -e "$FAKE_APT_LOG" ] || fail "$rel: apt-get was run without root: $(cat "$FAKE_APT_LOG")"
done
echo "setup split: ${#releases[@]} releases ok"

# 2. As root, where yyjson comes from.
if [ "$EUID" != 0 ] || ! command -v unshare >/dev/null; then
    [ "${CI:-}" = true ] && fail "required under CI=true: the yyjson cases need root and unshare"
    echo "check_setup: skipped the yyjson cases: they need root and unshare"
    exit 77
fi
# Row: release, apt's candidate (1: the release has it), the package asked
# for, whether the trixie source is written.
yy_cases=(
    "trixie 1 libyyjson-dev no"
    "bookworm 0 libyyjson-dev/trixie yes"
)
for row in "${yy_cases[@]}"; do
    read -r rel cand want source <<<"$row"
    dir=$work/yy-$rel
    etc=$dir/etc/apt
    mkdir -p "$etc/sources.list.d" "$etc/preferences.d" "$etc/apt.conf.d"
    echo "Dir::Etc \"$etc\";" >"$dir/apt.conf"
    printf 'deb http://archive.invalid/debian %s main\n' "$rel" >"$etc/sources.list"
    rc=0
    # yyjson's CMake package, where this machine has one, is hidden from setup.sh.
    out=$(APT_CONFIG=$dir/apt.conf FAKE_UID=0 FAKE_YYJSON=$cand FAKE_APT_LOG=$dir/apt.log \
          TAV_OS_RELEASE=$work/os-$rel unshare -m --propagation private bash -c '
        for d in /usr/lib/*/cmake/yyjson /usr/local/lib/cmake/yyjson /usr/local/lib/*/cmake/yyjson; do
            [ -d "$d" ] && mount -t tmpfs tmpfs "$d"
        done
        exec bash "$1/scripts/setup.sh" test' bash "$TAV_SOURCE_DIR" 2>&1) || rc=$?
    [ $rc -eq 0 ] || fail "$rel: setup.sh test as root gave $rc: $out"
    grep -qx "install -y -qq --no-install-recommends $want" "$dir/apt.log" ||
        fail "$rel: yyjson not asked for as $want: $(cat "$dir/apt.log")"
    written=no
    [ -e "$etc/sources.list.d/velmora-tavrin-trixie.sources" ] && written=yes
    [ "$written" = "$source" ] || fail "$rel: trixie source written: $written, expected $source: $out"
done
echo "setup yyjson: ${#yy_cases[@]} releases ok"
