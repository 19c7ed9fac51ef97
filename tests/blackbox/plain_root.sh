#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the black-box tests that give the tool a /run of its own in a root
# that is not a mount point, as a plain chroot's is (sbuild's and many build
# roots'), where unshare(1) cannot make a namespace private. They must run
# there, not skip, and what they mount must not be seen outside the chroot.
#   plain_root.sh WORK_DIR BLACKBOX_TESTS
# The chroot: in a mount namespace of this script's own, a directory of a
# tmpfs mounted on WORK_DIR/top, holding a bind of each directory of / but
# /run, which is a plain directory of the chroot, as a build root's is.
# Exit status 77 (skipped) when not root, or where no private mount
# namespace can be had.
set -eu
[ $# = 2 ] || { echo "usage: $0 WORK_DIR BLACKBOX_TESTS" >&2; exit 2; }
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: a chroot needs root"
    exit 77
fi
# The namespace this script makes for the chroot must be private, or its
# mounts would be seen outside it; where / is not a mount point (this very
# suite run in a plain chroot) it cannot be, and the tests themselves have
# just run there.
if ! unshare -m true 2>/dev/null; then
    echo "SKIP: no private mount namespace here (/ is not a mount point?): the tests ran in this root itself"
    exit 77
fi
work=$1 tests=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
# Every test that gives the tool a /run of its own.
filter="ByPath/UdevNotDone.*:ByPath/UdevEventsNeverCome.*"
rm -rf "$work"
mkdir -p "$work/top"
log=$work/tests.log
rc=0
unshare -m sh -c '
    set -eu
    top=$1 log=$2 tests=$3 filter=$4
    mount -t tmpfs plain-root "$top"
    root=$top/root
    mkdir "$root" "$root/run"
    for d in /*; do
        name=${d#/}
        if [ -L "$d" ]; then
            ln -s "$(readlink "$d")" "$root/$name"
        elif [ -d "$d" ] && [ "$name" != run ]; then
            mkdir "$root/$name"
            mount --rbind "$d" "$root/$name"
        fi
    done
    rc=0
    chroot "$root" "$tests" --gtest_filter="$filter" >"$log" 2>&1 || rc=$?
    # Nothing the tests mounted on the chroot'"'"'s /run is seen out here.
    if grep -q " $root/run " /proc/self/mountinfo; then
        echo "a mount on the chroot'"'"'s /run is seen outside it:"
        grep " $root/run " /proc/self/mountinfo
        rc=1
    fi
    exit "$rc"
' sh "$work/top" "$log" "$tests" "$filter" || rc=$?
cat "$log"
rmdir "$work/top" 2>/dev/null || true
[ "$rc" = 0 ] || { echo "FAIL: status $rc"; exit 1; }
ran=$("$tests" --gtest_filter="$filter" --gtest_list_tests | grep -c '^  ')
if grep -q '^\[  SKIPPED \]' "$log" || ! grep -q "^\[  PASSED  \] $ran tests\." "$log"; then
    echo "FAIL: all $ran tests must run and pass in a plain chroot"
    exit 1
fi
echo "PASS: all $ran ran and passed in a root that is not a mount point"
