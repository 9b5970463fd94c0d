#!/usr/bin/env bash
# The main job: build what is missing (the station included), make the example firmware file, then connect to a Brantix
# device (the simulated one when no hardware is attached), check the file's header, program and
# verify it, ask the device for its version and close. The whole session is printed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$(repo_root)
build="$root/build"

# Building the programs only: no browser and no database server, which the tests alone need.
ensure_packages "${build_packages[@]}"
# The station and the trace reader too, so that the README's tour and station line run right
# after this.
programs=(flashlink flashlink_legacy flashlink_sim flashlink_header flashlink_trace flashlink_station)
missing=no
for program in "${programs[@]}"; do
    [ -x "$build/$program" ] || missing=yes
done
if [ "$missing" = yes ]; then
    cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target "${programs[@]}" >/dev/null
fi

firmware="$build/example-firmware.hex"
"$build/flashlink_header" --product "BRX-200" --firmware "1.4.2" --date "2026-12-01" \
    --comment "example" "$root/examples/firmware.hex" "$firmware"

# A real device: vendor 04D8 with one of the three product ids on a hidraw node.
hardware=no
for uevent in /sys/class/hidraw/hidraw*/device/uevent; do
    [ -e "$uevent" ] || continue
    grep -qiE '^HID_ID=0003:000004D8:0000F37[345]$' "$uevent" && hardware=yes
done

commands=("Rdf $firmware" "Upg $firmware" "Vrf $firmware" "Red" "666")
echo "# Commands sent: ${commands[*]/%/;}"
if [ "$hardware" = yes ]; then
    echo "# Brantix device found: running build/flashlink"
    run=("$build/flashlink" b)
else
    echo "# No Brantix device attached: running build/flashlink against the simulated device"
    run=("$build/flashlink_sim" --mode boot -- b)
fi
status=0
printf '%s\n' "${commands[@]}" | "${run[@]}" || status=$?
echo
echo "# flashlink ended with status $status"
