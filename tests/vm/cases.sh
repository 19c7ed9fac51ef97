# SPDX-License-Identifier: MIT
# The scenarios of one boot, in order. Sourced in the guest by checks.sh, which
# runs them, and by the runner on the host, which serves their devices.
#
# Per case NAME:
#   device_NAME  the simulator's devices: a scenario of the device model,
#                with optional changes (see sim/usbredir/main.cpp)
#   case_NAME    the guest side: runs the tool and checks it (see checks.sh).
#                expect_received names the SET_REPORT payloads a reader must
#                have received; the host checks them, and that a reader
#                not named received none.
# The tool's replies below are the model's scripted reports: a change there
# shows up here as a failure, not as a silent pass. Every line the tool
# prints ends with a space.

CASES="descriptors list root_hub keyboard review_all near_miss short_read chunks stall_write stall_read endless_sigint
  endless_sigquit
  silent_read_sigint no_match second_pid three_same mixed hidraw_review_all hidraw_chunks hidraw_stall_write
  hidraw_selector hidraw_sigkill six_at_once no_sysfs_three_at_once no_sysfs_killed_in_pause killed_mid_reply
  killed_in_pause killed_twenty caller_head caller_timer
  caller_timer_hidraw caller_killed_in_pause caller_killed_twenty caller_forked_worker caller_cloned_worker
  caller_forked_exchanges caller_forked_hidraw
  long_sysfs by_port_and_serial replug_wait replug_port json_records all_two_readers profile_on_plug"

REPLY_LINES='06 02 01 02 41 42 03 47 
10 20 30 40 50 60 70 80 
15 00 00 00 00 00 00 00 
'
NAK_LINE='15 00 00 00 00 00 00 00 
'
REV_ALL='02 52 1f 03 4c'

# The tool's good end with a reader: status 0, these reply lines ($1), no
# message, the interface back with usbhid, and these payloads received ($2).
expect_good_exchange() {
    expect_status 0
    expect_stdout "$1"
    expect_stderr ''
    expect_claimed_and_back
    expect_received "$2"
}

# The guest kernel read the reader's descriptors over the bus; they are the
# model's bytes (/descriptors, from the simulator): the device's sysfs
# `descriptors` file (device descriptor and configuration), and the report
# descriptor of the HID device usbhid made, which /sys/bus/hid/devices
# lists. lsusb cannot show the latter while usbhid is bound.
device_descriptors=one
case_descriptors() {
    want=$(sed -n 1p /descriptors)
    got=$(hex_of "$USB/$DEV/descriptors")
    [ "$got" = "$want" ] || fail "sysfs descriptors of $DEV: [$got], the reader serves [$want]"
    want=$(sed -n 2p /descriptors)
    got=
    for h in /sys/bus/hid/devices/*; do
        case $(readlink -f "$h") in */$DEV:1.0/*) got=$(hex_of "$h/report_descriptor") ;; esac
    done
    [ "$got" = "$want" ] || fail "report descriptor of $DEV: [$got], the reader serves [$want]"
    # --descriptor reads those bytes as the guest's hid-generic has them,
    # without taking the reader.
    tool --descriptor
    expect_status 0
    expect_stdout "$(lsusb_names 0acd:0520)
$(sixteen_a_line "$want")
$READER_ITEMS"
    expect_stderr ''
    expect_untouched
}

# Hex bytes "06 00 ff ..." as --descriptor writes them: 16 a line, each
# followed by a space.
sixteen_a_line() {
    echo "$1" | awk '{ for (i = 1; i <= NF; i++) { printf "%s ", $i; if (i % 16 == 0 || i == NF) printf "\n" } }'
}

# The items and summary of the reader's report descriptor.
READER_ITEMS='Usage Page (Vendor Defined 0xFF00)
Usage (0x01)
Collection (Application)
  Logical Minimum (0)
  Logical Maximum (255)
  Report Size (8)
  Report Count (8)
  Usage (0x01)
  Input (Data,Var,Abs)
  Usage (0x02)
  Feature (Data,Var,Abs)
End Collection
Input report 0: 8 bytes
Feature report 0: 8 bytes
'

# Through the hidraw node (--hidraw) usbhid keeps interface 0 at every
# sample taken while the tool runs and afterwards, with hid-generic on its
# HID device; on reader $1 (by default all of them).
expect_kept() {
    expect_untouched "$@"
    for r in ${*:-$READERS}; do
        key "$r"
        eval "hid=\$HID_$K"
        [ "$hid" = hid-generic ] || fail "the HID device of $r has '$hid' after the run, expected hid-generic"
    done
}

device_list=one
case_list() {
    tool
    expect_status 0
    expect_stdout "$(lsusb_names 0acd:0520)
"
    expect_stderr ''
    expect_untouched
}

# The devices on bus $1, each as its sysfs name and address.
bus_devices() {
    for d in /sys/bus/usb/devices/*; do
        [ "$(cat "$d/busnum" 2>/dev/null)" = "$1" ] && echo "${d##*/}:$(cat "$d/devnum")"
    done
}

# bus_1:device_1 is always a root hub. Taking its interface 0 from the hub
# driver would cut off every device on the bus, and they would come back at
# new addresses. It is passed over, and nothing else matches: early in the
# boot no device has an address from 10 to 19, which the selector's
# substring would match too.
device_root_hub=one
case_root_hub() {
    before=$(bus_devices 1)
    case "$before" in
    *:1[0-9] | *:1[0-9]"
"*) fail "a device on bus 1 matches bus_1:device_1 by its address: $before"; return ;;
    esac
    tool -dbus_1:device_1 -creview_all
    expect_status 252
    expect_stdout ''
    expect_stderr 'Device not found: bus_1:device_1
'
    expect_untouched
    # A bus that was cut off takes a moment to come back.
    usleep 500000
    after=$(bus_devices 1)
    [ "$after" = "$before" ] || fail "bus 1 was enumerated again: before: $(echo $before), after: $(echo $after)"
    hub=$(readlink /sys/bus/usb/devices/1-0:1.0/driver)
    [ "${hub##*/}" = hub ] || fail "the root hub's interface 0 is driven by '${hub##*/}', expected hub"
}

