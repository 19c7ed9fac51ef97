#!/bin/bash
# SPDX-License-Identifier: MIT
# Checks a udev rules file the way udev would read it, since Debian 12's
# udevadm has no "verify": every line is KEY OP "VALUE" pairs joined by
# commas; match keys take == or !=, assignment keys =, += , -= or :=.
# With --quodlin it also checks that the file holds the reader's rules: one
# for its usbfs node and one for its hidraw node, each matching the device by
# its lowercase ids and opening the node to the seat's user and plugdev.
#   check-udev-rule.sh [--quodlin] FILE
set -u
want_quodlin=0
[ "${1:-}" = --quodlin ] && { want_quodlin=1; shift; }
file=$1
errors=0
fail() { printf '%s:%s: %s\n' "$file" "$lineno" "$*" >&2; errors=$((errors + 1)); }

match_keys='ACTION DEVPATH KERNEL KERNELS NAME SYMLINK SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS TAG TAGS TEST PROGRAM RESULT'
assign_keys='NAME SYMLINK OWNER GROUP MODE TAG RUN LABEL GOTO IMPORT OPTIONS'
is_in() { case " $2 " in *" $1 "*) return 0 ;; esac; return 1; }

declare -A seen=()
subsystems=
lineno=0 rules=0

# One rule of the reader's: its node opened to the seat's user and plugdev.
check_quodlin_rule() {
    expect() {
        [ "${seen[$1]-<none>}" = "$2" ] || fail "expected $1\"$2\", found ${seen[$1]-nothing}"
    }
    expect 'ATTRS{idVendor}==' 0acd
    expect 'ATTRS{idProduct}==' 0520
    expect 'TAG+=' uaccess
    expect 'GROUP=' plugdev
    expect 'MODE=' 0660
    subsystems="$subsystems ${seen[SUBSYSTEM==]-none}"
}
while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    case $line in '' | '#'*) continue ;; esac
    case $line in *\\) fail "line continuation: keep the rule on one line"; continue ;; esac
    rules=$((rules + 1))
    seen=()
    rest=$line
    while :; do
        rest=${rest#"${rest%%[! ]*}"}
        # KEY, an optional {attribute}, an operator and a double-quoted value.
        if [[ $rest =~ ^([A-Z_]+)(\{([^}]+)\})?(==|!=|\+=|-=|:=|=)\"([^\"]*)\"(.*)$ ]]; then
            key=${BASH_REMATCH[1]} attr=${BASH_REMATCH[3]} op=${BASH_REMATCH[4]}
            value=${BASH_REMATCH[5]} rest=${BASH_REMATCH[6]}
        else
            fail "not KEY OP \"VALUE\": $rest"
            break
        fi
        case $op in
        == | !=)
            if [ -n "$attr" ]; then
                is_in "$key" 'ATTR ATTRS ENV SYSCTL CONST' || fail "$key takes no {attribute}"
            else
                is_in "$key" "$match_keys" || fail "$key is not a match key"
            fi
            ;;
        *)
            if [ -n "$attr" ]; then
                is_in "$key" 'ATTR ENV SYSCTL RUN IMPORT' || fail "$key{$attr} cannot be assigned"
            else
                is_in "$key" "$assign_keys" || fail "$key cannot be assigned"
            fi
            [ "$key" = MODE ] && ! [[ $value =~ ^0?[0-7]{3}$ ]] && fail "MODE is not octal: $value"
            ;;
        esac
        seen["$key${attr:+{$attr\}}$op"]=$value
        [ -z "$rest" ] && break
        # Pairs are separated by a comma.
        if [[ $rest =~ ^\ *,(.*)$ ]]; then
            rest=${BASH_REMATCH[1]}
            [ -z "${rest// /}" ] && { fail "trailing comma"; break; }
        else
            fail "missing comma before: $rest"
            break
        fi
    done
    [ "$want_quodlin" = 1 ] && check_quodlin_rule
done <"$file"
[ "$rules" -gt 0 ] || { lineno=0; fail "no rule"; }

if [ "$want_quodlin" = 1 ]; then
    lineno=-
    [ "$subsystems" = " usb hidraw" ] ||
        fail "expected a rule for SUBSYSTEM usb, then one for hidraw; found:$subsystems"
    # uaccess only works when the rule runs before 73-seat-late.
    base=$(basename "$file")
    num=${base%%-*}
    [[ $num =~ ^[0-9]+$ ]] && [ "$((10#$num))" -lt 73 ] || fail "$base does not sort before 73-seat-late.rules"
fi
[ "$errors" = 0 ]
