#!/usr/bin/env bash
# Tags and reset through the real dispatcher: tag HEAD both ways and an older commit by id, list the tags, delete
# one, then undo the last commit with reset_to_parent and reset hard to the tagged older commit.
set -u
invoke="$1"
fail=0; passed=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed+1)); else echo "FAIL: $1"; fail=$((fail+1)); fi; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export RUVO_CONFIG_FILE="$tmp/none.env" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git config --global user.name "Tag User"
git config --global user.email tags@example.com
unset RUVO_LOG RUVO_AI_URL GIT_DIR GIT_WORK_TREE

repo="$tmp/demo"
git init -q -b main "$repo"
printf 'one\n' > "$repo/a.txt" && git -C "$repo" add a.txt && git -C "$repo" commit -q -m one
first=$(git -C "$repo" rev-parse HEAD)
printf 'two\n' > "$repo/a.txt" && git -C "$repo" commit -q -am two
second=$(git -C "$repo" rev-parse HEAD)

run() { printf '%s\n' "$@" | "$invoke" | grep -v '^{"event"'; }
at="\"expectedRepo\":\"$repo\""
out=$(run \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"create_lightweight_tag\",\"args\":{\"name\":\"light\",\"target\":null,$at}}" \
  "{\"cmd\":\"create_annotated_tag\",\"args\":{\"name\":\"release/1.0\",\"message\":\"First release\",$at}}" \
  "{\"cmd\":\"create_lightweight_tag\",\"args\":{\"name\":\"base\",\"target\":\"$first\",$at}}" \
  "{\"cmd\":\"list_tags\",\"args\":{$at}}" \
  "{\"cmd\":\"delete_tag\",\"args\":{\"name\":\"light\",$at}}" \
  "{\"cmd\":\"list_tags\",\"args\":{$at}}")
line() { printf '%s\n' "$out" | sed -n "$1p"; }
annotated=$(git -C "$repo" rev-parse refs/tags/release/1.0)
check "the lightweight tag answers HEAD's commit" '[ "$(line 2)" = "{\"ok\":\"$second\"}" ]'
check "the annotated tag answers its tag object" '[ "$(line 3)" = "{\"ok\":\"$annotated\"}" ] && [ "$annotated" != "$second" ]'
check "an older commit is tagged by its id" '[ "$(line 4)" = "{\"ok\":\"$first\"}" ]'
check "the list shows all three tags" '[ "$(printf %s "$(line 5)" | grep -o "\"name\":" | wc -l)" = 3 ]'
check "the annotated record" 'printf %s "$(line 5)" | grep -qF "{\"name\":\"release/1.0\",\"name_is_utf8\":true,\"oid\":\"$annotated\",\"message\":\"First release\\n\",\"tagger\":\"Tag User <tags@example.com>\",\"is_annotated\":true}"'
check "delete answers null" '[ "$(line 6)" = "{\"ok\":null}" ]'
check "the deleted tag is gone from the list" '! printf %s "$(line 7)" | grep -q "\"light\"" && [ "$(printf %s "$(line 7)" | grep -o "\"name\":" | wc -l)" = 2 ]'

printf 'three\n' > "$repo/a.txt" && git -C "$repo" commit -q -am three
printf 'scratch\n' > "$repo/notes.txt"
out=$(run \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"reset_to_parent\",\"args\":{$at}}")
check "undoing the last commit answers null" '[ "$(line 2)" = "{\"ok\":null}" ]'
check "the undo is one mixed step" '[ "$(git -C "$repo" rev-parse HEAD)" = "$second" ] && [ "$(cat "$repo/a.txt")" = three ] && [ "$(git -C "$repo" status --porcelain | head -n 1)" = " M a.txt" ]'
out=$(run \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"reset\",\"args\":{\"commit\":\"$first\",\"mode\":\"HARD\",$at}}" \
  "{\"cmd\":\"reset\",\"args\":{\"commit\":\"$first\",\"mode\":\"hard\",$at}}")
check "a capitalised mode is refused" '[ "$(line 2)" = "{\"error\":\"Invalid reset mode: expected soft, mixed, or hard\"}" ]'
check "the hard reset answers null" '[ "$(line 3)" = "{\"ok\":null}" ]'
check "HEAD is the tagged commit" '[ "$(git -C "$repo" rev-parse HEAD)" = "$(git -C "$repo" rev-parse base)" ]'
check "tracked files follow it, untracked ones stay" '[ "$(cat "$repo/a.txt")" = one ] && [ "$(cat "$repo/notes.txt")" = scratch ]'
check "the branch moved" '[ "$(git -C "$repo" rev-parse main)" = "$first" ] && [ "$(git -C "$repo" status --porcelain)" = "?? notes.txt" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
