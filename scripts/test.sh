#!/usr/bin/env bash
# Every test: installs what it needs, builds, runs the unit and end-to-end tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
build="$root/build"

ensure_packages "${base_packages[@]}"
cmake -S "$root" -B "$build" -DBUILD_TESTING=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j2
