#!/usr/bin/env bash
# Tags and remote deletions through the real dispatcher against a git daemon on 127.0.0.1 that accepts pushes:
# push_tag, push_tags (two more tags), delete_remote_tag and delete_remote_branch, each checked with git ls-remote and
# git for-each-ref.
. "$(dirname "$0")/lib/scenario.sh"
mkdir -p "$tmp/srv"
git_identity U u@example.com

git init -q -b main "$tmp/seed"
git -C "$tmp/seed" commit -q --allow-empty -m one
git -C "$tmp/seed" branch feature
git clone -q --bare "$tmp/seed" "$tmp/srv/project.git"

serve_git_daemon "$tmp/srv" --enable=receive-pack || exit 1
url="git://127.0.0.1:$port/project.git"

repo="$tmp/clone"
git clone -q "$url" "$repo"
tip=$(git -C "$repo" rev-parse HEAD)
git -C "$repo" tag v1
git -C "$repo" tag -a v2 -m second
git -C "$repo" tag v3

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
remote_ref() { git ls-remote "$url" "$1" | cut -f1; }
ok='{"ok":null}'

out=$(step push_tag "{\"expectedRepo\":\"$repo\",\"name\":\"v1\"}")
check "push_tag sends v1 alone" '[ "$out" = "$ok" ] && [ "$(remote_ref refs/tags/v1)" = "$tip" ] && [ -z "$(remote_ref refs/tags/v3)" ]'

out=$(step push_tags "{\"expectedRepo\":\"$repo\"}")
check "push_tags sends the two others" \
  '[ "$out" = "$ok" ] && [ "$(remote_ref refs/tags/v2)" = "$(git -C "$repo" rev-parse refs/tags/v2)" ] && [ "$(remote_ref refs/tags/v3)" = "$tip" ]'

out=$(step delete_remote_tag "{\"expectedRepo\":\"$repo\",\"name\":\"v3\"}")
check "delete_remote_tag removes v3 on the server only" \
  '[ "$out" = "$ok" ] && [ -z "$(remote_ref refs/tags/v3)" ] && [ -n "$(git -C "$repo" for-each-ref refs/tags/v3)" ]'

check "the clone tracks origin/feature" '[ -n "$(git -C "$repo" for-each-ref refs/remotes/origin/feature)" ]'
out=$(step delete_remote_branch "{\"expectedRepo\":\"$repo\",\"remoteRef\":\"refs/remotes/origin/feature\"}")
check "delete_remote_branch removes the branch on the server" '[ "$out" = "$ok" ] && [ -z "$(remote_ref refs/heads/feature)" ]'
check "and its remote-tracking ref" '[ -z "$(git -C "$repo" for-each-ref refs/remotes/origin/feature)" ]'
check "main stays" '[ "$(remote_ref refs/heads/main)" = "$tip" ]'

out=$(step push_tag "{\"expectedRepo\":\"$repo\",\"name\":\"v 1\"}")
check "an invalid tag name" '[ "$out" = "{\"error\":\"Invalid tag name\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
