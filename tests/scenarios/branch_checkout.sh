#!/usr/bin/env bash
# A branch's life through the real dispatcher: created at an older commit, renamed, given an upstream; then a
# remote-tracking branch checked out (a tracking local branch is made), HEAD detached at a commit, and back to main.
. "$(dirname "$0")/lib/scenario.sh"
git_identity "Branch User" branch@example.com
git config --global init.defaultBranch main

# The upstream: main with two commits, topic one further than main's first.
work="$tmp/work"
git init -q "$work"
printf 'base\n' > "$work/f.txt"; git -C "$work" add f.txt; git -C "$work" commit -q -m "Base"
base=$(git -C "$work" rev-parse HEAD)
git -C "$work" checkout -q -b topic
printf 'topic\n' > "$work/t.txt"; git -C "$work" add t.txt; git -C "$work" commit -q -m "Topic"
topic=$(git -C "$work" rev-parse HEAD)
git -C "$work" checkout -q main
printf 'second\n' > "$work/f.txt"; git -C "$work" commit -q -am "Second"
main=$(git -C "$work" rev-parse HEAD)
git init -q --bare "$tmp/srv/project.git"
git -C "$work" push -q "$tmp/srv/project.git" main topic
clone="$tmp/project"
git clone -q "$tmp/srv/project.git" "$clone"

# Each step runs in its own invocation after the project is opened; the answer is the step's line.
step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$clone\"}}" "$1" | "$invoke" \
    | grep -v '^{"event"' | sed -n 2p
}
call() { step "{\"cmd\":\"$1\",\"args\":{\"expectedRepo\":\"$clone\"${2:+,$2}}}"; }
head_ref() { git -C "$clone" symbolic-ref -q HEAD || echo "detached at $(git -C "$clone" rev-parse HEAD)"; }

out=$(call create_branch_at "\"branchName\":\"from-base\",\"commitHash\":\"$base\"")
check "create_branch_at answers the commit" '[ "$out" = "{\"ok\":\"$base\"}" ]'
check "the branch is at that commit" '[ "$(git -C "$clone" rev-parse from-base)" = "$base" ]'
check "HEAD stays on main" '[ "$(head_ref)" = refs/heads/main ]'

out=$(call rename_branch "\"oldName\":\"from-base\",\"newName\":\"  renamed \"")
check "rename_branch answers null" '[ "$out" = "{\"ok\":null}" ]'
check "the trimmed new name holds the commit" '[ "$(git -C "$clone" rev-parse renamed)" = "$base" ]'
check "the old name is gone" '! git -C "$clone" rev-parse -q --verify refs/heads/from-base >/dev/null'

out=$(call set_branch_upstream "\"branchName\":\"renamed\",\"upstreamRef\":\"origin/topic\"")
check "a short upstream name is refused" '[ "$out" = "{\"error\":\"Upstream must be an existing remote-tracking branch\"}" ]'
out=$(call set_branch_upstream "\"branchName\":\"renamed\",\"upstreamRef\":\"refs/remotes/origin/topic\"")
check "set_branch_upstream answers null" '[ "$out" = "{\"ok\":null}" ]'
out=$(call get_branches)
renamed='{"name":"renamed","full_name":"refs/heads/renamed","is_remote":false,"is_head":false,"upstream":"origin/topic","ahead":0,"behind":1,"sync_error":null,"last_commit":"Base"}'
check "the listing shows the upstream one behind" 'printf "%s" "$out" | grep -qF "$renamed"'

out=$(call checkout_branch "\"branchName\":\"origin/topic\",\"isRemote\":true")
check "checking out origin/topic answers null" '[ "$out" = "{\"ok\":null}" ]'
check "HEAD is on the new local topic" '[ "$(head_ref)" = refs/heads/topic ]'
check "topic is at origin/topic" '[ "$(git -C "$clone" rev-parse topic)" = "$topic" ]'
check "topic tracks origin/topic" '[ "$(git -C "$clone" rev-parse --abbrev-ref topic@{upstream})" = origin/topic ]'
check "the work tree holds topic" '[ -f "$clone/t.txt" ] && [ "$(cat "$clone/f.txt")" = base ]'

out=$(call checkout_commit "\"hash\":\"${base:0:7}\"")
check "an abbreviated id is not resolved" 'printf "%s" "$out" | grep -q "^{\"error\":\"object not found"'
out=$(call checkout_commit "\"hash\":\"$base\"")
check "checkout_commit answers null" '[ "$out" = "{\"ok\":null}" ]'
check "HEAD is detached at the commit" '[ "$(head_ref)" = "detached at $base" ]'
check "the work tree holds the commit" '[ ! -e "$clone/t.txt" ]'

out=$(call checkout_branch "\"branchName\":\"main\"")
check "back to main answers null" '[ "$out" = "{\"ok\":null}" ]'
check "HEAD is on main" '[ "$(head_ref)" = refs/heads/main ]'
check "the work tree holds main" '[ "$(cat "$clone/f.txt")" = second ] && [ -z "$(git -C "$clone" status --porcelain)" ]'
check "main was not moved" '[ "$(git -C "$clone" rev-parse main)" = "$main" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
