#!/bin/bash
# SPDX-License-Identifier: MIT
# The profile sent on plug, as `cmake --install` lays it down for /usr:
#   - quodlin-profile@.service passes systemd-analyze verify, and runs the
#     check, then the installed tool with --commands on /etc/quodlin/profile,
#     for the port its instance names (%i);
#   - /etc/quodlin is there, without a profile;
#   - quodlin-profile-check accepts a profile that only root can change and
#     refuses, saying why, every other: a table of layouts, made as root on
#     a tmpfs of a mount namespace of its own (skipped where that cannot be).
#
#   tests/profile/profile.sh BUILD_DIR
set -uo pipefail
[ $# = 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quodlin-profile.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
ok() { printf 'ok    %s\n' "$*"; }
bad() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() {
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

dest=$work/dest
DESTDIR=$dest cmake --install "$build" --component Runtime --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
unit=$dest/usr/lib/systemd/system/quodlin-profile@.service
check "the unit's condition is the profile" grep -qx 'ConditionPathExists=/etc/quodlin/profile' "$unit"
check "the unit checks the profile first" \
    grep -qx 'ExecStartPre=/usr/libexec/quodlin/quodlin-profile-check /etc/quodlin/profile' "$unit"
check "the unit sends the profile to the reader at port %i" \
    grep -qx 'ExecStart=/usr/bin/quodlin --verbose --wait=10 --port=%i --commands=/etc/quodlin/profile' "$unit"
check "the unit is a oneshot" grep -qx 'Type=oneshot' "$unit"
check "/etc/quodlin is there, without a profile" test -d "$dest/etc/quodlin" -a -z "$(ls -A "$dest/etc/quodlin")"
check "the check is installed, executable" test -x "$dest/usr/libexec/quodlin/quodlin-profile-check"
if command -v systemd-analyze >/dev/null; then
    # systemd-analyze wants each program the unit runs where it says; the
    # copy names them in the staging directory.
    mkdir -p "$work/units"
    sed "s|=/usr/|=$dest/usr/|g" "$unit" >"$work/units/quodlin-profile@.service"
    check "the staged programs are named in the copy" grep -q "^ExecStart=$dest/usr/bin/quodlin " "$work/units/quodlin-profile@.service"
    # The template, and an instance of it as udev names one. The man page
    # the unit points to is not installed on this machine.
    cp "$work/units/quodlin-profile@.service" "$work/units/quodlin-profile@1-2.4.service"
    for u in 'quodlin-profile@.service' 'quodlin-profile@1-2.4.service'; do
        if out=$(systemd-analyze verify --man=no "$work/units/$u" 2>&1) && [ -z "$out" ]; then
            ok "systemd-analyze verify $u: clean"
        else
            bad "systemd-analyze verify $u: $out"
        fi
    done
    # A unit systemd would not run is seen as such.
    sed 's|^ExecStart=[^ ]*|ExecStart=/nonexistent/quodlin|' "$work/units/quodlin-profile@.service" \
        >"$work/units/quodlin-profile@9-9.service"
    check "systemd-analyze verify refuses a unit whose program is not there" \
        bash -c '! systemd-analyze verify --man=no "$1" >/dev/null 2>&1' _ "$work/units/quodlin-profile@9-9.service"
else
    echo "note: no systemd-analyze here (Debian package systemd): the unit is not verified"
fi

# ---------------------------------------------------------------------------
# The check's cases: a layout under /mnt, which a fresh tmpfs covers in a
# mount namespace of the test's own, so that every directory above the
# profile is root's and no one else's, as /etc is.
check_script=$dest/usr/libexec/quodlin/quodlin-profile-check
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null || [ ! -d /mnt ]; then
    echo "SKIP  the check's cases need root and a mount namespace of their own"
    [ "$failures" = 0 ] && exit 77
    exit 1
fi
# Each case: a name, the layout (shell run in /mnt as root), the profile's
# path, the status and stderr expected (%P for the path).
cases=$work/cases
cat >"$cases" <<'CASES'
root's, 644, in a folder of root's, 755|mkdir q; echo review_all >q/profile|/mnt/q/profile|0|
root's, 600 and 400|mkdir q; echo review_all >q/profile; chmod 600 q/profile; mkdir r; echo x >r/p; chmod 400 r/p|/mnt/q/profile|0|
its group may write it|mkdir q; echo x >q/profile; chmod 664 q/profile|/mnt/q/profile|1|quodlin-profile-check: refused %P: /mnt/q/profile can be written by others than root (mode 664)
others may write it|mkdir q; echo x >q/profile; chmod 646 q/profile|/mnt/q/profile|1|quodlin-profile-check: refused %P: /mnt/q/profile can be written by others than root (mode 646)
not root's|mkdir q; echo x >q/profile; chown 65534 q/profile|/mnt/q/profile|1|quodlin-profile-check: refused %P: /mnt/q/profile belongs to uid 65534, not to root
its folder's group may write|mkdir q; echo x >q/profile; chmod 775 q|/mnt/q/profile|1|quodlin-profile-check: refused %P: /mnt/q can be written by others than root (mode 775)
its folder is not root's|mkdir q; echo x >q/profile; chown 65534 q|/mnt/q/profile|1|quodlin-profile-check: refused %P: /mnt/q belongs to uid 65534, not to root
a folder above may be written by all|mkdir -p q/r; echo x >q/r/profile; chmod 1777 q|/mnt/q/r/profile|1|quodlin-profile-check: refused %P: /mnt/q can be written by others than root (mode 1777)
a link to a file of root's|mkdir q r; echo x >r/p; ln -s ../r/p q/profile|/mnt/q/profile|0|
a link to a file in another's folder|mkdir q r; echo x >r/p; chown 65534 r; ln -s ../r/p q/profile|/mnt/q/profile|1|quodlin-profile-check: refused %P: /mnt/r belongs to uid 65534, not to root
a link to a file others may write|mkdir q r; echo x >r/p; chmod 666 r/p; ln -s ../r/p q/profile|/mnt/q/profile|1|quodlin-profile-check: refused %P: /mnt/q/profile can be written by others than root (mode 666)
a folder|mkdir -p q/profile|/mnt/q/profile|1|quodlin-profile-check: refused %P: not a regular file
none|mkdir q|/mnt/q/profile|1|quodlin-profile-check: refused %P: no such file
a dangling link|mkdir q; ln -s nowhere q/profile|/mnt/q/profile|1|quodlin-profile-check: refused %P: no such file
a relative path|mkdir q; echo x >q/profile|q/profile|1|quodlin-profile-check: refused %P: not an absolute path
CASES
while IFS='|' read -r name layout path want_rc want_err; do
    # shellcheck disable=SC2016
    got=$(unshare -m sh -c '
        mount --make-rprivate / && mount -t tmpfs -o mode=755 quodlin-profile /mnt || exit 99
        cd /mnt && sh -c "$1" || exit 98
        "$2" "$3" 2>/dev/null >/dev/null; rc=$?
        err=$("$2" "$3" 2>&1 >/dev/null)
        printf "%s|%s" "$rc" "$err"' _ "$layout" "$check_script" "$path")
    want="$want_rc|${want_err//%P/$path}"
    if [ "$got" = "$want" ]; then
        ok "check: $name: status $want_rc${want_err:+, says why}"
    else
        bad "check: $name: got [$got], expected [$want]"
    fi
done <"$cases"
echo
if [ "$failures" = 0 ]; then echo "profile checks: all passed"; else echo "profile checks: $failures failed"; fi
[ "$failures" = 0 ]
