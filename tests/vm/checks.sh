# SPDX-License-Identifier: MIT
# The guest tests' side in the guest: runs the tool in each scenario of
# /cases.sh and checks what it did, reporting on the serial console.
# Sourced by the guest's /init (sim/guest/init), whose helpers it uses
# (readers, drivers, finish).

# ---- Running the tool and checking it ------------------------------------------

FAILS=
fail() { FAILS="$FAILS
    $*"; }

OUT=/tmp/out ERR=/tmp/err
RC=

# usbmon's text interface, which shows each transfer as the guest's host
# controller completed it. A GET_REPORT the tool cancelled may still have
# been answered by the reader; only one completed here reaches the tool.
USBMON=
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
[ -r /sys/kernel/debug/usb/usbmon/0u ] && USBMON=/sys/kernel/debug/usb/usbmon/0u

# Starts writing usbmon's events to /tmp/usbmon, if there is usbmon.
mon=
mon_start() {
    mon=
    [ -n "$USBMON" ] || return 0
    cat "$USBMON" >/tmp/usbmon &
    mon=$!
    # Open before the tool starts, or its first transfers go unseen.
    i=0
    while [ $i -lt 200 ] && ! readlink "/proc/$mon/fd/3" >/dev/null 2>&1; do usleep 1000; i=$((i + 1)); done
}

# Stops that, and with $1 = count adds to COMPLETED the GET_REPORTs the
# host controller completed or brought a report for (one the tool cancelled
# as the answer came may carry it), and to CUT those it ended otherwise
# (cancelled, nothing brought). COMPLETED is - where there is no usbmon.
mon_stop() {
    [ -n "$mon" ] || { COMPLETED=-; return 0; }
    usleep 20000
    kill $mon
    wait $mon 2>/dev/null
    mon=
    [ "${1:-}" = count ] && [ "$COMPLETED" != - ] || return 0
    counts=$(awk '$3 == "S" && $4 ~ /^Ci:/ && $5 == "s" && $6 == "a1" && $7 == "01" && $8 == "0300" { get[$1] = 1; next }
        $3 == "C" && ($1 in get) { if ($5 == 0 || $6 > 0) done++; else cut++; delete get[$1] }
        END { print done + 0, cut + 0 }' /tmp/usbmon)
    COMPLETED=$((COMPLETED + ${counts% *})) CUT=$((CUT + ${counts#* }))
}

# A reader's sysfs name as part of a variable name, in K (no fork: polling
# loops call it often).
key() { K=${1//[-.:]/_}; }

# The loops below sample every few milliseconds while the tool runs, and
# under an emulated CPU each process they start costs more than that: these
# read what they need with the shell alone.
# BOUND: the driver bound to the sysfs device $1, as its uevent says (none when
# there is none).
bound_driver() {
    BOUND=none
    { while IFS='=' read -r bd_key bd_value; do [ "$bd_key" = DRIVER ] && BOUND=$bd_value; done; } 2>/dev/null <"$1/uevent"
    return 0
}
# NOW_CS: the uptime in hundredths of a second.
uptime_cs() {
    read -r NOW_CS _ </proc/uptime
    uc_hundredths=${NOW_CS#*.}
    NOW_CS=$((${NOW_CS%.*} * 100 + ${uc_hundredths#0}))
}

# Whether the moment to stop the tool has come: $1 lines printed, or with
# "pause", 150 ms after the first reader's interface went to usbfs (the
# claim; the command follows at once, then the 500 ms pause), or with
# "reading", 1.5 s after it, well into the first GET_REPORT.
stop_due() {
    case $1 in
    pause | reading)
        if [ -z "$claimed_at" ]; then
            bound_driver "$USB/$DEV:1.0"
            [ "$BOUND" = usbfs ] && uptime_cs && claimed_at=$NOW_CS
            return 1
        fi
        after=15
        [ "$1" = reading ] && after=150
        uptime_cs
        [ $((NOW_CS - claimed_at)) -ge "$after" ]
        ;;
    *) [ "$(wc -l <$OUT)" -ge "$1" ] ;;
    esac
}

# Watches interface 0's driver of every reader while the tool runs, from its
# start (when /tmp/pid appears) to its end, and writes each reader's drivers
# in turn to /tmp/seen, one line per reader, starting from last_r, the one
# before the run. With $1 it sends STOP_SIG (default INT) once stop_due $1
# says so and, with STOP_DELAY_MS, that long after, and writes the moment to
# /tmp/stopped_at.
watch_tool() {
    i=0
    while [ ! -f /tmp/pid ] && [ $i -lt 1000 ]; do usleep 1000; i=$((i + 1)); done
    pid=$(cat /tmp/pid)
    stop=$1
    for r in $READERS; do
        key "$r"
        eval "seen_$K=\$last_$K"
    done
    # A hung tool must not take the remaining scenarios down with it.
    uptime_cs
    give_up=$((NOW_CS + 6000))
    note= claimed_at=
    while [ -e "/proc/$pid" ]; do
        uptime_cs
        if [ "$NOW_CS" -ge "$give_up" ]; then
            kill -KILL "$pid"
            note=" (killed: still running after 60 s)"
            break
        fi
        for r in $READERS; do
            key "$r"
            k=$K
            bound_driver "$USB/$r:1.0"
            d=$BOUND
            eval "[ \"\$d\" != \"\$last_$k\" ] && seen_$k=\"\$seen_$k \$d\" last_$k=\$d"
        done
        if [ -n "$stop" ] && stop_due "$stop"; then
            [ -z "${STOP_DELAY_MS:-}" ] || usleep $((STOP_DELAY_MS * 1000))
            read -r up _ </proc/uptime
            kill -"${STOP_SIG:-INT}" "$pid"
            echo "$up" >/tmp/stopped_at
            stop=
        fi
        usleep 10000
    done
    for r in $READERS; do
        key "$r"
        eval "echo \"$r \$seen_$K$note\""
    done >/tmp/seen
}

# Runs the tool (or PROGRAM) in the foreground: a command started in the
# background by a script ignores SIGINT, and the tool rightly keeps a signal
# its starter ignored. The watcher runs in the background instead. With
# PIPE_TO its stdout goes through that command first (`| head -n 1`), and
# RC is still its own status. Afterwards, for each reader r, SEEN_r lists
# interface 0's drivers in turn (the one before the run first, the one
# right after it ends last) and HID_r is its HID device's driver.
run_tool() {
    n=$1
    shift
    rm -f /tmp/pid /tmp/pid.new /tmp/seen /tmp/stopped_at /tmp/rc
    for r in $READERS; do
        key "$r"
        eval "last_$K=\$(iface_driver \$r)"
    done
    mon_start
    watch_tool "$n" &
    watcher=$!
    start='echo $$ >/tmp/pid.new && mv /tmp/pid.new /tmp/pid && exec "$0" "$@"'
    if [ -n "${PIPE_TO:-}" ]; then
        # shellcheck disable=SC2086
        { sh -c "$start" "${PROGRAM:-quodlin}" "$@" 2>$ERR; echo $? >/tmp/rc; } | $PIPE_TO >$OUT
        RC=$(cat /tmp/rc)
    else
        sh -c "$start" "${PROGRAM:-quodlin}" "$@" >$OUT 2>$ERR
        RC=$?
    fi
    wait $watcher
    claimed=0
    while read -r r seen; do
        after=$(iface_driver "$r")
        case "$seen" in
        *" $after" | "$after") ;;
        *) seen="$seen $after" ;;
        esac
        key "$r"
        eval "SEEN_$K=\"\$seen\" HID_$K=\$(hid_driver \$r)"
        case " $seen " in *" usbfs "*) claimed=1 ;; esac
    done </tmp/seen
    # The host checks that each report the devices gave was printed once.
    # A run through the hidraw node sends without a claim.
    case " $* " in *" --hidraw "*) claimed=1 ;; esac
    [ $claimed = 1 ] && [ "$PRINTED" != - ] && PRINTED=$((PRINTED + $(wc -l <$OUT)))
    # And the GET_REPORTs of the same runs, as usbmon saw them.
    if [ $claimed = 1 ]; then mon_stop count; else mon_stop; fi
    return 0
}

tool() { run_tool "" "$@"; }

# The program that links the library (tests/blackbox/library_caller.c) in
# place of the tool, with its arguments.
caller() { PROGRAM=quodlin_library_caller run_tool "" "$@"; }

# Like tool, with SIGINT (or STOP_SIG) once stop_due $1 says so. The shell
# that ran the tool says "Terminated" or "Hangup" on its stderr when the
# tool ends by those signals; that line is the shell's, not the tool's.
tool_interrupted() {
    run_tool "$@"
    grep -vx -e Terminated -e Hangup $ERR >/tmp/err.tool
    mv /tmp/err.tool $ERR
}

# Like tool, with SIGKILL once stop_due $1 says so. A report the reader gave
# may then never have been printed, so the host does not count them. The
# shell that ran the tool says "Killed" on its stderr; that line is the
# shell's, not the tool's.
tool_killed() {
    STOP_SIG=KILL run_tool "$@"
    PRINTED=-
    grep -vx Killed $ERR >/tmp/err.tool
    mv /tmp/err.tool $ERR
}

expect_status() { [ "$RC" = "$1" ] || fail "exit status $RC, expected $1"; }

expect_file() {
    printf '%s' "$2" >/tmp/expected
    cmp -s /tmp/expected "$3" && return
    fail "$1 differs; expected:"
    while IFS= read -r l; do fail "  |$l|"; done </tmp/expected
    fail "got:"
    while IFS= read -r l; do fail "  |$l|"; done <"$3"
}
expect_stdout() { expect_file stdout "$1" $OUT; }
expect_stderr() { expect_file stderr "$1" $ERR; }

# The tool never took these readers (default: all): usbhid held them all
# along.
expect_untouched() {
    for r in ${*:-$READERS}; do
        key "$r"
        eval "seen=\$SEEN_$K"
        [ "$seen" = usbhid ] || fail "interface 0 of $r went through '$seen', expected usbhid only"
    done
}

# usbhid before, usbfs (the tool's claim) while it ran, usbhid after, with
# hid-generic bound again on the HID device below it; on reader $1 (by
# default the only one).
expect_claimed_and_back() {
    r=${1:-$DEV}
    key "$r"
    eval "seen=\$SEEN_$K hid=\$HID_$K"
    case "$seen" in
    "usbhid "*" usbhid") ;;
    *) fail "interface 0 of $r went through '$seen', expected usbhid first and last" ;;
    esac
    case " $seen " in
    *" usbfs "*) ;;
    *) fail "interface 0 of $r never went to usbfs during the run: '$seen'" ;;
    esac
    [ "$hid" = hid-generic ] || fail "the HID device of $r has '$hid' after the run, expected hid-generic"
}

# After a kill ($1 says which, for the messages): usbhid before and usbfs (the
# tool's claim) while it ran, as on reader $DEV; then, within a limit that
# only catches a watcher that never acts, usbhid on interface 0 and
# hid-generic on its HID device again. Says on the console how long that took
# from the kill: REBOUND CASE MS.
expect_rebound() {
    key "$DEV"
    eval "seen=\$SEEN_$K"
    case "$seen" in
    usbhid" "*) ;;
    *) fail "interface 0 of $DEV went through '$seen', expected usbhid first${1:+ ($1)}" ;;
    esac
    case " $seen " in
    *" usbfs "*) ;;
    *) fail "interface 0 of $DEV never went to usbfs during the run: '$seen'${1:+ ($1)}" ;;
    esac
    killed=$(cat /tmp/stopped_at 2>/dev/null) || { fail "the tool was never killed${1:+ ($1)}"; return; }
    i=0
    while [ $i -lt 3000 ]; do
        bound_driver "$USB/$DEV:1.0"
        rb_hid=none
        if [ "$BOUND" = usbhid ]; then
            for h in "$USB/$DEV:1.0"/0003:*; do
                [ -e "$h" ] && { bound_driver "$h"; rb_hid=$BOUND; break; }
            done
        fi
        if [ "$rb_hid" = hid-generic ]; then
            read -r up _ </proc/uptime
            echo "$M: REBOUND $c $(awk -v a="$killed" -v b="$up" 'BEGIN { printf "%d", (b - a) * 1000 }')"
            return
        fi
        usleep 5000
        i=$((i + 1))
    done
    fail "interface 0 of $DEV has '$(iface_driver "$DEV")', its HID device '$(hid_driver "$DEV")', long after the kill${1:+ ($1)}"
}

