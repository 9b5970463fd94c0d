#!/usr/bin/env bash
# Runs the 64-bit flashlink.exe under Wine, where HIDAPI cannot start (Wine's cfgmgr32 lacks a
# function it needs), and checks that the program behaves as with no device attached: banner,
# the please-connect line once, still running a while later, no crash. Then ends it.
# Usage: windows-wine-no-device.sh WINE PROGRAM.exe
set -u
wine=$1
program=$2
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$wine" "$program" </dev/null >"$work/out" 2>"$work/err" &
pid=$!

fail() {
    echo "FAIL: $*"
    echo "--- standard output:"; od -c "$work/out" | head -n 20
    echo "--- standard error:"; head -n 40 "$work/err"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    exit 1
}

# Wine's first start in a prefix is slow; wait for the line, not for a fixed time.
expected=$'Brantix App \r\nPlease connect a Brantix device\r\n'
for ((i = 0; i < 600; i++)); do
    grep -q 'Please connect' "$work/out" && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended before it asked for a device"
    sleep 0.1
done
grep -q 'Please connect' "$work/out" || fail "no please-connect line within a minute"

# Discovery keeps polling every 50 ms: give it a couple of seconds of failed searches.
sleep 2
kill -0 "$pid" 2>/dev/null || fail "the program ended while searching (exit status: $(wait "$pid"; echo $?))"
kill "$pid"
wait "$pid" 2>/dev/null

# Standard output stays in text mode on Windows: every line ends in CR LF.
[ "$(od -An -c "$work/out")" = "$(printf '%s' "$expected" | od -An -c)" ] ||
    fail "standard output is not exactly the banner and one please-connect line"
if grep -qiE 'unhandled exception|page fault|backtrace' "$work/err"; then
    fail "Wine reported a crash"
fi
echo "PASS: banner and please-connect line, no crash after 2 s of searching"