# QEMU's own HID keyboard, which no one here wrote, found by its ids.
device_keyboard=one
case_keyboard() {
    tool -v0627 -p1
    expect_status 0
    expect_stdout "$(lsusb_names 0627:0001)
"
    expect_stderr ''
    expect_untouched
    # Its report descriptor, as the kernel has it, ends with a boot
    # keyboard's reports: 8 bytes in, the LEDs' byte out.
    tool -v0627 -p1 --descriptor
    expect_status 0
    expect_stderr ''
    [ "$(sed -n 1p $OUT)" = "$(lsusb_names 0627:0001)" ] || fail "--descriptor: first line $(sed -n 1p $OUT)"
    want=
    for h in /sys/bus/hid/devices/*; do
        grep -qx 'HID_ID=0003:00000627:00000001' "$h/uevent" && want=$(hex_of "$h/report_descriptor")
    done
    [ -n "$want" ] || fail "the keyboard's HID device is not in /sys/bus/hid/devices"
    lines=$((($(echo $want | wc -w) + 15) / 16))
    [ "$(sed -n "2,$((lines + 1))p" $OUT)" = "$(sixteen_a_line "$want")" ] ||
        fail "--descriptor of the keyboard: $(sed -n "2,$((lines + 1))p" $OUT), sysfs has [$want]"
    [ "$(tail -n 2 $OUT)" = 'Input report 0: 8 bytes
Output report 0: 1 byte' ] || fail "--descriptor of the keyboard: $(tail -n 2 $OUT)"
    expect_untouched
}

device_review_all=reply
case_review_all() {
    tool -creview_all
    expect_good_exchange "$REPLY_LINES" "$REV_ALL"
}

# Only 15 and seven zeros ends the reply.
device_near_miss=near_miss
case_near_miss() {
    tool -creview_all
    expect_good_exchange '15 00 00 00 00 00 00 01 
00 15 00 00 00 00 00 00 
15 00 00 00 00 00 00 00 
' "$REV_ALL"
}

# Short control reads through the real host controller: what the device
# did not send is printed as zeros, and a lone 15 ends the reply.
device_short_read=short_read
case_short_read() {
    tool -creview_all
    expect_good_exchange 'aa bb cc dd ee ff 11 22 
01 02 03 00 00 00 00 00 
15 00 00 00 00 00 00 00 
' "$REV_ALL"
}

# Nine bytes go out as 8 and 1; the last one is the check byte over the
# first eight (01^02^...^08 = 08).
device_chunks=one
case_chunks() {
    tool '-h01 02 03 04 05 06 07 08 ff'
    expect_good_exchange "$NAK_LINE" '01 02 03 04 05 06 07 08;08'
}

# LIBUSB_ERROR_PIPE is -9: exit status 247. The stall comes late enough for
# the guest to see the claim that a quick failure would hide.
device_stall_write=one+stall-write:0+delay:300
case_stall_write() {
    tool -creview_all
    expect_status 247
    expect_stdout ''
    expect_stderr 'fail to write data.
'
    expect_claimed_and_back
    expect_received "$REV_ALL"
}

device_stall_read=reply+stall-read:1
case_stall_read() {
    tool -cget_version
    expect_status 247
    expect_stdout '06 02 01 02 41 42 03 47 
'
    expect_stderr 'fail to read data.
'
    expect_claimed_and_back
    expect_received '02 52 22 03 71'
}

# The reader never ends its reply; SIGINT after a few lines must still give
# the interface back to usbhid, and the tool dies of the signal (128 + 2).
device_endless_sigint=endless
case_endless_sigint() {
    tool_interrupted 5 -creview_all
    expect_status 130
    expect_filler_lines 5
    expect_stderr ''
    expect_claimed_and_back
    expect_received "$REV_ALL"
}

# SIGQUIT (Ctrl-\ at a terminal) is a stop as SIGINT is: the tool gives
# the interface back itself, as its steps show, before it dies of the
# signal (128 + 3), with no core file where the limit is 0. A shell that
# ran the tool says "Quit" on its stderr; that line is the shell's.
device_endless_sigquit=endless
case_endless_sigquit() {
    ulimit -c 0
    STOP_SIG=QUIT tool_interrupted 5 --verbose -creview_all
    grep -vx -e Quit $ERR >/tmp/err.tool
    mv /tmp/err.tool $ERR
    expect_status 131
    expect_filler_lines 5
    grep -qx 'quodlin: gave interface 0 back' $ERR || fail "the tool did not give the interface back itself: $(cat $ERR)"
    [ "$(tail -n 1 $ERR)" = 'quodlin: exit 131: ended by SIGQUIT' ] || fail "last step: $(tail -n 1 $ERR)"
    expect_claimed_and_back
    expect_received "$REV_ALL"
}

# The reader leaves the first GET_REPORT unanswered. One SIGINT, well after
# the 500 ms pause, cancels it through the guest's host controller; the tool
# dies of the signal with usbhid and hid-generic bound again.
device_silent_read_sigint=reply+silent-read:0
case_silent_read_sigint() {
    tool_interrupted reading -creview_all
    expect_status 130
    expect_stdout ''
    expect_stderr ''
    expect_claimed_and_back
    expect_received "$REV_ALL"
}

# LIBUSB_ERROR_NO_DEVICE is -4: exit status 252.
device_no_match=one
case_no_match() {
    tool -dvid_0acd:pid_0520:bus_99 -creview_all
    expect_status 252
    expect_stdout ''
    expect_stderr 'Device not found: vid_0acd:pid_0520:bus_99
'
    expect_untouched
}

# A second product of the vendor: listed and used only when asked for.
device_second_pid=reply+pid:0521
case_second_pid() {
    tool
    expect_status 0
    expect_stdout ''
    tool -p0521
    expect_status 0
    expect_stdout "$(lsusb_names 0acd:0521)
"
    tool -creview_all
    expect_status 252
    expect_stderr 'Device not found: vid_0acd:pid_0520
'
    expect_untouched
    tool -p0521 -creview_all
    expect_good_exchange "$REPLY_LINES" "$REV_ALL"
}

# Three readers with the same ids: all listed in the order lsusb lists them,
# the first listed opened by default, any one by its full name.
device_three_same=three_same
case_three_same() {
    tool
    expect_status 0
    expect_stdout "$(lsusb_names 0acd:0520)
"
    expect_untouched
    first=$(reader_named "$(head -n 1 $OUT)")
    last=$(reader_named "$(tail -n 1 $OUT)")
    [ -n "$first" ] && [ -n "$last" ] && [ "$first" != "$last" ] || fail "cannot tell the readers apart: $(cat $OUT)"

    tool -creview_all
    expect_status 0
    expect_stdout "$NAK_LINE"
    expect_claimed_and_back "$first"
    expect_untouched $(others_than "$first")
    expect_received "$(channel_of "$first")" "$REV_ALL"

    tool "-d$(name_of "$last")" -cget_version
    expect_status 0
    expect_stdout "$NAK_LINE"
    expect_claimed_and_back "$last"
    expect_untouched $(others_than "$last")
    expect_received "$(channel_of "$last")" '02 52 22 03 71'
}

# Readers among other products and vendors. The selector is a substring of
# the name at any place: pid_0520:bus_1 takes the first device of product
# 0520 on bus 1, whatever its vendor.
device_mixed=mixed
case_mixed() {
    tool
    expect_status 0
    expect_stdout "$(lsusb_names 0acd:0520)
"
    tool -px
    expect_status 0
    expect_stdout "$(lsusb_names 0acd:)
"
    tool -v1234
    expect_status 0
    expect_stdout "$(lsusb_names 1234:0520)
"
    expect_untouched

    first=$(reader_named "$(lsusb_names :0520 | head -n 1)")
    tool -dpid_0520:bus_1 -creview_all
    expect_status 0
    expect_stdout "$NAK_LINE"
    expect_claimed_and_back "$first"
    expect_untouched $(others_than "$first")
    expect_received "$(channel_of "$first")" "$REV_ALL"
}

# ---- Through the hidraw node -----------------------------------------------------
# The reader sees the same requests and pause as above (the host checks its
# trace); only usbhid's polling of the interrupt endpoint, while the node is
# open, is new to it.

device_hidraw_review_all=reply
case_hidraw_review_all() {
    tool --hidraw -creview_all
    expect_status 0
    expect_stdout "$REPLY_LINES"
    expect_stderr ''
    expect_kept
    expect_received "$REV_ALL"
}

device_hidraw_chunks=one
case_hidraw_chunks() {
    tool '-h01 02 03 04 05 06 07 08 ff' --hidraw
    expect_status 0
    expect_stdout "$NAK_LINE"
    expect_stderr ''
    expect_kept
    expect_received '01 02 03 04 05 06 07 08;08'
}

# The stall comes back through usbhid as EPIPE: the same 247.
device_hidraw_stall_write=one+stall-write:0+delay:300
case_hidraw_stall_write() {
    tool --hidraw -creview_all
    expect_status 247
    expect_stdout ''
    expect_stderr 'fail to write data.
'
    expect_kept
    expect_received "$REV_ALL"
}

# The last of three readers by its bus and device numbers alone.
device_hidraw_selector=three_same
case_hidraw_selector() {
    tool
    last=$(reader_named "$(tail -n 1 $OUT)")
    [ -n "$last" ] || fail "cannot find the last reader listed: $(cat $OUT)"
    name=$(name_of "$last")
    tool "-d${name#*:pid_*:}" --hidraw -cget_version
    expect_status 0
    expect_stdout "$NAK_LINE"
    expect_stderr ''
    expect_kept
    expect_received "$(channel_of "$last")" '02 52 22 03 71'
}

# Killed in the middle of a reply that never ends: nothing was taken from
# usbhid, so nothing is left without it (128 + 9).
device_hidraw_sigkill=endless
case_hidraw_sigkill() {
    tool_killed 5 --hidraw -creview_all
    expect_status 137
    expect_filler_lines 5
    expect_stderr ''
    expect_kept
    expect_received "$REV_ALL"
}

# Six runs started together at one reader, three over usbfs and three
# through the hidraw node, as a cron job, a person and scripts may start
# them: they take turns, and each ends 0 with its whole reply. Says on the
# console how long all six took and how each ended: SIX CASE MS STATUSES.
device_six_at_once=reply
case_six_at_once() {
    rm -f /tmp/six.*
    mon_start
    read -r t0 _ </proc/uptime
    runs=
    for k in 1 2 3 4 5 6; do
        case $k in [135]) set -- -creview_all ;; *) set -- --hidraw -creview_all ;; esac
        (quodlin "$@" >/tmp/six.out.$k 2>/tmp/six.err.$k; echo $? >/tmp/six.rc.$k) &
        runs="$runs $!"
    done
    # shellcheck disable=SC2086
    wait $runs
    read -r t1 _ </proc/uptime
    mon_stop count
    statuses= received=
    for k in 1 2 3 4 5 6; do
        rc=$(cat /tmp/six.rc.$k)
        statuses="$statuses${statuses:+,}$rc"
        [ "$rc" = 0 ] || fail "run $k: exit status $rc, expected 0"
        [ "$(cat /tmp/six.out.$k; echo .)" = "$REPLY_LINES." ] ||
            fail "run $k printed [$(cat /tmp/six.out.$k)], expected the whole reply"
        [ ! -s /tmp/six.err.$k ] || fail "run $k said [$(cat /tmp/six.err.$k)]"
        PRINTED=$((PRINTED + $(wc -l </tmp/six.out.$k)))
        received="$received${received:+;}$REV_ALL"
    done
    echo "$M: SIX $c $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%d", (b - a) * 1000 }') $statuses"
    [ "$(iface_driver "$DEV")" = usbhid ] || fail "interface 0 of $DEV has '$(iface_driver "$DEV")' after the runs"
    [ "$(hid_driver "$DEV")" = hid-generic ] || fail "the HID device of $DEV has '$(hid_driver "$DEV")' after the runs"
    expect_received "$received"
}

# SIGKILL leaves the tool no way to hand the interface back: its watcher
# does, once the kernel has dropped the dead tool's claim. The tool dies of
# the signal (128 + 9), and what it printed is whole reports.
device_killed_mid_reply=endless
case_killed_mid_reply() {
    tool_killed 5 -creview_all
    expect_status 137
    expect_filler_lines 5
    expect_stderr ''
    expect_rebound
    expect_received "$REV_ALL"
}

# Killed after the command went out, in the 500 ms pause before the first
# read.
device_killed_in_pause=reply
case_killed_in_pause() {
    tool_killed pause -creview_all
    expect_status 137
    expect_stderr ''
    expect_rebound
    expect_received "$REV_ALL"
}

# Twenty kills at random moments of a long reply, one exchange after the
# other: each time the reader is back with usbhid before the next. $@ is
# what to run (the tool's arguments, or PROGRAM's).
kill_twenty_times() {
    k=1
    while [ $k -le 20 ]; do
        read -r up _ </proc/uptime
        n=$(awk -v s="${up%.*}${up#*.}$k" 'BEGIN { srand(s); print 1 + int(rand() * 40) }')
        tool_killed "$n" "$@"
        expect_status 137
        expect_stderr ''
        [ "$(wc -l <$OUT)" -ge "$n" ] || fail "kill $k: $(wc -l <$OUT) lines, expected at least $n"
        expect_rebound "kill $k, after $n lines"
        expect_received "$REV_ALL"
        k=$((k + 1))
    done
}

device_killed_twenty=endless
case_killed_twenty() { kill_twenty_times -creview_all; }

# ---- A program that links the library ----------------------------------------------

# `quodlin_library_caller send | head -n 1`: head leaves after one line of a reply
# that never ends. The write that meets the closed pipe raises SIGPIPE,
# which the library holds until usbhid has the reader back; then it kills
# the caller (128 + 13), with no watcher needed. How many reports the reader
# gave is not head's one line, so the host does not count them.
device_caller_head=endless
case_caller_head() {
    PIPE_TO='head -n 1' caller send
    PRINTED=-
    expect_status 141
    expect_filler_lines 1
    expect_stderr ''
    expect_claimed_and_back
    expect_received "$REV_ALL"
}

# A caller with a SIGALRM every 50 ms, as a GUI or a service has: the
# signals cut the pause's sleeps short, and the reader still gets the whole
# 500 ms before the first GET_REPORT (the host checks it in the trace).
device_caller_timer=reply
case_caller_timer() {
    caller send --timer-ms 50
    expect_status 0
    expect_stdout "$REPLY_LINES"
    expect_stderr 'result 0
'
    expect_claimed_and_back
    expect_received "$REV_ALL"
}

device_caller_timer_hidraw=reply
case_caller_timer_hidraw() {
    caller send --timer-ms 50 --hidraw
    expect_status 0
    expect_stdout "$REPLY_LINES"
    expect_stderr 'result 0
'
    expect_kept
    expect_received "$REV_ALL"
}

# SIGKILL leaves a program that links the library no way to hand the
# interface back either: the watcher the library started for it does, as
# the tool's does.
device_caller_killed_in_pause=reply
case_caller_killed_in_pause() {
    PROGRAM=quodlin_library_caller tool_killed pause send
    expect_status 137
    expect_stderr ''
    expect_rebound
    expect_received "$REV_ALL"
}

# Twenty kills of the library caller, as of the tool above.
device_caller_killed_twenty=endless
case_caller_killed_twenty() { PROGRAM=quodlin_library_caller kill_twenty_times send; }

# The library caller, making a worker as $1 says (--fork-worker,
# --clone-worker) once its exchange has interface 0 claimed, killed in the
# pause; WORKER is then the worker's pid, still alive (fails otherwise).
killed_with_worker() {
    rm -f /tmp/worker
    PROGRAM=quodlin_library_caller tool_killed pause send "$1" /tmp/worker
    expect_status 137
    expect_stderr ''
    WORKER=$(cat /tmp/worker 2>/dev/null)
    [ -n "$WORKER" ] && kill -0 "$WORKER" 2>/dev/null && return
    fail "the caller made no worker that still lives"
    return 1
}

# A pre-fork server: the caller forks a worker, without exec, once its
# exchange has interface 0 claimed, and is killed in the pause. The worker
# keeps neither the caller's usbfs file nor its turn: the claim goes with
# the caller, usbhid is bound again while the worker lives on, and the next
# run gets its turn at once instead of waiting out the 10 s.
device_caller_forked_worker=reply
case_caller_forked_worker() {
    killed_with_worker --fork-worker || return
    expect_rebound
    expect_received "$REV_ALL"
    ls -l /proc/"$WORKER"/fd 2>/dev/null | grep -e /dev/bus/usb -e /sys/devices >/tmp/kept &&
        fail "the worker kept the exchange's files: $(cat /tmp/kept)"
    tool -creview_all
    expect_good_exchange "$REPLY_LINES" "$REV_ALL"
    kill -KILL "$WORKER"
}

# The library caller with one thread in an exchange with the first of three
# readers forks, without exec, at each moment of $2 (library_caller forked,
# FORM $1): just after a step or a little later, or at a time. Each child sends
# to the second or the third reader, in turn. Every child's call returns
# with that reader's reply and result 0 (none waits on libusb as the
# parent left it), the parent's exchange is whole, and each reader got each
# command once. What the parent was doing at each fork, and how long each
# child took from its fork to its end (the children call one at a time)
# and its call alone, go to the log.
forked_children() {
    tool
    first=$(sed -n 1p $OUT) second=$(sed -n 2p $OUT) third=$(sed -n 3p $OUT)
    [ -n "$third" ] || { fail "three readers are not listed: $(cat $OUT)"; return; }
    rm -rf /tmp/forks && mkdir /tmp/forks
    # shellcheck disable=SC2086
    QUODLIN_VERBOSE=1 caller forked "$1" /tmp/forks "$first" "$second" "$third" -- $2
    expect_status 0
    expect_stdout "$NAK_LINE"
    grep -qx 'result 0' $ERR || fail "the parent's call did not return 0: $(cat $ERR)"
    n=0 to_second= to_third=
    for m in $2; do
        [ "$(cat /tmp/forks/$n.out 2>/dev/null; echo .)" = "$NAK_LINE." ] ||
            fail "child $n printed [$(cat /tmp/forks/$n.out 2>/dev/null)], expected the reply"
        [ "$(cat /tmp/forks/$n.err 2>/dev/null)" = 'result 0' ] ||
            fail "child $n said [$(cat /tmp/forks/$n.err 2>/dev/null)], expected result 0"
        grep -q "^child $n exited 0 in " $ERR || fail "child $n: $(grep "^child $n " $ERR)"
        PRINTED=$((PRINTED + $(wc -l </tmp/forks/$n.out)))
        if [ $((n % 2)) = 0 ]; then
            to_second="$to_second${to_second:+;}$REV_ALL"
        else
            to_third="$to_third${to_third:+;}$REV_ALL"
        fi
        n=$((n + 1))
    done
    echo "forks ($1): $(awk -v hidraw="${1%%-*}" '
        { sub(/^quodlin: /, "") }
        /^fork / { at[$2] = phase; next }
        /^child / { took[$2] = $3 == "hung" ? "hung" : $6 " ms (call " $(NF - 1) " ms)"; next }
        hidraw == "hidraw" && /^chose / { phase = "turn" }
        hidraw == "hidraw" && /^waited / { phase = "open" }
        hidraw == "hidraw" && /^opened / { phase = "pause" }
        hidraw != "hidraw" && /^opened / { phase = "turn" }
        hidraw != "hidraw" && /^waited / { phase = "claim" }
        hidraw != "hidraw" && /^claimed / { phase = "pause" }
        /^paused / { phase = "reply" }
        /^read 15 / { phase = "hand-back" }
        /^returned / { phase = "after" }
        BEGIN { phase = "open" }
        END { for (i = 0; i in at; i++) printf "%s %s; ", at[i], took[i] }' $ERR)"
    expect_received "$(channel_of "$(reader_named "$second")")" "$to_second"
    expect_received "$(channel_of "$(reader_named "$third")")" "$to_third"
    expect_received "$(channel_of "$(reader_named "$first")")" "$REV_ALL"
}

# Over usbfs, the children over usbfs too: forks in the open, the turn, the
# claim, after it, in the pause, the reply and the hand-back.
device_caller_forked_exchanges=three_same
case_caller_forked_exchanges() {
    forked_children usbfs-usbfs '@chose @chose+3000 @opened+300 @waited+300 @claimed+200 300000 @paused @paused+50
        @read_15 @gave'
}

# The parent over usbfs, the children through hidraw: finding the node
# goes through libusb too.
device_caller_forked_hidraw=three_same
case_caller_forked_hidraw() {
    forked_children usbfs-hidraw '@chose @chose+3000 @opened+300 @waited+300 @claimed+200 300000 @paused @paused+50
        @read_15 @gave'
}

# What no fork handler reaches: a worker made with a raw clone keeps the
# caller's usbfs file, and with it the claim, after the caller is killed.
# The watcher waits for as long as the worker lives, with no limit (here
# well past the 2 s it once gave up after), then has usbhid bound again.
device_caller_cloned_worker=reply
case_caller_cloned_worker() {
    killed_with_worker --clone-worker || return
    usleep 4000000
    drv=$(iface_driver "$DEV")
    [ "$drv" = usbfs ] || fail "interface 0 has '$drv' while the worker holds the claim, expected usbfs"
    kill -KILL "$WORKER"
    expect_rebound
    expect_received "$REV_ALL"
}

# ---- Several readers, and readers that move --------------------------------------

# A value as --long writes it: "-" for none or empty, every byte outside
# 0x21-0x7e, every backslash and every character a shell acts on as \xHH,
# and a lone - as \x2d.
long_value() {
    case $1 in
    '') echo - ;;
    -) echo '\x2d' ;;
    *) printf '%s' "$1" | od -A n -v -t u1 | awk -v special='!"#$&'"'"'()*;<>?[]^`{|}~' '
           { for (i = 1; i <= NF; i++) if ($i >= 33 && $i <= 126 && $i != 92 && index(special, sprintf("%c", $i)) == 0) printf "%c", $i; else printf "\\x%02x", $i }
           END { print "" }' ;;
    esac
}

# The --long line of reader $1, from sysfs alone.
long_line_of() {
    node=-
    for h in "$USB/$1:1.0"/*/hidraw/hidraw*; do [ -e "$h" ] && node=/dev/${h##*/}; done
    drv=$(iface_driver "$1")
    [ "$drv" = none ] && drv=-
    echo "$(name_of "$1") port=$1 serial=$(long_value "$(serial_of "$1")") driver=$drv hidraw=$node" \
        "manufacturer=$(long_value "$(cat "$USB/$1/manufacturer" 2>/dev/null)")" \
        "product=$(long_value "$(cat "$USB/$1/product" 2>/dev/null)")"
}

# What --long must print: a line from sysfs for each device the plain
# listing names, in its order.
expected_long() {
    tool "$@"
    while IFS= read -r name; do long_line_of "$(reader_named "$name")"; done <$OUT
}

# A command and its output on the console, for people reading the log.
show() {
    echo "$M: SHOW \$ quodlin $*"
    sed "s/^/$M: SHOW /" $OUT
    [ -s $ERR ] && sed "s/^/$M: SHOW (stderr) /" $ERR
    echo "$M: SHOW (exit status $RC)"
}

# --long agrees with sysfs for every reader: the port path, the serial
# number, interface 0's driver and its hidraw node; one reader is behind a
# hub QEMU makes. It opens nothing, so nothing is taken from usbhid.
device_long_sysfs=hubbed
case_long_sysfs() {
    want=$(expected_long)
    tool --long
    show --long
    expect_status 0
    expect_stdout "$want
"
    expect_stderr ''
    expect_untouched
    case $(cat $OUT) in *" port=1-9.3 "*) ;; *) fail "no reader at port 1-9.3 in: $(cat $OUT)" ;; esac
    # Narrowed to one reader by its port, the same line.
    tool --long --port=1-9.3
    expect_status 0
    expect_stdout "$(long_line_of 1-9.3)
