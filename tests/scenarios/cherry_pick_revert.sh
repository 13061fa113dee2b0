#!/usr/bin/env bash
# Cherry-pick and revert through the real dispatcher: a commit from another branch is picked onto main, then the
# picked commit is reverted; after each step git's log and the files must agree with what the command did.
set -u
invoke="$1"
fail=0; passed=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed+1)); else echo "FAIL: $1"; fail=$((fail+1)); fi; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export RUVO_CONFIG_FILE="$tmp/none.env" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
unset RUVO_LOG RUVO_AI_URL GIT_DIR GIT_WORK_TREE GIT_AUTHOR_DATE GIT_COMMITTER_DATE

repo="$tmp/demo"
git init -q -b main "$repo"
git -C "$repo" config user.name "Una User"
git -C "$repo" config user.email una@example.com
g() { git -C "$repo" "$@"; }
echo base > "$repo/base.txt"; g add base.txt; g commit -q -m base
g checkout -q -b feature
echo feature > "$repo/feature.txt"; g add feature.txt
g commit -q -m "Add the feature file" -m "Second paragraph." --author="Fay Feature <fay@example.org>" \
  --date="@1700000000 -0130"
picked=$(g rev-parse HEAD)
g checkout -q main
echo main > "$repo/main.txt"; g add main.txt; g commit -q -m "main moves on"
main_head=$(g rev-parse HEAD)

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
args() { printf '{"expectedRepo":"%s"%s}' "$repo" "${1:+,$1}"; }

out=$(step cherry_pick_commit "$(args "\"commitHash\":\"$picked\",\"mainline\":null")")
check "cherry_pick_commit answers null" '[ "$out" = "{\"ok\":null}" ]'
new=$(g rev-parse HEAD)
check "the pick is a new commit on top of main" '[ "$(g rev-parse HEAD^)" = "$main_head" ] && [ "$new" != "$picked" ]'
check "it keeps the author, the date with its offset and the whole message" \
  '[ "$(g log -1 --format="%an|%ae|%ad|%B" --date=raw)" = "$(g log -1 --format="%an|%ae|%ad|%B" --date=raw "$picked")" ]'
check "git names the configured user as committer" '[ "$(g log -1 --format="%cn|%ce")" = "Una User|una@example.com" ]'
check "the picked file is there and the tree is clean" \
  '[ "$(cat "$repo/feature.txt")" = feature ] && [ -z "$(g status --porcelain)" ] && [ ! -e "$repo/.git/CHERRY_PICK_HEAD" ]'

out=$(step revert_commit "$(args "\"commitHash\":\"$new\"")")
check "revert_commit answers null" '[ "$out" = "{\"ok\":null}" ]'
check "the revert is a new commit on top of the pick" '[ "$(g rev-parse HEAD^)" = "$new" ]'
check "its message names the reverted commit" \
  '[ "$(g log -1 --format=%B)" = "$(printf "Revert \"Add the feature file\"\n\nThis reverts commit %s." "$new")" ]'
check "the user authored the revert" '[ "$(g log -1 --format="%an|%ae")" = "Una User|una@example.com" ]'
check "the picked file is gone again and the tree is clean" \
  '[ ! -e "$repo/feature.txt" ] && [ -z "$(g status --porcelain)" ] && [ ! -e "$repo/.git/REVERT_HEAD" ]'
check "the log reads revert, pick, main, base" \
  '[ "$(g log --format=%s | tr "\n" "|")" = "Revert \"Add the feature file\"|Add the feature file|main moves on|base|" ]'

out=$(step revert_commit "$(args "\"commitHash\":\"$new\",\"mainline\":1")")
check "a mainline for an ordinary commit is refused" \
  '[ "$out" = "{\"error\":\"A mainline parent can only be selected when reverting a merge commit.\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
