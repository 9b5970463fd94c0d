#!/usr/bin/env bash
# Checks cross-built Windows programs: the expected PE format, a console program (subsystem 3,
# Windows CUI), ASLR (with the relocations it needs), high-entropy ASLR on 64-bit, DEP, and
# imports from system DLLs only, so no compiler runtime DLL must be shipped.
# Usage: windows-check-pe.sh [--format pei-i386|pei-x86-64] PROGRAM.exe...
set -euo pipefail

format=pei-i386
if [ "${1:-}" = --format ]; then
    format=$2
    shift 2
fi
(($#)) || { echo "usage: $0 [--format FORMAT] PROGRAM.exe..." >&2; exit 2; }

case $format in
    pei-i386) objdump=i686-w64-mingw32-objdump; architecture=i386 ;;
    pei-x86-64) objdump=x86_64-w64-mingw32-objdump; architecture=i386:x86-64 ;;
    *) echo "unknown format $format" >&2; exit 2 ;;
esac

# DLLs every Windows installation has. Anything else (libstdc++-6, libgcc_s_*, libwinpthread-1)
# would have to travel with the program.
system_dll='^(kernel32|msvcrt|ucrtbase|ntdll|advapi32|user32|setupapi|cfgmgr32|hid|shell32|ole32|ws2_32|winmm|api-ms-win-[a-z0-9-]+)\.dll$'

status=0
for program in "$@"; do
    problems=()
    if [ ! -f "$program" ]; then
        echo "FAIL $program: no such file"
        status=1
        continue
    fi
    header=$("$objdump" -f "$program" 2>&1) || true
    grep -q "file format $format\$" <<<"$header" || problems+=("not $format")
    grep -q "^architecture: $architecture," <<<"$header" || problems+=("architecture is not $architecture")

    private=$("$objdump" -p "$program" 2>&1) || true
    grep -qE '^Subsystem[[:space:]]+0*3[[:space:]]+\(Windows CUI\)' <<<"$private" ||
        problems+=("not a console program (Subsystem 3)")
    # ASLR takes the flag and the base relocations that let the loader move the image.
    characteristics=$(sed -n '/^DllCharacteristics/,/^SizeOf/p' <<<"$private")
    grep -qw DYNAMIC_BASE <<<"$characteristics" || problems+=("no ASLR (DYNAMIC_BASE)")
    grep -qE '^Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory' <<<"$private" ||
        problems+=("no base relocations: ASLR cannot move it")
    grep -qw NX_COMPAT <<<"$characteristics" || problems+=("no DEP (NX_COMPAT)")
    protections="ASLR, DEP"
    if [ "$format" = pei-x86-64 ]; then
        grep -qw HIGH_ENTROPY_VA <<<"$characteristics" ||
            problems+=("no high-entropy ASLR (HIGH_ENTROPY_VA)")
        protections="ASLR, high-entropy ASLR, DEP"
    fi
    mapfile -t dlls < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$private")
    ((${#dlls[@]})) || problems+=("no imported DLL listed")
    for dll in "${dlls[@]}"; do
        lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
        grep -qE "$system_dll" <<<"$lower" || problems+=("imports $dll, not a system DLL")
    done

    if ((${#problems[@]})); then
        echo "FAIL $program:"
        printf '  %s\n' "${problems[@]}"
        status=1
    else
        echo "ok   $program: $format console program, $protections, imports ${dlls[*]}"
    fi
done
exit $status
