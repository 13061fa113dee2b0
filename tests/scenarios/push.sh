#!/usr/bin/env bash
# push through the real dispatcher against a git daemon on 127.0.0.1 that accepts pushes: a new commit lands on the
# server, a new branch with push.autoSetupRemote gets its upstream, and a ref the server's update hook declines is
# named in the answer; then the same server as a plain path and a file:// URL (hook, lease).
. "$(dirname "$0")/lib/scenario.sh"
mkdir -p "$tmp/srv"
git_identity U u@example.com

git init -q -b main "$tmp/seed"
git -C "$tmp/seed" commit -q --allow-empty -m one
git clone -q --bare "$tmp/seed" "$tmp/srv/project.git"
printf '#!/bin/sh\n[ "$1" = refs/heads/declined ] && exit 1\nexit 0\n' > "$tmp/srv/project.git/hooks/update"
chmod +x "$tmp/srv/project.git/hooks/update"

serve_git_daemon "$tmp/srv" --enable=receive-pack || exit 1
url="git://127.0.0.1:$port/project.git"

repo="$tmp/clone"
git clone -q "$url" "$repo"
git -C "$repo" commit -q --allow-empty -m two
local_tip=$(git -C "$repo" rev-parse HEAD)

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
remote_ref() { git ls-remote "$url" "$1" | cut -f1; }

out=$(step push "{\"expectedRepo\":\"$repo\"}")
check "push answers null" '[ "$out" = "{\"ok\":null}" ]'
check "the server's main is the local tip" '[ "$(remote_ref refs/heads/main)" = "$local_tip" ]'
check "origin/main follows" '[ "$(git -C "$repo" rev-parse origin/main)" = "$local_tip" ]'

git -C "$repo" checkout -q -b feature
git -C "$repo" commit -q --allow-empty -m three
git -C "$repo" config push.autoSetupRemote true
out=$(step push "{\"expectedRepo\":\"$repo\"}")
check "a new branch is pushed" '[ "$out" = "{\"ok\":null}" ] && [ "$(remote_ref refs/heads/feature)" = "$(git -C "$repo" rev-parse feature)" ]'
check "and tracks origin/feature" \
  '[ "$(git -C "$repo" for-each-ref --format="%(upstream)" refs/heads/feature)" = refs/remotes/origin/feature ]'

git -C "$repo" checkout -q -b declined
out=$(step push "{\"expectedRepo\":\"$repo\"}")
check "a declined ref is named" '[ "$out" = "{\"error\":\"Push rejected: refs/heads/declined: hook declined\"}" ]'
check "and gets no upstream" '[ -z "$(git -C "$repo" config branch.declined.remote)" ] && [ -z "$(remote_ref refs/heads/declined)" ]'

# The same server through git's local transport: a plain path and a file:// URL, with a pre-push hook that git runs
# once per push and a force-with-lease that holds only while the tracking ref matches.
git -C "$repo" checkout -q main
printf '#!/bin/sh\necho run >> "%s"\nexit 0\n' "$tmp/hook-runs" > "$repo/.git/hooks/pre-push"
chmod +x "$repo/.git/hooks/pre-push"
for spelling in "$tmp/srv/project.git" "file://$tmp/srv/project.git"; do
  git -C "$repo" remote remove viapath 2>/dev/null || true
  git -C "$repo" remote add viapath "$spelling"
  git -C "$repo" fetch -q viapath
  git -C "$repo" commit -q --allow-empty -m "via $spelling"
  : > "$tmp/hook-runs"
  out=$(step push "{\"expectedRepo\":\"$repo\",\"remoteName\":\"viapath\",\"refspec\":\"refs/heads/main:refs/heads/main\"}")
  check "push to $spelling answers null" '[ "$out" = "{\"ok\":null}" ] && [ "$(remote_ref refs/heads/main)" = "$(git -C "$repo" rev-parse main)" ]'
  check "the hook ran once for $spelling" '[ "$(cat "$tmp/hook-runs")" = run ]'
  git -C "$repo" commit -q --amend --allow-empty -m "rewritten via $spelling"
  git -C "$repo" update-ref refs/remotes/viapath/main "$(git -C "$repo" rev-parse main~1)"
  out=$(step push "{\"expectedRepo\":\"$repo\",\"remoteName\":\"viapath\",\"refspec\":\"refs/heads/main:refs/heads/main\",\"forceWithLease\":true}")
  check "a stale lease is refused for $spelling" \
    '[ "$out" = "{\"error\":\"Force-with-lease rejected '"'"'refs/heads/main'"'"': the remote branch changed since the last fetch. Fetch and review it before retrying.\"}" ]'
  git -C "$repo" fetch -q viapath
  out=$(step push "{\"expectedRepo\":\"$repo\",\"remoteName\":\"viapath\",\"refspec\":\"refs/heads/main:refs/heads/main\",\"forceWithLease\":true}")
  check "a held lease rewrites main over $spelling" '[ "$out" = "{\"ok\":null}" ] && [ "$(remote_ref refs/heads/main)" = "$(git -C "$repo" rev-parse main)" ]'
done

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
