#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a fresh Release tree configured for /usr
# ("cpack -G DEB"), checks their names, dependencies and contents, runs
# lintian on them (errors fail, warnings are shown), then extracts them into a
# temporary root and builds the C consumer against that root through
# pkg-config and the C++ consumer through find_package, and runs them and the
# packaged tavrin with the loader pointed at the root.
#
# Environment: TAV_SOURCE_DIR, TAV_VERSION, CC, CXX, CMAKE, CPACK.
# Exits 77 (skipped) without dpkg-deb or lintian, unless CI=true.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${CMAKE:=cmake}" "${CPACK:=cpack}" "${CC:=cc}" "${CXX:=c++}"
unset LD_LIBRARY_PATH LD_PRELOAD

fail() { echo "check_debs: $*" >&2; exit 1; }
step() { echo "-- $*"; }
for tool in dpkg-deb dpkg-shlibdeps lintian; do
    if ! command -v "$tool" >/dev/null; then
        [ "${CI:-}" = true ] && fail "$tool is missing (bash scripts/test.sh installs it)"
        echo "check_debs: $tool is missing; skipped"
        exit 77
    fi
done

work=$(mktemp -d /tmp/tav-debs.XXXXXX)
trap 'rm -rf "$work"' EXIT
build=$work/build
deb_version=$TAV_VERSION-1

step "configure and build a Release tree for /usr"
"$CMAKE" -S "$TAV_SOURCE_DIR" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_TESTS=OFF -DVELMORA_TAVRIN_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configure failed"; }
"$CMAKE" --build "$build" -j2 >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build failed"; }