"
}

# Each of two readers, one behind a hub, reached by its port path and by its
# serial number, and the other one never touched.
device_by_port_and_serial=hubbed
case_by_port_and_serial() {
    # run_tool has an r of its own.
    for one in $READERS; do
        for how in "--port=$one" "--serial=$(serial_of "$one")"; do
            tool "$how" -creview_all
            expect_status 0
            expect_stdout "$NAK_LINE"
            expect_stderr ''
            expect_claimed_and_back "$one"
            expect_untouched $(others_than "$one")
            expect_received "$(channel_of "$one")" "$REV_ALL"
        done
    done
    tool --port=1-9.4 -creview_all
    expect_status 252
    expect_stderr 'Device not found: vid_0acd:pid_0520 port=1-9.4
'
    expect_untouched
}

# Unplugs reader $1 and waits (bounded) for it to come back at the same port
# with a new device number, usbhid and hid-generic bound again.
replug() {
    old=$(cat "$USB/$1/devnum")
    echo 0 >"$USB/$1/bConfigurationValue"
    i=0
    while [ $i -lt 300 ]; do
        now=$(cat "$USB/$1/devnum" 2>/dev/null)
        if [ -n "$now" ] && [ "$now" != "$old" ] && [ "$(iface_driver "$1")" = usbhid ] &&
            [ "$(hid_driver "$1")" = hid-generic ]; then
            READERS=$(readers)
            return 0
        fi
        usleep 50000
        i=$((i + 1))
    done
    fail "reader $1 did not come back after its replug (device number $old, now '$now')"
    return 1
}

