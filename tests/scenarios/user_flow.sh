#!/usr/bin/env bash
# A user's session through the real dispatcher: create a repository, open it, change files, stage, commit, ignore a
# file, and close it — every step as JSON lines through ruvo-invoke.
. "$(dirname "$0")/lib/scenario.sh"
git_identity "Flow User" flow@example.com

repo="$tmp/projects/demo"
run() { printf '%s\n' "$@" | "$invoke"; }

out=$(run "{\"cmd\":\"init_repository\",\"args\":{\"path\":\"$repo\"}}")
check "init_repository creates the folder" '[ "$out" = "{\"ok\":null}" ] && [ -d "$repo/.git" ]'

printf 'hello\n' > "$repo/a.txt"
mkdir -p "$repo/src" && printf 'int main() {}\n' > "$repo/src/main.c"
printf 'noise\n' > "$repo/debug.log"
out=$(run \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo/src\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\"a.txt\",\"src/\"],\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"get_status\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"ignore_untracked_path\",\"args\":{\"path\":\"debug.log\",\"isDirectory\":false,\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\".gitignore\"],\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"commit\",\"args\":{\"message\":\"First commit\",\"expectedRepo\":\"$repo/\"}}" \
  "{\"cmd\":\"get_status\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"commit\",\"args\":{\"message\":\"  \",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\"a.txt\"],\"expectedRepo\":\"$tmp\"}}" \
  "{\"cmd\":\"close_project\",\"args\":{\"expectedPath\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"paths\":[\"a.txt\"],\"expectedRepo\":\"$repo\"}}")
line() { printf '%s\n' "$out" | grep -v '^{"event"' | sed -n "$1p"; }
check "open from a subfolder answers the top folder" '[ "$(line 1)" = "{\"ok\":{\"path\":\"$repo\",\"name\":\"demo\",\"git_branch\":\"main\"}}" ] || [ "$(line 1)" = "{\"ok\":{\"path\":\"$repo\",\"name\":\"demo\",\"git_branch\":\"master\"}}" ]'
check "staging answers null" '[ "$(line 2)" = "{\"ok\":null}" ] && [ "$(line 5)" = "{\"ok\":null}" ]'
check "status lists staged and untracked files" '[ "$(line 3)" = "{\"ok\":[[\"a.txt\",\"index_added\",\"file\"],[\"debug.log\",\"untracked\",\"file\"],[\"src/main.c\",\"index_added\",\"file\"]]}" ]'
check "the ignore rule is written" '[ "$(cat "$repo/.gitignore")" = "/debug.log" ]'
check "commit answers the new HEAD" '[ "$(line 6)" = "{\"ok\":\"$(git -C "$repo" rev-parse HEAD)\"}" ]'
check "the commit holds exactly the staged files" '[ "$(git -C "$repo" ls-tree -r --name-only HEAD | tr "\n" " ")" = ".gitignore a.txt src/main.c " ]'
check "after the commit the tree is clean" '[ "$(line 7)" = "{\"ok\":[]}" ]'
check "a blank message is refused" '[ "$(line 8)" = "{\"error\":\"Commit message cannot be empty or whitespace-only\"}" ]'
check "another repository is refused" '[ "$(line 9)" = "{\"error\":\"Operation cancelled because the active repository changed\"}" ]'
check "close answers null" '[ "$(line 10)" = "{\"ok\":null}" ]'
check "after close nothing is open" '[ "$(line 11)" = "{\"error\":\"No repository is open\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
