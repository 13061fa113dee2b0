#!/usr/bin/env bash
# Browsing history through the real dispatcher: open a repository with a merge and tags, page through the graph by
# afterHash, show one commit and read a file as it was in it — every step as JSON lines through ruvo-invoke.
set -u
invoke=$(realpath "$1")
fail=0; passed=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed+1)); else echo "FAIL: $1"; fail=$((fail+1)); fi; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export RUVO_CONFIG_FILE="$tmp/none.env" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git config --global user.name "History User"
git config --global user.email history@example.com
unset RUVO_LOG RUVO_AI_URL GIT_DIR GIT_WORK_TREE

repo="$tmp/projects/story"
mkdir -p "$repo" && cd "$repo" || exit 1
at() { export GIT_AUTHOR_DATE="$1 +0000" GIT_COMMITTER_DATE="$1 +0000"; }
git init -q -b main
mkdir src && printf 'one\n' > src/main.rs && git add . && at 1700000000 && git commit -q -m "first"
git checkout -q -b topic && printf 'topic\n' > topic.txt && git add . && at 1700000100 && git commit -q -m "topic work"
git checkout -q main && printf 'two\n' > src/main.rs && at 1700000200 && git commit -q -am "second"
at 1700000300 && git merge -q --no-ff topic -m "merge topic"
git tag v1.0 && git tag -a release -m "release" topic
merge=$(git rev-parse HEAD); second=$(git rev-parse HEAD^1); topic=$(git rev-parse HEAD^2); first=$(git rev-parse HEAD~2)
cd "$tmp" || exit 1

run() { printf '%s\n' "$@" | "$invoke"; }
out=$(run \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"get_commit_graph\",\"args\":{\"offset\":0,\"limit\":2,\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"get_commit_graph\",\"args\":{\"afterHash\":\"$second\",\"limit\":2,\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"get_commit_graph\",\"args\":{\"afterHash\":\"$first\",\"limit\":2,\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"show_commit\",\"args\":{\"commitHash\":\"$second\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"read_file_at_commit\",\"args\":{\"path\":\"./src//main.rs\",\"commitHash\":\"$second\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"read_file_at_commit\",\"args\":{\"path\":\"src/main.rs\",\"commitHash\":\"$first\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"read_file_at_commit\",\"args\":{\"path\":\"../etc/passwd\",\"commitHash\":\"$first\",\"expectedRepo\":\"$repo\"}}")
line() { printf '%s\n' "$out" | grep -v '^{"event"' | sed -n "$1p"; }
hashes() { line "$1" | grep -o '"hash":"[0-9a-f]*"' | cut -d'"' -f4 | tr '\n' ' '; }
check "the first page holds the merge and the more recent parent" '[ "$(hashes 2)" = "$merge $second " ]'
check "the merge carries main, its tag and the HEAD mark" 'line 2 | grep -q "\"parents\":\[\"$second\",\"$topic\"\],\"branches\":\[\"main\"\],\"tags\":\[\"v1.0\"\],\"is_head\":true"'
check "the annotated tag decorates the tagged commit" 'line 3 | grep -q "\"branches\":\[\"topic\"\],\"tags\":\[\"release\"\],\"is_head\":false"'
check "the next page starts after the named commit" '[ "$(hashes 3)" = "$topic $first " ]'
check "after the oldest commit the graph is exhausted" '[ "$(line 4)" = "{\"ok\":[]}" ]'
check "show_commit answers the undecorated record" 'line 5 | grep -q "^{\"ok\":{\"hash\":\"$second\",\"short_hash\":\"${second:0:8}\",\"message\":\"second\\\\n\",\"author\":\"History User\",\"email\":\"history@example.com\",\"timestamp\":1700000200,\"parents\":\[\"$first\"\],\"branches\":\[\],\"tags\":\[\],\"is_head\":false}}$"'
check "the file as it was in that commit" '[ "$(line 6)" = "{\"ok\":\"two\\n\"}" ] && [ "$(line 7)" = "{\"ok\":\"one\\n\"}" ]'
check "a path leaving the repository is refused" '[ "$(line 8)" = "{\"error\":\"Path must stay inside the repository worktree\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
