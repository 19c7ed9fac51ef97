#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages as Debian would and checks them:
#   - dpkg-buildpackage -us -uc -b in a scratch copy of the tree, so the work
#     tree and its parent directory get nothing; debian/changelog's version
#     against the project VERSION of CMakeLists.txt;
#   - lintian --pedantic -EvI on every package: no error and no warning (its
#     summary printed), and every override with its reason in a comment;
#   - dpkg-deb: each package's files and control fields, the symbols file and
#     the ldconfig trigger, hardening, libquodlin-dev's Depends against the
#     .pc's Requires.private, the -dbgsym files against the build ids;
#   - as root, when the machine holds no quodlin package: install them, use
#     them (a listing, man, C and C++ clients via pkg-config; given a build
#     with tests, /usr/bin/quodlin against the simulated reader, killed
#     mid-exchange, with the watcher of libquodlin0 giving the reader back),
#     remove and purge them, and check that nothing is left behind (the purge
#     also runs on failure). With quodlin packages already there it says SKIP
#     and leaves them alone; under CI=true the cycle must run and purges them
#     first.
#
#   tests/install/packages.sh [TEST_BUILD_DIR]
set -euo pipefail

[ $# -le 1 ] || { echo "usage: $0 [TEST_BUILD_DIR]" >&2; exit 2; }
blackbox=
if [ $# = 1 ]; then
    blackbox=$(cd "$1" && pwd)/tests/blackbox/blackbox_tests
    [ -x "$blackbox" ] || { echo "$1 has no black-box tests (a build with BUILD_TESTING on)" >&2; exit 2; }
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/report.sh
. "$here/report.sh"
need_tools <<'EOF'
dpkg-buildpackage dpkg-dev
dh debhelper
lintian lintian
cmake cmake
make make
dpkg-deb dpkg
apt-get apt
readelf binutils
nm binutils
cc gcc
c++ g++
pkg-config pkg-config
man man-db
systemd-analyze systemd
EOF
src=$(cd "$here/../.." && pwd)
# Only the system's pkg-config paths: the clients must find what the
# packages installed.
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

pkgs=(quodlin libquodlin0 libquodlin-dev quodlin-dbgsym libquodlin0-dbgsym)
work=$(mktemp -d "${TMPDIR:-/tmp}/quodlin-packages.XXXXXX")
# apt reads the .debs as its own user.
chmod 755 "$work"
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q "$@"; }
# What the machine holds of these packages, in any state short of purged.
on_machine() {
    { dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${pkgs[@]}" 2>/dev/null || true; } |
        awk '$2 != "not-installed" { print $1 }'
}
purge_on_exit=0
# The package mk-build-deps leaves behind, which shares the source's name but
# is none of the project's: the cycle runs with one installed, and one this
# script installed goes again.
build_deps=quodlin-build-deps
build_deps_installed_here=0
build_deps_state() { dpkg-query -W -f='${db:Status-Status}' "$build_deps" 2>/dev/null || echo not-installed; }
cleanup() {
    local rc=$?
    if [ "$purge_on_exit" = 1 ] && [ -n "$(on_machine)" ]; then
        echo "cleanup: apt-get purge ${pkgs[*]}" >&2
        apt_get purge "${pkgs[@]}" >/dev/null 2>&1 || rc=1
    fi
    if [ "$build_deps_installed_here" = 1 ] && [ "$(build_deps_state)" != not-installed ]; then
        echo "cleanup: dpkg --purge $build_deps" >&2
        dpkg --purge "$build_deps" >/dev/null 2>&1 || rc=1
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

# The version is set once, in CMakeLists.txt; the changelog must follow it.
version=$(sed -n 's/^project(quodlin VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
libdir=/usr/lib/$multiarch
echo "quodlin $version, $arch, from $src"
changelog_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
check "debian/changelog's version ($changelog_version) is CMakeLists.txt's project VERSION" \
    test "$changelog_version" = "$version"

# ---------------------------------------------------------------------------
step "dpkg-buildpackage -us -uc -b in a copy of the tree"
out=$work/build
tree=$out/quodlin-$version
mkdir -p "$tree"
git_status() { git -C "$src" status --porcelain 2>/dev/null || true; }
status_before=$(git_status)
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # The work tree as it is now, committed or not, without what git ignores.
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -xf - -C "$tree"
else
    tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
if (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
    ok "dpkg-buildpackage -us -uc -b"
else
    bad "dpkg-buildpackage -us -uc -b"
    tail -n 40 "$work/build.log" | sed 's/^/      /'
    exit 1
fi
check "the work tree is as it was" test "$(git_status)" = "$status_before"
declare -A deb
for p in "${pkgs[@]}"; do
    deb[$p]=$out/${p}_${version}_$arch.deb
    check "built $(basename "${deb[$p]}")" test -f "${deb[$p]}"
done
built=$(cd "$out" && ls -- *.deb | sort | tr '\n' ' ')
want=$(for p in "${pkgs[@]}"; do basename "${deb[$p]}"; done | sort | tr '\n' ' ')
check "no other package built" test "$built" = "$want"
debs=()
for p in "${pkgs[@]}"; do debs+=("${deb[$p]}"); done

# ---------------------------------------------------------------------------
step "lintian --pedantic -EvI"
unexplained=()
for f in "$tree"/debian/*lintian-overrides "$tree"/debian/source/lintian-overrides; do
    [ -f "$f" ] || continue
    # Every override sits under a comment that gives its reason.
    awk '/^[[:space:]]*$/ { next } /^#/ { reason = 1; next } !reason { bad = 1 } { reason = 0 }
         END { exit bad }' "$f" || unexplained+=("${f#"$tree"/}")
done
check "every lintian override has its reason in a comment" test ${#unexplained[@]} = 0
set +e
lintian --pedantic -EvI --show-overrides --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1
lintian_status=$?
set -e
grep -v '^running with root privileges is not recommended!$' "$work/lintian.log" | sed 's/^/      /' || true
echo "lintian summary (errors, warnings, info, pedantic, experimental, overridden):"
for p in "${pkgs[@]}"; do
    awk -v p="$p" '$2 == p ":" { n[substr($1, 1, 1)]++ }
        END { printf "      %-20s E %d  W %d  I %d  P %d  X %d  O %d\n", p,
              n["E"], n["W"], n["I"], n["P"], n["X"], n["O"] }' "$work/lintian.log"
done
check "lintian ran (status $lintian_status) and found no error and no warning" \
    bash -c '[ "$1" = 0 ] && ! grep -q "^[EW]: " "$2"' _ "$lintian_status" "$work/lintian.log"

# ---------------------------------------------------------------------------
step "dpkg-deb: files and control fields"
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort; }
# files outside /usr/share/doc, which is each package's own.
own_files() { files "$1" | grep -v '^\./usr/share/doc/' | paste -sd ' '; }
field() { dpkg-deb -f "$1" "$2"; }
for p in "${pkgs[@]}"; do
    mkdir -p "$work/x/$p"
    dpkg-deb -x "${deb[$p]}" "$work/x/$p"
    check "$p: Version $version, Architecture $arch" \
        test "$(field "${deb[$p]}" Version) $(field "${deb[$p]}" Architecture)" = "$version $arch"
done
for p in quodlin libquodlin0 libquodlin-dev; do
    check "$p: copyright and changelog.gz in /usr/share/doc/$p" \
        test -f "$work/x/$p/usr/share/doc/$p/copyright" -a -f "$work/x/$p/usr/share/doc/$p/changelog.gz"
    check "$p: Maintainer set, Description with a summary and a body" \
        test -n "$(field "${deb[$p]}" Maintainer)" -a "$(field "${deb[$p]}" Description | wc -l)" -gt 2
done
# The section 3 pages are those of man/, a page of its own or a .so link.
man3_files=$(cd "$src/man" && for f in *.3.in *.3; do echo "./usr/share/man/man3/${f%.in}.gz"; done | paste -sd ' ')
while IFS='|' read -r p section ma want; do
    want=${want//@LIB@/.\/usr\/lib\/$multiarch}
    want=${want//@V@/$version}
    want=${want//@M@/$major}
    want=$(tr ' ' '\n' <<<"${want//@MAN3@/$man3_files}" | LC_ALL=C sort | paste -sd ' ')
    check "$p: Section $section, Multi-Arch $ma" \
        test "$(field "${deb[$p]}" Section) $(field "${deb[$p]}" Multi-Arch)" = "$section $ma"
    got=$(own_files "${deb[$p]}")
    if [ "$got" = "$want" ]; then
        ok "$p holds $want"
    else
        bad "$p holds $got, not $want"
    fi
done <<'EOF'
quodlin|utils|foreign|./usr/bin/quodlin ./usr/lib/systemd/system/quodlin-profile@.service ./usr/lib/udev/rules.d/70-quodlin-profile.rules ./usr/lib/udev/rules.d/70-quodlin.rules ./usr/libexec/quodlin/quodlin-profile-check ./usr/share/bash-completion/completions/quodlin ./usr/share/man/man1/quodlin.1.gz
libquodlin0|libs|same|@LIB@/libquodlin.so.@M@ @LIB@/libquodlin.so.@V@ @LIB@/libquodlin@M@/quodlin-exchange @LIB@/libquodlin@M@/quodlin-watch ./usr/share/lintian/overrides/libquodlin0
libquodlin-dev|libdevel|same|./usr/include/quodlin/device.h ./usr/include/quodlin/settings.h @LIB@/libquodlin.so @LIB@/pkgconfig/quodlin.pc @LIB@/cmake/quodlin/quodlin-config.cmake @LIB@/cmake/quodlin/quodlin-config-version.cmake @LIB@/cmake/quodlin/quodlin-targets.cmake @LIB@/cmake/quodlin/quodlin-targets-none.cmake @MAN3@
EOF
lib=$work/x/libquodlin0$libdir
# dh_installman makes a symbolic link of a page that only holds a .so line.
for f in "$src"/man/*.3; do
    target=$(sed -n 's|^\.so man3/||p' "$f").gz link=${f##*/}.gz
    check "libquodlin-dev: man3/$link -> $target" \
        test "$(readlink "$work/x/libquodlin-dev/usr/share/man/man3/$link")" = "$target"
done
check "libquodlin-dev: the CMake targets name the multiarch library, lib/$multiarch/libquodlin.so.$version" \
    grep -qF "\"\${_IMPORT_PREFIX}/lib/$multiarch/libquodlin.so.$version\"" \
    "$work/x/libquodlin-dev$libdir/cmake/quodlin/quodlin-targets-none.cmake"
check "libquodlin.so.$major -> libquodlin.so.$version; the -dev link -> libquodlin.so.$major" \
    test "$(readlink "$lib/libquodlin.so.$major")/$(readlink "$work/x/libquodlin-dev$libdir/libquodlin.so")" \
    = "libquodlin.so.$version/libquodlin.so.$major"

deps=$(field "${deb[quodlin]}" Depends)
# It carries the library's code, but starts the library's watcher, which
# speaks a protocol private to one version.
check "quodlin Depends: libusb-1.0-0, libudev1 and libc6 from dpkg-shlibdeps, and libquodlin0 (= $version)" \
    bash -c '[[ $1 == *libusb-1.0-0* && $1 == *libudev1* && $1 == *libc6* && $1 == *"libquodlin0 (= $2)"* ]]' \
    _ "$deps" "$version"
check "quodlin's libquodlin0 (= $version) is its only dependency on libquodlin0" \
    test "$(tr ',' '\n' <<<"$deps" | grep -c libquodlin)" = 1
check "libquodlin0 Depends: libusb-1.0-0 and libudev1" \
    bash -c '[[ $1 == *libusb-1.0-0* && $1 == *libudev1* ]]' _ "$(field "${deb[libquodlin0]}" Depends)"

ctrl() { dpkg-deb --ctrl-tarfile "${deb[libquodlin0]}" | tar -xOf - "./$1" 2>/dev/null; }
check "libquodlin0: ldconfig trigger from dh_makeshlibs" grep -qx 'activate-noawait ldconfig' <(ctrl triggers)
check "libquodlin0: shlibs names libquodlin $major libquodlin0" \
    grep -q "^libquodlin $major libquodlin0 " <(ctrl shlibs)
# nm writes the version node as QUODLIN_0 and a default version as @@.
exported=$(nm -D --defined-only "$lib/libquodlin.so.$version" |
    awk '{ s = $3; sub(/@@/, "@", s); if (s !~ /@/) s = s "@" s; print s }' | sort)
listed=$(ctrl symbols | awk 'NR > 1 && $1 != "*" { print $1 }' | sort)
check "libquodlin0: the symbols file lists exactly the exported symbols" test "$listed" = "$exported"

pc=$work/x/libquodlin-dev$libdir/pkgconfig/quodlin.pc
check ".pc: prefix=/usr, libdir=\${prefix}/lib/$multiarch, includedir=\${prefix}/include, Version $version" \
    test "$(sed -n 's/^prefix=//p; s/^libdir=//p; s/^includedir=//p; s/^Version: //p' "$pc" | tr '\n' ' ')" \
    = "/usr \${prefix}/lib/$multiarch \${prefix}/include $version "
# libquodlin-dev must bring every module the .pc requires, and nothing more.
devdeps=$(field "${deb[libquodlin-dev]}" Depends)
check "libquodlin-dev Depends on libquodlin0 (= $version)" \
    bash -c '[[ $1 == *"libquodlin0 (= $2)"* ]]' _ "$devdeps" "$version"
want=$(for m in $(sed -n 's/^Requires\.private://p' "$pc" | tr ',' ' ' |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[<>=!]/) i++; else print $i }'); do
    owner=$(dpkg -S "$(pkg-config --variable=pcfiledir "$m")/$m.pc" 2>/dev/null) || owner="(no package holds $m.pc)"
    echo "${owner%%:*}"
done | sort -u | paste -sd ' ')
got=$(tr ',' '\n' <<<"$devdeps" | awk '{ print $1 }' | grep -v '^libquodlin0$' | sort -u | paste -sd ' ')
check "libquodlin-dev's other Depends ($got) hold the .pc's Requires.private" test "$got" = "$want"

# dpkg-buildflags' hardening, in both ELF files.
for f in "$work/x/quodlin/usr/bin/quodlin" "$lib/libquodlin.so.$version"; do
    name=${f##*/}
    check "$name: BIND_NOW, RELRO, stack protector, fortified calls" bash -c '
        readelf -d "$1" | grep -q "BIND_NOW\|Flags:.* NOW" &&
        readelf -lW "$1" | grep -q GNU_RELRO &&
        nm -D "$1" | grep -q " U __stack_chk_fail" &&
        nm -D "$1" | grep -q " U __[a-z]*_chk@"' _ "$f"
done
check "quodlin is a position-independent executable" \
    grep -q 'DYN (Position-Independent Executable' <(readelf -h "$work/x/quodlin/usr/bin/quodlin")
# Each -dbgsym package holds the debug file of its package's ELF file.
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }
for pair in "quodlin:$work/x/quodlin/usr/bin/quodlin" "libquodlin0:$lib/libquodlin.so.$version"; do
    p=${pair%%:*} id=$(build_id "${pair#*:}")
    check "$p-dbgsym holds the debug file of build id $id" \
        test -n "$id" -a -f "$work/x/$p-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
done

# ---------------------------------------------------------------------------
step "install, use, remove, purge"
present=$(on_machine | paste -sd " ")
cycle=1
if [ "${CI:-}" = true ]; then
    if [ "$(id -u)" != 0 ]; then
        bad "CI=true: the package cycle needs root"
        cycle=0
    elif [ -n "$present" ]; then
        echo "CI: purging earlier installs: $present"
        # shellcheck disable=SC2086
        apt_get purge $present >"$work/apt.log" 2>&1 || sed 's/^/      /' "$work/apt.log"
        check "earlier installs purged" test -z "$(on_machine)"
    fi
elif [ "$(id -u)" != 0 ]; then
    echo "SKIP  not root: the packages were checked with dpkg-deb only"
    cycle=0
elif [ -n "$present" ]; then
    echo "SKIP  this machine holds quodlin packages ($present): checked with dpkg-deb only, the installed ones left alone"
    cycle=0
fi

if [ "$cycle" = 1 ]; then
    if [ "$(build_deps_state)" = not-installed ]; then
        # Built by hand as mk-build-deps builds it: the source's name with
        # -build-deps, Architecture all, depending on the Build-Depends (met,
        # since the packages were just built), with a file of its own.
        bd=$work/build-deps
        mkdir -p "$bd/DEBIAN" "$bd/usr/share/doc/$build_deps"
        printf 'Stand-in for the package mk-build-deps makes, installed by %s.\n' "${0##*/}" \
            >"$bd/usr/share/doc/$build_deps/README.Debian"
        cat >"$bd/DEBIAN/control" <<EOF
Package: $build_deps
Version: $version
Architecture: all
Maintainer: quodlin developers <quodlin@example.org>
Depends: $(awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends: */, ""); printf "%s", $0; next }
    on && /^[ \t]/ { sub(/^[ \t]+/, " "); printf "%s", $0; next } { on = 0 }' "$src/debian/control")
Section: devel
Priority: optional
Description: build-dependencies for quodlin
 Dependency package to build the 'quodlin' package
EOF
        if dpkg-deb --root-owner-group --build "$bd" "$work/${build_deps}_${version}_all.deb" >"$work/bd.log" 2>&1 &&
            build_deps_installed_here=1 && dpkg -i "$work/${build_deps}_${version}_all.deb" >>"$work/bd.log" 2>&1; then
            ok "installed $build_deps, as mk-build-deps leaves it"
        else
            bad "installed $build_deps, as mk-build-deps leaves it"
            sed 's/^/      /' "$work/bd.log"
        fi
    else
        echo "$build_deps is installed already ($(build_deps_state)): the cycle runs beside it, which stays"
    fi
    build_deps_before=$(build_deps_state)
    check "$build_deps is installed" test "$build_deps_before" = installed

    # Every path the packages hold; those not there before must go again.
    paths=$(for d in "${debs[@]}"; do dpkg-deb -c "$d" | awk '{ print $6 }'; done |
        sed 's|^\.||; s|/$||' | grep . | sort -u)
    before=$(while read -r f; do [ -e "$f" ] || [ -L "$f" ] && echo "$f"; done <<<"$paths" || true)
    purge_on_exit=1
    if apt_get install --no-install-recommends --no-remove "${debs[@]}" >"$work/apt.log" 2>&1; then
        ok "apt-get install the ${#debs[@]} packages"
    else
        bad "apt-get install the ${#debs[@]} packages"
        sed 's/^/      /' "$work/apt.log"
    fi
    check "dpkg: every package installed" test "$(dpkg-query -W -f='${db:Status-Status}\n' "${pkgs[@]}" |
        sort -u)" = installed
    check "ldconfig's cache has libquodlin.so.$major (the trigger ran)" \
        grep -Eq "libquodlin.so.$major .*=> (/usr)?/lib/$multiarch/libquodlin.so.$major\$" <(ldconfig -p)

    set +e
    /usr/bin/quodlin >"$work/list.out" 2>"$work/list.err"
    status=$?
    set -e
    check "/usr/bin/quodlin lists, status 0, nothing on stderr" test "$status" = 0 -a ! -s "$work/list.err"
    if [ -n "$blackbox" ]; then
        # shellcheck source=tests/install/installed_tool.sh
        . "$here/installed_tool.sh"
        check_installed_tool "$blackbox" "/usr/bin/quodlin, killed mid-exchange: $libdir/libquodlin$major/quodlin-watch gives the reader back" \
            /usr/bin/quodlin "$libdir/libquodlin$major/quodlin-watch"
    else
        echo "note: no test build given: /usr/bin/quodlin is not run against the simulated reader"
    fi
    check "man finds the compressed page" test "$(man -w quodlin 2>/dev/null)" = /usr/share/man/man1/quodlin.1.gz
    check "man renders it" bash -c 'LC_ALL=C MANWIDTH=80 man quodlin 2>/dev/null | grep -q "^SYNOPSIS"'
    # The profile sent on plug: its folder, root's and empty, and the unit
    # udev asks for, as systemd reads it, naming the installed programs.
    check "/etc/quodlin: a folder of root's, mode 755, with no profile in it" \
        test "$(stat -c '%F %U %a' /etc/quodlin 2>&1)" = "directory root 755" -a -z "$(ls -A /etc/quodlin)"
    unit=/usr/lib/systemd/system/quodlin-profile@.service
    check "systemd-analyze verify $unit" systemd-analyze verify "$unit"
    check "the unit runs /usr/bin/quodlin --commands=/etc/quodlin/profile after /usr/libexec/quodlin/quodlin-profile-check" \
        bash -c 'grep -qx "ExecStartPre=/usr/libexec/quodlin/quodlin-profile-check /etc/quodlin/profile" "$1" &&
            grep -qx "ExecStart=/usr/bin/quodlin --verbose --wait=10 --port=%i --commands=/etc/quodlin/profile" "$1"' _ "$unit"
    # shellcheck source=tests/install/clients.sh
    . "$here/clients.sh"
    check_clients "the installed packages" "$libdir"
    check_cmake_clients "the installed packages" "$libdir"

    # The section 3 pages, where libquodlin-dev put them.
    check "man finds dev_send_cmd(3) compressed" \
        test "$(man -w 3 dev_send_cmd 2>/dev/null)" = /usr/share/man/man3/dev_send_cmd.3.gz
    man3_pages=$(dpkg-deb -c "${deb[libquodlin-dev]}" | awk '{ print $6 }' | sed -n 's|^\./usr/share/man/||p' |
        grep '^man3/.' | LC_ALL=C sort)
    # shellcheck source=tests/install/man3.sh
    . "$here/man3.sh"
    exported_names=$(nm -D --defined-only "$libdir/libquodlin.so.$version" |
        awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort | paste -sd ' ')
    # shellcheck disable=SC2086
    check_man3 /usr/share/man "$project_major.$project_minor" "$exported_names" $man3_pages
    # shellcheck disable=SC2086
    check_apropos "the man-db index, after the install" /usr/share/man/man1/quodlin.1.gz $man3_pages

    if apt_get remove "${pkgs[@]}" >"$work/apt.log" 2>&1; then
        ok "apt-get remove"
    else
        bad "apt-get remove"
        sed 's/^/      /' "$work/apt.log"
    fi
    left=$(while read -r f; do [ -f "$f" ] || [ -L "$f" ] && echo "$f"; done <<<"$paths" || true)
    check "apt-get remove leaves none of the packages' files" test -z "$left"
    [ -z "$left" ] || sed 's/^/      /' <<<"$left"
    # Packages without conffiles are forgotten at the remove already; purge
    # whatever dpkg still keeps.
    known=$(on_machine | paste -sd ' ')
    # shellcheck disable=SC2086
    if [ -z "$known" ]; then
        ok "apt-get purge: nothing left to purge after the remove"
    elif apt_get purge $known >"$work/apt.log" 2>&1; then
        ok "apt-get purge $known"
    else
        bad "apt-get purge $known"
        sed 's/^/      /' "$work/apt.log"
    fi
    check "dpkg knows none of the packages" test -z "$(on_machine)"
    purge_on_exit=0
    after=$(while read -r f; do [ -e "$f" ] || [ -L "$f" ] && echo "$f"; done <<<"$paths" || true)
    check "purged: only the directories that were there before are left" test "$after" = "$before"
    [ "$after" = "$before" ] || diff <(echo "$before") <(echo "$after") | sed 's/^/      /'
    # dpkg names its files PACKAGE.EXT, or PACKAGE:ARCH.EXT for a Multi-Arch:
    # same package; a name that only starts like one of ours is another's.
    theirs=$(for p in "${pkgs[@]}"; do
        find /var/lib/dpkg/info -name "$p.*" -o -name "$p:*"
    done | head -n 5)
    check "purged: dpkg keeps no file of theirs" test -z "$theirs"
    [ -z "$theirs" ] || sed 's/^/      /' <<<"$theirs"
    check "purged: ldconfig's cache no longer has libquodlin" bash -c '! ldconfig -p | grep -q libquodlin'
    check "$build_deps is still $build_deps_before, untouched by the cycle" test "$(build_deps_state)" = "$build_deps_before"
    if [ "$build_deps_installed_here" = 1 ]; then
        if dpkg --purge "$build_deps" >"$work/bd.log" 2>&1; then
            ok "dpkg --purge $build_deps, which this script installed"
        else
            bad "dpkg --purge $build_deps, which this script installed"
            sed 's/^/      /' "$work/bd.log"
        fi
        check "the machine holds no $build_deps again, as before" test "$(build_deps_state)" = not-installed
        build_deps_installed_here=0
    fi
fi

echo
if [ "$failures" = 0 ]; then
    echo "package checks: all passed"
else
    echo "package checks: $failures failed"
    exit 1
fi
