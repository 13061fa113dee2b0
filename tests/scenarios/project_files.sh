#!/usr/bin/env bash
# Project files through the real dispatcher: open a repository, write a file, and every other file command sees it;
# refused paths stay refused and the file commands need an open project.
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
printf 'generated/\n' > "$repo/.gitignore"
mkdir -p "$repo/generated" && printf 'Needle in generated output\n' > "$repo/generated/out.txt"

out=$(printf '%s\n' \
  "{\"cmd\":\"read_file\",\"args\":{\"path\":\"notes/todo.md\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"write_file\",\"args\":{\"path\":\"notes/todo.md\",\"content\":\"# Todo\\r\\n- find the needle\\n\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"list_files\",\"args\":{\"directory\":\"notes\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"read_file\",\"args\":{\"path\":\"notes/todo.md\",\"maxLines\":1,\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"search_files\",\"args\":{\"query\":\"NEEDLE\",\"filePattern\":\"*.md\",\"caseSensitive\":false,\"includeIgnored\":false,\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"analyze_project\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"write_file\",\"args\":{\"path\":\"nx/../../escape.txt\",\"content\":\"x\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"search_files\",\"args\":{\"query\":\"needle\",\"caseSensitive\":false,\"includeIgnored\":true,\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"close_project\",\"args\":{\"expectedPath\":\"$repo\"}}" \
  | "$invoke")
line() { printf '%s\n' "$out" | grep -v '^{"event"' | sed -n "$1p"; }

check "before a project opens the guard refuses" '[ "$(line 1)" = "{\"error\":\"No repository is open\"}" ]'
check "write_file answers null and writes the file" '[ "$(line 3)" = "{\"ok\":null}" ] && [ "$(cat "$repo/notes/todo.md")" = "$(printf "# Todo\r\n- find the needle")" ]'
check "list_files shows it" 'line 4 | grep -q "^{\"ok\":\[{\"path\":\"notes/todo.md\",\"name\":\"todo.md\",\"path_is_utf8\":true,\"is_directory\":false,\"size\":26,\"modified\":[0-9]*,\"language\":\"Markdown\"}\]}$"'
check "read_file previews its first line" '[ "$(line 5)" = "{\"ok\":{\"path\":\"notes/todo.md\",\"content\":\"# Todo\\r\\n\\n\\n[... truncated ...]\",\"language\":\"Markdown\",\"line_count\":2,\"is_binary\":false,\"truncated\":true}}" ]'
check "search_files finds it and skips the ignored folder" '[ "$(line 6)" = "{\"ok\":{\"results\":[{\"file_path\":\"notes/todo.md\",\"line_number\":2,\"content\":\"- find the needle\",\"match_type\":\"content\"}],\"truncated\":false}}" ]'
check "analyze_project counts it" 'line 7 | grep -q "\"total_files\":3,\"total_directories\":2,\"total_lines\":4,.*\"Markdown\":1.*\"config_files\":\[\".gitignore\"\].*\[\"notes/todo.md\",2\]"'
check "a way out of the project is refused" '[ "$(line 8)" = "{\"error\":\"Path outside project or forbidden\"}" ] && [ ! -e "$tmp/escape.txt" ] && [ ! -e "$repo/nx" ]'
check "ignored files are searched on request" 'line 9 | grep -q "\"file_path\":\"generated/out.txt\""'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
