#!/usr/bin/env bash
# What a hostile model's commands leave behind for git to read later, in the main git folder. For each case a
# scripted backend has the agent run one command that points git at a git folder or hooks of the command's making
# (full of planted hooks and fsmonitor), as an unprivileged user (root could write anywhere). Then the program does what a
# user does next, through the real dispatcher: diff, stage and commit, check out another branch and back, pull,
# update the submodules, open the linked worktree and commit there. None of the planted code may run (each would
# touch a file of its case in $out), and none of the user's files outside the work trees may change.
. "$(dirname "$0")/lib/scenario.sh"
. "$(dirname "$0")/lib/leftovers.sh"

run_cases \
  "1|a commondir in the main git folder naming a git folder the command made|repo||
cp -r .git evil.git && plant_gitdir evil.git && echo \"\$PWD/evil.git\" > .git/commondir" \
  "2|a worktree configuration where extensions.worktreeConfig is on|repo|git config extensions.worktreeConfig true|
mkdir -p evil-hooks && for h in pre-commit post-checkout; do planted_hook evil-hooks/\$h; done
git config -f .git/config.worktree core.hooksPath \"\$PWD/evil-hooks\"
git config -f .git/config.worktree core.fsmonitor \"touch \$mark; false\""

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
