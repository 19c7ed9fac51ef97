#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs a built tree the ways a user would and checks the result:
#   - `cmake --install` into a DESTDIR (at the build's prefix and at another
#     one): every file in place, the executable free of libquodlin.so, only
#     the public headers, the library's SONAME, version and exported symbols,
#     the .pc's ${prefix}-based paths;
#   - C and C++ programs built with `pkg-config --cflags --libs quodlin`
#     against the DESTDIR (clients.sh), and one that reaches for a hidden
#     helper and must not link;
#   - the same programs built by a CMake project with
#     find_package(quodlin MAJOR.MINOR REQUIRED) and quodlin::quodlin, and
#     the version file's answers (clients.sh);
#   - the man page lints clean and renders, and agrees with the binary;
#   - every section 3 page renders and lints clean, each exported function
#     has one, their examples build, and apropos finds them all (man3.sh);
#   - the udev rule's keys and operators;
#   - the bash completion, in a plain bash and with bash-completion loaded;
#   - with the build's black-box tests, the installed tool (at the build's
#     prefix and at another one) against the simulated reader: killed
#     mid-exchange, its watcher from the install gives the reader back, and
#     without that watcher it runs as before (installed_tool.sh).
# Everything stays under a DESTDIR of its own, so a quodlin installed on the
# machine changes nothing; packages.sh checks the Debian packages.
#
#   tests/install/run.sh BUILD_DIR
#
# Needs the Debian packages named below (checked first).
set -euo pipefail

