#!/bin/sh
# SPDX-License-Identifier: MIT
# sim/demo/demo as tools/demo runs it: the tool's stdout alone on stdout,
# so that `--json` output can be piped to a JSON reader, and the guest's
# own lines and the tool's stderr on stderr; only the scenarios it can
# serve are offered, and one it cannot is refused with them.
#   tests/vm/demo.sh BUILD_DIR
# Exit status 0 when all is well, 77 when QEMU cannot run here.
set -u
[ $# = 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
demo="$(cd "$(dirname "$0")/../.." && pwd)/sim/demo/demo"
build=$1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
outf=$(mktemp) errf=$(mktemp)
trap 'rm -f "$outf" "$errf"' EXIT

# Refused before any guest boots: a scenario without a reader, which the
# guest has no channel for, is not among those offered.
"$demo" -b "$build" --list >"$outf" 2>"$errf" || fail "--list: status $?: $(cat "$errf")"
grep -Eq '^reply +one reader' "$outf" || fail "--list does not describe reply: $(cat "$outf")"
grep -q '^none ' "$outf" && fail "--list offers none, which the guest cannot be given"
"$demo" -b "$build" -s none -- -l >"$outf" 2>"$errf"
status=$?
[ "$status" = 2 ] || fail "-s none: status $status, not 2"
[ -s "$outf" ] && fail "-s none: stdout $(cat "$outf")"
head -n 1 "$errf" | grep -qx "demo: no scenario named none; the guest can be given:" &&
    grep -Eq '^  reply +one reader' "$errf" || fail "-s none: stderr was $(cat "$errf")"

"$demo" -b "$build" -s reply -- --json -dno-such -creview_all >"$outf" 2>"$errf"
status=$?
[ "$status" = 77 ] && exit 77
[ "$status" = 252 ] || fail "the demo ended with $status, not the tool's 252: $(cat "$errf")"
expected='{"type":"end","reader":null,"status":252,"messages":["Device not found: no-such\n"]}'
[ "$(cat "$outf")" = "$expected" ] || fail "stdout was
$(cat "$outf")
--- not
$expected"
for line in "Device not found: no-such" "\$ quodlin '--json' '-dno-such' '-creview_all'" "exit status 252" \
    "interface 0 of 1-2 is driven by usbhid, its HID device by hid-generic"; do
    grep -qxF "$line" "$errf" || fail "stderr has no line \"$line\":
$(cat "$errf")"
done

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "demo: all cases passed"
