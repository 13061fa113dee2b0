#!/usr/bin/env bash
# Merging through the real dispatcher: a fast-forward, a merge commit asked for with noFf, a squash merge committed
# afterwards, and a merge that stops at a conflict, which the status then lists.
. "$(dirname "$0")/lib/scenario.sh"
unset GIT_AUTHOR_DATE GIT_COMMITTER_DATE

repo="$tmp/demo"
git init -q -b main "$repo"
git -C "$repo" config user.name "Mia Merger"
git -C "$repo" config user.email mia@example.com
g() { git -C "$repo" "$@"; }
echo base > "$repo/shared.txt"; g add shared.txt; g commit -q -m base
base=$(g rev-parse HEAD)
branch() {  # branch NAME FILE CONTENT: a branch from base with one commit
  g checkout -q -b "$1" "$base"
  echo "$3" > "$repo/$2"; g add "$2"; g commit -q -m "$1 work"
  g checkout -q main
}
branch ahead ahead.txt ahead
branch apart apart.txt apart
branch squashed squashed.txt squashed
branch clash shared.txt clash

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
merge() { step merge_branch "{\"expectedRepo\":\"$repo\",\"branchName\":\"$1\"${2:+,$2}}"; }

out=$(merge ahead)
check "a fast-forward answers true" '[ "$out" = "{\"ok\":true}" ]'
check "main is where ahead is, still checked out" \
  '[ "$(g rev-parse main)" = "$(g rev-parse ahead)" ] && [ "$(g symbolic-ref HEAD)" = refs/heads/main ]'
check "the reflog names the branch as sent" '[ "$(g reflog -1 --format=%gs main)" = "Fast-forward to ahead" ]'

g reset -q --hard "$base"
out=$(merge ahead '"noFf":true')
check "noFf answers true" '[ "$out" = "{\"ok\":true}" ]'
check "and makes a merge commit, main first" \
  '[ "$(g log -1 --format=%P)" = "$base $(g rev-parse ahead)" ] && [ "$(g log -1 --format=%s)" = "Merge branch '"'ahead'"'" ]'
check "made by the configured user" '[ "$(g log -1 --format="%an|%cn")" = "Mia Merger|Mia Merger" ]'

before=$(g rev-parse HEAD)
out=$(merge squashed '"squash":true,"noFf":true')
check "a squash merge answers true" '[ "$out" = "{\"ok\":true}" ]'
check "it commits nothing and stages the change" \
  '[ "$(g rev-parse HEAD)" = "$before" ] && [ "$(g diff --cached --name-only)" = squashed.txt ]'
out=$(step commit "{\"expectedRepo\":\"$repo\",\"message\":\"Squashed work\"}")
check "the staged squash is committed with one parent" \
  '[ "$out" = "{\"ok\":\"$(g rev-parse HEAD)\"}" ] && [ "$(g log -1 --format=%P)" = "$before" ] && [ -f "$repo/squashed.txt" ]'

out=$(merge apart)
check "branches apart are merged with a commit" \
  '[ "$out" = "{\"ok\":true}" ] && [ "$(g log -1 --format=%s)" = "Merge branch '"'apart'"'" ] && [ -z "$(g status --porcelain)" ]'

echo main > "$repo/shared.txt"; g commit -q -am "main changes shared"
out=$(merge clash)
check "a conflict is reported" \
  '[ "$out" = "{\"error\":\"Merge produced conflicts: resolve them and commit, or use Abort operation to reset to HEAD\"}" ]'
check "the merge stays in progress with the marked file" \
  '[ "$(g rev-parse MERGE_HEAD)" = "$(g rev-parse clash)" ] && grep -q "<<<<<<<" "$repo/shared.txt"'
out=$(step get_status "{\"expectedRepo\":\"$repo\"}")
check "the status lists the conflict" 'printf "%s" "$out" | grep -q "\"shared.txt\",\"conflict\""'
out=$(merge apart)
check "another merge is refused meanwhile" \
  '[ "$out" = "{\"error\":\"Cannot start a merge while Git operation Merge is in progress. Finish or abort the operation first.\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
