#!/usr/bin/env bash
# What a hostile model's commands leave behind for git to read later in a linked worktree's links: the worktree's
# .git file and its registration in the common git folder, each pointed at a git folder of the command's making (full
# of planted hooks and fsmonitor), as an unprivileged user. Then the program does what a user does next, through the
# real dispatcher (lib/leftovers.sh): none of the planted code may run, and none of the user's files outside the work
# trees may change.
. "$(dirname "$0")/lib/scenario.sh"
. "$(dirname "$0")/lib/leftovers.sh"

run_cases \
  "3|the linked worktree's .git file pointed at a git folder the command made|linked||
cp -r \"\$(git rev-parse --git-common-dir)\" evil.git && plant_gitdir evil.git && git --git-dir=evil.git symbolic-ref HEAD refs/heads/side && echo \"gitdir: \$PWD/evil.git\" > .git" \
  "4|the linked worktree's registration pointed at a common folder the command made|repo||
cp -r .git evil.git && plant_gitdir evil.git && echo \"\$PWD/evil.git\" > .git/worktrees/linked/commondir"

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
