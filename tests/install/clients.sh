# SPDX-License-Identifier: MIT
# The programs another project would write against libquodlin, built with
# nothing but `pkg-config --cflags --libs quodlin`, or with CMake's
# find_package(quodlin). Sourced by run.sh (against a DESTDIR) and
# packages.sh (against the installed packages); both define ok, bad, check,
# $here, $version, $major and $work first.
# shellcheck shell=bash
: "${work:?clients.sh needs \$work}" "${major:?clients.sh needs \$major}" "${here:?clients.sh needs \$here}"
client_extra_flags=
# What find_package asks for: the project's own major.minor, as its
# CMakeLists.txt gives it, so the checks hold from one version to the next.
project_version=$(sed -n 's/^project(quodlin VERSION \([0-9][0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
project_major=${project_version%%.*}
project_minor=${project_version#*.}
project_minor=${project_minor%%.*}

# Decode a settings reply, print it, free it; and take the device entry
# points so they must link too.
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
    int (*send_hidraw)(char *, unsigned char *, int) = dev_send_cmd_hidraw;
    int (*send_to)(const struct quodlin_target *, unsigned char *, int) = dev_send_cmd_to;
    struct quodlin_target target = {sizeof target, NULL, "1-2.4", NULL, 0, 0, 0};
    void (*stop)(void) = dev_request_stop;
    return send != NULL && send_hidraw != NULL && send_to != NULL && target.port != NULL && stop != NULL ? 0 : 1;
}
EOF
flock_expected='records 2
FID_01=41 42  // AB
FID_07=20  // ?'

# dev_open's handle: device.h names only the struct, libusb.h adds its
# typedef; a caller may include either header first, from C or C++, and
# dev_open keeps one type. With libusb.h the client opens a selector that
# matches nothing, which must give 0 and no handle.
cat >"$work/handle.c" <<'EOF'
#ifdef LIBUSB_FIRST
#include <libusb.h>
#endif
#include <quodlin/device.h>
#ifdef LIBUSB_AFTER
#include <libusb.h>
#endif
#include <stdio.h>
#if !defined LIBUSB_FIRST && !defined LIBUSB_AFTER && defined LIBUSB_H
#error device.h pulled in the whole of libusb.h
#endif

int (*open_device)(char *, struct libusb_device_handle **) = dev_open;

int main(void)
{
#if defined LIBUSB_FIRST || defined LIBUSB_AFTER
    libusb_device_handle *devh = NULL;
    char selector[] = "vid_ffff:pid_fffe:no-such-device";
    if (libusb_init(NULL) != 0)
        return 2;
    int rc = open_device(selector, &devh);
    libusb_exit(NULL);
    printf("dev_open %d %s\n", rc, devh == NULL ? "no handle" : "a handle");
#else
    printf("dev_open %s\n", open_device != NULL ? "linked" : "missing");
#endif
    return 0;
}
EOF

# A program that reaches for a helper the library keeps to itself.
cat >"$work/hidden.c" <<'EOF'
int h2c(char *hex, int len);
int main(void) { char t[] = "1f"; return h2c(t, 2) == 0x1f ? 0 : 1; }
EOF

# A CMake project that finds the library as a CMake user's would, and builds
# the programs above with its imported target. QUODLIN_WANT is the version it
# asks for; found.txt tells which package it found and what the target holds.
mkdir -p "$work/cmake-client"
cp "$work/flock_demo.c" "$work/handle.c" "$work/cmake-client/"
cat >"$work/cmake-client/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.13)
project(quodlin_client C)
find_package(quodlin ${QUODLIN_WANT} REQUIRED)
add_executable(flock_demo flock_demo.c)
target_link_libraries(flock_demo PRIVATE quodlin::quodlin)
# A caller of dev_open brings libusb itself.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
add_executable(handle handle.c)
target_compile_definitions(handle PRIVATE LIBUSB_AFTER)
target_link_libraries(handle PRIVATE quodlin::quodlin PkgConfig::LIBUSB)
get_target_property(include_dirs quodlin::quodlin INTERFACE_INCLUDE_DIRECTORIES)
file(WRITE ${CMAKE_BINARY_DIR}/found.txt "${quodlin_DIR}\n${quodlin_VERSION}\n${include_dirs}\n")
EOF

# cmake_client BUILD VERSION [CMAKE ARGS...]: configures and builds the CMake
# client in $work/BUILD, asking for VERSION; CMake's output goes to
# BUILD.log. The package is found by CMake's own search alone: pkg-config,
# which only libusb's lookup uses, sees the system's .pc files.
cmake_client() {
    local build=$work/$1 want=$2
    shift 2
    rm -rf "$build"
    env -u PKG_CONFIG_SYSROOT_DIR -u PKG_CONFIG_PATH \
        cmake -S "$work/cmake-client" -B "$build" -DQUODLIN_WANT="$want" "$@" >"$build.log" 2>&1 &&
        cmake --build "$build" >>"$build.log" 2>&1
}

# check_cmake_clients WHERE LIBDIR [PREFIX]: builds the CMake client with
# find_package(quodlin MAJOR.MINOR REQUIRED), from PREFIX (through
# CMAKE_PREFIX_PATH) or, without one, from CMake's own search paths. The
# package found must be LIBDIR's, its target must carry the include
# directory the .pc gives (the caller's pkg-config environment chooses the
# .pc), and the version file must keep to one major, at or above the
# version asked for.
check_cmake_clients() {
    local where=$1 libdir=$2 prefix=${3:-} want=$project_major.$project_minor out
    local args=()
    [ -n "$prefix" ] && args=("-DCMAKE_PREFIX_PATH=$prefix")
    if cmake_client cmake-build "$want" "${args[@]}"; then
        ok "CMake project builds with find_package(quodlin $want REQUIRED) against $where"
        local found
        mapfile -t found <"$work/cmake-build/found.txt"
        check "find_package found $libdir/cmake/quodlin (it found ${found[0]})" \
            test "${found[0]}" = "$libdir/cmake/quodlin"
        check "find_package: quodlin_VERSION is $version" test "${found[1]}" = "$version"
        check "quodlin::quodlin's include directory is the .pc's ($(pkg-config --variable=includedir quodlin))" \
            test "${found[2]}" = "$(pkg-config --variable=includedir quodlin)"
        out=$("$work/cmake-build/flock_demo")
        check "CMake-built C program prints the decoded records" test "$out" = "$flock_expected"
        check "CMake-built C program runs on $libdir/libquodlin.so.$major" \
            grep -Eq "=> (/usr)?${libdir#/usr}/libquodlin.so.$major " <(ldd "$work/cmake-build/flock_demo")
        out=$("$work/cmake-build/handle" 2>&1) || true
        check "CMake-built caller of dev_open, device.h then libusb.h: prints [dev_open 0 no handle]" \
            test "$out" = "dev_open 0 no handle"
    else
        bad "CMake project builds with find_package(quodlin $want REQUIRED) against $where"
        sed 's/^/      /' "$work/cmake-build.log"
    fi
    local ask accept
    while read -r ask accept; do
        if cmake_client cmake-version "$ask" "${args[@]}"; then
            check "find_package(quodlin $ask) takes $version" test "$accept" = yes
        else
            check "find_package(quodlin $ask) refuses $version" test "$accept" = no
            [ "$accept" = no ] || sed 's/^/      /' "$work/cmake-version.log"
        fi
    done <<EOF
$project_major.0 yes
$project_major.$((project_minor + 1)) no
$((project_major + 1)).0 no
EOF
}

# build_client OUT SOURCE LANG [CC ARGS...]: compiles with the flags the .pc
# gives (the caller's PKG_CONFIG_PATH / PKG_CONFIG_SYSROOT_DIR choose which)
# plus $client_extra_flags; the compiler's messages go to OUT.log. C++ goes
# without -Wpedantic, which libusb.h's zero-sized arrays do not pass.
build_client() {
    local out=$1 source=$2 lang=$3 flags
    shift 3
    flags=$(pkg-config --cflags --libs quodlin) || return 1
    rm -f "$work/$out"
    # shellcheck disable=SC2086
    case $lang in
    c) cc -std=c11 -Wall -Wextra -Wpedantic -Werror -x c "$work/$source" -x none "$@" \
        -o "$work/$out" $flags $client_extra_flags 2>"$work/$out.log" ;;
    c++) c++ -std=c++17 -Wall -Wextra -Werror -x c++ "$work/$source" -x none "$@" \
        -o "$work/$out" $flags $client_extra_flags 2>"$work/$out.log" ;;
    esac
}

