#!/usr/bin/env bash
# The terminal panel's command through the real dispatcher: open a repository, run a shell line in it without a
# folder of its own, and check what comes back, including the argument and folder refusals.
. "$(dirname "$0")/lib/scenario.sh"

repo=$(cd "$tmp" && mkdir -p projects/demo && cd projects/demo && pwd -P)
git -C "$repo" init -q
run() { printf '%s\n' "$@" | "$invoke" | grep -v '^{"event"'; }

out=$(run \
  "{\"cmd\":\"run_in_terminal\",\"args\":{\"command\":\"pwd\"}}" \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"run_in_terminal\",\"args\":{\"command\":\"pwd; echo err >&2; exit 3\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"run_in_terminal\",\"args\":{\"command\":\" \\t\\n\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"run_in_terminal\",\"args\":{\"command\":\"echo hi\",\"cwd\":\"$tmp/missing\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"run_in_terminal\",\"args\":{\"command\":\"true\",\"expectedRepo\":\"$tmp\"}}" \
  "{\"cmd\":\"open_external_terminal\",\"args\":{}}")
line() { printf '%s\n' "$out" | sed -n "$1p"; }
check "without a repository or a folder there is nowhere to run" \
  '[ "$(line 1)" = "{\"error\":\"No repository loaded: pass an explicit cwd or open a repository first\"}" ]'
check "the repository opens" 'printf %s "$(line 2)" | grep -q "^{\"ok\":{\"path\":\"$repo\""'
check "the command runs in the repository and answers in key order" \
  '[ "$(line 3)" = "{\"ok\":{\"stdout\":\"$repo\\n\",\"stderr\":\"err\\n\",\"code\":3,\"cwd\":\"$repo/\"}}" ]'
check "a blank command is refused" '[ "$(line 4)" = "{\"error\":\"Empty command\"}" ]'
check "a missing folder cannot start the shell" \
  '[ "$(line 5)" = "{\"error\":\"Failed to spawn command: No such file or directory (os error 2)\"}" ]'
check "another repository is refused by the guard" \
  '[ "$(line 6)" = "{\"error\":\"Operation cancelled because the active repository changed\"}" ]'
check "the external terminal needs the repository identity" \
  '[ "$(line 7)" = "{\"error\":\"Repository identity is required for this operation\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
