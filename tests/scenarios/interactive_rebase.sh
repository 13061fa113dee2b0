#!/usr/bin/env bash
# Interactive rebase through the real dispatcher: the page reads the todo, sends it back with a reword, a squash and a
# drop, and git's log must show exactly the rewritten history; no rebase is left awaiting recovery.
. "$(dirname "$0")/lib/scenario.sh"
unset GIT_AUTHOR_DATE GIT_COMMITTER_DATE

repo="$tmp/demo"
git init -q -b main "$repo"
git -C "$repo" config user.name "Una User"
git -C "$repo" config user.email una@example.com
g() { git -C "$repo" "$@"; }
add() { echo "$1" > "$repo/$1.txt"; g add "$1.txt"; g commit -q -m "$2" ${3:+--author="$3"}; g rev-parse HEAD; }
base=$(add base "base")
one=$(add one "First change" "Fay Feature <fay@example.org>")
two=$(add two "Second change")
three=$(add three "Third change")
four=$(add four "Fourth change")
tip=$four

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
args() { printf '{"expectedRepo":"%s"%s}' "$repo" "${1:+,$1}"; }

out=$(step get_rebase_todo "$(args "\"baseCommit\":\"$base\"")")
entry() { printf '{"hash":"%s","short_hash":"%s","message":"%s"}' "$1" "${1:0:7}" "$2"; }
expected="{\"ok\":[$(entry "$one" "First change"),$(entry "$two" "Second change"),$(entry "$three" "Third change"),$(entry "$four" "Fourth change")]}"
check "get_rebase_todo lists the four commits oldest first" '[ "$out" = "$expected" ]'

ops="[{\"commitHash\":\"$one\",\"action\":\"reword\",\"message\":\"First change, reworded\"},"
ops+="{\"commitHash\":\"$two\",\"action\":\"squash\"},"
ops+="{\"commitHash\":\"$three\",\"action\":\"drop\"},"
ops+="{\"commitHash\":\"$four\",\"action\":\"pick\"}]"
rebase_args="\"baseCommit\":\"$base\",\"operations\":$ops,\"expectedBranch\":\"refs/heads/main\",\"expectedHead\":\"$tip\""
out=$(step interactive_rebase "$(args "$rebase_args")")
check "interactive_rebase answers null" '[ "$out" = "{\"ok\":null}" ]'
check "git log shows the pick on top of the squashed reword" \
  '[ "$(g log --format=%s | tr "\n" "|")" = "Fourth change|First change, reworded|base|" ]'
check "the squash joined both messages and kept the first author" \
  '[ "$(g log -1 --format="%B|%an" HEAD~1)" = "$(printf "First change, reworded\n\nSecond change\n|Fay Feature")" ]'
check "the dropped file is gone, the others are there, the tree is clean" \
  '[ ! -e "$repo/three.txt" ] && [ -e "$repo/two.txt" ] && [ -e "$repo/four.txt" ] && [ -z "$(g status --porcelain)" ]'
check "HEAD is on the branch and the reflog says rebase" \
  '[ "$(g symbolic-ref HEAD)" = refs/heads/main ] && [ "$(g reflog -1 --format=%gs refs/heads/main)" = rebase ]'

out=$(step has_pending_rebase_recovery "$(args)")
check "no rebase awaits recovery" '[ "$out" = "{\"ok\":false}" ]'

out=$(step interactive_rebase "$(args "$rebase_args")")
check "the old todo is refused once the tip moved" \
  '[ "$out" = "{\"error\":\"Current branch tip changed after the rebase todo was opened; reload the todo and try again\"}" ]'

twice="\"baseCommit\":\"$base\",\"operations\":[{\"commitHash\":\"$one\",\"action\":\"pick\",\"action\":\"drop\"}]"
twice+=",\"expectedBranch\":\"refs/heads/main\",\"expectedHead\":\"$(g rev-parse HEAD)\""
out=$(step interactive_rebase "$(args "$twice")")
check "a row naming a key twice is refused" \
  '[ "$out" = "{\"error\":\"ruvo-invoke: not a JSON object line: duplicate field \`action\`\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
