#!/usr/bin/env bash
# The whole test suite, unit and end to end, twice: built with AddressSanitizer and
# UndefinedBehaviorSanitizer (LeakSanitizer included), then with ThreadSanitizer. The programs
# under test run as children of the e2e tests; every process of a run, test programs and
# children alike, writes its sanitizer reports into one folder, and a run with any report fails,
# whatever the tests said. Debug builds: they compile fastest.
#
#   scripts/sanitize.sh            both runs
#   scripts/sanitize.sh address    only the AddressSanitizer run (or: thread)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)

ensure_packages "${base_packages[@]}"

if (($#)); then runs=("$@"); else runs=(address thread); fi

failed=0
for run in "${runs[@]}"; do
    case "$run" in
        address) build="$root/build-asan"; sanitize=address,undefined ;;
        thread) build="$root/build-tsan"; sanitize=thread ;;
        *) echo "unknown run: $run (address or thread)" >&2; exit 2 ;;
    esac
    start=$(date +%s)

    # A 3 s read bound instead of 10 s: the rows that wait out a silent device's bound cost
    # 10 s each, and what these runs look for doesn't depend on its length (the tests take it
    # from the build).
    cmake -S "$root" -B "$build" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug \
        -DFLASHLINK_SANITIZE="$sanitize" -DFLASHLINK_READ_BOUND_MS=3000 >/dev/null
    cmake --build "$build" -j"$(nproc)"

    # Every process writes its reports to standard error, and halts at the first one: the
    # programs under test are children of the e2e tests and inherit the test's standard error,
    # so ctest's log holds their reports too. A report there fails the run, whatever the tests
    # said (a test that doesn't look at its child's exit status would miss it). No log_path:
    # a sanitizer that opens its log file at start-up runs into umockdev's preload and crashes.
    # The children get ASAN_OPTIONS=verify_asan_link_order=0 from the simulated device's host;
    # leak checks are on by default. The station's page in the browser is left to the plain run:
    # what it drives of the station, the station's own end-to-end tests run here too, and a
    # browser gains nothing from a sanitized station but minutes.
    status=0
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
        ctest --test-dir "$build" --output-on-failure -j2 -E '^station[.]page$' || status=$?

    log="$build/Testing/Temporary/LastTest.log"
    pattern='(ERROR|WARNING): (Address|Leak|Thread|UndefinedBehavior)Sanitizer|: runtime error: '
    if grep -Eq "$pattern" "$log"; then
        echo "== sanitizer reports in the $run run (from $log):" >&2
        grep -En -A30 "$pattern" "$log" | head -n 400 >&2
        status=1
    fi
    echo "== $run run: $([ "$status" -eq 0 ] && echo passed || echo FAILED) in $(($(date +%s) - start)) s"
    [ "$status" -eq 0 ] || failed=1
done
exit "$failed"
