#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs "scripts/setup.sh trixie" on Debian 12 (finding the machine's Debian
# archive and writing the pinned trixie source) against a table of apt
# layouts.  Debian 12 is what TAV_OS_RELEASE says, whatever this machine
# runs, so the cases run on every release; only the source of the
# "bookworm" suite is what setup.sh looks for.  Each case
# gets a private apt configuration directory (APT_CONFIG sets Dir::Etc), so the
# real apt-get reads the case's sources; stand-ins make setup.sh believe it is
# root and record "apt-get update" instead of running it.  Checks the source
# written, or the message and that nothing was written.
#
# Environment: TAV_SOURCE_DIR.  Exits 77 (skipped) without apt-get, unless
# CI=true.
set -euo pipefail
fail() { echo "check_apt_layouts: $*" >&2; exit 1; }
skip() {
    [ "${CI:-}" = true ] && fail "required under CI=true: $*"
    echo "check_apt_layouts: skipped: $*"
    exit 77
}
real_apt_get=$(command -v apt-get) || skip "needs apt-get"

work=$(mktemp -d /tmp/tav-apt.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf 'ID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n' >"$work/os-release"
export TAV_OS_RELEASE=$work/os-release
mkdir "$work/bin"
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
# "update" is recorded and answered with \$FAKE_UPDATE_RC; the rest is apt's.
if [ "\$1" = update ] || [ "\$1" = install ]; then
    echo "\$*" >>"\$FAKE_APT_LOG"
    exit "\${FAKE_UPDATE_RC:-0}"
fi
exec "$real_apt_get" "\$@"
EOF
chmod +x "$work/bin/"*

# Files of the cases: NAME:CONTENT pairs are written by layout() below.
deb822() {  # URI SUITES [EXTRA LINE]
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n%s\n' \
        "$1" "$2" "${3:-}"
}
security822=$(deb822 http://security-a.invalid/debian-security bookworm-security)

# Runs one case: NAME EXPECT [RC]; the case's files are already in $etc.
# EXPECT is the URI the written source must carry, or "!TEXT" for a failure
# whose message holds TEXT (and nothing written), or "=TEXT" for a message
# with the source left as it was.
cases=0
run_case() {
    local name=$1 expect=$2 rc=0 out src
    out=$(APT_CONFIG=$conf PATH=$work/bin:$PATH FAKE_APT_LOG=$dir/apt.log \
          bash "$TAV_SOURCE_DIR/scripts/setup.sh" trixie 2>&1) || rc=$?
    src=$etc/sources.list.d/velmora-tavrin-trixie.sources
    case $expect in
        '!'*)
            [ $rc -eq 1 ] || fail "$name: exit $rc, not 1: $out"
            grep -qF -- "${expect#!}" <<<"$out" || fail "$name: message lacks '${expect#!}': $out"
            [ ! -e "$src" ] && [ ! -e "$etc/preferences.d/velmora-tavrin-trixie" ] ||
                fail "$name: wrote a source although it failed"
            ! grep -q "failed (status" <<<"$out" || fail "$name: an unexplained failure: $out"
            ;;
        '='*)
            [ $rc -eq 0 ] || fail "$name: exit $rc: $out"
            grep -qF -- "${expect#=}" <<<"$out" || fail "$name: message lacks '${expect#=}': $out"
            ;;
        *)
            [ $rc -eq 0 ] || fail "$name: exit $rc: $out"
            [ -f "$src" ] || fail "$name: no source written: $out"
            grep -qx "URIs: $expect" "$src" || fail "$name: wrong archive in the source: $(cat "$src")"
            grep -qx "Suites: trixie" "$src" || fail "$name: not the trixie suite: $(cat "$src")"
            grep -qx "Pin-Priority: 100" "$etc/preferences.d/velmora-tavrin-trixie" || fail "$name: no pin"
            grep -q "^update" "$dir/apt.log" || fail "$name: apt-get update was not run"
            # apt itself reads the written source as the trixie suite of that archive.
            APT_CONFIG=$conf "$real_apt_get" indextargets --no-release-info --format '$(RELEASE) $(SITE)' |
                grep -qx "trixie $expect" || fail "$name: apt does not read the written source"
            ;;
    esac
    cases=$((cases + 1))
}

