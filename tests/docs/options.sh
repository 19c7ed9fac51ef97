#!/bin/sh
# SPDX-License-Identifier: MIT
# Every option that quodlin --help lists is in the man page's OPTIONS, and
# bash offers it on an empty word: an option added to the tool alone fails
# here.
#   tests/docs/options.sh QUODLIN SOURCE_DIR
set -u
[ $# = 2 ] || { echo "usage: $0 QUODLIN SOURCE_DIR" >&2; exit 2; }
quodlin=$1 src=$2
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The options of --help, as they are written there: -v, -l, --help, --port=.
help=$("$quodlin" --help) || { echo "FAIL: quodlin --help failed"; exit 1; }
options=$(printf '%s\n' "$help" | sed -n 's/^  \(-[a-z]\).*/\1/p; s/^  \(--[a-z]*=\{0,1\}\).*/\1/p')
[ "$(printf '%s\n' "$options" | wc -l)" -ge 10 ] || fail "--help lists too few options to be read right: $options"

# The lines of the man page's OPTIONS that name an option first: each
# entry's tag, and a form of it given within (--wait=), in roff (\-\-port=).
man_lines=$(awk '/^\.SH / { inside = ($2 == "OPTIONS") } inside && /^\.BI? / { print $2 }' "$src/man/quodlin.1.in")

# What bash offers for `quodlin ` and the Tab key.
offered=$(bash -c '. "$1/completion/quodlin"
    COMP_WORDS=(quodlin "") COMP_CWORD=1 COMP_LINE="quodlin " COMP_POINT=8
    _quodlin
    printf "%s\n" "${COMPREPLY[@]}"' sh "$src") || fail "the completion failed on an empty word"

for o in $options; do
    roff=$(printf '%s' "$o" | sed 's/-/\\-/g')
    printf '%s\n' "$man_lines" | grep -qxF -- "$roff" ||
        fail "$o is in --help but not in the man page's OPTIONS"
    printf '%s\n' "$offered" | sed 's/ $//' | grep -qxF -- "$o" ||
        fail "$o is in --help but the completion does not offer it"
done

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "options.sh: $(printf '%s\n' "$options" | wc -l) options, each in the man page and the completion"
