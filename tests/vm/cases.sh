# The scenarios of one boot, in order. Sourced by the guest's /init, which
# runs them, and by the runner on the host, which serves their devices and
# checks what each device received.
#
# Per case NAME:
#   device_NAME the simulator's device: a scenario of the device model, with
#              optional changes (see usbredir_sim.cpp)
#   id_NAME    vendor:product of that device, for the guest to find it
#   sets_NAME  the payloads of the SET_REPORTs the device must receive, one
#              per ';' (empty: none at all)
#   case_NAME  the guest side: runs the tool and checks it, see /init
# The tool's replies below are the model's scripted reports: a change there
# shows up here as a failure, not as a silent pass. Every line the tool
# prints ends with a space.

CASES="list keyboard review_all near_miss short_read chunks stall_write stall_read endless_sigint no_match second_pid"

REPLY_LINES='06 02 01 02 41 42 03 47 
10 20 30 40 50 60 70 80 
15 00 00 00 00 00 00 00 
'
NAK_LINE='15 00 00 00 00 00 00 00 
'

device_list=one id_list=0acd:0520 sets_list=
case_list() {
    tool
    expect_status 0
    expect_stdout "$(lsusb_names 0acd:0520)
"
    expect_stderr ''
    expect_untouched
}

# QEMU's own HID keyboard, which no one here wrote, found by its ids.
device_keyboard=one id_keyboard=0acd:0520 sets_keyboard=
case_keyboard() {
    tool -v0627 -p1
    expect_status 0
    expect_stdout "$(lsusb_names 0627:0001)
"
    expect_stderr ''
    expect_untouched
}

device_review_all=reply id_review_all=0acd:0520 sets_review_all='02 52 1f 03 4c'
case_review_all() {
    tool -creview_all
    expect_status 0
    expect_stdout "$REPLY_LINES"
    expect_stderr ''
    expect_claimed_and_back
}

# Only 15 and seven zeros ends the reply.
device_near_miss=near_miss id_near_miss=0acd:0520 sets_near_miss='02 52 1f 03 4c'
case_near_miss() {
    tool -creview_all
    expect_status 0
    expect_stdout '15 00 00 00 00 00 00 01 
00 15 00 00 00 00 00 00 
15 00 00 00 00 00 00 00 
'
    expect_stderr ''
    expect_claimed_and_back
}

# Short control reads through the real host controller: what the device
# did not send is printed as zeros, and a lone 15 ends the reply.
device_short_read=short_read id_short_read=0acd:0520 sets_short_read='02 52 1f 03 4c'
case_short_read() {
    tool -creview_all
    expect_status 0
    expect_stdout 'aa bb cc dd ee ff 11 22 
01 02 03 00 00 00 00 00 
15 00 00 00 00 00 00 00 
'
    expect_stderr ''
    expect_claimed_and_back
}

# Nine bytes go out as 8 and 1; the last one is the check byte over the
# first eight (01^02^...^08 = 08).
device_chunks=one id_chunks=0acd:0520 sets_chunks='01 02 03 04 05 06 07 08;08'
case_chunks() {
    tool '-h01 02 03 04 05 06 07 08 ff'
    expect_status 0
    expect_stdout "$NAK_LINE"
    expect_stderr ''
    expect_claimed_and_back
}

# LIBUSB_ERROR_PIPE is -9: exit status 247. The stall comes late enough for
# the guest to see the claim that a quick failure would hide.
device_stall_write=one+stall-write:0+delay:300 id_stall_write=0acd:0520 sets_stall_write='02 52 1f 03 4c'
case_stall_write() {
    tool -creview_all
    expect_status 247
    expect_stdout ''
    expect_stderr 'fail to write data.
'
    expect_claimed_and_back
}

device_stall_read=reply+stall-read:1 id_stall_read=0acd:0520 sets_stall_read='02 52 22 03 71'
case_stall_read() {
    tool -cget_version
    expect_status 247
    expect_stdout '06 02 01 02 41 42 03 47 
'
    expect_stderr 'fail to read data.
'
    expect_claimed_and_back
}

# The reader never ends its reply; SIGINT after a few lines must still give
# the interface back to usbhid, and the tool dies of the signal (128 + 2).
device_endless_sigint=endless id_endless_sigint=0acd:0520 sets_endless_sigint='02 52 1f 03 4c'
case_endless_sigint() {
    tool_interrupted 5 -creview_all
    expect_status 130
    expect_filler_lines 5
    expect_stderr ''
    expect_claimed_and_back
}

device_no_match=one id_no_match=0acd:0520 sets_no_match=
case_no_match() {
    tool -dvid_0acd:pid_0520:bus_99 -creview_all
    expect_status 252
    expect_stdout ''
    expect_stderr 'Device not found: vid_0acd:pid_0520:bus_99
'
    expect_untouched
}

# A second product of the vendor: listed and used only when asked for.
device_second_pid=reply+pid:0521 id_second_pid=0acd:0521 sets_second_pid='02 52 1f 03 4c'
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
    expect_status 0
    expect_stdout "$REPLY_LINES"
    expect_stderr ''
    expect_claimed_and_back
}
