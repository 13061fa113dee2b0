#!/usr/bin/env bash
# Remotes through the real dispatcher: add, list, rename, set and clear a push URL, remove — each step a JSON line
# through ruvo-invoke, and after each step Git's own view of the remote settings must agree with the answer.
. "$(dirname "$0")/lib/scenario.sh"

repo="$tmp/demo"
git init -q "$repo"
git -C "$repo" -c user.name=U -c user.email=u@example.com commit -q --allow-empty -m one

# Opens the project, then runs one repository-bound command; prints that command's answer.
step() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"$1\",\"args\":$2}" | "$invoke" | grep -v '^{"event"' | sed -n 2p
}
args() { printf '{"expectedRepo":"%s"%s}' "$repo" "${1:+,$1}"; }
remote_config() { git -C "$repo" config --get-regexp '^remote\.' | tr '\n' ';'; }

out=$(step list_remotes "$(args '')")
check "a repository without remotes lists none" '[ "$out" = "{\"ok\":[]}" ] && [ -z "$(remote_config)" ]'

out=$(step add_remote "$(args '"name":"origin","url":"https://example.com/o/r.git?ref=main"')")
check "add_remote answers null" '[ "$out" = "{\"ok\":null}" ]'
check "git sees the added remote" \
  '[ "$(remote_config)" = "remote.origin.url https://example.com/o/r.git?ref=main;remote.origin.fetch +refs/heads/*:refs/remotes/origin/*;" ]'

out=$(step list_remotes "$(args '')")
check "list_remotes shows it redacted" \
  '[ "$out" = "{\"ok\":[{\"name\":\"origin\",\"url\":\"https://example.com/o/r.git?***\",\"push_url\":null}]}" ]'

before=$(cat "$repo/.git/config")
out=$(step add_remote "$(args '"name":"other","url":"https://user:pw@example.com/x.git"')")
check "a URL with credentials is refused and nothing is written" \
  '[ "$out" = "{\"error\":\"Remote URLs must not contain embedded credentials; use a Git credential helper, SSH agent, or Ruvo sign-in instead\"}" ] && [ "$(cat "$repo/.git/config")" = "$before" ]'

out=$(step rename_remote "$(args '"oldName":"origin","newName":"upstream"')")
check "rename_remote answers no problems" '[ "$out" = "{\"ok\":[]}" ]'
check "git sees the renamed remote" \
  '[ "$(remote_config)" = "remote.upstream.url https://example.com/o/r.git?ref=main;remote.upstream.fetch +refs/heads/*:refs/remotes/upstream/*;" ]'

out=$(step set_remote_push_url "$(args '"name":"upstream","url":"ssh://git@example.com/o/r.git"')")
check "set_remote_push_url with a URL answers null" '[ "$out" = "{\"ok\":null}" ]'
check "git sees the push URL" \
  '[ "$(remote_config)" = "remote.upstream.url https://example.com/o/r.git?ref=main;remote.upstream.fetch +refs/heads/*:refs/remotes/upstream/*;remote.upstream.pushurl ssh://git@example.com/o/r.git;" ]'
out=$(step list_remotes "$(args '')")
check "list_remotes shows the push URL redacted" \
  '[ "$out" = "{\"ok\":[{\"name\":\"upstream\",\"url\":\"https://example.com/o/r.git?***\",\"push_url\":\"ssh://***@example.com/o/r.git\"}]}" ]'

out=$(step set_remote_push_url "$(args '"name":"upstream","url":null')")
check "set_remote_push_url with null answers null" '[ "$out" = "{\"ok\":null}" ]'
check "git no longer sees a push URL" \
  '[ "$(remote_config)" = "remote.upstream.url https://example.com/o/r.git?ref=main;remote.upstream.fetch +refs/heads/*:refs/remotes/upstream/*;" ]'
out=$(step list_remotes "$(args '')")
check "list_remotes shows the push URL as null" \
  '[ "$out" = "{\"ok\":[{\"name\":\"upstream\",\"url\":\"https://example.com/o/r.git?***\",\"push_url\":null}]}" ]'

git -C "$repo" update-ref refs/remotes/upstream/main HEAD
out=$(step remove_remote "$(args '"name":"upstream"')")
check "remove_remote answers null" '[ "$out" = "{\"ok\":null}" ]'
check "git sees no remote and no tracking branch" \
  '[ -z "$(remote_config)" ] && [ -z "$(git -C "$repo" for-each-ref refs/remotes)" ]'
out=$(step list_remotes "$(args '')")
check "list_remotes is empty again" '[ "$out" = "{\"ok\":[]}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