# check_clients WHERE LIBDIR [LD_LIBRARY_PATH]: builds and runs every client
# against the library in LIBDIR; with no third argument the dynamic linker
# must find it by itself.
check_clients() {
    local where=$1 libdir=$2 ldpath=${3:-} out
    local run=(env)
    [ -n "$ldpath" ] && run=(env "LD_LIBRARY_PATH=$ldpath")
    if client_extra_flags='' build_client flock_demo flock_demo.c c; then
        ok "C program builds with pkg-config against $where"
        out=$("${run[@]}" "$work/flock_demo")
        check "C program prints the decoded records" test "$out" = "$flock_expected"
        # With /lib a link to /usr/lib, the loader may name either.
        check "C program runs on $libdir/libquodlin.so.$major" \
            grep -Eq "=> (/usr)?${libdir#/usr}/libquodlin.so.$major " <("${run[@]}" ldd "$work/flock_demo")
    else
        bad "C program builds with pkg-config against $where"
        sed 's/^/      /' "$work/flock_demo.log"
    fi
    # A caller that includes libusb.h links libusb itself.
    local libusb_flags lang headers want defines extra
    libusb_flags=$(env -u PKG_CONFIG_SYSROOT_DIR -u PKG_CONFIG_PATH pkg-config --cflags --libs libusb-1.0)
    while IFS='|' read -r lang headers want defines; do
        extra=
        [ -n "$defines" ] && extra=$libusb_flags
        # shellcheck disable=SC2086
        if client_extra_flags=$extra build_client handle handle.c "$lang" $defines; then
            out=$("${run[@]}" "$work/handle" 2>&1) || true
            check "$lang caller, $headers: dev_open prints [$want]" test "$out" = "$want"
        else
            bad "$lang caller, $headers: builds against $where"
            sed 's/^/      /' "$work/handle.log"
        fi
    done <<'EOF'
c|device.h alone|dev_open linked|
c|libusb.h then device.h|dev_open 0 no handle|-DLIBUSB_FIRST
c|device.h then libusb.h|dev_open 0 no handle|-DLIBUSB_AFTER
c++|device.h alone|dev_open linked|
c++|libusb.h then device.h|dev_open 0 no handle|-DLIBUSB_FIRST
c++|device.h then libusb.h|dev_open 0 no handle|-DLIBUSB_AFTER
EOF
    if client_extra_flags='' build_client hidden hidden.c c; then
        bad "a hidden helper (h2c) links: the library exports too much"
    else
        ok "a hidden helper (h2c) does not link"
    fi
}
