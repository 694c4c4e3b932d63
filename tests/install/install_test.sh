#!/usr/bin/env bash
# Installs the build into a scratch prefix, then checks that a C program
# builds against the library through pkg-config and that the installed
# programs find the installed library on their own.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/code_lists.sh
source "$here/../support/code_lists.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tilllink.pc)
libdir=$(dirname "$(dirname "$pc")")
test -x "$prefix/bin/plutest" && test -x "$prefix/bin/dealview" && test -x "$prefix/bin/tillstore"
test -f "$prefix/include/tilllink.h"
for page in man1/plutest.1 man1/dealview.1 man1/tillstore.1 man3/tilllink.3 man5/tilllink-map.5; do
  gzip -t "$prefix/share/man/$page.gz"
done
# (Each output is read whole before it is searched: grep -q stopping early
# would kill the writer with SIGPIPE, which pipefail counts as a failure.)
grep -q '^       tillstore - ' <<<"$(MANWIDTH=80 man -l "$prefix/share/man/man1/tillstore.1.gz")"
# Each operation's name opens the library's page.
for operation in $(header_operations "$here/../../include/tilllink.h"); do
  [ "$(readlink "$prefix/share/man/man3/$operation.3.gz")" = tilllink.3.gz ] || { echo "no man page $operation(3)"; exit 1; }
done
test -f "$prefix/share/bash-completion/completions/tillstore"
# The packages' copyright files and changelogs are theirs alone.
[ ! -e "$prefix/share/doc" ] || { find "$prefix/share/doc"; exit 1; }
grep -q 'SONAME.*\[libtilllink.so.1\]' <<<"$(readelf -d "$libdir/libtilllink.so.1")"

export PKG_CONFIG_PATH=$(dirname "$pc")
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$here/probe.c" $(pkg-config --cflags --libs tilllink) -o "$tmp/probe"

"$prefix/bin/tillstore" --store "$tmp/store.db" init --demo
out=$(env -u LD_LIBRARY_PATH TILLLINK_STORE="$tmp/store.db" LD_LIBRARY_PATH="$libdir" "$tmp/probe")
[ "$out" = "status=0 key=00000000004011" ] || { echo "probe printed: $out"; exit 1; }

# The installed console loads the installed library, not the build tree's.
loaded=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/plutest" | awk '/libtilllink\.so\.1/ { print $3 }')
[ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libtilllink.so.1")" ] ||
  { ldd "$prefix/bin/plutest"; exit 1; }
out=$(printf '0\n-1\n' | env -u LD_LIBRARY_PATH TILLLINK_STORE="$tmp/store.db" "$prefix/bin/plutest")
case "$out" in *" EXIT to DOS  "*) ;; *) echo "plutest printed: $out"; exit 1 ;; esac
echo "install: ok"
