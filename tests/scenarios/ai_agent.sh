#!/usr/bin/env bash
# One agent turn through the real dispatcher against the scripted AI backend on 127.0.0.1, in a real repository:
# the model reads README.md, writes NOTES.md and runs `git status --short`, then answers; the tool events come in
# order and the file is on disk.
. "$(dirname "$0")/lib/scenario.sh"

repo=$(cd "$tmp" && mkdir -p projects/demo && cd projects/demo && pwd -P)
git -C "$repo" init -q
printf '# Demo\n' > "$repo/README.md"

start_scripted_ai agent || exit 1
export RUVO_AI_URL="$backend_url"

out=$(printf '%s\n' \
  "{\"cmd\":\"agent_chat\",\"args\":{\"message\":\"Take notes\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"agent_chat\",\"args\":{\"message\":\"Take notes\",\"expectedRepo\":\"$repo\"}}" \
  | "$invoke" | grep -v '"event":"file-changes"')
line() { printf '%s\n' "$out" | sed -n "$1p"; }
check "without an open repository the guard refuses the turn" \
  '[ "$(line 1)" = "{\"error\":\"No repository is open\"}" ]'
check "the repository opens" 'printf %s "$(line 2)" | grep -q "^{\"ok\":{\"path\":\"$repo\""'
check "each tool runs and completes in order, then the answer streams and ends" \
  '[ "$(printf "%s\n" "$out" | sed -n 3,12p)" = "$(printf "%s\n" \
    "{\"event\":\"ai-tool-status\",\"payload\":{\"state\":\"running\",\"tool\":\"read_file\"}}" \
    "{\"event\":\"ai-tool-status\",\"payload\":{\"state\":\"completed\",\"tool\":\"read_file\"}}" \
    "{\"event\":\"ai-tool-status\",\"payload\":{\"state\":\"running\",\"tool\":\"write_file\"}}" \
    "{\"event\":\"ai-tool-status\",\"payload\":{\"state\":\"completed\",\"tool\":\"write_file\"}}" \
    "{\"event\":\"ai-tool-status\",\"payload\":{\"state\":\"running\",\"tool\":\"run_command\"}}" \
    "{\"event\":\"ai-tool-status\",\"payload\":{\"state\":\"completed\",\"tool\":\"run_command\"}}" \
    "{\"event\":\"ai-chat-model\",\"payload\":\"ruvo-test-model\"}" \
    "{\"event\":\"ai-chat-chunk\",\"payload\":\"Done\"}" \
    "{\"event\":\"ai-chat-done\",\"payload\":null}" \
    "{\"ok\":\"Done\"}")" ]'
check "the written file is on disk" '[ "$(cat "$repo/NOTES.md")" = "Notes from the agent" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
