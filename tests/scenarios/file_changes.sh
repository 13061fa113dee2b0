#!/usr/bin/env bash
# Changes in an open project reach the page as one "file-changes" batch, printed by ruvo-invoke; after the project is
# closed its folder is no longer watched.
. "$(dirname "$0")/lib/scenario.sh"

repo="$tmp/repo"
git init -q "$repo"
printf 'hello\n' > "$repo/a.txt"

# Staging rewrites .git/index: its batch is waited for. The last wait gives a change after the close the time to
# arrive were it reported (it outlasts the 300 ms debounce many times over).
out=$(printf '%s\n' \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\"a.txt\"],\"expectedRepo\":\"$repo\"}}" \
  '{"wait_event":"file-changes"}' \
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
