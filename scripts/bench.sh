#!/usr/bin/env bash
# Performance figures: installs what it needs, builds in Release into build-bench, runs the
# Google Benchmark program and the drivers, and prints one table of figures, each against a
# reference measured in the same run. Nothing here is a test: it prints, it asserts nothing.
#
#   scripts/bench.sh            the table (about a minute once built)
#   scripts/bench.sh --soak     10,000 console commands and 100 link resets against the
#                               simulated device, memory and descriptors at start and end
# Run it on a quiet machine: the figures are ratios, but scheduling noise still shows.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
build="$root/build-bench"

mode=table
case "${1:-}" in
    "") ;;
    --soak) mode=soak ;;
    *) echo "usage: scripts/bench.sh [--soak]" >&2; exit 2 ;;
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
"$build/flashlink_perf" --gbench-csv "$csv"
