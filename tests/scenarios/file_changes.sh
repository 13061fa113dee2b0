#!/usr/bin/env bash
# Changes in an open project reach the page as one "file-changes" batch, printed by ruvo-invoke; after the project is
# closed its folder is no longer watched.
. "$(dirname "$0")/lib/scenario.sh"

repo="$tmp/repo"
git init -q "$repo"
printf 'hello\n' > "$repo/a.txt"

# Staging rewrites .git/index: its batch is waited for. After the close, a change in the closed folder is followed by
# one in another project; that project's batch comes through the same watcher, so once it is printed a batch for the
# closed folder would have been too.
other="$tmp/second"  # sorts after the closed folder: one flush delivers its batches in path order
git init -q "$other"
printf 'other\n' > "$other/b.txt"
out=$(printf '%s\n' \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\"a.txt\"],\"expectedRepo\":\"$repo\"}}" \
  '{"wait_event":"file-changes"}' \
  "{\"cmd\":\"close_project\",\"args\":{\"expectedPath\":\"$repo\"}}" \
  "{\"cmd\":\"init_repository\",\"args\":{\"path\":\"$repo/nested\"}}" \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$other\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\"b.txt\"],\"expectedRepo\":\"$other\"}}" \
  '{"wait_event":"file-changes","count":2}' \
  "{\"cmd\":\"close_project\",\"args\":{\"expectedPath\":\"$other\"}}" | "$invoke")

events=$(printf '%s\n' "$out" | grep '^{"event":"file-changes","payload":{"project_path":"'"$repo"'"')
# Events printed after the third answer (close_project's), and those of them for the other project.
after_close=$(printf '%s\n' "$out" | awk '!/^{"event"/ { answers++; next } answers >= 3 { n++ } END { print n + 0 }')
other_batches=$(printf '%s\n' "$out" | grep -c '^{"event":"file-changes","payload":{"project_path":"'"$other"'"')
check "one batch while the project was open" '[ "$(printf "%s\n" "$events" | grep -c .)" = 1 ]'
check "the batch names its project first" \
  'printf "%s" "$events" | grep -q "^{\"event\":\"file-changes\",\"payload\":{\"project_path\":\"$repo\",\"events\":\[{\"change_type\":"'
check "the index change is in it" 'printf "%s" "$events" | grep -q "\"path\":\"$repo/.git/index\",\"timestamp\":[0-9]*,\"metadata\":{}"'
check "no object writes are in it" '! printf "%s" "$events" | grep -q "/.git/objects"'
check "the batch ends with its time and count" 'printf "%s" "$events" | grep -Eq "\],\"timestamp\":[0-9]+,\"count\":[1-9][0-9]*}}$"'
check "the other project's change was reported" '[ "$other_batches" -ge 1 ]'
check "nothing arrives after close" '[ "$after_close" = "$other_batches" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