# A replug gives the reader a new device number: the name a script kept no
# longer reaches it, its port path still does.
device_replug_port=hubbed+replug
case_replug_port() {
    moved=1-9.3
    tool --long
    show --long
    before=$(name_of "$moved")
    tool --long "--port=$moved" -creview_all
    show --long "--port=$moved" -creview_all
    expect_status 0
    expect_claimed_and_back "$moved"
    expect_received "$(channel_of "$moved")" "$REV_ALL"
    replug "$moved" || return
    echo "$M: SHOW (reader $moved unplugged and plugged in again)"
    after=$(name_of "$moved")
    [ "$after" != "$before" ] || fail "the replug kept the name $before"
    want=$(expected_long)
    tool --long
    show --long
    expect_status 0
    expect_stdout "$want
"
    tool "-d$before" -creview_all
    show "-d$before" -creview_all
    expect_status 252
    expect_stderr "Device not found: $before
"
    tool "--port=$moved" -creview_all
    show "--port=$moved" -creview_all
    expect_status 0
    expect_stdout "$NAK_LINE"
    expect_stderr ''
    expect_claimed_and_back "$moved"
    expect_untouched $(others_than "$moved")
    expect_received "$(channel_of "$moved")" "$REV_ALL"
    # Each reader of a replug scenario comes back once: the other one too,
    # so that both are gone for good when the next scenario's come.
    replug 1-5
}