# usbhid on interface 0 of reader $1 before and after the run, and
# hid-generic on its HID device afterwards: for an exchange too short for
# the sampling to see the claim.
expect_given_back() {
    r=${1:-$DEV}
    key "$r"
    eval "seen=\$SEEN_$K hid=\$HID_$K"
    case "$seen" in
    usbhid | "usbhid "*" usbhid") ;;
    *) fail "interface 0 of $r went through '$seen', expected usbhid first and last" ;;
    esac
    [ "$hid" = hid-generic ] || fail "the HID device of $r has '$hid' after the run, expected hid-generic"
}

# What a reader (by its channel, default 0: see channel_of) must have
# received: the SET_REPORT payloads of all runs, in order. The host checks
# it.
expect_received() {
    [ $# -eq 2 ] || set -- 0 "$1"
    eval "RECEIVED_$1=\"\${RECEIVED_$1:+\$RECEIVED_$1;}\$2\""
}

# At least $1 lines, each the endless reader's report for its read number.
expect_filler_lines() {
    n=0
    while IFS= read -r l; do
        want=$(printf '06 %02x %02x 5a a5 %02x %02x 01 ' $((n >> 8 & 255)) $((n & 255)) $((n & 255)) $((n >> 8 & 255)))
        [ "$l" = "$want" ] || { fail "line $n is |$l|, expected |$want|"; return; }
        n=$((n + 1))
    done <$OUT
    [ $n -ge "$1" ] || fail "only $n lines before the interrupt, expected at least $1"
}

# At least $1 lines: the reports of $2 first, as far as they go, then for
# each further line the endless reader's report for its read number.
expect_reply_then_filler() {
    printf '%s' "$2" >/tmp/expected
    exec 3</tmp/expected
    n=0
    while IFS= read -r l; do
        IFS= read -r want <&3 ||
            want=$(printf '06 %02x %02x 5a a5 %02x %02x 01 ' $((n >> 8 & 255)) $((n & 255)) $((n & 255)) $((n >> 8 & 255)))
        [ "$l" = "$want" ] || { fail "line $n is |$l|, expected |$want|"; break; }
        n=$((n + 1))
    done <$OUT
    exec 3<&-
    [ $n -ge "$1" ] || fail "only $n lines before the interrupt, expected at least $1"
}

# lsusb's view of the devices it lists with -d $1, as the tool names them.
lsusb_names() {
    # Leading zeros go as text: busybox awk would read 011 as octal.
    lsusb -d "$1" | awk '{ b = $2; d = $4; id = $6
        sub(/:$/, "", d); sub(/^0+/, "", b); sub(/^0+/, "", d)
        printf "vid_%s:pid_%s:bus_%s:device_%s\n", substr(id, 1, 4), substr(id, 6, 4), b, d }'
}

