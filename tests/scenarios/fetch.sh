#!/usr/bin/env bash
# fetch through the real dispatcher against a git daemon on 127.0.0.1, then the same repository as a plain path and a
# file:// URL: new commits pushed to the server with git arrive as <remote>/main; a remote name that does not exist
# and a missing local repository answer the summary sentence.
. "$(dirname "$0")/lib/scenario.sh"
mkdir -p "$tmp/srv"
id() { git -c user.name=U -c user.email=u@example.com "$@"; }

git init -q -b main "$tmp/seed"
id -C "$tmp/seed" commit -q --allow-empty -m one
git clone -q --bare "$tmp/seed" "$tmp/srv/project.git"

serve_git_daemon "$tmp/srv" --enable=receive-pack || exit 1
url="git://127.0.0.1:$port/project.git"

repo="$tmp/clone"
git clone -q "$url" "$repo"
check "the clone starts at the server's first commit" '[ "$(git -C "$repo" rev-parse origin/main)" = "$(git -C "$tmp/srv/project.git" rev-parse main)" ]'

# New commits reach the server through git itself.
git clone -q "$url" "$tmp/other"
id -C "$tmp/other" commit -q --allow-empty -m two
id -C "$tmp/other" commit -q --allow-empty -m three
git -C "$tmp/other" push -q origin main
server_tip=$(git -C "$tmp/srv/project.git" rev-parse main)

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}

out=$(step fetch "{\"expectedRepo\":\"$repo\"}")
check "fetch answers null" '[ "$out" = "{\"ok\":null}" ]'
check "origin/main is the server's tip" '[ "$(git -C "$repo" rev-parse origin/main)" = "$server_tip" ]'

out=$(step fetch "{\"expectedRepo\":\"$repo\",\"remoteName\":\"nope\"}")
check "an unknown remote answers the summary" \
  '[ "$out" = "{\"error\":\"Fetch failed for 1 remote(s): nope: remote '"'"'nope'"'"' does not exist.\"}" ]'

# The same server reached through git's local transport: a plain path and a file:// URL.
git -C "$repo" remote add viapath "$tmp/srv/project.git"
git -C "$repo" remote add viafile "file://$tmp/srv/project.git"
for name in viapath viafile; do
  out=$(step fetch "{\"expectedRepo\":\"$repo\",\"remoteName\":\"$name\"}")
  check "fetch from $name answers null" '[ "$out" = "{\"ok\":null}" ]'
  check "$name/main is the server's tip" '[ "$(git -C "$repo" rev-parse "$name/main")" = "$server_tip" ]'
done
git -C "$repo" remote add gone "file://$tmp/srv/missing.git"
out=$(step fetch "{\"expectedRepo\":\"$repo\",\"remoteName\":\"gone\"}")
check "a missing local repository answers git's diagnosis" \
  '[ "$out" = "{\"error\":\"Fetch failed for 1 remote(s): gone: '"'"'$tmp/srv/missing.git'"'"' does not appear to be a git repository.\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