# --json and --records against the real kernel's usbhid and hidraw: report
# objects, then the end; the same reply decoded as settings records.
device_json_records=reply
case_json_records() {
    name=$(name_of "$DEV")
    tool --json -creview_all
    expect_status 0
    expect_stdout "{\"type\":\"report\",\"reader\":\"$name\",\"report\":\"06 02 01 02 41 42 03 47\"}
{\"type\":\"report\",\"reader\":\"$name\",\"report\":\"10 20 30 40 50 60 70 80\"}
{\"type\":\"report\",\"reader\":\"$name\",\"report\":\"15 00 00 00 00 00 00 00\"}
{\"type\":\"end\",\"reader\":\"$name\",\"status\":0,\"messages\":[]}
"
    expect_stderr ''
    expect_claimed_and_back
    expect_received "$REV_ALL"
    # The host counts stdout's lines as the reports printed: the end
    # object is none of them.
    PRINTED=$((PRINTED - 1))
    tool --hidraw --records -creview_all
    expect_status 0
    expect_stdout 'FID_01=41 42  // AB
'
    expect_stderr ''
    expect_kept
    expect_received "$REV_ALL"
    # One record line stands for the three reports read.
    PRINTED=$((PRINTED + 2))
}

# --all: the command to both readers at once, the one on a port of the
# controller and the one behind a hub, over usbfs and then through hidraw,
# each line after its reader's name; then a kill in the pause, after which
# each reader taken gets its driver back from a watcher of its own.
device_all_two_readers=hubbed
case_all_two_readers() {
    want=
    for r in $READERS; do want="$want$(name_of "$r") $NAK_LINE"; done
    want=$(printf '%s' "$want" | sort)
    tool --all -creview_all
    show --all -creview_all
    expect_status 0
    expect_stderr ''
    [ "$(sort $OUT)" = "$want" ] || fail "--all printed [$(cat $OUT)], expected each reader's line: [$want]"
    for r in $READERS; do
        expect_claimed_and_back "$r"
        expect_received "$(channel_of "$r")" "$REV_ALL"
    done
    tool --hidraw --all -cget_version
    show --hidraw --all -cget_version
    expect_status 0
    expect_stderr ''
    [ "$(sort $OUT)" = "$want" ] || fail "--all --hidraw printed [$(cat $OUT)], expected each reader's line: [$want]"
    expect_kept
    for r in $READERS; do expect_received "$(channel_of "$r")" '02 52 22 03 71'; done
    tool_killed pause --all -creview_all
    show --all -creview_all "(killed in the pause)"
    expect_status 137
    expect_stderr ''
    first=$DEV
    for r in $READERS; do
        key "$r"
        eval "seen=\$SEEN_$K"
        case " $seen " in
        *" usbfs "*)
            DEV=$r
            expect_rebound "reader $r, killed in the pause"
            expect_received "$(channel_of "$r")" "$REV_ALL"
            ;;
        *) [ "$r" != "$first" ] || fail "the first reader was never taken" ;;
        esac
    done
    DEV=$first
}

# What a container without /sys leaves the tool: libusb has the readers (here
# it listed them through sysfs), but no directory shows under
# /sys/bus/usb/devices. The interposer hides that from the tool alone.
without_sysfs() {
    LD_PRELOAD=/libquodlin_interpose.so QUODLIN_INTERPOSE_FAIL=sysfs_none "$@"
}

# Three runs at once over usbfs without sysfs take their turns on the usbfs
# node of the real kernel: each claim comes after the re-attach before it,
# so each ends 0 with its whole reply. One tells its steps.
device_no_sysfs_three_at_once=reply
case_no_sysfs_three_at_once() {
    rm -f /tmp/nos.*
    mon_start
    runs=
    for k in 1 2 3; do
        case $k in 1) set -- --verbose "--port=$DEV" -creview_all ;; *) set -- "--port=$DEV" -creview_all ;; esac
        (without_sysfs quodlin "$@" >/tmp/nos.out.$k 2>/tmp/nos.err.$k; echo $? >/tmp/nos.rc.$k) &
        runs="$runs $!"
    done
    # shellcheck disable=SC2086
    wait $runs
    mon_stop count
    received=
    for k in 1 2 3; do
        rc=$(cat /tmp/nos.rc.$k)
        [ "$rc" = 0 ] || fail "run $k without sysfs: exit status $rc, expected 0 [$(cat /tmp/nos.err.$k)]"
        [ "$(cat /tmp/nos.out.$k; echo .)" = "$REPLY_LINES." ] ||
            fail "run $k without sysfs printed [$(cat /tmp/nos.out.$k)], expected the whole reply"
        PRINTED=$((PRINTED + $(wc -l </tmp/nos.out.$k)))
        received="$received${received:+;}$REV_ALL"
    done
    grep -q '^quodlin: taking the turn on /dev/bus/usb/' /tmp/nos.err.1 ||
        fail "the run with --verbose did not say where it took its turn: [$(cat /tmp/nos.err.1)]"
    grep -qv '^quodlin: ' /tmp/nos.err.1 && fail "the run with --verbose said more than steps: [$(cat /tmp/nos.err.1)]"
    for k in 2 3; do
        [ ! -s /tmp/nos.err.$k ] || fail "run $k without sysfs said [$(cat /tmp/nos.err.$k)]"
    done
    [ "$(iface_driver "$DEV")" = usbhid ] || fail "interface 0 of $DEV has '$(iface_driver "$DEV")' after the runs"
    expect_received "$received"
}

