#!/usr/bin/env bash
# Coverage-guided fuzzing: builds the libFuzzer targets in build-fuzz and runs each of them for
# SECONDS (default 60), two at a time, each from a scratch copy of its seed corpus in fuzz/corpus.
# Prints per target the executions, the coverage and whether it found anything; exits non-zero
# when a target found a crash, a leak or a timeout, and names the artifacts it left.
#   scripts/fuzz.sh [SECONDS]
# FUZZ_WORK names the scratch folder (default: a new folder under /tmp); it is kept afterwards.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
build="$root/build-fuzz"
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || {
    echo "usage: $0 [SECONDS]" >&2
    exit 2
}

ensure_packages clang libclang-rt-14-dev cmake pkg-config libhidapi-dev \
    umockdev libumockdev-dev libglib2.0-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DFLASHLINK_BUILD_FUZZ=ON -DBUILD_TESTING=OFF \
    -DFLASHLINK_BUILD_STATION=OFF \
    >/dev/null
cmake --build "$build" --target fuzz_targets -j"$(nproc)"

# Longest input per target: a console stream, a HEX file (a megabyte would make every run
# slow), a firmware file, a run of 64 device reports, a session trace, a back end's output.
declare -A max_len=([console_line]=4096 [hex_file]=65536 [header]=16384 [device_answer]=4096
                    [trace_reader]=16384 [console_reader]=4096)

work=${FUZZ_WORK:-$(mktemp -d /tmp/flashlink-fuzz.XXXXXX)}
mkdir -p "$work"
targets=()
for binary in "$build"/fuzz/*_fuzz; do
    [ -x "$binary" ] && targets+=("$(basename "$binary" _fuzz)")
done
((${#targets[@]})) || {
    echo "no fuzz targets in $build/fuzz" >&2
    exit 1
}

# One target: its corpus is a scratch copy, so the committed seeds never take new inputs.
run_target() {
    local name=$1
    local dir="$work/$name"
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp "$root/fuzz/corpus/$name"/* "$dir/corpus/" 2>/dev/null || true
    local options=(-max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" -timeout=10
                   -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
    [ -f "$root/fuzz/$name.dict" ] && options+=(-dict="$root/fuzz/$name.dict")
    local status=0
    "$build/fuzz/${name}_fuzz" "${options[@]}" "$dir/corpus" >"$dir/log" 2>&1 || status=$?
    echo "$status" >"$dir/status"
}

started=$(date +%s)
echo "Fuzzing ${targets[*]} for $seconds s each, two at a time; scratch folder $work"
for name in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= 2)); do
        wait -n || true
    done
    run_target "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
    dir="$work/$name"
    status=$(cat "$dir/status" 2>/dev/null || echo "?")
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    coverage=$(grep -E '^#[0-9]+' "$dir/log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
    artifacts=$(find "$dir/artifacts" -type f 2>/dev/null | sort)
    if [ "$status" = 0 ] && [ -z "$artifacts" ]; then
        verdict="nothing found"
    else
        verdict="FOUND (exit status $status)"
        failed=1
    fi
    printf '%-14s executions %-10s %-22s %s\n' "$name" "${executions:-?}" "${coverage:-cov: ?}" \
        "$verdict"
    if [ "$verdict" != "nothing found" ]; then
        grep -E '^(==[0-9]+==ERROR|SUMMARY|broken rule)' "$dir/log" | head -5 | sed 's/^/    /'
        for artifact in $artifacts; do
            echo "    artifact: $artifact"
        done
        echo "    log: $dir/log"
    fi
done
echo "Total $(($(date +%s) - started)) s of fuzzing; logs and corpora in $work"
exit "$failed"
