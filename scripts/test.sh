#!/usr/bin/env bash
# Every test, as CI runs them: installs what it needs, builds, and runs
#   1. the unit and end-to-end tests (build/), the station's with its record on SQLite and on a
#      throw-away PostgreSQL server, and its page in headless Chromium,
#   2. the same suite with AddressSanitizer + UndefinedBehaviorSanitizer, and with ThreadSanitizer,
#   3. every fuzz target for 60 seconds,
#   4. the Windows cross-builds, their checks, the release zip and its check, the unit tests and
#      the end-to-end table under Wine,
#   5. the install and the programs' hardening, the Debian packages built with dpkg-buildpackage,
#      and lintian over them.
#   scripts/test.sh [--quick]     --quick: step 1 only
# The last line counts the tests that ran: "tests: N passed, M failed".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
build="$root/build"
quick=no
[ "${1:-}" = --quick ] && quick=yes

step() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

# What ran, counted from the runners' own summaries: ctest's "N% tests passed, F tests failed out
# of T" and GoogleTest's "[  PASSED  ] N tests." of a test program run on its own (the Wine
# table); each step that ends well counts as a step passed. A failed ctest test shows its
# program's output, GoogleTest's summary included: ctest has counted that test already, so the
# summaries within such output are passed over. The last line says it all.
log=$(mktemp "${TMPDIR:-/tmp}/flashlink-test.XXXXXX")
early_build=""  # a build started ahead of its step, in a process group of its own
trap 'rm -f "$log"; [ -z "$early_build" ] || kill -- "-$early_build" 2>/dev/null || true' EXIT
steps_passed=0
summary() {
    local status=$1 passed failed
    read -r passed failed < <(awk '
        /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
            failed += $4; passed += $NF - $4; in_ctest = 0; next
        }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { in_ctest = 1; next }
        in_ctest { next }
        /^\[  PASSED  \] [0-9]+ tests?\./ && !/from/ { passed += $4 }
        /^\[  FAILED  \] [0-9]+ tests?, listed below:/ { failed += $4 }
        END { print passed + 0, failed + 0 }' "$log")
    # A step that failed without a failed test to show for it (a build, a sanitizer report, a
    # fuzz finding, a package check) counts as one failed test.
    ((status != 0 && failed == 0)) && failed=1
    printf '\n==== done (%s): %d step(s) passed%s\n' "$(date +%T)" "$steps_passed" \
        "$( ((status != 0)) && echo ", the step \"$current\" failed")"
    echo "tests: $passed passed, $failed failed"
}
# run_step NAME COMMAND...: the command's output shown as it comes and kept for the count; the
# first step that fails ends the run.
run_step() {
    current=$1
    shift
    step "$current"
    local status=0
    "$@" 2>&1 | tee -a "$log" || status=${PIPESTATUS[0]}
    if ((status != 0)); then
        summary "$status"
        exit "$status"
    fi
    steps_passed=$((steps_passed + 1))
}

unit_and_e2e() {
    # The benchmarks are built too, so that a change that breaks one shows here; they are run by
    # scripts/bench.sh only.
    cmake -S "$root" -B "$build" -DBUILD_TESTING=ON -DFLASHLINK_BUILD_BENCH=ON
    cmake --build "$build" -j"$(nproc)"
    ctest --test-dir "$build" --output-on-failure -j2
}
ensure_packages "${base_packages[@]}"
# The address sanitizer's tree builds at the lowest priority while the first step runs: its tests
# mostly wait on the simulated devices, and the cores they leave idle build the next tree.
if [ "$quick" = no ]; then
    mkdir -p "$root/build-asan"
    setsid "$root/scripts/sanitize.sh" --build-only address >"$root/build-asan/early-build.log" 2>&1 &
    early_build=$!
fi
run_step "unit and end-to-end tests" unit_and_e2e
if [ "$quick" = no ]; then
    wait "$early_build" || true  # a failure shows again when the step builds the tree
    early_build=""
    run_step "sanitizers" "$root/scripts/sanitize.sh"
    run_step "fuzzing" "$root/scripts/fuzz.sh" 60
    run_step "Windows builds" "$root/scripts/windows-build.sh"
    run_step "Windows tests" "$root/scripts/windows-test.sh"
    run_step "install, hardening and Debian packages" "$root/scripts/package-check.sh" "$build"
fi
summary 0