# Killed in the pause without sysfs: the watcher hands interface 0 back
# through its own file of the usbfs node.
device_no_sysfs_killed_in_pause=reply
case_no_sysfs_killed_in_pause() {
    # The tool alone: the checks around it look at sysfs.
    printf '#!/bin/sh\nLD_PRELOAD=/libquodlin_interpose.so QUODLIN_INTERPOSE_FAIL=sysfs_none exec quodlin "$@"\n' \
        >/tmp/quodlin-without-sysfs
    chmod +x /tmp/quodlin-without-sysfs
    PROGRAM=/tmp/quodlin-without-sysfs tool_killed pause "--port=$DEV" -creview_all
    expect_status 137
    expect_stderr ''
    expect_rebound
    expect_received "$REV_ALL"
}

# A run that waits (--wait) for a reader that is away: unplugged, and
# plugged in again a second and a half later at the same port. Started once
# the reader has gone, the run takes it when it is back, by its serial
# number, as if it had been there.
device_replug_wait=hubbed+replug-after:1500
case_replug_wait() {
    moved=1-9.3
    serial=$(serial_of "$moved")
    echo 0 >"$USB/$moved/bConfigurationValue"
    i=0
    while [ -e "$USB/$moved" ] && [ $i -lt 300 ]; do
        usleep 10000
        i=$((i + 1))
    done
    [ ! -e "$USB/$moved" ] || { fail "reader $moved did not go when unplugged"; return; }
    # READERS still names it: the run's samples show it away, then taken.
    tool --wait=60 "--serial=$serial" -creview_all
    show --wait=60 "--serial=$serial" -creview_all
    expect_status 0
    expect_stdout "$NAK_LINE"
    expect_stderr ''
    key "$moved"
    eval "seen=\$SEEN_$K"
    case "$seen" in
    "none "*usbfs*" usbhid") ;;
    *) fail "interface 0 of $moved went through '$seen', expected away first, usbfs (the claim), usbhid last" ;;
    esac
    READERS=$(readers)
    [ -e "$USB/$moved" ] || fail "reader $moved is not back after the run"
    [ "$(iface_driver "$moved")" = usbhid ] || fail "interface 0 of $moved has '$(iface_driver "$moved")' after the run"
    expect_untouched $(others_than "$moved")
    expect_received "$(channel_of "$moved")" "$REV_ALL"
    # Bounded, and with nothing to come: not found once the bound has passed.
    tool --wait=1 --serial=QL-none -creview_all
    expect_status 252
    expect_stdout ''
    expect_stderr 'Device not found: vid_0acd:pid_0520 serial=QL-none
