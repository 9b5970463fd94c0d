#!/usr/bin/env bash
# Every test, as CI runs them: installs what it needs, builds, and runs
#   1. the unit and end-to-end tests (build/),
#   2. the same suite with AddressSanitizer + UndefinedBehaviorSanitizer, and with ThreadSanitizer,
#   3. every fuzz target for 60 seconds,
#   4. the Windows cross-builds, their checks, the release zip and its check, the unit tests and
#      the end-to-end table under Wine,
#   5. the install and the programs' hardening, the Debian packages built with dpkg-buildpackage,
#      and lintian over them.
#   scripts/test.sh [--quick]     --quick: step 1 only
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
build="$root/build"
quick=no
[ "${1:-}" = --quick ] && quick=yes

step() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

step "unit and end-to-end tests"
ensure_packages "${base_packages[@]}"
cmake -S "$root" -B "$build" -DBUILD_TESTING=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j2
[ "$quick" = yes ] && exit 0

step "sanitizers"
"$root/scripts/sanitize.sh"

step "fuzzing"
"$root/scripts/fuzz.sh" 60

step "Windows builds"
"$root/scripts/windows-build.sh"
"$root/scripts/windows-test.sh"

step "install, hardening and Debian packages"
"$root/scripts/package-check.sh" "$build"

step "done"
echo "steps: 5 passed, 0 failed"
