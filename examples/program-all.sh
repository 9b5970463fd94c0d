#!/bin/bash
# Programs and verifies one firmware file on every attached Brantix device in bootloader mode, all
# at once: one flashlink per unit, each held to its unit by its USB port (by its path where the
# port is unknown). Prints a table of unit and result; the exit status is 0 when every unit
# passed, 1 otherwise, 2 for a usage mistake.
#
#   examples/program-all.sh firmware.hex
#   build/flashlink_sim --devices 4 --exec examples/program-all.sh firmware.hex
#
# FLASHLINK names the program to run (default: build/flashlink beside this folder, else
# flashlink on PATH); UNIT_TIMEOUT bounds each unit's run in seconds (default 600).
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 FILE" >&2
    exit 2
fi
file=$(realpath -- "$1") || exit 2
case $file in
*" "*)
    echo "$0: the console takes no path with a space: $file" >&2
    exit 2
    ;;
esac
if [ ! -r "$file" ]; then
    echo "$0: cannot read $file" >&2
    exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
flashlink=${FLASHLINK:-}
if [ -z "$flashlink" ]; then
    if [ -x "$here/../build/flashlink" ]; then
        flashlink=$here/../build/flashlink
    else
        flashlink=flashlink
    fi
fi

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# One unit: erase and program, verify, close. Its answer lines go to its own file.
program_unit() {
    local selector=$1 value=$2 log=$3
    printf 'Upg %s\nVrf %s\n666\n' "$file" "$file" |
        timeout "${UNIT_TIMEOUT:-600}" "$flashlink" "$selector" "$value" b >"$log" 2>"$log.err"
}

units=()
while IFS=$'\t' read -r path product_id serial port mode product; do
    [ "$path" = path ] && continue
    units+=("$path"$'\t'"$serial"$'\t'"$port"$'\t'"$mode")
done < <("$flashlink" --list)

if [ ${#units[@]} -eq 0 ]; then
    echo "no Brantix device attached" >&2
    exit 1
fi

index=0
for entry in "${units[@]}"; do
    IFS=$'\t' read -r path serial port mode <<<"$entry"
    index=$((index + 1))
    if [ "$mode" != bootloader ]; then
        continue
    fi
    if [ "$port" != - ]; then
        program_unit --port "$port" "$work/$index" &
    else
        program_unit --path "$path" "$work/$index" &
    fi
done
wait

status=0
printf '%-12s %-16s %-16s %s\n' unit serial path result
index=0
for entry in "${units[@]}"; do
    IFS=$'\t' read -r path serial port mode <<<"$entry"
    index=$((index + 1))
    log=$work/$index
    if [ "$mode" != bootloader ]; then
        result="skipped: runs its main firmware"
        status=1
    elif grep -q 'Upg|Flash Programmed$' "$log" && grep -q 'Vrf|CRC Successful$' "$log"; then
        result="programmed and verified"
    elif grep -q 'Vrf|CRC Failed' "$log"; then
        result="FAILED: verification"
        status=1
    else
        result="FAILED: not programmed"
        status=1
    fi
    printf '%-12s %-16s %-16s %s\n' "$port" "$serial" "$path" "$result"
done
exit $status