# ---- The scenarios -------------------------------------------------------------

. /cases.sh
# The runner may pick some of them.
[ -f /cases ] && . /cases
failed=0
for c in $CASES; do
    count=$(awk -v c="$c" '$1 == c { print $2 }' /readers)
    t0=$(uptime_s)
    FAILS= PRINTED=0 COMPLETED=0 CUT=0
    [ -n "$USBMON" ] || COMPLETED=-
    for s in 0 1 2 3 4 5 6 7; do unset "RECEIVED_$s"; done
    if ! wait_for_readers "$count"; then
        drivers=
        for r in $READERS; do drivers="$drivers $r:$(iface_driver "$r"),$(hid_driver "$r")"; done
        fail "expected $count readers with usbhid and hid-generic bound, have:${drivers:- none}"
    else
        "case_$c"
    fi
    t1=$(uptime_s)
    # What each reader should have received, for the host to check.
    for r in $READERS; do
        s=$(channel_of "$r")
        eval "echo \"$M: RECEIVED $c $s \$RECEIVED_$s\""
    done
    if [ -z "$FAILS" ]; then
        echo "$M: PASS $c $t0 $t1 $PRINTED $COMPLETED $CUT"
    else
        echo "$M: FAIL $c $t0 $t1 $PRINTED $COMPLETED $CUT$FAILS"
        failed=$((failed + 1))
    fi
    unplug_all
done
finish $failed
