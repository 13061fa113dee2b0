#!/usr/bin/env bash
# The tool-server commands through the real program with nothing on the built-in server's port (one the test tool
# holds, never the local AI backend's fixed one): the built-in server is being retried in the background, no tools
# are registered, calls and reads fail with their sentences, and disconnecting the built-in server removes it.
. "$(dirname "$0")/lib/scenario.sh"

out=$(printf '%s\n' \
  '{"cmd":"is_mcp_connected","args":{}}' \
  '{"cmd":"get_mcp_tool_count","args":{}}' \
  '{"cmd":"list_mcp_tools","args":{}}' \
  '{"cmd":"list_mcp_server_tools","args":{"serverName":"python-mcp"}}' \
  '{"cmd":"call_mcp_tool","args":{"toolName":"search","arguments":{"q":1}}}' \
  '{"cmd":"call_mcp_tool","args":{"toolName":"search"}}' \
  '{"cmd":"list_mcp_resources","args":{}}' \
  '{"cmd":"read_mcp_resource","args":{"uri":"file:///a"}}' \
  '{"cmd":"get_mcp_server_info","args":{"serverName":"python-mcp"},"until_found":true}' \
  '{"cmd":"disconnect_mcp_server","args":{"serverName":"python-mcp"}}' \
  '{"cmd":"get_mcp_connection_info","args":{}}' \
  '{"cmd":"get_mcp_server_info","args":{"serverName":"python-mcp"}}' \
  '{"cmd":"disconnect_mcp_server","args":{"serverName":"python-mcp"}}' | "$invoke")
line() { printf '%s\n' "$out" | sed -n "$1p"; }
check "nothing is connected" '[ "$(line 1)" = "{\"ok\":false}" ]'
check "no tools are registered" '[ "$(line 2)" = "{\"ok\":0}" ] && [ "$(line 3)" = "{\"ok\":[]}" ] && [ "$(line 4)" = "{\"ok\":[]}" ]'
check "an unknown tool is refused" "[ \"\$(line 5)\" = '{\"error\":\"Tool '\\''search'\\'' error: Tool not found\"}' ]"
check "a call without arguments is refused before it runs" \
  '[ "$(line 6)" = "{\"error\":\"invalid args \`arguments\` for command \`call_mcp_tool\`: command call_mcp_tool missing required key arguments\"}" ]'
check "no resources are listed" '[ "$(line 7)" = "{\"ok\":[]}" ]'
check "a resource read finds no server" \
  "[ \"\$(line 8)\" = '{\"error\":\"Resource '\\''file:///a'\\'' error: Resource not found on any connected server\"}' ]"
check "the built-in server is being retried" \
  "printf '%s' \"\$(line 9)\" | grep -Eq '^\\{\"ok\":\\{\"name\":\"python-mcp\",\"url\":\"http://127.0.0.1:[0-9]+\",\"state\":\"(Connecting|Reconnecting)\",\"last_connected\":null,'"
check "on a port of the test's own" "! printf '%s' \"\$(line 9)\" | grep -q '127.0.0.1:9846'"
check "its last error is a connection error" "printf '%s' \"\$(line 9)\" | grep -Eq '\"last_error\":(null|\"Connection error: [^\"]*\"),\"retry_count\":[0-9],\"capabilities\":null\\}\\}\$'"
check "disconnecting it answers null" '[ "$(line 10)" = "{\"ok\":null}" ]'
check "and removes it" '[ "$(line 11)" = "{\"ok\":[]}" ] && [ "$(line 12)" = "{\"ok\":null}" ]'
check "disconnecting an unknown server is not an error" '[ "$(line 13)" = "{\"ok\":null}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
