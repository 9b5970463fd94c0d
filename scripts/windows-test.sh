#!/usr/bin/env bash
# Runs the 64-bit Windows build's tests (build-win64, made by windows-build.sh) under Wine in a
# fresh Wine prefix: the unit test program, flashlink.exe with no device attached, and the end-to-end
# table (tests/wine): the programs built with the in-process simulated device, driven through
# pipes by a Linux test program built in build/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
build="$root/build-win64"

ensure_packages "${base_packages[@]}" wine wine64
[ -f "$build/CTestTestfile.cmake" ] || { echo "no $build: run scripts/windows-build.sh first" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)"
# The end-to-end driver is a Linux program: it runs Wine as a front end runs the program.
native="$root/build"
[ -f "$native/CMakeCache.txt" ] || cmake -S "$root" -B "$native" -DBUILD_TESTING=ON
cmake --build "$native" -j"$(nproc)" --target flashlink_wine_tests

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/flashlink-wine.XXXXXX")
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

wine wineboot --init >/dev/null 2>&1
# Let the Wine server that wineboot started end before CTest runs, so that no long-lived Wine
# process is about while the tests run and none holds CTest's output pipe open.
wineserver -w
ctest --test-dir "$build" --output-on-failure
# One Wine process a case; the Wine server between them ends with the prefix.
FLASHLINK_WINDOWS_BUILD="$build" "$native/flashlink_wine_tests"