# Makes a fresh private apt directory for case NAME: $etc, $conf.
fresh() {
    dir=$work/$1
    etc=$dir/etc/apt
    mkdir -p "$etc/sources.list.d" "$etc/preferences.d" "$etc/apt.conf.d"
    conf=$dir/apt.conf
    echo "Dir::Etc \"$etc\";" >"$conf"
}

fresh deb822-debian.sources
deb822 http://archive-a.invalid/debian "bookworm bookworm-updates" >"$etc/sources.list.d/debian.sources"
echo "$security822" >>"$etc/sources.list.d/debian.sources"
run_case deb822-debian.sources http://archive-a.invalid/debian

fresh deb822-other-name
deb822 http://archive-b.invalid/debian bookworm >"$etc/sources.list.d/0000debian.sources"
echo "$security822" >"$etc/sources.list.d/security.sources"
run_case deb822-other-name http://archive-b.invalid/debian

fresh one-line-only
printf '%s\n' "deb http://archive-c.invalid/debian bookworm main" \
    "deb http://security-c.invalid/debian-security bookworm-security main" >"$etc/sources.list"
run_case one-line-only http://archive-c.invalid/debian

fresh dot-list-only
printf '%s\n' "deb [arch=amd64] https://archive-d.invalid/debian/ bookworm main contrib" >"$etc/sources.list.d/mirror.list"
run_case dot-list-only https://archive-d.invalid/debian

# A third-party repository named after the release comes first, and the
# security suite; the Debian archive is in a *.list file.
fresh several
printf '%s\n' "deb https://repo.invalid/linux/debian bookworm stable" >"$etc/sources.list"
echo "$security822" >"$etc/sources.list.d/debian-security.sources"
printf '%s\n' "deb http://archive-e.invalid/debian bookworm main" >"$etc/sources.list.d/zz-debian.list"
run_case several http://archive-e.invalid/debian

fresh none
run_case none '!no Debian archive for "bookworm"'

fresh security-only
echo "$security822" >"$etc/sources.list.d/debian.sources"
run_case security-only '!no Debian archive for "bookworm"'

fresh disabled
deb822 http://archive-f.invalid/debian bookworm "Enabled: no" >"$etc/sources.list.d/debian.sources"
run_case disabled '!no Debian archive for "bookworm"'

fresh unreadable
printf 'deb http://archive-g.invalid/debian\n' >"$etc/sources.list"
run_case unreadable '!apt-get indextargets failed'

# A second run keeps the source that is there.
fresh again
printf 'deb http://archive-h.invalid/debian bookworm main\n' >"$etc/sources.list"
run_case again http://archive-h.invalid/debian
run_case again '=the trixie source is there already'

# The update after writing the source fails: said, with what to do.
fresh update-fails
printf 'deb http://archive-i.invalid/debian bookworm main\n' >"$etc/sources.list"
FAKE_UPDATE_RC=100
export FAKE_UPDATE_RC
out=$(APT_CONFIG=$conf PATH=$work/bin:$PATH FAKE_APT_LOG=$dir/apt.log \
      bash "$TAV_SOURCE_DIR/scripts/setup.sh" trixie 2>&1) && fail "update-fails: exit 0: $out"
grep -q "apt-get update failed.*check the network" <<<"$out" || fail "update-fails: message: $out"
unset FAKE_UPDATE_RC

# Not root: says so, writes nothing.
fresh not-root
printf 'deb http://archive-j.invalid/debian bookworm main\n' >"$etc/sources.list"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
run_case not-root '!run as root'

echo "apt layouts: $cases cases ok"
