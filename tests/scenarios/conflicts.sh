#!/usr/bin/env bash
# Conflicts through the real dispatcher: a merge that stops is settled by taking a side and committed; a cherry-pick
# that stops and an interactive rebase that stops are aborted, leaving a clean status each time.
. "$(dirname "$0")/lib/scenario.sh"
unset GIT_AUTHOR_DATE GIT_COMMITTER_DATE

repo="$tmp/demo"
git init -q -b main "$repo"
git -C "$repo" config user.name "Cora Conflict"
git -C "$repo" config user.email cora@example.com
g() { git -C "$repo" "$@"; }
echo base > "$repo/shared.txt"; g add shared.txt; g commit -q -m base
g checkout -q -b clash
echo theirs > "$repo/shared.txt"; g commit -q -am "clash changes shared"
clash=$(g rev-parse HEAD)
g checkout -q main
echo ours > "$repo/shared.txt"; g commit -q -am "main changes shared"

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
args() { printf '{"expectedRepo":"%s"%s}' "$repo" "${1:+,$1}"; }
empty_status() { [ "$(step get_status "$(args)")" = '{"ok":[]}' ]; }

out=$(step merge_branch "$(args '"branchName":"clash"')")
check "the merge stops at the conflict" 'printf "%s" "$out" | grep -q "conflicts"'
out=$(step get_conflict_contents "$(args '"path":"shared.txt"')")
check "the three versions are shown" \
  '[ "$out" = "{\"ok\":{\"base\":\"base\\n\",\"ours\":\"ours\\n\",\"theirs\":\"theirs\\n\",\"has_base\":true,\"has_ours\":true,\"has_theirs\":true,\"is_binary\":false,\"truncated\":false}}" ]'
out=$(step resolve_conflict_side "$(args '"path":"shared.txt","side":"theirs"')")
check "taking theirs answers null" '[ "$out" = "{\"ok\":null}" ]'
check "the file holds their version and is staged" \
  '[ "$(cat "$repo/shared.txt")" = theirs ] && [ "$(g ls-files --stage shared.txt | cut -d" " -f3)" = "0	shared.txt" ]'
out=$(step commit "$(args '"message":"Merge clash"')")
check "the commit records both parents" \
  '[ "$out" = "{\"ok\":\"$(g rev-parse HEAD)\"}" ] && [ "$(g log -1 --format=%P)" = "$(g rev-parse HEAD^1) $clash" ]'
check "and nothing is left to do" '[ -z "$(g status --porcelain)" ] && [ ! -e "$repo/.git/MERGE_HEAD" ]'

g checkout -q -b picked HEAD~1
echo picked > "$repo/shared.txt"; g commit -q -am "picked changes shared"
picked=$(g rev-parse HEAD)
g checkout -q main
head=$(g rev-parse HEAD)
out=$(step cherry_pick_commit "$(args "\"commitHash\":\"$picked\"")")
check "the cherry-pick stops at the conflict" 'printf "%s" "$out" | grep -q "conflicts"'
out=$(step abort_conflict_operation "$(args)")
check "abort answers its sentence" \
  '[ "$out" = "{\"ok\":\"Aborted cherry-pick and restored the pre-operation state\"}" ]'
check "HEAD is where it was and the status is empty" \
  '[ "$(g rev-parse HEAD)" = "$head" ] && empty_status && [ -z "$(g status --porcelain)" ]'

echo one > "$repo/shared.txt"; g commit -q -am one; one=$(g rev-parse HEAD)
echo two > "$repo/shared.txt"; g commit -q -am two; two=$(g rev-parse HEAD)
ops="[{\"commitHash\":\"$two\",\"action\":\"pick\"},{\"commitHash\":\"$one\",\"action\":\"pick\"}]"
out=$(step interactive_rebase "$(args "\"baseCommit\":\"$head\",\"operations\":$ops,\"expectedBranch\":\"refs/heads/main\",\"expectedHead\":\"$two\"")")
check "the reordered rebase stops at a conflict" 'printf "%s" "$out" | grep -q "conflict"'
out=$(step continue_conflict_operation "$(args)")
check "continuing with the conflict unresolved is refused" \
  '[ "$out" = "{\"error\":\"Resolve and stage every conflicted file before continuing the rebase\"}" ]'
out=$(step abort_conflict_operation "$(args)")
check "abort restores the branch" \
  '[ "$out" = "{\"ok\":\"Aborted rebase and restored the original branch\"}" ] && [ "$(g symbolic-ref HEAD)" = refs/heads/main ]'
check "at its old tip with an empty status" '[ "$(g rev-parse HEAD)" = "$two" ] && empty_status'
check "with no record left" '[ "$(step has_pending_rebase_recovery "$(args)")" = "{\"ok\":false}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
