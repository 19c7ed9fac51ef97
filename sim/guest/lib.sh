# SPDX-License-Identifier: MIT
# Shared by the scripts that build and boot the guest. POSIX sh. Whoever
# sources it sets $guest to this directory.

QEMU=${QEMU:-qemu-system-x86_64}
# depmod and modprobe live in sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
SKIP=77

die() { echo "vm: $*" >&2; exit 1; }

# Whether QEMU can run a machine here at all; says why not on stderr.
qemu_usable() {
    if ! command -v "$QEMU" >/dev/null 2>&1; then
        echo "vm: SKIP: $QEMU is not installed (Debian package qemu-system-x86)" >&2
        return 1
    fi
    # KVM hangs on these machines; TCG always works where QEMU does.
    if ! out=$(timeout 20 "$QEMU" -accel tcg -machine q35 -display none -monitor none \
            -serial none -nodefaults -S -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
            -qmp stdio </dev/null 2>&1 <<'QMP'
{"execute":"qmp_capabilities"}
{"execute":"quit"}
QMP
); then
        echo "vm: SKIP: $QEMU cannot start a machine here:" >&2
        printf '%s\n' "$out" | tail -n 5 >&2
        return 1
    fi
    return 0
}

# Where the guest kernel is kept between runs, for the guest tests and the
# demo alike: $QUODLIN_VM_CACHE, or the user's cache directory.
vm_cache() {
    if [ -n "${QUODLIN_VM_CACHE:-}" ]; then
        printf '%s\n' "$QUODLIN_VM_CACHE"
    else
        printf '%s\n' "${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/quodlin/vm"
    fi
}

# What the guest loads, in this order; each one's dependencies come first.
# usbmon shows the guest tests which transfers the guest's host controller
# completed.
GUEST_MODULES="usb-common usbcore xhci-hcd xhci-pci hid usbhid hid-generic usbmon"

# The kernel the cache holds, with these modules: prints its directory, or
# fails. Its .complete names the modules it was fetched with.
cached_kernel() {
    [ -f "$1/current" ] || return 1
    dir="$1/$(cat "$1/current")"
    [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$GUEST_MODULES" ] || return 1
    printf '%s\n' "$dir"
}

# The guest kernel, fetched into the cache when it is not there yet.
# Prints its directory.
guest_kernel() {
    cached_kernel "$1" && return 0
    "$guest/fetch-kernel" "$1" >&2 || return $?
    cached_kernel "$1"
}

# Starts the simulator with $2 channels, sockets $3/reader0..., serving the
# devices described after $4 (the trace directory), logging to $1. Sets
# SIM_PID; fails when a socket does not appear.
start_sim() {
    log=$1 channels=$2 sockdir=$3 traces=$4
    shift 4
    mkdir -p "$traces"
    set -- --trace-dir "$traces" ${SIM_VERBOSE:+--verbose} "$@"
    # The sockets go first, in channel order.
    k=$channels
    while [ $k -gt 0 ]; do
        k=$((k - 1))
        set -- --socket "$sockdir/reader$k" "$@"
    done
    "$SIM" "$@" 2>"$log" &
    SIM_PID=$!
    i=0
    while [ ! -S "$sockdir/reader$((channels - 1))" ] || [ ! -S "$sockdir/reader0" ]; do
        if ! kill -0 "$SIM_PID" 2>/dev/null || [ $i -ge 100 ]; then
            cat "$log" >&2
            return 1
        fi
        sleep 0.1
        i=$((i + 1))
    done
}

# Waits a little for the simulator to see QEMU go, then makes sure it has.
stop_sim() {
    i=0
    while kill -0 "$SIM_PID" 2>/dev/null && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
}

# The port of each channel, one line "K PORT" per channel, for $1 channels
# whose chosen ports are $2 (space-separated, one per channel: a chain a
# scenario chose, such as 5 or 9.3, or - for none). QEMU's keyboard has port
# 1; a channel that chose nothing gets the lowest root port that nothing
# else uses. A chain of two sits behind a QEMU usb-hub at its first port.
channel_ports() {
    n=$1 chosen=$2
    used=" 1 "
    for c in $chosen; do
        [ "$c" = - ] || used="$used${c%%.*} "
    done
    next=2 k=0
    set -- $chosen
    while [ $k -lt "$n" ]; do
        c=${1:--}
        [ $# -gt 0 ] && shift
        if [ "$c" = - ]; then
            while case $used in *" $next "*) true ;; *) false ;; esac; do next=$((next + 1)); done
            c=$next
            used="$used$c "
        fi
        echo "$k $c"
        k=$((k + 1))
    done
}

# Boots the guest with QEMU's keyboard and $3 simulated readers' channels
# (sockets $4/reader0...) on one xHCI controller, each at the port that
# channel_ports gives for the chosen ports in $CHANNEL_CHAINS; the serial
# console goes to stdout. Returns QEMU's status: (guest rc << 1) | 1 through
# isa-debug-exit, 124 when it ran out of time ($5 seconds; 0 for no limit).
# With GUEST_CONSOLE=terminal the console is the terminal both ways instead,
# a ^C going to the guest (tools/demo --shell).
boot_guest() {
    kdir=$1 initrd=$2 channels=$3 sockdir=$4 limit=$5
    ports=$(channel_ports "$channels" "${CHANNEL_CHAINS:-}")
    if [ "${GUEST_CONSOLE:-}" = terminal ]; then
        set -- -chardev stdio,id=console,signal=off -serial chardev:console
        # QEMU reads the terminal from its foreground.
        console_in=/dev/stdin foreground=--foreground
    else
        set -- -serial stdio
        console_in=/dev/null foreground=
    fi
    hubs=" "
    while read -r k port; do
        case $port in
        *.*)
            case $hubs in
            *" ${port%%.*} "*) ;;
            *)
                hubs="$hubs${port%%.*} "
                set -- "$@" -device "usb-hub,bus=xhci.0,port=${port%%.*}"
                ;;
            esac
            ;;
        esac
        set -- "$@" -chardev "socket,id=reader$k,path=$sockdir/reader$k" \
            -device "usb-redir,chardev=reader$k,bus=xhci.0,port=$port"
    done <<EOF
$ports
EOF
    timeout $foreground "$limit" "$QEMU" -accel tcg -m 256M -nodefaults -no-reboot \
        -display none -monitor none \
        -kernel "$kdir/vmlinuz" -initrd "$initrd" \
        -append "console=ttyS0 panic=-1 quiet loglevel=3" \
        -device qemu-xhci,id=xhci,p2=15,p3=15 \
        -device usb-kbd,bus=xhci.0,port=1 \
        "$@" \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 <"$console_in"
}

now_s() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
