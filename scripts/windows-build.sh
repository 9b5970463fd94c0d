#!/usr/bin/env bash
# Cross-builds the Windows programs with Debian's mingw-w64: the 32-bit deliverables in
# build-win32 (flashlink.exe, flashlink_legacy.exe, flashlink_header.exe) and the 64-bit build
# with its tests in build-win64 (run them with windows-test.sh), then checks the programs' PE
# headers and imports, makes the release zip (build-win32/flashlink-VERSION-win32.zip) and
# checks its contents. Installs the packages it needs when they are missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)

# dpkg-dev: apt-get source, which fetches HIDAPI's source for its Windows backend.
ensure_packages cmake make dpkg-dev googletest g++-mingw-w64-i686-posix \
    g++-mingw-w64-x86-64-posix wine wine64 unzip

jobs=$(nproc)
cmake -S "$root" -B "$root/build-win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$root/build-win32" -j"$jobs"

cmake -S "$root" -B "$root/build-win64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" \
    -DBUILD_TESTING=ON
cmake --build "$root/build-win64" -j"$jobs"

"$root/scripts/windows-check-pe.sh" --format pei-i386 \
    "$root"/build-win32/{flashlink,flashlink_legacy,flashlink_header}.exe
"$root/scripts/windows-check-pe.sh" --format pei-x86-64 \
    "$root"/build-win64/{flashlink,flashlink_legacy,flashlink_unit_tests}.exe

cmake --build "$root/build-win32" --target release_zip
zips=("$root"/build-win32/flashlink-*-win32.zip)
"$root/scripts/windows-release-check.sh" "${zips[-1]}"
