# SPDX-License-Identifier: MIT
# The installed tool as a user runs it, against the simulated reader of the
# black-box tests (their binary, from a build with tests): it finds its
# watcher from where it is itself, and runs without one where the install
# has none. Sourced by run.sh and packages.sh, after report.sh.
# shellcheck shell=bash

# check_installed_tool BLACKBOX_TESTS WHAT TOOL WATCH: with WATCH the
# watcher the install put in place, the tool is killed with SIGKILL in the
# middle of an exchange, and that watcher gives the reader back; with WATCH
# empty (an install whose watcher is gone), the exchange runs as it would
# with one, stderr silent.
check_installed_tool() {
    local tests=$1 what=$2 tool=$3 watch=$4 name out
    if [ -n "$watch" ]; then
        name=KilledMidExchangeItsOwnWatcherGivesTheInterfaceBack
    else
        name=WithoutItsWatcherRunsAsItWouldWithOne
    fi
    # The simulated reader's testbed needs a directory of its own; the
    # test binary makes it.
    out=$(cd / && QUODLIN_INSTALLED_TOOL=$tool QUODLIN_INSTALLED_WATCH=$watch \
        "$tests" --gtest_filter="InstalledTool.$name" 2>&1) || true
    if [[ $out == *"[  PASSED  ] 1 test."* && $out != *"[  SKIPPED ]"* ]]; then
        ok "$what"
    else
        bad "$what"
        sed 's/^/      /' <<<"$out"
    fi
}
