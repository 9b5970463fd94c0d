#!/usr/bin/env bash
# Performance figures: installs what it needs, builds in Release into build-bench, runs the
# Google Benchmark program and the drivers, and prints one table of figures, each against a
# reference measured in the same run. Nothing here is a test: it prints, it asserts nothing.
#
#   scripts/bench.sh            the table (about 30 minutes once built: the station's rows take
#                               most of it, 20 of them its soak of units leaving mid-run, two its
#                               API under 50 clients)
#   scripts/bench.sh --quick    the same table with a 2-minute station soak
#   scripts/bench.sh --soak     10,000 console commands and 100 link resets against the
#                               simulated device, memory and descriptors at start and end
# Run it on a quiet machine: the figures are ratios, but scheduling noise still shows.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
build="$root/build-bench"

mode=table
soak_seconds=1200
case "${1:-}" in
    "") ;;
    --quick) soak_seconds=120 ;;
    --soak) mode=soak ;;
    *) echo "usage: scripts/bench.sh [--quick|--soak]" >&2; exit 2 ;;
esac

ensure_packages "${base_packages[@]}" libbenchmark-dev srecord
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DFLASHLINK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target flashlink flashlink_bench flashlink_perf \
    flashlink_soak >/dev/null

read -r load _ </proc/loadavg
if awk -v load="$load" 'BEGIN { exit !(load > 1.0) }'; then
    echo "warning: load average $load: other work is running, the figures will be noisy" >&2
fi

if [ "$mode" = soak ]; then
    exec "$build/flashlink_soak"
fi

csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
echo "crc16 and verification compute (Google Benchmark)..." >&2
"$build/flashlink_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$csv" 2>/dev/null
# Its status tells whether every goal was met; row 10 comes all the same.
status=0
"$build/flashlink_perf" --gbench-csv "$csv" --soak-seconds "$soak_seconds" || status=$?

# Row 10, the Windows build's report pause, runs under Wine in a prefix of its own: under Wine
# both timer periods are Linux timers, so it only shows that the pauses keep their length; on a
# Windows machine, run flashlink_pause_bench.exe itself for the real figure.
pause_bench="$root/build-win64/flashlink_pause_bench.exe"
if [ -f "$pause_bench" ] && command -v wine >/dev/null; then
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/flashlink-wine.XXXXXX")
    export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
    trap 'rm -f "$csv"; wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
    echo "the Windows build's 5 ms pause under Wine..." >&2
    wine wineboot --init >/dev/null 2>&1
    wine "$pause_bench"
else
    echo "row 10 (the Windows build's pause) needs build-win64: run scripts/windows-build.sh first"
fi
exit "$status"
