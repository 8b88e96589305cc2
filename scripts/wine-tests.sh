#!/usr/bin/env bash
# The Windows build's checks: cross-builds the engine, keyscope.exe and the
# engine's and the command line's test suites with mingw-w64 (GoogleTest from
# Debian's sources), runs the suites under wine, then compares keyscope.exe
# with the Linux program (scripts/wine-compare.py). Wine runs quiet and
# headless in a prefix of its own under a scratch directory, removed after.
#   scripts/wine-tests.sh [WINDOWS_BUILD_DIR [LINUX_KEYSCOPE]]
set -euo pipefail
cd "$(dirname "$0")/.."
win=${1:-build-win}
linux=${2:-build/app/keyscope}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/keyscope-wine.XXXXXX")
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer, no window.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
wineserver -w

cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSCOPE_GUI=OFF >/dev/null
cmake --build "$win"
# The suites are few and long: all at once, each bounded by its timeout.
ctest --test-dir "$win" -L suite --output-on-failure -j"$(nproc)"

if [ -x "$linux" ]; then
  python3 scripts/wine-compare.py "$linux" "$win/app/keyscope.exe"
fi
