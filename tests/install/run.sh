#!/bin/bash
# Installs a built tree the ways a user would and checks the result:
#   - `cmake --install` into a DESTDIR (at the build's prefix and at another
#     one): every file in place, the executable free of libquodlin.so, only
#     the public headers, the library's SONAME, version and exported symbols;
#   - the man page lints clean and renders, and agrees with the binary;
#   - the udev rule's keys and operators;
#   - the bash completion in a plain bash;
#   - a C program built with `pkg-config --cflags --libs quodlin` against
#     the DESTDIR, and one that reaches for a hidden helper and must not link;
#   - `cpack -G DEB`, the packages' files and control fields;
#   - as root: `dpkg -i`, /usr/bin/quodlin, the C program against the
#     installed package, then `dpkg -r` and `dpkg --purge` (the purge also on
#     failure, so the machine is left as it was).
#
#   tests/install/run.sh BUILD_DIR
#
# Needs the Debian packages named below (checked first).
set -euo pipefail

[ $# = 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }

missing=()
while read -r cmd pkg; do
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$pkg")
done <<'EOF'
cmake cmake
cpack cmake
dpkg-deb dpkg
dpkg-shlibdeps dpkg-dev
file file
groff groff-base
man man-db
col bsdextrautils
nm binutils
readelf binutils
cc gcc
pkg-config pkg-config
timeout coreutils
EOF
if [ ${#missing[@]} -gt 0 ]; then
    echo "missing tools; install them with: apt-get install $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/quodlin-install.XXXXXX")
installed_pkgs=()
cleanup() {
    local rc=$?
    if [ ${#installed_pkgs[@]} -gt 0 ]; then
        echo "cleanup: dpkg --purge ${installed_pkgs[*]}" >&2
        dpkg --purge "${installed_pkgs[@]}" >/dev/null 2>&1 || rc=1
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

failures=0
step() { printf '\n--- %s\n' "$*"; }
ok() { printf 'ok    %s\n' "$*"; }
bad() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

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

public_symbols="dev_open dev_request_stop dev_send_cmd dev_send_cmd_vid_pid flock_delete
flock_new flock_print flock_set_value parseFlock printFid print_devs"
public_symbols=$(echo $public_symbols | tr ' ' '\n' | sort)

# The C program another project would write: decode a settings reply, print
# it, free it; and take the device entry points so they must link too.
cat >"$work/flock_demo.c" <<'EOF'
#include <stdio.h>
#include <quodlin/device.h>
#include <quodlin/settings.h>

int main(void)
{
    BYTE reply[] = {0x06, 0x02, 0x01, 0x02, 0x41, 0x42, 0x07, 0x01, 0x20};
    FLOCK *list = NULL;
    int n = parseFlock(reply, (int)sizeof reply, &list);
    printf("records %d\n", n);
    printFid(list, 0);
    while (list != NULL) {
        FLOCK *next = list->next;
        flock_delete(list);
        list = next;
    }
    int (*send)(int, int, unsigned char *, int) = dev_send_cmd_vid_pid;
    void (*stop)(void) = dev_request_stop;
    return send != NULL && stop != NULL ? 0 : 1;
}
EOF
flock_expected='records 2
FID_01=41 42  // AB
FID_07=20  // ?'

# A program that reaches for a helper the library keeps to itself.
cat >"$work/hidden.c" <<'EOF'
int h2c(char *hex, int len);
int main(void) { char t[] = "1f"; return h2c(t, 2) == 0x1f ? 0 : 1; }
EOF

# build_c NAME PKG_CONFIG_PATH: compiles NAME.c with the flags the .pc gives.
build_c() {
    local flags
    flags=$(PKG_CONFIG_PATH=$2 pkg-config --cflags --libs quodlin) || return 1
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/$1" "$work/$1.c" $flags 2>"$work/$1.log"
}

# ---------------------------------------------------------------------------
# check_tree DEST PREFIX: everything `cmake --install` put under DEST/PREFIX.
check_tree() {
    local root=$1$2 lib
    lib=$root/$libdir
    local f
    for f in bin/quodlin share/man/man1/quodlin.1 lib/udev/rules.d/70-quodlin.rules \
        share/bash-completion/completions/quodlin include/quodlin/device.h \
        include/quodlin/settings.h "$libdir/pkgconfig/quodlin.pc" \
        "$libdir/libquodlin.so.$version"; do
        check "installed $2/$f" test -f "$root/$f"
    done
    check "bin/quodlin is executable" test -x "$root/bin/quodlin"
    check "libquodlin.so -> libquodlin.so.$major -> libquodlin.so.$version" \
        test "$(readlink "$lib/libquodlin.so")" = "libquodlin.so.$major" \
        -a "$(readlink "$lib/libquodlin.so.$major")" = "libquodlin.so.$version"
    check "SONAME is libquodlin.so.$major" \
        grep -qx "libquodlin.so.$major" <(readelf -d "$lib/libquodlin.so.$version" |
            sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    check "the executable carries the library (no libquodlin in NEEDED)" \
        bash -c "! readelf -d '$root/bin/quodlin' | grep -q 'NEEDED.*libquodlin'"
    local private=()
    for f in utils.h options.h device_internal.h public_api.h; do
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

    rm -f "$work/flock_demo" "$work/hidden"
    if build_c flock_demo "$lib/pkgconfig"; then
        ok "C program builds with pkg-config against $2"
        local out
        out=$(LD_LIBRARY_PATH=$lib "$work/flock_demo")
        check "C program prints the decoded records" test "$out" = "$flock_expected"
        check "C program runs on the installed libquodlin.so.$major" \
            grep -q "$lib/libquodlin.so.$major" \
            <(LD_LIBRARY_PATH=$lib ldd "$work/flock_demo")
    else
        bad "C program builds with pkg-config against $2"
        sed 's/^/      /' "$work/flock_demo.log"
    fi
    if build_c hidden "$lib/pkgconfig"; then
        bad "a hidden helper (h2c) links: the library exports too much"
    else
        ok "a hidden helper (h2c) does not link"
    fi
}

step "cmake --install into a DESTDIR at the build's prefix ($prefix)"
DESTDIR=$work/dest cmake --install "$build" >/dev/null
check_tree "$work/dest" "$prefix"

# The .pc finds its prefix from where it lies, so a different prefix chosen
# at install time must still give working flags.
step "cmake --install --prefix /opt/quodlin into a DESTDIR"
DESTDIR=$work/opt cmake --install "$build" --prefix /opt/quodlin >/dev/null
check_tree "$work/opt" /opt/quodlin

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
# The usage text the man page quotes is the one the binary prints.
set +e
usage=$("$bin" --help 2>&1 >/dev/null)
status=$?
set -e
check "--help is unknown: status 255" test "$status" = 255
usage=${usage#Unknown parameter.$'\n' }
check "the man page quotes the binary's usage text" \
    grep -qF -- "$(head -n1 <<<"$usage")" <<<"$rendered"
check "the man page's exit-status table covers 0 255 253 252 251 250 247 130 143 129 141" \
    bash -c 'for s in 0 255 253 252 251 250 247 130 143 129 141; do
        grep -q "^       $s " <<<"$1" || exit 1; done' _ "$rendered"
check "the man page states the 2048-byte file limit" grep -q 2048 <<<"$rendered"

# ---------------------------------------------------------------------------
step "udev rule"
check "the installed rule is the reader's rule" "$here/check-udev-rule.sh" --quodlin "$rule"
# The checker must see the mistakes that make udev skip or weaken a rule.
good='SUBSYSTEM=="usb", ATTRS{idVendor}=="0acd", ATTRS{idProduct}=="0520", TAG+="uaccess", GROUP="plugdev", MODE="0660"'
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
EOF
cp "$rule" "$work/rules/75-quodlin.rules"
check "checker refuses: numbered after 73-seat-late" \
    bash -c '! "$1" --quodlin "$2" 2>/dev/null' _ "$here/check-udev-rule.sh" "$work/rules/75-quodlin.rules"
getent group plugdev >/dev/null || echo "note: this machine has no plugdev group"

# ---------------------------------------------------------------------------
step "bash completion in a plain bash"
# complete_words CWORD WORD...: what the completion offers, one a line.
# The line is rebuilt as bash would have it (COMP_LINE/COMP_POINT at its end).
mkdir -p "$work/fakebin" "$work/files/sub"
: >"$work/files/cmd.txt"
complete_words() {
    local cword=$1
    shift
    (cd "$work/files" && PATH=$COMPLETION_PATH bash --norc --noprofile -c '
        source "$1" || exit 9
        shift
        COMP_CWORD=$1
        shift
        COMP_WORDS=("$@")
        # Words split off at a colon were written without spaces.
        COMP_LINE=${COMP_WORDS[0]}
        for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
            if [[ ${COMP_WORDS[i]} == : || ${COMP_WORDS[i-1]} == : ]]; then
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
printf '#!/bin/sh\necho vid_0acd:pid_0520:bus_2:device_5\necho vid_0acd:pid_0520:bus_3:device_12\n' \
    >"$work/fakebin/quodlin"
chmod +x "$work/fakebin/quodlin"
while IFS='|' read -r want cword words; do
    # shellcheck disable=SC2086
    got=$(COMPLETION_PATH=$work/fakebin:$COMPLETION_PATH complete_words "$cword" $words | LC_ALL=C sort | tr '\n' ' ')
    check "complete [$words] -> [$want]" test "${got% }" = "$want"
done <<'EOF'
-cget_version -creview_all|1|quodlin -c
-creview_all|1|quodlin -cr
-cget_version|2|quodlin -l -cg
|1|quodlin -cx
-c -d -f -h -l -p -v|1|quodlin -
-v0acd|1|quodlin -v
-dbus_2:device_5 -dbus_3:device_12 -dvid_0acd:pid_0520:bus_2:device_5 -dvid_0acd:pid_0520:bus_3:device_12|1|quodlin -d
-dbus_3:device_12|1|quodlin -dbus_3
bus_2:device_5 bus_3:device_12|5|quodlin -dvid_0acd : pid_0520 : b
device_5|3|quodlin -dbus_2 : d
-fcmd.txt  -fsub/|1|quodlin -f
EOF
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

# ---------------------------------------------------------------------------
step "cpack -G DEB"
arch=$(dpkg --print-architecture)
deb=$work/pkg/quodlin_${version}_$arch.deb
devdeb=$work/pkg/libquodlin-dev_${version}_$arch.deb
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
    bad "cpack -G DEB"
    sed 's/^/      /' "$work/cpack.log"
    exit 1
}
check "built $(basename "$deb")" test -f "$deb"
check "built $(basename "$devdeb")" test -f "$devdeb"
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for f in ./usr/bin/quodlin ./usr/share/man/man1/quodlin.1 ./usr/lib/udev/rules.d/70-quodlin.rules \
    ./usr/share/bash-completion/completions/quodlin "./usr/$libdir/libquodlin.so.$version" \
    "./usr/$libdir/libquodlin.so.$major"; do
    check "dpkg-deb -c quodlin: $f" grep -qxF -- "$f" <<<"$contents"
done
contents=$(dpkg-deb -c "$devdeb" | awk '{ print $6 }')
for f in ./usr/include/quodlin/device.h ./usr/include/quodlin/settings.h \
    "./usr/$libdir/libquodlin.so" "./usr/$libdir/pkgconfig/quodlin.pc"; do
    check "dpkg-deb -c libquodlin-dev: $f" grep -qxF -- "$f" <<<"$contents"
done
field() { dpkg-deb -f "$1" "$2"; }
check "Package: quodlin" test "$(field "$deb" Package)" = quodlin
check "Version: $version" test "$(field "$deb" Version)" = "$version"
check "Architecture: $arch" test "$(field "$deb" Architecture)" = "$arch"
check "Maintainer is set" test -n "$(field "$deb" Maintainer)"
check "Description has a summary and a body" test "$(field "$deb" Description | wc -l)" -gt 2
check "Depends worked out by dpkg-shlibdeps (libusb, libc)" \
    bash -c '[[ $1 == *libusb-1.0-0* && $1 == *libc6* ]]' _ "$(field "$deb" Depends)"
check "libquodlin-dev depends on quodlin (= $version)" \
    bash -c '[[ $1 == *"quodlin (= $2)"* ]]' _ "$(field "$devdeb" Depends)" "$version"
echo "control fields of $(basename "$deb"):"
dpkg-deb -f "$deb" | sed 's/^/      /'

# ---------------------------------------------------------------------------
step "dpkg -i, run, dpkg -r"
if [ "$(id -u)" != 0 ]; then
    echo "SKIP  not root: dpkg -i / dpkg -r not tried"
else
    for p in quodlin libquodlin-dev; do
        if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$'; then
            echo "$p is already installed here; not touching it" >&2
            exit 1
        fi
    done
    installed_pkgs=(libquodlin-dev quodlin)
    if dpkg -i "$deb" "$devdeb" >"$work/dpkg.log" 2>&1; then
        ok "dpkg -i"
    else
        bad "dpkg -i"
        sed 's/^/      /' "$work/dpkg.log"
    fi
    set +e
    /usr/bin/quodlin >"$work/list.out" 2>"$work/list.err"
    status=$?
    set -e
    check "/usr/bin/quodlin lists, status 0" test "$status" = 0 -a ! -s "$work/list.err"
    check "man finds the page" test "$(man -w quodlin 2>/dev/null)" = /usr/share/man/man1/quodlin.1
    rm -f "$work/flock_demo"
    if build_c flock_demo ""; then
        check "C program built against the package prints the records" \
            test "$("$work/flock_demo")" = "$flock_expected"
    else
        bad "C program builds against the installed package"
        sed 's/^/      /' "$work/flock_demo.log"
    fi
    if dpkg -r libquodlin-dev quodlin >"$work/dpkg.log" 2>&1; then
        ok "dpkg -r"
    else
        bad "dpkg -r"
        sed 's/^/      /' "$work/dpkg.log"
    fi
    left=()
    for f in /usr/bin/quodlin /usr/share/man/man1/quodlin.1 /usr/lib/udev/rules.d/70-quodlin.rules \
        /usr/share/bash-completion/completions/quodlin /usr/include/quodlin \
        "/usr/$libdir/libquodlin.so.$major" "/usr/$libdir/pkgconfig/quodlin.pc"; do
        [ -e "$f" ] && left+=("$f")
    done
    check "dpkg -r leaves nothing behind" test ${#left[@]} = 0
    check "dpkg -r: quodlin is no longer installed" \
        bash -c '! dpkg-query -W -f="\${Status}" quodlin 2>/dev/null | grep -q " installed$"'
    # The ldconfig hook keeps the package known until it is purged; purge it
    # so the machine is left as it was.
    if dpkg --purge libquodlin-dev quodlin >"$work/dpkg.log" 2>&1; then
        installed_pkgs=()
    fi
    check "dpkg --purge: dpkg knows quodlin no more" \
        bash -c '! dpkg-query -W quodlin libquodlin-dev >/dev/null 2>&1'
fi

echo
if [ "$failures" = 0 ]; then
    echo "install checks: all passed"
else
    echo "install checks: $failures failed"
    exit 1
fi
