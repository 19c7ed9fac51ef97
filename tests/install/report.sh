# SPDX-License-Identifier: MIT
# How the install scripts report: one line a check, "ok" or "FAIL", and a
# count of the failures for the script's exit status; and an interrupt ends
# the script through its EXIT trap, so what it made is cleaned up. Sourced by
# run.sh, packages.sh and source-build.sh.
# shellcheck shell=bash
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

# Reads "COMMAND PACKAGE" lines; exits 2 naming the packages to install when
# any command is missing.
need_tools() {
    local cmd pkg missing=()
    while read -r cmd pkg; do
        command -v "$cmd" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "missing tools; install them with: apt-get install $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')" >&2
        exit 2
    fi
}
