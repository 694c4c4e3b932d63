#!/usr/bin/env bash
# The Debian packages that packaging/build-packages.sh made in BUILD_DIR:
# lintian finds no error in them, their dependencies are the ones the
# binaries need, and dpkg installs them into a scratch root (against this
# machine's package database, so their dependencies must be met), where
# plutest, dealview and tillstore run on the packaged library, a program
# builds against libtilllink-dev, and from which dpkg removes them whole.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

version=$(sed -n 's/^project(tilltools VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
packages=()
for name in libtilllink1 libtilllink-dev tilltools; do
  deb=$build/${name}_${version}_${arch}.deb
  [ -f "$deb" ] || fail "no package $deb"
  packages+=("$deb")
done
changelog_version=$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/changelog's newest entry is $changelog_version, the project is $version"

# lintian: errors fail; warnings and notes are shown.
lintian_status=0
lintian_output=$(lintian --fail-on error --tag-display-limit 0 "${packages[@]}" 2>&1) || lintian_status=$?
grep -v 'running with root' <<<"$lintian_output" || true
[ "$lintian_status" -eq 0 ] || fail "lintian found errors"

depends() { dpkg-deb -f "$build/${1}_${version}_${arch}.deb" Depends; }
expect_depends()
{
  local package=$1 needed
  shift
  for needed in "$@"; do
    [[ ", $(depends "$package")," == *", $needed"[\ ,]* ]] || fail "$package does not depend on $needed: $(depends "$package")"
  done
}
expect_depends libtilllink1 libc6 libsqlite3-0 libstdc++6 libpq5
expect_depends libtilllink-dev "libtilllink1 (= $version)"
expect_depends tilltools "libtilllink1 (= $version)" libc6 libsqlite3-0 libpq5
contents=$(dpkg-deb -c "$build/libtilllink1_${version}_${arch}.deb")
grep -q 'usr/lib/.*/libtilllink\.so\.1\.' <<<"$contents" || fail "libtilllink1 holds no libtilllink.so.1"
grep -q 'libtilllink\.so ' <<<"$contents" && fail "libtilllink1 holds the development link libtilllink.so"

# The symbols file names exactly what the packaged library exports.
mkdir "$tmp/library"
dpkg-deb -x "$build/libtilllink1_${version}_${arch}.deb" "$tmp/library"
dpkg-deb --ctrl-tarfile "$build/libtilllink1_${version}_${arch}.deb" | tar -xO ./symbols > "$tmp/symbols"
dpkg-gensymbols -c4 -plibtilllink1 -v"$version" -P"$tmp/library" -I"$tmp/symbols" -O/dev/null \
  -e"$(find "$tmp/library" -name 'libtilllink.so.1.*')" || fail "the symbols file is not what the library exports"

# A scratch root whose package database is this machine's: dpkg checks the
# packages' dependencies against what is installed here.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
: > "$root/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$root" --force-not-root --force-script-chrootless --no-triggers "$@"; }
dpkg_root -i "${packages[@]}" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg could not install the packages"; }
for name in libtilllink1 libtilllink-dev tilltools; do
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Status}' "$name")" = "install ok installed" ] ||
    fail "$name is not installed in the scratch root"
done

# The programs from the scratch root, on its library (the packaged programs
# have no RUNPATH: a system folder needs none).
libdir=$(dirname "$(find "$root/usr/lib" -name 'libtilllink.so.1' | head -n 1)")
# (Outputs are read whole before grep -q, whose early exit would otherwise
# kill the writer with SIGPIPE, a failure under pipefail.)
grep -qE 'RUNPATH|RPATH' <<<"$(readelf -d "$root/usr/bin/plutest")" && fail "the packaged plutest has a RUNPATH"
run() { env -u LD_LIBRARY_PATH LD_LIBRARY_PATH="$libdir" "$@"; }
loaded=$(run ldd "$root/usr/bin/plutest" | awk '/libtilllink\.so\.1/ { print $3 }')
[ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libtilllink.so.1")" ] || fail "plutest loads $loaded"

[ "$(run "$root/usr/bin/tillstore" --version)" = "tillstore (tilltools) $version" ] || fail "tillstore --version"
run "$root/usr/bin/tillstore" --store "$tmp/store.db" init --demo >/dev/null
grep -q 'sound' <<<"$(run "$root/usr/bin/tillstore" --store "$tmp/store.db" check)" || fail "tillstore check"
out=$(printf '0\n20\n4011\n-1\n' | TILLLINK_STORE=$tmp/store.db run "$root/usr/bin/plutest")
[[ $out == *" plu_number=00000000004011  name_in_pos=BANANAS KG"* ]] || fail "plutest printed: $out"
out=$(run "$root/usr/bin/dealview")
[[ $out == "DEAL VIEW : C Interface Demo Program (02/12/01)"* ]] || fail "dealview printed: $out"

# A program built against the development package.
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c11 -Wall -Wextra -Werror "$here/probe.c" $(pkg-config --cflags --libs tilllink) -o "$tmp/probe"
[ "$(TILLLINK_STORE=$tmp/store.db run "$tmp/probe")" = "status=0 key=00000000004011" ] || fail "the probe"

# The manual pages and the completion are where man and bash look.
for page in man1/plutest.1 man1/dealview.1 man1/tillstore.1 man3/tilllink.3 man5/tilllink-map.5; do
  MANWIDTH=80 man -l "$root/usr/share/man/$page.gz" >/dev/null 2>&1 || fail "man cannot render $page"
done
[ -f "$root/usr/share/bash-completion/completions/tillstore" ] || fail "no bash completion"
for name in libtilllink1 libtilllink-dev tilltools; do
  [ -f "$root/usr/share/doc/$name/copyright" ] && [ -f "$root/usr/share/doc/$name/changelog.gz" ] ||
    fail "$name has no copyright file or changelog"
done

# Removed, they leave nothing behind.
dpkg_root --purge tilltools libtilllink-dev libtilllink1 >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
left=$(find "$root/usr" -type f 2>/dev/null || true)
[ -z "$left" ] || fail "left after removal: $left"
echo "packages: ok"
