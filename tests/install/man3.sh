# SPDX-License-Identifier: MIT
# The library's section 3 pages as a reader meets them: each renders with
# man and lints clean with groff, each function the library exports has a
# page whose NAME line names it and says quodlin (what apropos finds), and
# the example programs build. Sourced by run.sh (the pages of a DESTDIR) and
# packages.sh (the installed pages); both define ok, bad, check, $work and
# the pkg-config environment that finds the library first.
# shellcheck shell=bash
: "${work:?man3.sh needs \$work}"

# page_text FILE: the page's source, compressed or not.
page_text() { zcat -f -- "$1"; }

# check_man3 MANDIR MAJOR.MINOR "SYMBOL..." PAGE...: the PAGEs (man3/NAME.3
# or man3/NAME.3.gz, under MANDIR), for a library that exports these symbols.
check_man3() {
    local mandir=$1 major_minor=$2 exported=" $3 "
    shift 3
    local pages=("$@") page file name out lint
    check "there are section 3 pages (${#pages[@]})" test ${#pages[@]} -gt 0
    for page in "${pages[@]}"; do
        # A .so line is resolved from the top of the hierarchy, as man does.
        out=$(cd "$mandir" && LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>"$work/man3.err" | col -bx) || true
        check "man --warnings -l $page: renders, no warning" test -n "$out" -a ! -s "$work/man3.err"
        sed 's/^/      /' "$work/man3.err"
        if ! page_text "$mandir/$page" | head -n 1 | grep -q '^\.so '; then
            lint=$(page_text "$mandir/$page" | groff -t -man -ww -z 2>&1)
            check "groff -t -man -ww -z $page: no warning" test -z "$lint"
            [ -z "$lint" ] || sed 's/^/      /' <<<"$lint"
        fi
        # What mandb records for apropos: every name of the page, each with
        # a description that says whose it is.
        out=$(cd "$mandir" && lexgrog "$page" 2>&1) || true
        check "lexgrog $page: a NAME line that says quodlin" \
            bash -c '[ -n "$1" ] && ! grep -qv "quodlin" <<<"$1"' _ "$out"
    done
    for name in $exported; do
        file=$mandir/man3/$name.3
        [ -e "$file" ] || file=$file.gz
        out=$(cd "$mandir" && lexgrog "man3/${file##*/}" 2>/dev/null) || true
        check "exported $name has a page that names it (man3/${file##*/})" \
            grep -qF "\"$name - " <<<"$out"
    done

    # The examples, as the pages show them: from the first #include to the
    # closing brace of main, built as a user would.
    local n=0 src libusb_flags
    libusb_flags=$(env -u PKG_CONFIG_SYSROOT_DIR -u PKG_CONFIG_PATH pkg-config --cflags --libs libusb-1.0)
    for page in "${pages[@]}"; do
        name=${page#man3/}
        name=${name%.gz}
        name=${name%.3}
        # A page that only points to another shows the other's example.
        [ -L "$mandir/$page" ] && continue
        page_text "$mandir/$page" | head -n 1 | grep -q '^\.so ' && continue
        out=$(cd "$mandir" && LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | col -bx |
            sed -n '/^EXAMPLES$/,/^[A-Z]/p' | sed 's/^       //' |
            awk '/^#include/ { on = 1 } on { print } on && /^int main/ { in_main = 1 } in_main && /^}$/ { exit }')
        [ -n "$out" ] || continue
        if [[ $exported != *" $name "* ]]; then
            echo "SKIP  the example of $page: the library does not export $name"
            continue
        fi
        n=$((n + 1))
        src=$work/example-$name.c
        printf '%s\n' "$out" >"$src"
        local extra=
        grep -q '#include <libusb.h>' "$src" && extra=$libusb_flags
        # shellcheck disable=SC2046,SC2086
        if cc -Wall -Wextra -Werror "$src" -o "$work/example-$name" $(pkg-config --cflags --libs quodlin) \
            $extra 2>"$work/example.log"; then
            ok "the example of $page builds"
        else
            bad "the example of $page builds"
            sed 's/^/      /' "$work/example.log" "$src"
        fi
    done
    check "some pages hold an example program ($n built)" test "$n" -gt 0

    out=$(cd "$mandir" && LC_ALL=C MANWIDTH=80 man -l man3/libquodlin.3* 2>/dev/null | col -bx)
    check "libquodlin(3) shows find_package(quodlin $major_minor REQUIRED)" \
        grep -qF "find_package(quodlin $major_minor REQUIRED)" <<<"$out"
}

# check_apropos WHAT PAGE...: apropos quodlin, with the caller's MANPATH,
# lists each of these pages.
check_apropos() {
    local what=$1 page name listed
    shift
    listed=$(apropos quodlin 2>/dev/null | sed -n 's/^\([^ ]*\) (\([0-9a-z]*\)).*/\1.\2/p' | LC_ALL=C sort -u)
    local missing=()
    for page in "$@"; do
        name=${page##*/}
        name=${name%.gz}
        grep -qxF "$name" <<<"$listed" || missing+=("$name")
    done
    check "apropos quodlin ($what) lists all ${#@} pages${missing:+; missing: ${missing[*]}}" test ${#missing[@]} = 0
}
