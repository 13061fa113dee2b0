#!/usr/bin/env bash
# Changes in an open project reach the page as one "file-changes" batch, printed by ruvo-invoke; after the project is
# closed its folder is no longer watched.
set -u
invoke="$1"
fail=0; passed=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed+1)); else echo "FAIL: $1"; fail=$((fail+1)); fi; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P)
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export RUVO_CONFIG_FILE="$tmp/none.env" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
unset RUVO_LOG RUVO_AI_URL GIT_DIR GIT_WORK_TREE

repo="$tmp/repo"
git init -q "$repo"
printf 'hello\n' > "$repo/a.txt"

# Staging rewrites .git/index; the waits outlast the 300 ms debounce many times over.
out=$(printf '%s\n' \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\"a.txt\"],\"expectedRepo\":\"$repo\"}}" \
  "{\"sleep_ms\":3000}" \
  "{\"cmd\":\"close_project\",\"args\":{\"expectedPath\":\"$repo\"}}" \
  "{\"cmd\":\"init_repository\",\"args\":{\"path\":\"$repo/nested\"}}" \
  "{\"sleep_ms\":1500}" | "$invoke")

events=$(printf '%s\n' "$out" | grep '^{"event":"file-changes"')
# Events printed after the third answer (close_project's).
after_close=$(printf '%s\n' "$out" | awk '!/^{"event"/ { answers++; next } answers >= 3 { n++ } END { print n + 0 }')
check "one batch while the project was open" '[ "$(printf "%s\n" "$events" | grep -c .)" = 1 ]'
check "the batch names its project first" \
  'printf "%s" "$events" | grep -q "^{\"event\":\"file-changes\",\"payload\":{\"project_path\":\"$repo\",\"events\":\[{\"change_type\":"'
check "the index change is in it" 'printf "%s" "$events" | grep -q "\"path\":\"$repo/.git/index\",\"timestamp\":[0-9]*,\"metadata\":{}"'
check "no object writes are in it" '! printf "%s" "$events" | grep -q "/.git/objects"'
check "the batch ends with its time and count" 'printf "%s" "$events" | grep -Eq "\],\"timestamp\":[0-9]+,\"count\":[1-9][0-9]*}}$"'
check "nothing arrives after close" '[ "$after_close" = 0 ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
