#!/usr/bin/env bash
# The whole test suite, unit and end to end, twice: built with AddressSanitizer and
# UndefinedBehaviorSanitizer (LeakSanitizer included), then with ThreadSanitizer. The programs
# under test run as children of the e2e tests; every process of a run, test programs and
# children alike, writes its sanitizer reports into one folder, and a run with any report fails,
# whatever the tests said. Debug builds: they compile fastest.
#
#   scripts/sanitize.sh            both runs
#   scripts/sanitize.sh address    only the AddressSanitizer run (or: thread)
#   scripts/sanitize.sh --build-only RUN
#                                  builds that run's tree at the lowest priority and runs nothing:
#                                  it fills the cores that a test run leaves idle (the thread
#                                  build during the address run's tests, and the test command's
#                                  address build during its first step), taking no time from it
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)

build_of() { # build_of RUN: the run's build tree
    case "$1" in
        address) echo "$root/build-asan" ;;
        thread) echo "$root/build-tsan" ;;
        *) echo "unknown run: $1 (address or thread)" >&2; exit 2 ;;
    esac
}
build_run() { # build_run RUN: configures and builds the run's tree
    local sanitize=thread
    [ "$1" = address ] && sanitize=address,undefined
    # A 3 s read bound instead of 10 s: the rows that wait out a silent device's bound cost
    # 10 s each, and what these runs look for doesn't depend on its length (the tests take it
    # from the build).
    cmake -S "$root" -B "$(build_of "$1")" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug \
        -DFLASHLINK_SANITIZE="$sanitize" -DFLASHLINK_READ_BOUND_MS=3000 >/dev/null
    cmake --build "$(build_of "$1")" -j"$(nproc)"
}

if [ "${1:-}" = --build-only ]; then
    (($# == 2)) || { echo "usage: $0 --build-only address|thread" >&2; exit 2; }
    build_of "$2" >/dev/null
    ensure_packages "${base_packages[@]}"
    # The compilers inherit the lowest priority: a test that wants a core gets it at once. Started
    # in a session of its own, the build is also a scheduling group of its own where the kernel
    # groups by session, and that group's weight is set apart from the process's.
    renice -n 19 -p $$ >/dev/null
    echo 19 2>/dev/null >/proc/self/autogroup || true
    build_run "$2"
    exit
fi

ensure_packages "${base_packages[@]}"

if (($#)); then runs=("$@"); else runs=(address thread); fi

failed=0
early_build=""  # the next run's build, started while this run's tests run, in a group of its own
trap '[ -z "$early_build" ] || kill -- "-$early_build" 2>/dev/null || true' EXIT
for i in "${!runs[@]}"; do
    run=${runs[$i]}
    build=$(build_of "$run")
    start=$(date +%s)

    # A build of this tree started earlier must end before this one looks at it; its output
    # went to a log, and a failure shows again in the build below.
    if [ -n "$early_build" ]; then
        wait "$early_build" || true
        early_build=""
    fi
    build_run "$run"
    next=${runs[$((i + 1))]:-}
    if [ -n "$next" ]; then
        mkdir -p "$(build_of "$next")"
        setsid "$0" --build-only "$next" >"$(build_of "$next")/early-build.log" 2>&1 &
        early_build=$!
    fi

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
    LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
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
