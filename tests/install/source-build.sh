#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds quodlin from source as the README's from-source steps do, on a
# machine that has the build packages alone: CMake sees libusb-1.0 and
# libudev and none of the test packages (pkg-config finds only their .pc
# files, and find_package(GTest) is turned off). Checks that
#   - `cmake -S . -B build && cmake --build build` configures and builds,
#     saying in one line which test packages are missing, and nothing else
#     about them;
#   - the built tool runs (--version, --help);
#   - BUILD_TESTING=ON asked for with the packages missing stops with the
#     same list;
#   - configuring again with the packages in view brings the tests back.
#
#   tests/install/source-build.sh
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quodlin-source.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/install/report.sh
. "$src/tests/install/report.sh"
show() { sed 's/^/      /' "$@"; }
lacks() { ! grep -q -- "$2" "$1"; } # lacks FILE TEXT

mkdir "$work/pkgconfig"
for m in libusb-1.0 libudev; do
    cp "$(pkg-config --variable=pcfiledir $m)/$m.pc" "$work/pkgconfig/"
done
# Only what the build needs is in view.
without_test_packages() {
    env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$work/pkgconfig" "$@"
}
hide_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
version=$(sed -n 's/^project(quodlin VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
missing_list="libumockdev-dev (umockdev-1.0), libusbredirparser-dev (libusbredirparser-0.5), libgtest-dev (GTest)"

# The build trees go into the scratch directory; the sources stay put.
cd "$work"
echo "cmake -S SRC -B build && cmake --build build, with pkg-config seeing only libusb-1.0.pc and libudev.pc:"
if without_test_packages cmake -S "$src" -B build "$hide_gtest" >"$work/configure.log" 2>&1; then
    ok "configures"
else
    bad "configures"
    show "$work/configure.log"
    exit 1
fi
grep -E 'Tests skipped|test packages' "$work/configure.log" | show
check "one configure line about the tests, naming the missing packages" \
    test "$(grep -i 'test\|umockdev\|usbredir' "$work/configure.log")" = \
    "-- Tests skipped, test packages missing: $missing_list; tools/deps test installs them"
check "no CMake warning" lacks "$work/configure.log" "CMake Warning"
check "no test is configured" test ! -e build/tests
if CMAKE_BUILD_PARALLEL_LEVEL=8 without_test_packages cmake --build build >"$work/build.log" 2>&1; then
    ok "builds"
else
    bad "builds"
    show "$work/build.log"
    exit 1
fi
out=$(build/quodlin --version)
echo "build/quodlin --version: $out"
check "the built tool says quodlin $version" test "$out" = "quodlin $version"
check "the built tool's --help starts with the usage text" \
    test "$(build/quodlin --help | head -n1)" = 'quodlin -v0acd -p0520 -h"02 52 1f 03 4c" -creview_all'

echo "cmake -S SRC -B build-on -DBUILD_TESTING=ON, with the test packages missing:"
if without_test_packages cmake -S "$src" -B build-on "$hide_gtest" -DBUILD_TESTING=ON >"$work/on.log" 2>&1; then
    bad "BUILD_TESTING=ON with the test packages missing fails"
else
    ok "BUILD_TESTING=ON with the test packages missing fails"
fi
# CMake wraps the message; join it back into one line.
error=$(sed -n '/^CMake Error/,/^$/p' "$work/on.log" | sed 1d | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
echo "      $error"
check "its error names the same packages" \
    test "$error" = "BUILD_TESTING is ON, but test packages are missing: $missing_list; tools/deps test installs them"

echo "cmake -S SRC -B build again, with the test packages in view:"
cmake -S "$src" -B build -UCMAKE_DISABLE_FIND_PACKAGE_GTest >"$work/again.log" 2>&1 || {
    bad "configures again"
    show "$work/again.log"
    exit 1
}
check "the tests come back" test -e build/tests/CTestTestfile.cmake
check "no line about skipped tests" lacks "$work/again.log" "Tests skipped"

echo
if [ "$failures" = 0 ]; then
    echo "source build checks: all passed"
else
    echo "source build checks: $failures failed"
    exit 1
fi
