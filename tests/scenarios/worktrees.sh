#!/usr/bin/env bash
# Linked worktrees through the real dispatcher: create one on a new branch, list it, lock and unlock it, remove it;
# after each step git's own view must agree with the answer.
. "$(dirname "$0")/lib/scenario.sh"

repo="$tmp/demo"
git init -q -b main "$repo"
git -C "$repo" config user.name U
git -C "$repo" config user.email u@example.com
g() { git -C "$repo" "$@"; }
echo one > "$repo/a.txt"; g add a.txt; g commit -q -m one
head=$(g rev-parse HEAD)
wt="$tmp/feature-wt"

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
args() { printf '{"expectedRepo":"%s"%s}' "$repo" "${1:+,$1}"; }
entry() {
  printf '{"name":"feature","path":"%s","is_current":false,"is_valid":true,"is_locked":%s,"lock_reason":%s,"is_prunable":false,"is_main":false}' \
    "$wt" "$1" "$2"
}

out=$(step list_worktrees "$(args '')")
check "a repository without linked worktrees lists none" '[ "$out" = "{\"ok\":[]}" ]'

out=$(step create_worktree "$(args "\"name\":\"feature\",\"path\":\"$wt\",\"branchName\":\"topic\"")")
check "create_worktree answers the new worktree" '[ "$out" = "{\"ok\":$(entry false null)}" ]'
check "the new branch starts at HEAD" '[ "$(g rev-parse refs/heads/topic)" = "$head" ]'
check "git sees the worktree on that branch" \
  '[ "$(git -C "$wt" symbolic-ref HEAD)" = refs/heads/topic ] && [ "$(cat "$wt/a.txt")" = one ]'

out=$(step list_worktrees "$(args '')")
check "list_worktrees shows it" '[ "$out" = "{\"ok\":[$(entry false null)]}" ]'

out=$(step set_worktree_lock "$(args '"name":"feature","locked":true,"reason":"on a USB disk"')")
check "set_worktree_lock answers null" '[ "$out" = "{\"ok\":null}" ]'
check "git sees the lock with its reason" '[ "$(cat "$repo/.git/worktrees/feature/locked")" = "on a USB disk" ]'
out=$(step list_worktrees "$(args '')")
check "the list shows the lock" '[ "$out" = "{\"ok\":[$(entry true "\"on a USB disk\"")]}" ]'

out=$(step remove_worktree "$(args '"name":"feature"')")
check "a locked worktree is not removed" \
  '[ "$out" = "{\"error\":\"Unlock the worktree before removing it\"}" ] && [ -d "$wt" ]'

out=$(step set_worktree_lock "$(args '"name":"feature","locked":false')")
check "unlocking answers null and removes the lock" \
  '[ "$out" = "{\"ok\":null}" ] && [ ! -e "$repo/.git/worktrees/feature/locked" ]'

out=$(step remove_worktree "$(args '"name":"feature"')")
check "remove_worktree answers null" '[ "$out" = "{\"ok\":null}" ]'
check "the folder and the registration are gone" '[ ! -e "$wt" ] && [ "$(g worktree list | wc -l)" -eq 1 ]'
check "the branch stays" '[ "$(g rev-parse refs/heads/topic)" = "$head" ]'
out=$(step list_worktrees "$(args '')")
check "the list is empty again" '[ "$out" = "{\"ok\":[]}" ]'

echo "$passed passed, $fail failed"
[ "$fail" -eq 0 ]
