# SPDX-License-Identifier: MIT
# The start-up file of tools/try's bash: the user's own, then a prompt that
# names the scenario the simulated readers come from.
if [ -f ~/.bashrc ]; then
    . ~/.bashrc
fi
PS1="(try $QUODLIN_TRY_SCENARIO) ${PS1-\$ }"
