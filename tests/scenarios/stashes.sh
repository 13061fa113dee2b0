#!/usr/bin/env bash
# Stashes through the real dispatcher: push two, list them, apply one, drop it, and turn the other into a branch —
# each step a JSON line through ruvo-invoke, and after each step Git's own view must agree with the answer.
. "$(dirname "$0")/lib/scenario.sh"
git_identity U u@example.com

repo="$tmp/demo"
git init -q -b main "$repo"
printf 'one\n' > "$repo/a.txt"
printf 'bee\n' > "$repo/b.txt"
git -C "$repo" add a.txt b.txt
git -C "$repo" commit -q -m one
base=$(git -C "$repo" rev-parse HEAD)

# Opens the project, then runs one repository-bound command; prints that command's answer.
step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
args() { printf '{"expectedRepo":"%s"%s}' "$repo" "${1:+,$1}"; }
# The id of the stash at a position of a stash_list answer.
oid_at() { printf '%s' "$1" | grep -o '"oid":"[0-9a-f]*"' | sed -n "$(($2 + 1))p" | cut -d'"' -f4; }

out=$(step stash_list "$(args '')")
check "a repository without stashes lists none" '[ "$out" = "{\"ok\":[]}" ]'

printf 'two\n' > "$repo/a.txt"
out=$(step stash_push "$(args '"message":"first","includeUntracked":false,"includeIgnored":false')")
first=$(git -C "$repo" rev-parse 'stash@{0}')
check "stash_push answers the new stash id" '[ "$out" = "{\"ok\":\"$first\"}" ]'
check "the work tree is back at HEAD" '[ -z "$(git -C "$repo" status --porcelain)" ]'

printf 'new\n' > "$repo/new.txt"
printf 'changed\n' > "$repo/b.txt"
out=$(step stash_push "$(args '"message":null,"includeUntracked":true,"includeIgnored":false')")
second=$(git -C "$repo" rev-parse 'stash@{0}')
check "the second push answers its id" '[ "$out" = "{\"ok\":\"$second\"}" ]'
check "the untracked file went into the stash" '[ ! -e "$repo/new.txt" ] && [ -z "$(git -C "$repo" status --porcelain)" ]'

out=$(step stash_list "$(args '')")
check "stash_list shows the later stash first" \
  '[ "$out" = "{\"ok\":[{\"index\":0,\"message\":\"On main: WIP\",\"oid\":\"$second\"},{\"index\":1,\"message\":\"On main: first\",\"oid\":\"$first\"}]}" ]'
check "git agrees on the order" '[ "$(git -C "$repo" stash list --format=%H | tr "\n" " ")" = "$second $first " ]'
listed_first=$(oid_at "$out" 1)

out=$(step stash_apply "$(args "\"index\":1,\"stashOid\":\"$listed_first\"")")
check "stash_apply answers null" '[ "$out" = "{\"ok\":null}" ]'
check "the first stash's change is back and the stash is kept" \
  '[ "$(cat "$repo/a.txt")" = two ] && [ "$(git -C "$repo" stash list | wc -l)" -eq 2 ]'
git -C "$repo" checkout -q -- a.txt

out=$(step stash_drop "$(args "\"index\":0,\"stashOid\":\"$listed_first\"")")
check "a selection that names another stash is refused" \
  '[ "$out" = "{\"error\":\"The stash list changed since this action was selected; refresh the list and try again\"}" ]'
out=$(step stash_drop "$(args "\"index\":1,\"stashOid\":\"$listed_first\"")")
check "stash_drop answers null" '[ "$out" = "{\"ok\":null}" ]'
check "git lists only the second stash" '[ "$(git -C "$repo" stash list --format=%H)" = "$second" ]'

out=$(step stash_branch "$(args "\"index\":0,\"stashOid\":\"$second\",\"branchName\":\" topic \"")")
check "stash_branch answers the trimmed name" '[ "$out" = "{\"ok\":\"topic\"}" ]'
check "topic is checked out at the stash's base with its changes" \
  '[ "$(git -C "$repo" symbolic-ref --short HEAD)" = topic ] && [ "$(git -C "$repo" rev-parse topic)" = "$base" ] && [ "$(cat "$repo/b.txt")" = changed ] && [ "$(cat "$repo/new.txt")" = new ]'
check "the stash is gone" '[ -z "$(git -C "$repo" stash list)" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