[ $# = 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/report.sh
. "$here/report.sh"
need_tools <<'EOF'
cmake cmake
make make
lexgrog man-db
mandb man-db
apropos man-db
c++ g++
groff groff-base
man man-db
col bsdextrautils
nm binutils
readelf binutils
cc gcc
pkg-config pkg-config
timeout coreutils
EOF
build=$(cd "$1" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/quodlin-install.XXXXXX")
cleanup() {
    local rc=$?
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
major=${version%%.*}
prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
[ -n "$version" ] && [ -n "$prefix" ] && [ -n "$libdir" ] || {
    echo "$build does not look like a configured quodlin build" >&2
    exit 2
}
echo "quodlin $version, built in $build"

public_symbols="dev_open dev_request_stop dev_send_cmd dev_send_cmd_hidraw dev_send_cmd_to dev_send_cmd_vid_pid flock_delete
flock_new flock_print flock_set_value parseFlock printFid print_devs"
public_symbols=$(echo $public_symbols | tr ' ' '\n' | sort)

# shellcheck source=tests/install/clients.sh
. "$here/clients.sh"
# shellcheck source=tests/install/man3.sh
. "$here/man3.sh"
# shellcheck source=tests/install/installed_tool.sh
. "$here/installed_tool.sh"

# ---------------------------------------------------------------------------
# check_tree DEST PREFIX: everything `cmake --install` put under DEST/PREFIX.
check_tree() {
    local root=$1$2 lib
    lib=$root/$libdir
    local f
    for f in bin/quodlin share/man/man1/quodlin.1 lib/udev/rules.d/70-quodlin.rules \
        lib/udev/rules.d/70-quodlin-profile.rules lib/systemd/system/quodlin-profile@.service \
        libexec/quodlin/quodlin-profile-check \
        share/bash-completion/completions/quodlin include/quodlin/device.h \
        include/quodlin/settings.h "$libdir/pkgconfig/quodlin.pc" \
        "$libdir/cmake/quodlin/quodlin-config.cmake" "$libdir/cmake/quodlin/quodlin-config-version.cmake" \
        share/man/man3/libquodlin.3 "$libdir/libquodlin.so.$version" "$libdir/libquodlin$major/quodlin-watch"; do
        check "installed $2/$f" test -f "$root/$f"
    done
    check "bin/quodlin is executable" test -x "$root/bin/quodlin"
    # The unit names the programs and the profile of this very install.
    local etc=$2/etc
    [ "$2" = /usr ] && etc=/etc
    check "the profile unit runs $2/bin/quodlin on $etc/quodlin/profile, after the check" bash -c '
        grep -qx "ExecStart=$2/bin/quodlin --verbose --wait=10 --port=%i --commands=$3/quodlin/profile" "$1" &&
        grep -qx "ExecStartPre=$2/libexec/quodlin/quodlin-profile-check $3/quodlin/profile" "$1"' _ \
        "$root/lib/systemd/system/quodlin-profile@.service" "$2" "$etc"
    check "$etc/quodlin is there, without a profile" test -d "$1$etc/quodlin" -a -z "$(ls -A "$1$etc/quodlin" 2>/dev/null)"
    # The library starts its watcher from beside itself, wherever it is.
    check "$libdir/libquodlin$major/quodlin-watch is executable, and needs no libquodlin, libusb or libudev" \
        bash -c "test -x '$lib/libquodlin$major/quodlin-watch' &&
            ! readelf -d '$lib/libquodlin$major/quodlin-watch' | grep -Eq 'NEEDED.*(libquodlin|libusb|libudev)'"
    check "libquodlin.so -> libquodlin.so.$major -> libquodlin.so.$version" \
        test "$(readlink "$lib/libquodlin.so")" = "libquodlin.so.$major" \
        -a "$(readlink "$lib/libquodlin.so.$major")" = "libquodlin.so.$version"
    check "SONAME is libquodlin.so.$major" \
        grep -qx "libquodlin.so.$major" <(readelf -d "$lib/libquodlin.so.$version" |
            sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    check "the executable carries the library (no libquodlin in NEEDED)" \
        bash -c "! readelf -d '$root/bin/quodlin' | grep -q 'NEEDED.*libquodlin'"
    local private=()
    # Every header of src/ but the two public ones, the header the shared
    # library is compiled with, and those of earlier releases' sources.
    for f in $(find "$here/../../src" -name '*.h' ! -name device.h ! -name settings.h -exec basename {} \;) \
        public_api.h criteria.h device_list.h exchange_params.h hidraw.h in_flight_files.h lookup.h naming.h \
        record_text.h records.h reports.h send.h stop.h stop_signals.h target.h usbfs.h watcher.h whole_file.h; do
        [ -e "$root/include/quodlin/$f" ] && private+=("$f")
    done
    check "no private header installed" test ${#private[@]} = 0
    check "no static library installed" \
        test -z "$(find "$1" -name '*.a' -print -quit)"
    check ".pc carries version $version" \
        grep -qx "Version: $version" "$lib/pkgconfig/quodlin.pc"

    local exported
    exported=$(nm -D --defined-only "$lib/libquodlin.so.$version" |
        awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort) || true
    if [ "$exported" = "$public_symbols" ]; then
        ok "nm -D: exactly the public interface"
    else
        bad "nm -D: exported symbols differ from the public interface:"
        diff <(echo "$public_symbols") <(echo "$exported") | sed 's/^/      /'
    fi

    # What came later has a version node of its own, which inherits the
    # first, so that a program built against 0.1 runs with any later one.
    check "nm -D: dev_send_cmd_to in QUODLIN_0.2, everything else in QUODLIN_0" \
        test "$(nm -D --defined-only "$lib/libquodlin.so.$version" |
            awk '$2 != "A" { v = $3; sub(/^[^@]*@+/, "", v); n[v]++; if ($3 ~ /^dev_send_cmd_to@/) to = v }
                 END { printf "%s %d %d", to, n["QUODLIN_0"], n["QUODLIN_0.2"] }')" = "QUODLIN_0.2 12 1"

    # The .pc names the install prefix; the DESTDIR is reached through
    # pkg-config's sysroot, as for any staged tree.
    local pc=$lib/pkgconfig/quodlin.pc want_lib want_inc
    want_lib='${prefix}/'$libdir want_inc='${prefix}/include'
    case $libdir in /*) want_lib=$libdir ;; esac
    check ".pc: prefix=$2, libdir=$want_lib, includedir=$want_inc" \
        test "$(sed -n 's/^prefix=//p; s/^libdir=//p; s/^includedir=//p' "$pc" | tr '\n' ' ')" \
        = "$2 $want_lib $want_inc "
    PKG_CONFIG_SYSROOT_DIR=$1 PKG_CONFIG_PATH=$lib/pkgconfig check_clients "$1$2" "$lib" "$lib"
    PKG_CONFIG_SYSROOT_DIR=$1 PKG_CONFIG_PATH=$lib/pkgconfig check_cmake_clients "$1$2" "$lib" "$1$2"
}

step "cmake --install into a DESTDIR at the build's prefix ($prefix)"
DESTDIR=$work/dest cmake --install "$build" >/dev/null
check_tree "$work/dest" "$prefix"

# A prefix chosen at install time gets a .pc of its own.
step "cmake --install --prefix /opt/quodlin into a DESTDIR"
DESTDIR=$work/opt cmake --install "$build" --prefix /opt/quodlin >/dev/null
check_tree "$work/opt" /opt/quodlin

# ---------------------------------------------------------------------------
step "the installed tool and its watcher"
blackbox=$build/tests/blackbox/blackbox_tests
if [ -x "$blackbox" ]; then
    for tree in "$work/dest$prefix" "$work/opt/opt/quodlin"; do
        check_installed_tool "$blackbox" "${tree#"$work"/}/bin/quodlin, killed mid-exchange: its own watcher gives the reader back" \
            "$tree/bin/quodlin" "$tree/$libdir/libquodlin$major/quodlin-watch"
    done
    # The same install, its watcher gone.
    cp -a "$work/opt" "$work/nowatch"
    rm "$work/nowatch/opt/quodlin/$libdir/libquodlin$major/quodlin-watch"
    check_installed_tool "$blackbox" "without its watcher, the tool runs as with one, stderr silent" \
        "$work/nowatch/opt/quodlin/bin/quodlin" ""
else
    echo "note: $build has no black-box tests (BUILD_TESTING off): the installed tool is not run"
fi

bin=$work/dest$prefix/bin/quodlin
man=$work/dest$prefix/share/man/man1/quodlin.1
rule=$work/dest$prefix/lib/udev/rules.d/70-quodlin.rules
completion=$work/dest$prefix/share/bash-completion/completions/quodlin

# ---------------------------------------------------------------------------
step "man page"
lint=$(groff -t -man -ww -z "$man" 2>&1)
check "groff -t -man -ww -z: no warning" test -z "$lint"
[ -z "$lint" ] || echo "$lint" | sed 's/^/      /'
lint=$(groff -man -ww -z "$man" 2>&1)
check "groff -man -ww -z: no warning" test -z "$lint"
rendered=$(LC_ALL=C MANWIDTH=80 man -l "$man" 2>"$work/man.err" | col -bx) || true
check "man -l renders it, silently" test -n "$rendered" -a ! -s "$work/man.err"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS SELECTORS COMMANDS "COMMAND FILE" OUTPUT \
    "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    check "man page has $section" grep -qx "$section" <<<"$rendered"
done
# The usage text and the options the man page gives are the ones the binary
# prints, and its footer carries the binary's version.
help=$("$bin" --help)
check "the man page quotes the binary's usage text" \
    grep -qF -- "$(head -n1 <<<"$help")" <<<"$rendered"
options_section=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$rendered")
for option in $(sed -n 's/^  \(-[-a-z]*\).*/\1/p' <<<"$help"); do
    check "the man page's OPTIONS has $option, as --help does" \
        grep -qE -- "^       $option[a-z]*([ =]|$)" <<<"$options_section"
done
check "--version prints quodlin $version" test "$("$bin" --version)" = "quodlin $version"
check "the man page's footer carries quodlin $version" \
    grep -qE "^quodlin $version +[0-9-]+ +QUODLIN\(1\)$" <<<"$rendered"
check "the man page's exit-status table covers 0 255 253 252 251 250 249 248 247 130 143 129 141" \
    bash -c 'for s in 0 255 253 252 251 250 249 248 247 130 143 129 141; do
        grep -q "^       $s " <<<"$1" || exit 1; done' _ "$rendered"
check "the man page states the 2048-byte file limit" grep -q 2048 <<<"$rendered"

# ---------------------------------------------------------------------------
step "section 3 pages"
mandir=$work/dest$prefix/share/man
# shellcheck disable=SC2046,SC2086
PKG_CONFIG_SYSROOT_DIR=$work/dest PKG_CONFIG_PATH=$work/dest$prefix/$libdir/pkgconfig \
    check_man3 "$mandir" "$project_major.$project_minor" "$(echo $public_symbols)" \
    $(cd "$mandir" && ls -d man3/*.3)
# apropos reads mandb's index; a copy of the hierarchy gets one of its own,
# so the installed tree stays as cmake --install left it.
mkdir -p "$work/apropos"
cp -a "$mandir" "$work/apropos/man"
if MANPATH=$work/apropos/man mandb -u -q "$work/apropos/man" >"$work/mandb.log" 2>&1; then
    MANPATH=$work/apropos/man check_apropos "a mandb index of the DESTDIR's pages" \
        "$mandir"/man1/quodlin.1 "$mandir"/man3/*.3
else
    bad "mandb indexes the DESTDIR's pages"
    sed 's/^/      /' "$work/mandb.log"
fi

# ---------------------------------------------------------------------------
step "udev rule"
check "the installed rule is the reader's rule" "$here/check-udev-rule.sh" --quodlin "$rule"
check "the installed profile rule reads as udev reads a rule" \
    "$here/check-udev-rule.sh" "$work/dest$prefix/lib/udev/rules.d/70-quodlin-profile.rules"
# The checker must see the mistakes that make udev skip or weaken a rule.
good='SUBSYSTEM=="usb", ATTRS{idVendor}=="0acd", ATTRS{idProduct}=="0520", TAG+="uaccess", GROUP="plugdev", MODE="0660"
SUBSYSTEM=="hidraw", ATTRS{idVendor}=="0acd", ATTRS{idProduct}=="0520", TAG+="uaccess", GROUP="plugdev", MODE="0660"'
mkdir -p "$work/rules"
printf '%s\n' "$good" >"$work/rules/70-quodlin.rules"
check "checker accepts the reader's two rules" "$here/check-udev-rule.sh" --quodlin "$work/rules/70-quodlin.rules"
while IFS='|' read -r name from to; do
    mkdir -p "$work/rules"
    printf '%s\n' "${good/"$from"/"$to"}" >"$work/rules/70-quodlin.rules"
    check "checker refuses: $name" \
        bash -c '! "$1" --quodlin "$2" 2>/dev/null' _ "$here/check-udev-rule.sh" "$work/rules/70-quodlin.rules"
done <<'EOF'
assignment instead of match|ATTRS{idVendor}==|ATTRS{idVendor}=
match instead of assignment|GROUP="plugdev"|GROUP=="plugdev"
TAG set, not added|TAG+=|TAG=
uppercase id|"0acd"|"0ACD"
missing comma|"0520", TAG|"0520" TAG
unquoted value|MODE="0660"|MODE=0660
mode not octal|"0660"|"0668"
unknown key|SUBSYSTEM==|SUBSYSTEMZ==
single-device attribute key|ATTRS{idProduct}|ATTR{idProduct}
no rule for the hidraw node|SUBSYSTEM=="hidraw"|SUBSYSTEM=="usb"
hidraw rule with an uppercase id|"hidraw", ATTRS{idVendor}=="0acd"|"hidraw", ATTRS{idVendor}=="0ACD"
EOF
cp "$rule" "$work/rules/75-quodlin.rules"
check "checker refuses: numbered after 73-seat-late" \
    bash -c '! "$1" --quodlin "$2" 2>/dev/null' _ "$here/check-udev-rule.sh" "$work/rules/75-quodlin.rules"
getent group plugdev >/dev/null || echo "note: this machine has no plugdev group"

# ---------------------------------------------------------------------------
step "bash completion, in a plain bash and with bash-completion loaded"
# complete_words CWORD WORD...: what the completion offers, one a line.
# The line is rebuilt as bash would have it (COMP_LINE/COMP_POINT at its end).
# COMPLETION_PRELUDE names a script to source first (bash-completion's);
# COMPLETION_BREAKS, when set, replaces COMP_WORDBREAKS.
mkdir -p "$work/fakebin" "$work/files/sub"
: >"$work/files/cmd.txt"
complete_words() {
    local cword=$1
    shift
    (cd "$work/files" && PATH=$COMPLETION_PATH bash --norc --noprofile -c '
        if [[ -n ${COMPLETION_PRELUDE-} ]]; then source "$COMPLETION_PRELUDE" || exit 9; fi
        [[ -n ${COMPLETION_BREAKS+set} ]] && COMP_WORDBREAKS=$COMPLETION_BREAKS
        source "$1" || exit 9
        shift
        COMP_CWORD=$1
        shift
        COMP_WORDS=("$@")
        # Words split off at a colon or an equals sign were written without
        # spaces.
        COMP_LINE=${COMP_WORDS[0]}
        for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
            if [[ ${COMP_WORDS[i]} == [:=] || ${COMP_WORDS[i-1]} == [:=] ]]; then
                COMP_LINE+=${COMP_WORDS[i]}
            else
                COMP_LINE+=" ${COMP_WORDS[i]}"
            fi
        done
        COMP_POINT=${#COMP_LINE}
        _quodlin quodlin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$cword" "$@")
}
COMPLETION_PATH=$(dirname "$(command -v bash)"):/usr/bin:/bin
check "the script registers itself for quodlin" \
    grep -q -- '-F _quodlin quodlin$' <(bash --norc --noprofile -c 'source "$1"; complete -p quodlin' _ "$completion")
# Each case: expected replies (sorted, joined by spaces) | CWORD | words.
# Selectors hold colons, which bash splits into words of their own.
# With --long it gives the long listing of the same devices (one without a
# serial number, on a root hub's port of none).
cat >"$work/fakebin/quodlin" <<'FAKE'
#!/bin/sh
for a; do
    [ "$a" = --long ] || continue
    echo 'vid_0acd:pid_0520:bus_2:device_5 port=1-2 serial=QL-0001 driver=usbhid hidraw=/dev/hidraw0 manufacturer=- product=-'
    echo 'vid_0acd:pid_0520:bus_3:device_12 port=1-3.4 serial=a\x20b"c driver=- hidraw=- manufacturer=- product=-'
    echo 'vid_0acd:pid_0520:bus_1:device_1 port=- serial=- driver=hub hidraw=- manufacturer=- product=-'
    exit 0
done
echo vid_0acd:pid_0520:bus_2:device_5
echo vid_0acd:pid_0520:bus_3:device_12
FAKE
chmod +x "$work/fakebin/quodlin"
# A reply replaces only the text after the word's last colon, so a word
# with colons gets back what follows that colon; a cursor right after a
# colon makes the word ":" alone.
completion_cases='-cget_version -creview_all|1|quodlin -c
-creview_all|1|quodlin -cr
-cget_version|2|quodlin -l -cg
|1|quodlin -cx
--all  --commands= --descriptor  --help  --hidraw  --json  --long  --port= --records  --serial= --timeout= --verbose  --version  --wait  --wait= -c -d -f -h -l -p -v|1|quodlin -
--all  --commands= --descriptor  --help  --hidraw  --json  --long  --port= --records  --serial= --timeout= --verbose  --version  --wait  --wait=|1|quodlin --
--wait  --wait=|1|quodlin --wa
--wait  --wait=|2|quodlin -creview_all --w
--timeout=|1|quodlin --t
--commands=|1|quodlin --c
--commands=|2|quodlin -creview_all --com
-  cmd.txt  sub/|2|quodlin --commands =
cmd.txt |3|quodlin --commands = c
--all|2|quodlin -creview_all --a
--help --hidraw|1|quodlin --h
--long|1|quodlin --l
--descriptor|1|quodlin --d
--descriptor|2|quodlin -creview_all --de
--json|1|quodlin --j
--json|2|quodlin -creview_all --js
--records|1|quodlin --r
--records|2|quodlin -creview_all --rec
--port=|1|quodlin --p
--serial=|2|quodlin -creview_all --s
1-2 1-3.4|2|quodlin --port =
1-3.4|3|quodlin --port = 1-3
QL-0001 a\\x20b\"c|2|quodlin --serial =
QL-0001|4|quodlin -v0acd --serial = Q
--hidraw|1|quodlin --hi
--hidraw|2|quodlin -creview_all --hid
--verbose --version|1|quodlin --v
--verbose|1|quodlin --verb
--version|1|quodlin --vers
|1|quodlin --x
|1|quodlin ---
-v0acd|1|quodlin -v
-dbus_2:device_5 -dbus_3:device_12 -dvid_0acd:pid_0520:bus_2:device_5 -dvid_0acd:pid_0520:bus_3:device_12|1|quodlin -d
-dbus_3:device_12|1|quodlin -dbus_3
device_5|2|quodlin -dbus_2 :
device_12|2|quodlin -dbus_3 :
pid_0520:bus_2:device_5 pid_0520:bus_3:device_12|2|quodlin -dvid_0acd :
bus_2:device_5 bus_3:device_12|4|quodlin -dvid_0acd : pid_0520 :
bus_2:device_5 bus_3:device_12|5|quodlin -dvid_0acd : pid_0520 : b
device_5|3|quodlin -dbus_2 : d
-fcmd.txt  -fsub/|1|quodlin -f'
bash_completion=/usr/share/bash-completion/bash_completion
check "bash-completion is installed ($bash_completion)" test -f "$bash_completion"
for prelude in "" "$bash_completion"; do
    while IFS='|' read -r want cword words; do
        # shellcheck disable=SC2086
        got=$(COMPLETION_PRELUDE=$prelude COMPLETION_PATH=$work/fakebin:$COMPLETION_PATH \
            complete_words "$cword" $words | LC_ALL=C sort | tr '\n' ' ')
        check "complete [$words]${prelude:+ with bash-completion} -> [$want]" test "${got% }" = "$want"
    done <<<"$completion_cases"
done
# Without ':' among the word breaks, bash hands over the whole word and
# replaces it whole.
while IFS='|' read -r want cword words; do
    # shellcheck disable=SC2086
    got=$(COMPLETION_BREAKS=$' \t\n"\'><=;|&(' COMPLETION_PATH=$work/fakebin:$COMPLETION_PATH \
        complete_words "$cword" $words | LC_ALL=C sort | tr '\n' ' ')
    check "complete [$words] with no ':' break -> [$want]" test "${got% }" = "$want"
done <<'EOF'
-dbus_2:device_5|1|quodlin -dbus_2:
-dvid_0acd:pid_0520:bus_2:device_5 -dvid_0acd:pid_0520:bus_3:device_12|1|quodlin -dvid_0acd:
EOF
# The long options it offers are the ones --help lists.
check "the completion offers the long options that --help lists" \
    test "$(complete_words 1 quodlin -- | tr -d ' ' | tr '\n' ' ')" = "$(sed -n 's/^  \(--[a-z]*=\{0,1\}\).*/\1/p' <<<"$help" | tr '\n' ' ')"

# The named commands it offers are the ones the tool knows: sending one to
# a selector that matches nothing says so, while an unknown name is ignored.
for name in $(complete_words 1 quodlin -c); do
    name=${name#-c}
    set +e
    err=$("$bin" -dno-such-device "-c$name" 2>&1 >/dev/null)
    status=$?
    set -e
    check "the tool knows -c$name" test "$status" = 252 -a "$err" = "Device not found: no-such-device"
done
# -d must come back empty, never hang and never print, whatever quodlin does.
printf '#!/bin/sh\nexit 1\n' >"$work/fakebin/quodlin"
check "-d with a failing quodlin offers nothing" \
    test -z "$(COMPLETION_PATH=$work/fakebin:$COMPLETION_PATH complete_words 1 quodlin -d 2>&1)"
printf '#!/bin/sh\nexec sleep 600\n' >"$work/fakebin/quodlin"
check "-d with a hanging quodlin offers nothing" \
    test -z "$(COMPLETION_PATH=$work/fakebin:$COMPLETION_PATH complete_words 1 quodlin -d 2>&1)"
check "-d without quodlin offers nothing" \
    test -z "$(COMPLETION_PATH=/nonexistent:$COMPLETION_PATH complete_words 1 quodlin -d 2>&1)"

echo
if [ "$failures" = 0 ]; then
    echo "install checks: all passed"
else
    echo "install checks: $failures failed"
    exit 1
fi
