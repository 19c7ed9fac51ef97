#!/bin/sh
# SPDX-License-Identifier: MIT
# tools/try as a newcomer uses it, against a build that has its programs:
# commands given with -c or on stdin reach the scenario's readers through
# the real tool, as often as they are run, with the tool's own stdout,
# stderr and exit status; the scenarios are listed and described, and an
# unknown one is refused with their list.
#   tests/try/run.sh BUILD_DIR
set -u
[ $# = 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$1
try="$(cd "$(dirname "$0")/../.." && pwd)/tools/try"
failures=0
out= err= status=

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Runs tools/try with these arguments (stdin from $input), into out, err and status.
input=/dev/null
run() {
    outf=$(mktemp) errf=$(mktemp)
    "$try" --build-dir "$build" "$@" <"$input" >"$outf" 2>"$errf"
    status=$?
    out=$(cat "$outf") err=$(cat "$errf")
    rm -f "$outf" "$errf"
}

# Whether the last run ended with $1, printed $2 on stdout and $3 on stderr
# (each without its last line end); $4 names the case.
expect() {
    [ "$status" = "$1" ] || fail "$4: status $status, not $1 (stderr: $err)"
    [ "$out" = "$2" ] || fail "$4: stdout was
$out
--- not
$2"
    [ "$err" = "$3" ] || fail "$4: stderr was
$err
--- not
$3"
}

reader=vid_0acd:pid_0520:bus_3:device_9
reply="06 02 01 02 41 42 03 47 
10 20 30 40 50 60 70 80 
15 00 00 00 00 00 00 00 "

run -c 'quodlin -l'
expect 0 "$reader" "" "a listing with -c"

# The same shell, the same reader, as often as one likes.
run -c 'quodlin -creview_all && quodlin -creview_all && quodlin --hidraw -creview_all'
expect 0 "$reply
$reply
$reply" "" "three exchanges in one shell"

run three_same -c 'quodlin -l'
expect 0 "vid_0acd:pid_0520:bus_2:device_7
vid_0acd:pid_0520:bus_1:device_4
vid_0acd:pid_0520:bus_5:device_3" "" "another scenario's readers"

run none -c 'quodlin -creview_all'
expect 252 "" "Device not found: vid_0acd:pid_0520" "the tool's status and message"

# Commands on stdin: what they print on stdout, the shell's own lines on
# stderr, naming the readers and how to pick another scenario.
input=$(mktemp)
printf 'quodlin -l\nquodlin -cget_version\nexit 3\n' >"$input"
run
rm -f "$input"
input=/dev/null
[ "$status" = 3 ] || fail "stdin: status $status, not 3"
[ "$out" = "$reader
$reply" ] || fail "stdin: stdout was
$out"
printf '%s\n' "$err" | grep -q "^tools/try: scenario reply (one reader answering two reports and the end-of-reply report); quodlin here sees:$" ||
    fail "stdin: no first line naming the scenario in
$err"
printf '%s\n' "$err" | grep -qx "    $reader" || fail "stdin: the reader is not named in
$err"
printf '%s\n' "$err" | grep -q "tools/try SCENARIO opens another scenario (tools/try --list)" ||
    fail "stdin: nothing says how to pick another scenario in
$err"

# Every scenario on a line of its own, with what it is.
run --list
[ "$status" = 0 ] && [ -z "$err" ] || fail "--list: status $status, stderr $err"
for s in none reply three_same endless ports; do
    printf '%s\n' "$out" | grep -Eq "^$s +[a-z]" || fail "--list has no line describing $s:
$out"
done
printf '%s\n' "$out" | grep -Evq '^[a-z0-9_]+ +[^ ]' && fail "--list has a line that is no scenario and its description:
$out"

run no-such -c 'quodlin -l'
[ "$status" = 2 ] || fail "an unknown scenario: status $status, not 2"
[ -z "$out" ] || fail "an unknown scenario: stdout $out"
printf '%s\n' "$err" | head -n 1 | grep -qx "tools/try: no scenario named no-such; there are:" &&
    printf '%s\n' "$err" | grep -Eq '^  reply +one reader' ||
    fail "an unknown scenario: stderr was
$err"

# A SIGTERM or SIGHUP for tools/try (a kill, a terminal that closes) ends
# its shell, and the simulated readers go with it: nothing is left in
# $TMPDIR.
for case in "TERM 143" "HUP 129"; do
    sig=${case% *} want=${case#* }
    tmp=$(mktemp -d)
    TMPDIR=$tmp "$try" --build-dir "$build" -c 'exec sleep 600' </dev/null >/dev/null 2>&1 &
    pid=$!
    i=0
    while [ -z "$(ls "$tmp")" ] && [ $i -lt 1000 ]; do sleep 0.05; i=$((i + 1)); done
    kill -"$sig" "$pid"
    wait "$pid"
    status=$?
    [ "$status" = "$want" ] || fail "SIG$sig: status $status, not $want"
    [ -z "$(ls "$tmp")" ] || fail "SIG$sig left in \$TMPDIR: $(ls "$tmp")"
    rm -rf "$tmp"
done

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "tools/try: all cases passed"