step "cpack -G DEB"
(cd "$build" && "$CPACK" -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
lib=$build/libvelmora-tavrin0_${deb_version}_$arch.deb
dev=$build/libvelmora-tavrin-dev_${deb_version}_$arch.deb
tool=$build/tavrin_${deb_version}_$arch.deb
for d in "$lib" "$dev" "$tool"; do [ -f "$d" ] || { ls "$build"/*.deb; fail "missing $(basename "$d")"; }; done

step "dependencies"
depends() { dpkg-deb -f "$1" Depends; }
depends "$lib" | grep -q 'libc6 (>= ' || fail "the library does not depend on libc6: $(depends "$lib")"
for d in "$dev" "$tool"; do
    depends "$d" | grep -qF "libvelmora-tavrin0 (= $deb_version)" ||
        fail "$(basename "$d") does not depend on the exact library version: $(depends "$d")"
done
depends "$tool" | grep -q 'libc6 (>= ' || fail "tavrin's dependencies do not come from its binary: $(depends "$tool")"
dpkg-deb -f "$tool" Recommends | grep -qw systemd ||
    fail "tavrin does not recommend systemd (systemd-inhibit): $(dpkg-deb -f "$tool" Recommends)"

step "contents"
has() { dpkg-deb -c "$1" | awk '{ print $6 }' | grep -qE "^\./usr/$2\$" || fail "$(basename "$1") lacks /usr/$2"; }
lacks() { ! dpkg-deb -c "$1" | awk '{ print $6 }' | grep -qE "^\./usr/$2\$" || fail "$(basename "$1") has /usr/$2"; }
has "$lib" "lib/[^/]+/libvelmora_tavrin\.so\.$TAV_VERSION"
has "$lib" "lib/[^/]+/libvelmora_tavrin\.so\.0"
lacks "$lib" "lib/[^/]+/libvelmora_tavrin\.so"
lacks "$lib" "include/velmora_tavrin\.h"
has "$dev" "include/velmora_tavrin\.h"
has "$dev" "lib/[^/]+/libvelmora_tavrin\.so"
has "$dev" "lib/[^/]+/pkgconfig/velmora_tavrin\.pc"
has "$dev" "lib/[^/]+/cmake/velmora_tavrin/velmora_tavrin-config\.cmake"
has "$dev" "share/man/man3/velmora_tavrin\.3\.gz"
lacks "$dev" "lib/[^/]+/libvelmora_tavrin\.so\.$TAV_VERSION"
has "$tool" "bin/tavrin"
# The server recipes: polkit reads rules from /usr/share/polkit-1/rules.d.
has "$tool" "share/polkit-1/rules\.d/50-velmora-tavrin\.rules"
has "$tool" "share/doc/tavrin/examples/tavrin-job\.service"
for d in "$lib" "$dev" "$tool"; do has "$d" "share/doc/$(dpkg-deb -f "$d" Package)/copyright"; done
dpkg-deb -c "$tool" | awk '{ print "   ", $6 }'

step "the packages hold everything that cmake --install installs"
"$CMAKE" --install "$build" --prefix "$work/plain/usr" >/dev/null || fail "cmake --install failed"
(cd "$work/plain" && find . ! -type d | sort) >"$work/plain.list"
for d in "$lib" "$dev" "$tool"; do dpkg-deb -c "$d"; done | awk '$1 !~ /^d/ { print $6 }' |
    grep -vE '^\./usr/share/doc/[^/]+/(copyright|changelog\.Debian\.gz)$' | sort >"$work/debs.list"
diff -u "$work/plain.list" "$work/debs.list" || fail "an install is in no package (a missing COMPONENT?)"

step "lintian"
rc=0
lintian --fail-on error --tag-display-limit 0 "$lib" "$dev" "$tool" >"$work/lintian.log" 2>&1 || rc=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ $rc -eq 0 ] || fail "lintian found errors"

step "extract into a temporary root"
root=$work/root
for d in "$lib" "$dev" "$tool"; do dpkg-deb -x "$d" "$root"; done
libdir=$(dirname "$(find "$root/usr/lib" -name "libvelmora_tavrin.so.0" | head -n 1)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "no library in the extracted packages"
export LD_LIBRARY_PATH=$libdir
[ "$("$root/usr/bin/tavrin" --version)" = "tavrin $TAV_VERSION" ] || fail "packaged tavrin --version: $("$root/usr/bin/tavrin" --version)"

step "reproducible: the dates are the source's, not the build's"
# The man page and the changelog are dated by the last commit (SOURCE_DATE_EPOCH).
if git -C "$TAV_SOURCE_DIR" rev-parse --git-dir >/dev/null 2>&1 && command -v scdoc >/dev/null; then
    day=$(TZ=UTC git -C "$TAV_SOURCE_DIR" log -1 --format=%cd --date=format-local:%Y-%m-%d)
    th=$(gzip -dc "$root"/usr/share/man/man1/tavrin.1.gz | grep -m1 '^\.TH')
    grep -qF "\"$day\"" <<<"$th" || fail "the man page is dated $th, not by the last commit ($day)"
    th3=$(gzip -dc "$root"/usr/share/man/man3/velmora_tavrin.3.gz | grep -m1 '^\.TH')
    grep -qF "\"$day\"" <<<"$th3" || fail "velmora_tavrin(3) is dated $th3, not by the last commit ($day)"
    cl=$(gzip -dc "$root"/usr/share/doc/tavrin/changelog.Debian.gz | grep -m1 '^ -- ')
    [[ $cl == *"$(TZ=UTC git -C "$TAV_SOURCE_DIR" log -1 --format=%cd --date=format-local:'%d %b %Y')"* ]] ||
        fail "the changelog is dated $cl, not by the last commit"
else
    echo "   (not a git checkout, or no scdoc: the dates are not checked)"
fi

step "C consumer through pkg-config against the root"
# The .pc file names /usr plainly; the sysroot moves it into the root.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
[ "$(pkg-config --modversion velmora_tavrin)" = "$TAV_VERSION" ] || fail "pkg-config finds another version"
grep -qx "prefix=/usr" "$libdir/pkgconfig/velmora_tavrin.pc" ||
    fail "the packaged .pc file does not state prefix=/usr: $(grep '^prefix=' "$libdir/pkgconfig/velmora_tavrin.pc")"
[ "$(PKG_CONFIG_SYSROOT_DIR= pkg-config --variable=libdir velmora_tavrin)" = "${libdir#"$root"}" ] ||
    fail "libdir is not clean: $(PKG_CONFIG_SYSROOT_DIR= pkg-config --variable=libdir velmora_tavrin)"
read -r cf <<<"$(pkg-config --cflags velmora_tavrin)"
[ "$cf" = "-I$root/usr/include" ] || fail "the packaged .pc file does not point into the root: $cf"
read -r -a cflags <<<"$(pkg-config --cflags velmora_tavrin)"
read -r -a libs <<<"$(pkg-config --libs velmora_tavrin)"
"$CC" -std=c99 -Wall -Wextra -Werror "${cflags[@]}" "$here/../install/consumer.c" -o "$work/consumer_c" "${libs[@]}"
got=$(ldd "$work/consumer_c" | awk '$1 == "libvelmora_tavrin.so.0" { print $3 }')
[ "$(realpath "$got")" = "$(realpath "$libdir/libvelmora_tavrin.so.0")" ] || fail "the consumer loads $got"
"$work/consumer_c" >/dev/null || fail "C consumer failed"

step "C++ consumer through find_package against the root"
"$CMAKE" -S "$here/../install/consumer_cmake" -B "$work/consumer_cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DTAV_EXPECT_VERSION="$TAV_VERSION" \
    -DCMAKE_CXX_COMPILER="$CXX" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "does not configure"; }
grep -q "velmora_tavrin found in $libdir/cmake/velmora_tavrin" "$work/cmake.log" ||
    { cat "$work/cmake.log"; fail "find_package took a package from outside the root"; }
"$CMAKE" --build "$work/consumer_cmake" >"$work/cmake-build.log" 2>&1 ||
    { cat "$work/cmake-build.log"; fail "find_package consumer does not build"; }
"$work/consumer_cmake/consumer_cmake" >/dev/null || fail "C++ consumer failed"
echo "debian packages: ok"
