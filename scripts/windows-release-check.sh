#!/usr/bin/env bash
# Checks the Windows release zip (flashlink-VERSION-win32.zip, made by windows-build.sh): exactly
# the files a user needs in one folder named after it, the programs 32-bit console programs that
# need no DLL beyond Windows' own, and the texts with Windows line ends.
# Usage: windows-release-check.sh ZIP
set -euo pipefail
(($# == 1)) || { echo "usage: $0 ZIP" >&2; exit 2; }
zip=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"
name=$(basename "$zip" .zip)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
crlf_text() { # not empty, and every line ends in CR LF
    [ -s "$1" ] && ! grep -q $'[^\r]$' "$1" && ! grep -qx '' "$1"
}

[[ $name =~ ^flashlink-[0-9]+\.[0-9]+\.[0-9]+-win32$ ]] || { echo "FAIL $zip: not flashlink-VERSION-win32.zip"; exit 1; }
expected=$(printf '%s\n' "$name/" "$name/FRONT-END.txt" "$name/README.txt" "$name/flashlink.exe" \
    "$name/flashlink_header.exe" "$name/flashlink_legacy.exe" "$name/hidapi-LICENSE-bsd.txt")
check "$name.zip holds exactly the programs, README.txt, FRONT-END.txt and HIDAPI's licence" \
    test "$(unzip -Z1 "$zip" | sort)" = "$expected"
unzip -q "$zip" -d "$scratch"
folder="$scratch/$name"
check "the programs are 32-bit console programs with system DLLs only" \
    "$here/windows-check-pe.sh" --format pei-i386 "$folder"/{flashlink,flashlink_legacy,flashlink_header}.exe
readme_ok() { # the README's first line and the front-end reference after it, every line ending in CR LF
    head -n1 "$1" | grep -qx $'# flashlink\r' && grep -q '^# Reference for front-end authors' "$1" &&
        crlf_text "$1"
}
front_end_note_ok() { # how to start it and how to end it
    grep -q 'flashlink.exe b' "$1" && grep -q '"666"' "$1" && crlf_text "$1"
}
check "README.txt is the README and the docs, with CR LF line ends" readme_ok "$folder/README.txt"
check "FRONT-END.txt tells how to start and end the program" front_end_note_ok "$folder/FRONT-END.txt"
check "hidapi-LICENSE-bsd.txt is HIDAPI's BSD-style licence" \
    grep -q "Redistribution and use in source and binary forms" "$folder/hidapi-LICENSE-bsd.txt"

if ((failures)); then
    echo "$failures check(s) of $zip failed"
    exit 1
fi
echo "All checks of $(basename "$zip") passed"