'
    # Each reader of a replug scenario comes back once: the other one too,
    # so that both are gone for good when the next scenario's come.
    replug 1-5
}

# ---- The profile sent on plug: the package's udev rule and unit ----------------
#
# udev here is the machine's own systemd-udevd, reading the package's rule
# alone (run adds it to the guest: mkinitramfs --udev-rule); there is no
# systemd to start the unit it asks for, so the case reads what udev asked
# (SYSTEMD_WANTS, in the properties of each event it sent out) and runs the
# unit's commands itself, as systemd would run them.

UDEV_LOG=/tmp/udev.monitor

# systemd-udevd, and `udevadm monitor` writing each event udev sent out,
# with its properties, to UDEV_LOG; returns once the monitor hears.
udev_start() {
    mkdir -p /run/udev /etc/quodlin
    systemd-udevd --daemon 2>/tmp/udevd.err || { fail "systemd-udevd did not start: $(cat /tmp/udevd.err)"; return 1; }
    udevadm monitor --udev --property >$UDEV_LOG 2>&1 &
    UDEV_MONITOR=$!
    udev_mark >/dev/null
}

udev_stop() {
    kill "$UDEV_MONITOR" 2>/dev/null
    wait "$UDEV_MONITOR" 2>/dev/null
    udevadm control --exit
    # The cases after this one run where udev does not, as all the others.
    rm -rf /run/udev
}

# Waits for udev to have sent out every event so far, then sends a change
# event of /dev/null's device through it and waits (bounded) for the monitor
# to have written it: what comes after the line count printed is later.
udev_mark() {
    udevadm settle --timeout=30
    before=$(grep -c '^DEVPATH=/devices/virtual/mem/null$' $UDEV_LOG)
    i=0
    while [ $i -lt 300 ]; do
        # Another mark a second until the monitor has one more, in case
        # the first went out before the monitor listened.
        [ $((i % 20)) = 0 ] && udevadm trigger --action=change /sys/devices/virtual/mem/null
        usleep 50000
        if [ "$(grep -c '^DEVPATH=/devices/virtual/mem/null$' $UDEV_LOG)" -gt "$before" ]; then
            # The rest of the mark's event.
            usleep 50000
            wc -l <$UDEV_LOG
            return 0
        fi
        i=$((i + 1))
    done
    echo "$M: udev's monitor never showed the mark event" >&2
    wc -l <$UDEV_LOG
}

