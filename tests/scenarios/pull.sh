#!/usr/bin/env bash
# pull through the real dispatcher against a git daemon on 127.0.0.1: a default pull fast-forwards to what another
# clone pushed; a pull with `rebase` replays a local commit onto new upstream commits; a conflicting pull with
# pull.rebase=merges, then abort_conflict_operation, restores the branch.
. "$(dirname "$0")/lib/scenario.sh"
git_identity "Scenario User" "user@example.com"
mkdir -p "$tmp/srv"

git init -q -b main "$tmp/seed"
echo base > "$tmp/seed/shared.txt"
git -C "$tmp/seed" add shared.txt
git -C "$tmp/seed" commit -q -m base
git clone -q --bare "$tmp/seed" "$tmp/srv/project.git"

serve_git_daemon "$tmp/srv" --enable=receive-pack || exit 1
url="git://127.0.0.1:$port/project.git"

repo="$tmp/clone"
git clone -q "$url" "$repo"
git clone -q "$url" "$tmp/other"
# publish FILE TEXT MESSAGE: a commit pushed to the server by the other clone.
publish() {
  echo "$2" > "$tmp/other/$1"
  git -C "$tmp/other" add "$1"
  git -C "$tmp/other" commit -q -m "$3"
  git -C "$tmp/other" push -q origin main
}

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}

publish up.txt one "upstream one"
server_tip=$(git -C "$tmp/srv/project.git" rev-parse main)
out=$(step pull "{\"expectedRepo\":\"$repo\"}")
check "a default pull answers null" '[ "$out" = "{\"ok\":null}" ]'
check "and fast-forwards main to the server's tip" '[ "$(git -C "$repo" rev-parse main)" = "$server_tip" ]'
check "with the fast-forward in the reflog" \
  '[ "$(git -C "$repo" reflog show -1 --format=%gs main)" = "Fast-forward to refs/remotes/origin/main" ]'

echo mine > "$repo/local.txt"
git -C "$repo" add local.txt
git -C "$repo" commit -q -m "local work"
publish up.txt two "upstream two"
publish up2.txt three "upstream three"
server_tip=$(git -C "$tmp/srv/project.git" rev-parse main)
out=$(step pull "{\"expectedRepo\":\"$repo\",\"rebase\":true}")
check "a rebasing pull answers null" '[ "$out" = "{\"ok\":null}" ]'
check "the local commit now sits on the server's tip" '[ "$(git -C "$repo" rev-parse main^)" = "$server_tip" ]'
check "and keeps its message" '[ "$(git -C "$repo" log -1 --format=%s main)" = "local work" ]'
check "main is checked out again, with a clean tree" \
  '[ "$(git -C "$repo" symbolic-ref HEAD)" = refs/heads/main ] && [ -z "$(git -C "$repo" status --porcelain)" ]'

# A conflicting pull with pull.rebase=merges stops inside git's own rebase; abort_conflict_operation puts main back.
echo mine > "$repo/shared.txt"
git -C "$repo" commit -q -am "local edit"
before=$(git -C "$repo" rev-parse main)
publish shared.txt theirs "upstream edit"
git -C "$repo" config pull.rebase merges
out=$(step pull "{\"expectedRepo\":\"$repo\"}")
check "the conflicting pull answers git's text" 'case "$out" in "{\"error\":"*"local edit"*) true;; *) false;; esac'
check "and leaves git's rebase in progress" '[ -d "$repo/.git/rebase-merge" ]'
out=$(step abort_conflict_operation "{\"expectedRepo\":\"$repo\"}")
check "abort answers its sentence" '[ "$out" = "{\"ok\":\"Aborted rebase and restored the original branch\"}" ]'
check "main is back at its own commit, checked out" \
  '[ "$(git -C "$repo" rev-parse main)" = "$before" ] && [ "$(git -C "$repo" symbolic-ref HEAD)" = refs/heads/main ]'
check "with no rebase left and the local text in place" \
  '[ ! -d "$repo/.git/rebase-merge" ] && [ "$(cat "$repo/shared.txt")" = mine ] && [ -z "$(git -C "$repo" status --porcelain)" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
