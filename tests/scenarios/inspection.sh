#!/usr/bin/env bash
# Blame, reflog and signature checks through the real dispatcher: a repository whose second commit is signed with an
# SSH key; blame a file as of the first commit, list HEAD's reflog, verify the signed and the unsigned commit.
. "$(dirname "$0")/lib/scenario.sh"
git_identity "Sig User" sig@example.com
if ! command -v ssh-keygen > /dev/null; then echo "skipped: ssh-keygen is not installed"; exit 0; fi

ssh-keygen -q -t ed25519 -N '' -C sig@example.com -f "$tmp/key"
echo "sig@example.com $(cat "$tmp/key.pub")" > "$tmp/allowed_signers"
repo="$tmp/projects/signed"
mkdir -p "$repo" && cd "$repo" || exit 1
at() { export GIT_AUTHOR_DATE="$1 +0000" GIT_COMMITTER_DATE="$1 +0000"; }
git init -q -b main
git config gpg.format ssh
git config user.signingkey "$tmp/key.pub"
git config gpg.ssh.allowedSignersFile "$tmp/allowed_signers"
printf 'a\nb\n' > story.txt && git add . && at 1700000000 && git commit -q --no-gpg-sign -m "first"
printf 'a\nB\nc\n' > story.txt && at 1700000100 && git commit -q -S -am "second"
first=$(git rev-parse HEAD~1); second=$(git rev-parse HEAD)
cd "$tmp" || exit 1

run() { printf '%s\n' "$@" | "$invoke"; }
out=$(run \
  "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"get_blame\",\"args\":{\"path\":\"story.txt\",\"commitHash\":\"$first\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"get_blame\",\"args\":{\"path\":\"story.txt\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"get_reflog\",\"args\":{\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"verify_commit_signature\",\"args\":{\"commitHash\":\"$second\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"verify_commit_signature\",\"args\":{\"commitHash\":\"$first\",\"expectedRepo\":\"$repo\"}}" \
  "{\"cmd\":\"get_blame\",\"args\":{\"path\":\".git/HEAD\",\"expectedRepo\":\"$repo\"}}")
line() { printf '%s\n' "$out" | grep -v '^{"event"' | sed -n "$1p"; }
blame_line() {
  printf '{"line_number":%s,"content":"%s","commit_hash":"%s","author":"Sig User","email":"sig@example.com","timestamp":%s}' \
    "$1" "$2" "$3" "$4"
}
check "blame as of the first commit names it on both lines" \
  '[ "$(line 2)" = "{\"ok\":[$(blame_line 1 a "$first" 1700000000),$(blame_line 2 b "$first" 1700000000)]}" ]'
check "blame of HEAD names the signed commit for the changed lines" \
  '[ "$(line 3)" = "{\"ok\":[$(blame_line 1 a "$first" 1700000000),$(blame_line 2 B "$second" 1700000100),$(blame_line 3 c "$second" 1700000100)]}" ]'
check "the reflog lists both commits, newest first" \
  '[ "$(line 4 | grep -o "\"index\":[0-9]*,\"new_oid\":\"[0-9a-f]*\",\"old_oid\":\"[0-9a-f]*\",\"message\":\"[^\"]*\"" | tr "\n" "|")" = "\"index\":0,\"new_oid\":\"$second\",\"old_oid\":\"$first\",\"message\":\"commit: second\"|\"index\":1,\"new_oid\":\"$first\",\"old_oid\":\"0000000000000000000000000000000000000000\",\"message\":\"commit (initial): first\"|" ]'
check "the signed commit is valid in git's words" \
  'line 5 | grep -q "^{\"ok\":{\"valid\":true,\"output\":\"tree .*\\\\nGood \\\\\"git\\\\\" signature for sig@example.com with ED25519 key SHA256:[^\"]*\"}}$"'
check "the unsigned commit is not" \
  '[ "$(line 6)" = "{\"ok\":{\"valid\":false,\"output\":\"Git could not verify a signature for this commit.\"}}" ]'
check "a metadata path is refused" \
  '[ "$(line 7)" = "{\"error\":\"Git metadata paths cannot be changed through file operations\"}" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