# The events the monitor wrote from line $1 to line $2, the marks left out,
# one a line: ACTION SUBSYSTEM DEVTYPE NAME WANTS (NAME the device's last
# DEVPATH part; - for no DEVTYPE, and no SYSTEMD_WANTS).
udev_events() {
    sed -n "$(($1 + 1)),$2p" $UDEV_LOG | awk '
        function flush() {
            if (p["ACTION"] != "" && p["DEVPATH"] != "/devices/virtual/mem/null") {
                n = p["DEVPATH"]; sub(/.*\//, "", n)
                printf "%s %s %s %s %s\n", p["ACTION"], p["SUBSYSTEM"], p["DEVTYPE"] == "" ? "-" : p["DEVTYPE"], n,
                    p["SYSTEMD_WANTS"] == "" ? "-" : p["SYSTEMD_WANTS"]
            }
            split("", p)
        }
        /^$/ { flush(); next }
        /^[A-Z_0-9]+=/ { k = $0; sub(/=.*/, "", k); p[k] = substr($0, length(k) + 2) }
        END { flush() }'
}

# Checks the events of /tmp/events ($1 says what made them, for the log):
# udev asked for a unit on exactly the lines of $2 (ACTION SUBSYSTEM DEVTYPE
# NAME WANTS, one a line). The log shows the events of the USB devices and
# of what the kernel makes for a HID interface.
expect_wants() {
    echo "$M: UDEV $1:"
    awk '$2 == "usb" || $2 == "hid" || $2 == "hidraw" || $2 == "usbmisc"' /tmp/events | sed "s/^/$M: UDEV   /"
    awk '$5 != "-"' /tmp/events | sort >/tmp/wanted
    printf '%s' "$2" | sort >/tmp/want
    cmp -s /tmp/want /tmp/wanted ||
        fail "$1: udev asked for [$(cat /tmp/wanted | tr '\n' ';')], expected [$(cat /tmp/want | tr '\n' ';')]"
}

# The unit as the install writes it, for the guest's paths.
unit_file() {
    sed -e 's|@QUODLIN_BIN@|/usr/bin/quodlin|g' -e 's|@QUODLIN_PROFILE_CHECK@|/quodlin-profile-check|g' \
        -e 's|@QUODLIN_PROFILE@|/etc/quodlin/profile|g' '/quodlin-profile@.service.in'
}

# Runs what quodlin-profile@$1.service runs (/tmp/unit, from unit_file),
# as systemd would: if its condition holds, each ExecStartPre= then
# ExecStart=, %i the instance, each word an argument, up to the first that
# fails. Output to /tmp/unit-$1.out and .err, the status to /tmp/unit-$1.rc
# (- when the condition did not hold).
run_unit() {
    inst=$1 out=/tmp/unit-$1
    : >"$out.out"
    : >"$out.err"
    cond=$(sed -n 's/^ConditionPathExists=//p' /tmp/unit)
    [ -e "$cond" ] || { echo - >"$out.rc"; return; }
    grep -E '^(ExecStartPre|ExecStart)=' /tmp/unit | sed "s/^[A-Za-z]*=//; s/%i/$inst/g" >"$out.commands"
    rc=0
    while read -r line; do
        # shellcheck disable=SC2086
        set -- $line
        "$@" >>"$out.out" 2>>"$out.err" </dev/null || { rc=$?; break; }
    done <"$out.commands"
    echo "$rc" >"$out.rc"
}

PROFILE_COMMANDS='02 52 1f 03 4c;02 52 22 03 71'

# Unit $1 ran the profile: status 0, a reply a command, its story on stderr.
expect_profile_sent() {
    rc=$(cat "/tmp/unit-$1.rc")
    [ "$rc" = 0 ] || fail "quodlin-profile@$1: status $rc; stderr: $(cat "/tmp/unit-$1.err")"
    expect_file "quodlin-profile@$1 stdout" "$NAK_LINE$NAK_LINE" "/tmp/unit-$1.out"
    tail -n 1 "/tmp/unit-$1.err" | grep -qx 'quodlin: exit 0: success' ||
        fail "quodlin-profile@$1: its log does not end with the exit status: $(tail -n 1 "/tmp/unit-$1.err")"
    expect_received "$(channel_of "$1")" "$PROFILE_COMMANDS"
    sed "s/^/$M: UNIT quodlin-profile@$1: /" "/tmp/unit-$1.err" "/tmp/unit-$1.out"
}

# Two readers, one behind a hub: udev asks for the unit of each on its add
# event alone, at boot's coldplug and at a replug of both at once, and for
# none on the change events of a plain `udevadm trigger` nor on the events
# of the profile's own detach and re-attach; the unit's command, run for
# both at once, sends each the profile.
device_profile_on_plug=hubbed+replug
case_profile_on_plug() {
    unit_file >/tmp/unit
    udev_start || return
    wants="add usb usb_device 1-5 quodlin-profile@1-5.service
add usb usb_device 1-9.3 quodlin-profile@1-9.3.service
"
    # Coldplug, as systemd-udev-trigger.service runs it at boot.
    from=$(udev_mark)
    udevadm trigger --action=add
    udev_events "$from" "$(udev_mark)" >/tmp/events
    expect_wants "coldplug (udevadm trigger --action=add)" "$wants"
    grep -q '^add usb usb_interface 1-9.3:1.0 ' /tmp/events || fail "coldplug: no add event of 1-9.3:1.0"
    grep -q '^add hidraw - hidraw' /tmp/events || fail "coldplug: no add event of a hidraw node"

    # A plain trigger: change events, which ask for nothing.
    from=$(udev_mark)
    udevadm trigger
    udev_events "$from" "$(udev_mark)" >/tmp/events
    expect_wants "udevadm trigger (change)" ""
    grep -q '^change usb usb_device 1-5 ' /tmp/events || fail "udevadm trigger: no change event of 1-5"

    # No profile: nothing runs.
    rm -f /etc/quodlin/profile
    run_unit 1-5
    [ "$(cat /tmp/unit-1-5.rc)" = - ] || fail "quodlin-profile@1-5 ran without a profile: status $(cat /tmp/unit-1-5.rc)"

    # The profile, to both readers at once, as two units run it.
    printf '# The site'"'"'s settings\n\nreview_all\n02 52 22 03 00\n' >/etc/quodlin/profile
    from=$(udev_mark)
    run_unit 1-5 &
    first=$!
    run_unit 1-9.3
    wait $first
    udev_events "$from" "$(udev_mark)" >/tmp/events
    expect_wants "the profile's detach and re-attach on both readers" ""
    grep -q '^unbind usb usb_interface 1-5:1.0 ' /tmp/events || fail "the profile's detach: no unbind event of 1-5:1.0"
    grep -q '^add hidraw - hidraw' /tmp/events || fail "the profile's re-attach: no add event of a hidraw node"
    for r in 1-5 1-9.3; do expect_profile_sent "$r"; done

    # Both readers unplugged and plugged in again at once.
    from=$(udev_mark)
    old5=$(cat "$USB/1-5/devnum") old93=$(cat "$USB/1-9.3/devnum")
    echo 0 >"$USB/1-5/bConfigurationValue"
    echo 0 >"$USB/1-9.3/bConfigurationValue"
    i=0
    while [ $i -lt 300 ]; do
        n5=$(cat "$USB/1-5/devnum" 2>/dev/null) n93=$(cat "$USB/1-9.3/devnum" 2>/dev/null)
        [ -n "$n5" ] && [ "$n5" != "$old5" ] && [ -n "$n93" ] && [ "$n93" != "$old93" ] &&
            [ "$(hid_driver 1-5)" = hid-generic ] && [ "$(hid_driver 1-9.3)" = hid-generic ] && break
        usleep 50000
        i=$((i + 1))
    done
    [ $i -lt 300 ] || fail "the readers did not both come back after their replug"
    READERS=$(readers)
    udev_events "$from" "$(udev_mark)" >/tmp/events
    expect_wants "a replug of both readers" "$wants"
    grep -q '^remove usb usb_device 1-9.3 ' /tmp/events || fail "replug: no remove event of 1-9.3"
    grep -q '^bind usb usb_device 1-9.3 ' /tmp/events || fail "replug: no bind event of 1-9.3"

    # The replugged reader gets the profile again.
    run_unit 1-9.3
    expect_profile_sent 1-9.3

    # The runs above were not counted through run_tool.
    PRINTED=- COMPLETED=-
    udev_stop
}
