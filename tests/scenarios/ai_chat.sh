#!/usr/bin/env bash
# The assistant's chat through the real dispatcher and the command-line chat, against the scripted AI backend on
# 127.0.0.1: the backend check, a streamed answer with its model, chunk and done events, the one-shot completion,
# the plain chat, and what each says once the backend is gone.
. "$(dirname "$0")/lib/scenario.sh"
app=$(realpath "$2")

start_scripted_ai || exit 1
export RUVO_AI_URL="$backend_url/"

out=$(printf '%s\n' \
  '{"cmd":"check_ai_backend","args":{}}' \
  '{"cmd":"stream_chat","args":{"message":"Say hello"}}' \
  '{"cmd":"complete_chat","args":{"message":"Write a commit message"}}' \
  '{"cmd":"process_message","args":{"message":"ping"}}' \
  '{"cmd":"stream_chat","args":{"message":"again","history":[{"role":"user","content":"Say hello"}]}}' \
  | "$invoke")
line() { printf '%s\n' "$out" | sed -n "$1p"; }
check "the backend answers its health check" '[ "$(line 1)" = "{\"ok\":true}" ]'
check "the stream names its model, then each piece, then its end, then the answer" \
  '[ "$(printf "%s\n" "$out" | sed -n 2,6p)" = "$(printf "%s\n" \
    "{\"event\":\"ai-chat-model\",\"payload\":\"ruvo-test-model\"}" \
    "{\"event\":\"ai-chat-chunk\",\"payload\":\"Hel\"}" \
    "{\"event\":\"ai-chat-chunk\",\"payload\":\"lo\"}" \
    "{\"event\":\"ai-chat-done\",\"payload\":null}" \
    "{\"ok\":\"Hello\"}")" ]'
check "the one-shot completion answers its content and model" \
  '[ "$(line 7)" = "{\"ok\":{\"content\":\"Fix the typo\",\"model_id\":\"ruvo-test-model\"}}" ]'
check "the plain chat answers" '[ "$(line 8)" = "{\"ok\":\"pong\"}" ]'
check "a conversation streams too" '[ "$(line 13)" = "{\"ok\":\"Hello\"}" ]'

cli_out=$(printf 'ping\n  \nexit\n' | "$app" cli 2>&1)
check "the command-line chat goes through the same client" \
  '[ "$cli_out" = "$(printf "Ruvo CLI - Coding Assistant\nType '"'"'exit'"'"' to quit\n\n> \npong\n\n> > ")" ]'

kill "$backend_pid"; wait "$backend_pid" 2>/dev/null
down=$(printf '%s\n' '{"cmd":"check_ai_backend","args":{}}' '{"cmd":"stream_chat","args":{"message":"m"}}' | "$invoke")
check "without the backend the check is false" '[ "$(printf "%s\n" "$down" | sed -n 1p)" = "{\"ok\":false}" ]'
check "and the stream says where it looked" \
  '[ "$(printf "%s\n" "$down" | sed -n 2p)" = "{\"error\":\"Ruvo AI Backend is not responding at ${RUVO_AI_URL%/}. Please ensure it is running.\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
