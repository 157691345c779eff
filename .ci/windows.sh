#!/usr/bin/env bash
# The Windows program: installs MinGW-w64, Wine, Xvfb and xdotool (and strace, chattr and
# setpriv for the tests that hold the program, lock a folder or run as another user), builds
# both .exe files with the README's command, and runs the unit tests and the end-to-end tests
# of each under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends cmake make googletest \
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 xvfb xauth xdotool \
  strace e2fsprogs util-linux

echo "== Windows build"
scripts/build-windows

# One Wine prefix for the whole run: its first start takes long.
WINEPREFIX=$(mktemp -d /tmp/zarvo-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all
trap 'timeout 60 wineserver --wait; rm -rf "$WINEPREFIX"' EXIT
# Without the .NET and HTML engines, whose installers nothing here needs.
WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot --init
timeout 120 wineserver --wait

for build in build-win32 build-win64; do
  echo "== Windows tests under Wine: $build"
  ctest --test-dir "$build" --output-on-failure
done
