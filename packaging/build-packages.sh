#!/usr/bin/env bash
# Builds the Debian packages (libtilllink1, libtilllink-dev, tilltools) into
# BUILD_DIR: a Release build for /usr with the flags Debian builds its own
# packages with (dpkg-buildflags, every hardening feature), then cpack.
# Further arguments go to cmake (-DTILL_BUILD_TESTS=ON builds the tests too).
# Usage: packaging/build-packages.sh [BUILD_DIR] [CMAKE_ARGS...]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-deb}
shift || true

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
CFLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  LDFLAGS="$(flags LDFLAGS)" \
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTILL_BUILD_TESTS=OFF "$@"
cmake --build "$build" -j2
(cd "$build" && cpack -G DEB)
