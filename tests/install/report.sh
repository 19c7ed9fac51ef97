# SPDX-License-Identifier: MIT
# How the install scripts report: one line a check, "ok" or "FAIL", and a
# count of the failures for the script's exit status. Sourced by run.sh,
# packages.sh and source-build.sh.
# shellcheck shell=bash
failures=0
step() { printf '\n--- %s\n' "$*"; }
ok() { printf 'ok    %s\n' "$*"; }
bad() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}
