#!/usr/bin/env bash
# Branches of a clone through the real dispatcher: the listing with ahead/behind against the upstream, a refused safe
# deletion of unmerged work, and the forced deletion.
set -u
invoke="$1"
fail=0; passed=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed+1)); else echo "FAIL: $1"; fail=$((fail+1)); fi; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export RUVO_CONFIG_FILE="$tmp/none.env" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME" "$tmp/projects"
git config --global user.name "Branch User"
git config --global user.email branch@example.com
git config --global init.defaultBranch main
unset RUVO_LOG RUVO_AI_URL GIT_DIR GIT_WORK_TREE

# The upstream: main with one commit, topic one further.
work="$tmp/work"
git init -q "$work"
printf 'base\n' > "$work/f.txt"; git -C "$work" add f.txt; git -C "$work" commit -q -m "Base"
git -C "$work" checkout -q -b topic
printf 'topic\n' > "$work/f.txt"; git -C "$work" commit -q -am "Topic 1"
git init -q --bare "$tmp/srv/project.git"
git -C "$work" push -q "$tmp/srv/project.git" main topic

run() { printf '%s\n' "$@" | "$invoke" | grep -v '^{"event"'; }
out=$(run "{\"cmd\":\"clone_repository\",\"args\":{\"url\":\"$tmp/srv/project.git\",\"destination\":\"$tmp/projects\"}}")
clone="$tmp/projects/project"
check "the clone answers its folder" '[ "$out" = "{\"ok\":\"$clone\"}" ]'

# feature tracks origin/topic and gets two commits; upstream topic gets one more, fetched afterwards.
git -C "$clone" checkout -q -b feature origin/topic
printf 'one\n' > "$clone/g.txt"; git -C "$clone" add g.txt; git -C "$clone" commit -q -m "Feature 1"
printf 'two\n' > "$clone/g.txt"; git -C "$clone" commit -q -am $'Feature 2\r\n\r\nWith a body'
printf 'topic 2\n' > "$work/f.txt"; git -C "$work" commit -q -am "Topic 2"
git -C "$work" push -q "$tmp/srv/project.git" topic
git -C "$clone" fetch -q origin
git -C "$clone" checkout -q main

out=$(run \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$clone\"}}" \
  "{\"cmd\":\"get_branches\",\"args\":{\"expectedRepo\":\"$clone\"}}" \
  "{\"cmd\":\"delete_branch\",\"args\":{\"branchName\":\"feature\",\"expectedRepo\":\"$clone\"}}" \
  "{\"cmd\":\"delete_branch\",\"args\":{\"branchName\":\"feature\",\"force\":false,\"expectedRepo\":\"$clone\"}}" \
  "{\"cmd\":\"delete_branch\",\"args\":{\"branchName\":\"main\",\"force\":true,\"expectedRepo\":\"$clone\"}}" \
  "{\"cmd\":\"delete_branch\",\"args\":{\"branchName\":\"feature\",\"force\":true,\"expectedRepo\":\"$clone\"}}" \
  "{\"cmd\":\"get_branches\",\"args\":{\"expectedRepo\":\"$clone\"}}")
line() { printf '%s\n' "$out" | sed -n "$1p"; }
entry() { printf '{"name":"%s","full_name":"%s","is_remote":%s,"is_head":%s,"upstream":%s,"ahead":%s,"behind":%s,"sync_error":null,"last_commit":"%s"}' "$@"; }
feature=$(entry feature refs/heads/feature false false '"origin/topic"' 2 1 "Feature 2")
main=$(entry main refs/heads/main false true '"origin/main"' 0 0 Base)
origin_main=$(entry origin/main refs/remotes/origin/main true false null 0 0 Base)
origin_topic=$(entry origin/topic refs/remotes/origin/topic true false null 0 0 "Topic 2")
check "the project opens on main" '[ "$(line 1)" = "{\"ok\":{\"path\":\"$clone\",\"name\":\"project\",\"git_branch\":\"main\"}}" ]'
check "the listing shows ahead/behind against the upstream, without origin/HEAD" \
  '[ "$(line 2)" = "{\"ok\":[$feature,$main,$origin_main,$origin_topic]}" ]'
check "force is required" \
  '[ "$(line 3)" = "{\"error\":\"invalid args \`force\` for command \`delete_branch\`: command delete_branch missing required key force\"}" ]'
check "unmerged work is not deleted safely" \
  '[ "$(line 4)" = "{\"error\":\"Branch '"'"'feature'"'"' is not fully merged into its upstream or HEAD; delete with force to remove it anyway\"}" ]'
check "the current branch is never deleted" \
  '[ "$(line 5)" = "{\"error\":\"Cannot delete branch '"'"'main'"'"': it is checked out in a worktree\"}" ]'
check "force deletes the unmerged branch" '[ "$(line 6)" = "{\"ok\":null}" ]'
check "the listing no longer has it" '[ "$(line 7)" = "{\"ok\":[$main,$origin_main,$origin_topic]}" ]'
check "main is still there" 'git -C "$clone" rev-parse -q --verify refs/heads/main >/dev/null'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
