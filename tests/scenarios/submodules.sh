#!/usr/bin/env bash
# Submodules through the real dispatcher against a git daemon on 127.0.0.1: add one whose repository has a nested
# submodule, list it, update recursively (the nested one is cloned too), then, once the addition is committed, remove
# it (git removes the folder and stages the removal).
. "$(dirname "$0")/lib/scenario.sh"
git_identity U u@example.com
mkdir -p "$tmp/srv"

# The daemon is started first and the port it bound named afterwards: a port chosen earlier could be taken meanwhile.
# It serves repositories made after its start.
serve_git_daemon "$tmp/srv" || exit 1
base="git://127.0.0.1:$port"

# inner.git, and sub.git whose .gitmodules declares inner (served by the same daemon).
git init -q -b main "$tmp/inner-work"
echo inner > "$tmp/inner-work/README"
git -C "$tmp/inner-work" add README && git -C "$tmp/inner-work" commit -q -m inner
git clone -q --bare "$tmp/inner-work" "$tmp/srv/inner.git"
inner_tip=$(git -C "$tmp/srv/inner.git" rev-parse main)
git init -q -b main "$tmp/sub-work"
echo sub > "$tmp/sub-work/README"
git -C "$tmp/sub-work" config -f .gitmodules submodule.inner.path inner
git -C "$tmp/sub-work" config -f .gitmodules submodule.inner.url "$base/inner.git"
git -C "$tmp/sub-work" update-index --add --cacheinfo "160000,$inner_tip,inner"
git -C "$tmp/sub-work" add README .gitmodules && git -C "$tmp/sub-work" commit -q -m sub
git clone -q --bare "$tmp/sub-work" "$tmp/srv/sub.git"
sub_tip=$(git -C "$tmp/srv/sub.git" rev-parse main)

repo="$tmp/project"
git init -q -b main "$repo"
echo project > "$repo/README"
git -C "$repo" add README && git -C "$repo" commit -q -m init

step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}

out=$(step submodule_add "{\"expectedRepo\":\"$repo\",\"url\":\" $base/sub.git \",\"path\":\" sub \"}")
check "submodule_add answers null" '[ "$out" = "{\"ok\":null}" ]'
check ".gitmodules records the trimmed URL" '[ "$(git -C "$repo" config -f .gitmodules submodule.sub.url)" = "$base/sub.git" ]'
check "the submodule is cloned" '[ "$(cat "$repo/sub/README")" = sub ]'
check "the submodule and .gitmodules are staged" \
  '[ "$(git -C "$repo" diff --cached --name-only | tr "\n" " ")" = ".gitmodules sub " ]'

git -C "$repo" commit -q -m "add sub"

out=$(step list_submodules "{\"expectedRepo\":\"$repo\"}")
expected="{\"ok\":[{\"name\":\"sub\",\"path\":\"sub\",\"url\":\"$base/sub.git\",\"head_sha\":\"$sub_tip\",\"state\":\"clean\",\"status_error\":null}]}"
check "list_submodules shows it clean at the served commit" '[ "$out" = "$expected" ]'

out=$(step submodule_update "{\"expectedRepo\":\"$repo\",\"recursive\":true}")
expected="{\"ok\":\"sub → ${sub_tip:0:7}\\nsub/inner → ${inner_tip:0:7}\"}"
check "a recursive update names both levels" '[ "$out" = "$expected" ]'
check "the nested submodule is cloned" '[ "$(cat "$repo/sub/inner/README")" = inner ]'

out=$(step submodule_remove "{\"expectedRepo\":\"$repo\",\"path\":\"sub/\"}")
check "submodule_remove answers null" '[ "$out" = "{\"ok\":null}" ]'
check "the folder is gone" '[ ! -e "$repo/sub" ]'
check "the removal is staged" '[ "$(git -C "$repo" diff --cached --name-status | tr "\t\n" ": ")" = "M:.gitmodules D:sub " ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
