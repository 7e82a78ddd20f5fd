#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README as written:
#   1. every place of the README and of docs/ that names this project's
#      version (tavrin --version, the library's file name, the version of
#      CMakeLists.txt, tav_version()) names the build's, and the README names
#      it in each of those four ways;
#   2. its block for installing the packages without the build tools, run as
#      it stands in a private mount namespace (a stand-in /etc/os-release,
#      empty apt source and preference folders holding one Debian source,
#      apt-get update stood in for), on each release: Debian 12 gets the
#      pinned trixie source of its own archive, Debian 13 nothing at all.
#
# Environment: TAV_SOURCE_DIR, TAV_VERSION.  Step 2 needs root and unshare
# (exit 77 without them once step 1 passed, unless CI=true).
set -euo pipefail
fail() { echo "check_readme: $*" >&2; exit 1; }
readme=$TAV_SOURCE_DIR/README.md

# 1. Versions.
version_re='tavrin [0-9]+\.[0-9]+\.[0-9]+|libvelmora_tavrin\.so\.[0-9]+\.[0-9]+\.[0-9]+|CMakeLists\.txt` \([0-9]+\.[0-9]+\.[0-9]+\)|version, `"[0-9]+\.[0-9]+\.[0-9]+"`'
for form in 'tavrin [0-9]' 'libvelmora_tavrin\.so\.[0-9]+\.' 'CMakeLists\.txt` \(' 'version, `"'; do
    grep -oE "$version_re" "$readme" | grep -qE "^($form)" || fail "the README no longer names the version as /$form/"
done
found=$(cd "$TAV_SOURCE_DIR" && grep -oHE "$version_re" README.md docs/*.md || true)
while IFS= read -r hit; do
    v=$(grep -oE '[0-9]+\.[0-9]+\.[0-9]+' <<<"${hit#*:}")
    [ "$v" = "$TAV_VERSION" ] || fail "${hit%%:*} says \"${hit#*:}\"; this is $TAV_VERSION"
done <<<"$found"
echo "readme versions: ok"

# 2. The packages' apt block.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    [ "${CI:-}" = true ] && fail "required under CI=true: the apt block's cases need root and unshare"
    echo "check_readme: skipped the apt block's cases: they need root and unshare"
    exit 77
fi
work=$(mktemp -d /tmp/tav-readme.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The block is the shell fence that writes the trixie source.
awk '/^```sh$/ { n++; body=""; inblock=1; next }
     /^```$/ && inblock { if (body ~ /velmora-tavrin-trixie.sources/) { printf "%s", body; exit } inblock=0; next }
     inblock { body = body $0 "\n" }' "$readme" >"$work/block.sh"
grep -q 'apt-get update' "$work/block.sh" || fail "no apt block found in the README"
mkdir "$work/bin"
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
[ "\$1" = update ] && { echo update >>"$work/apt.log"; exit 0; }
exec "$(command -v apt-get)" "\$@"
EOF
chmod +x "$work/bin/apt-get"

# Row: release, what the Debian source of the machine names, the archive
# the trixie source must carry ("-": no source written, no update).
cases=(
    "bookworm bookworm http://archive-a.invalid/debian"
    "trixie trixie -"
)
for row in "${cases[@]}"; do
    read -r rel suite want <<<"$row"
    dir=$work/$rel
    mkdir -p "$dir/sources" "$dir/prefs"
    printf 'Types: deb\nURIs: http://archive-a.invalid/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$suite" "$suite" >"$dir/sources/debian.sources"
    printf 'ID=debian\nVERSION_CODENAME=%s\n' "$rel" >"$dir/os-release"
    rm -f "$work/apt.log"
    out=$(PATH=$work/bin:$PATH unshare -m --propagation private bash -c '
        dir=$1
        mount --bind "$dir/sources" /etc/apt/sources.list.d
        mount --bind "$dir/prefs" /etc/apt/preferences.d
        [ ! -e /etc/apt/sources.list ] || mount --bind /dev/null /etc/apt/sources.list
        mount --bind "$dir/os-release" /etc/os-release 2>/dev/null ||
            mount --bind "$dir/os-release" "$(readlink -f /etc/os-release)"
        exec bash -e "$2"' bash "$dir" "$work/block.sh" 2>&1) || fail "$rel: the block failed: $out"
    src=$dir/sources/velmora-tavrin-trixie.sources
    if [ "$want" = - ]; then
        [ ! -e "$src" ] && [ -z "$(ls "$dir/prefs")" ] || fail "$rel: the block wrote to apt's folders"
        [ ! -e "$work/apt.log" ] || fail "$rel: the block ran apt-get update"
    else
        grep -qx "URIs: $want" "$src" && grep -qx "Suites: trixie" "$src" || fail "$rel: source written: $(cat "$src" 2>&1)"
        grep -qx "Pin-Priority: 100" "$dir/prefs/velmora-tavrin-trixie" || fail "$rel: no pin"
        grep -qx update "$work/apt.log" || fail "$rel: apt-get update was not run"
    fi
done
echo "readme apt block: ${#cases[@]} releases ok"
