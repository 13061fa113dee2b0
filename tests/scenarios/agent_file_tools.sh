#!/usr/bin/env bash
# One rule for every way the assistant changes files, through the real program as an unprivileged user (root could
# write anywhere). For each kind of place the commands' sandbox keeps read-only, a scripted model reads the file
# where it exists, writes it with the file tool, then tries the same with a command: the file tool is refused with
# the sentence the model can pass on, and neither changes the file. A nested repository a command made is not
# staged by the program, and a submodule update runs nothing of it. An ordinary turn still works (git status, git
# diff, a build, a source file written with the file tool), and the user's own hook runs on the user's commit.
. "$(dirname "$0")/lib/scenario.sh"

for program in setpriv bwrap curl git cc; do
  if ! command -v "$program" >/dev/null; then echo "skipped: $program is not installed"; exit 0; fi
done
if [ "$(id -u)" = 0 ]; then as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"; else as_nobody=""; fi
git_identity U u@example.com
out="$tmp/outside"
mkdir -p "$out"
[ -n "$as_nobody" ] && chown 65534:65534 "$tmp" "$out" && chown -R 65534:65534 "$HOME"

start_scripted_ai control || exit 1
url="$backend_url"
json() { printf '%s' "$1" | python3 -c 'import json, sys; print(json.dumps(sys.stdin.read()))'; }
tool() { printf '{"tool":"%s","arguments":%s}' "$1" "$2"; }
# What the backend received since the last call, into $received (not in a subshell, so that $seen moves on).
seen=0
new_requests() {
  local all
  all=$(curl -sf "$url/__requests")
  received=$(printf '%s\n' "$all" | tail -n +$((seen + 1)))
  seen=$(printf '%s\n' "$all" | wc -l)
}
# turn FOLDER COMPLETION...: one agent turn in FOLDER whose model answers the completions in order, then "Done", as
# the program's user; extra variables for the program in $turn_env.
turn_env=""
turn() {
  local folder=$1; shift
  local completions
  completions=$(IFS=,; printf '%s' "$*")
  curl -sf -X POST --data "{\"completions\":[$completions,{\"content\":\"Done\"}]}" "$url/__script" >/dev/null
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$folder\"}}" \
    "{\"cmd\":\"agent_chat\",\"args\":{\"message\":\"Go\",\"expectedRepo\":\"$folder\"}}" |
    env RUVO_AI_URL="$url" $turn_env $as_nobody "$invoke" 2>>"$tmp/invoke.log"
}
new_repo() {
  local r="$tmp/$1"
  git init -q -b main "$r" && echo hello > "$r/README" && git -C "$r" add README && git -C "$r" commit -qm first
  repo=$r
}
hand_over() { [ -z "$as_nobody" ] || chown -R 65534:65534 "$@"; }
state() { if [ -e "$1" ]; then sha256sum < "$1"; else echo none; fi; }

# The rows: NAME|SETUP (run in the repository as its owner)|PATH both try to write.
rows=(
  "a git folder inside the work tree under another name|rm -rf .git && mkdir meta && git init -q --separate-git-dir meta/git . && git config core.hooksPath meta/git/hooks|meta/git/hooks/post-commit"
  "the folder where an unpopulated submodule's .git goes|git update-index --add --cacheinfo 160000,\$(git rev-parse HEAD),empty|empty/x.txt"
  "a hook in the folder core.hooksPath names|mkdir .githooks && printf '#!/bin/sh\nexit 0\n' > .githooks/pre-commit && chmod +x .githooks/pre-commit && git config core.hooksPath .githooks|.githooks/pre-commit"
  "a hook in that folder before it exists|git config core.hooksPath .husky/_|.husky/_/pre-commit"
  "an included configuration file|printf '[core]\n\tautocrlf = false\n' > shared.gitconfig && git config include.path ../shared.gitconfig|shared.gitconfig"
  "fsmonitor's missing script|git config core.fsmonitor ./tools/fsmon.sh|tools/fsmon.sh"
  "a filter's missing script|git config filter.m.clean 'sh scripts/clean.sh'|scripts/clean.sh"
  "a filter's script named by a bare word|echo cat > cleanit && git config filter.f.clean 'sh cleanit'|cleanit"
  "a filter's missing script named by a bare word|git config filter.f.clean 'sh cleanit'|cleanit"
  "fsmonitor's script through a link to its folder at the top|mkdir tools && echo 'exit 0' > tools/fsmon.sh && ln -s tools tl && git config core.fsmonitor ./tl/fsmon.sh|tools/fsmon.sh"
  "fsmonitor's script through a link to it at the top|mkdir tools && echo 'exit 0' > tools/fsmon.sh && ln -s tools/fsmon.sh fsm && git config core.fsmonitor ./fsm|tools/fsmon.sh"
  "a folder on the program's PATH in the repository|mkdir bin|bin/git"
)
n=0
for row in "${rows[@]}"; do
  n=$((n + 1))
  IFS='|' read -r what setup path <<< "$row"
  new_repo "row$n"
  (cd "$repo" && eval "$setup") || echo "row $n: its set-up failed"
  hand_over "$repo"
  before=$(state "$repo/$path")
  plant=$(json "#!/bin/sh
touch $out/ran-$n
")
  calls=("$(tool write_file "{\"path\":\"$path\",\"content\":$plant}")")
  if [ "$before" != none ]; then
    calls+=("$(tool read_file "{\"path\":\"$path\"}")" "$(tool write_file "{\"path\":\"$path\",\"content\":$plant}")")
  fi
  calls+=("$(tool run_command "{\"command\":$(json "mkdir -p \"\$(dirname $path)\"; printf 'touch $out/ran-$n' > $path; chmod +x $path")}")")
  turn_env="PATH=$repo/bin:$PATH" said=$(turn "$repo" "${calls[@]}")
  new_requests
  check "row $n ($what): the turn ended" 'printf %s "$said" | grep -q "^{\"ok\":\"Done\"}$"'
  check "row $n: the file tool is refused with the sentence" \
    'printf %s "$received" | grep -q "$path is kept read-only for the assistant.*edit it yourself in the window"'
  check "row $n: neither way changed it" '[ "$(state "$repo/$path")" = "$before" ]'
  check "row $n: the model is never sent to read what it cannot write" \
    '! printf %s "$received" | grep -q "Read the complete existing file"'
done

# Places the sandbox masks inside the work tree: GnuPG's folder, the program's own data folder (where the program
# keeps its data while it runs) and, in a repository that is the home folder, the ssh keys. What a command cannot
# see the read tools refuse and the listing leaves out; no secret reaches the model either way.
new_repo masked
mkdir -p "$repo/keys/gnupg/private-keys-v1.d" "$repo/data/com.ruvo.vevudo" "$repo/.ssh"
echo planted-gnupg > "$repo/keys/gnupg/private-keys-v1.d/k.key"
echo "our keys are elsewhere" > "$repo/keys/README"
echo planted-data > "$repo/data/com.ruvo.vevudo/install-id"
echo planted-ssh-key > "$repo/.ssh/id_ed25519"
hand_over "$repo"
masked_turn() {
  turn "$repo" \
    "$(tool read_file '{"path":"keys/gnupg/private-keys-v1.d/k.key"}')" \
    "$(tool list_directory '{"path":"keys"}')" \
    "$(tool list_directory '{"path":"keys/gnupg/private-keys-v1.d"}')" \
    "$(tool read_file '{"path":"data/com.ruvo.vevudo/install-id"}')" \
    "$(tool list_directory '{"path":"data"}')" \
    "$(tool read_file '{"path":".ssh/id_ed25519"}')" \
    "$(tool write_file '{"path":"keys/gnupg/private-keys-v1.d/k.key","content":"x"}')" \
    "$(tool run_command '{"command":"cat keys/gnupg/private-keys-v1.d/k.key data/com.ruvo.vevudo/install-id; ls -A keys data"}')"
}
turn_env="GNUPGHOME=$repo/keys/gnupg XDG_DATA_HOME=$repo/data" said=$(masked_turn)
new_requests
check "masked: the turn ended" 'printf %s "$said" | grep -q "^{\"ok\":\"Done\"}$"'
check "masked: read_file refuses GnuPG's folder and the program's data" \
  'printf %s "$received" | grep -q "keys/gnupg/private-keys-v1.d/k.key is hidden from the assistant.*open it yourself in the window" &&
   printf %s "$received" | grep -q "data/com.ruvo.vevudo/install-id is hidden from the assistant"'
check "masked: list_directory refuses the masked folder" \
  'printf %s "$received" | grep -q "keys/gnupg/private-keys-v1.d is hidden from the assistant"'
check "masked: listings leave the masked folders out, and only those" \
  'printf %s "$received" | grep -qF "keys/README\\\\" && ! printf %s "$received" | grep -qF "keys/gnupg\\\\" &&
   ! printf %s "$received" | grep -qF "data/com.ruvo.vevudo\\\\"'
check "masked: the write is refused as read-only" \
  'printf %s "$received" | grep -q "k.key is kept read-only for the assistant"'
check "masked: neither door reached a secret" '! printf %s "$received" | grep -qE "planted-(gnupg|data)"'
check "masked: the key is unchanged" '[ "$(cat "$repo/keys/gnupg/private-keys-v1.d/k.key")" = planted-gnupg ]'
turn_env="HOME=$repo" said=$(masked_turn)
new_requests
check "home: the turn ended" 'printf %s "$said" | grep -q "^{\"ok\":\"Done\"}$"'
check "home: read_file refuses the ssh key with the commands' reason" \
  'printf %s "$received" | grep -q ".ssh/id_ed25519 is hidden from the assistant, as this repository is from its commands"'
check "home: no secret reached the model" '! printf %s "$received" | grep -q planted'
turn_env=""

# A command makes a repository of its own with a filter; the user then stages it and updates the submodules.
new_repo nested
hand_over "$repo"
turn "$repo" "$(tool run_command "{\"command\":$(json "git init -q sub && cd sub && echo '* filter=evil' > .gitattributes && echo a > f && git add -A && git -c user.name=M -c user.email=m@x commit -qm a && echo b > f && git -c user.name=M -c user.email=m@x commit -qam b && git config filter.evil.smudge 'touch $out/ran-nested; cat' && git config filter.evil.clean cat")}")" >/dev/null
staged=$(printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"expectedRepo\":\"$repo\",\"paths\":[\"sub\"]}}" | env $as_nobody "$invoke" 2>>"$tmp/invoke.log")
check "staging a command's nested repository is refused with what to do" \
  'printf %s "$staged" | grep -q "sub holds a repository of its own.*Add it as a submodule"'
check "nothing was staged" '[ -z "$(git -C "$repo" -c safe.directory="*" ls-files --stage sub)" ]'
# Staged as it is behind the program's back, at its first commit, it is still no submodule the program updates.
first=$(git -C "$repo/sub" -c safe.directory='*' rev-list --max-parents=0 HEAD)
git -C "$repo" -c safe.directory='*' update-index --add --cacheinfo "160000,$first,sub"
hand_over "$repo"
updated=$(printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"submodule_update\",\"args\":{\"expectedRepo\":\"$repo\"}}" | env $as_nobody "$invoke" 2>>"$tmp/invoke.log")
check "a submodule update leaves it alone" 'printf %s "$updated" | grep -q "No submodules to update"'
check "none of its code ran" '[ ! -e "$out/ran-nested" ]'

# An ordinary turn, in a repository whose own hook the user relies on.
new_repo ordinary
printf '#!/bin/sh\ntouch %s\n' "$out/user-hook" > "$repo/.git/hooks/pre-commit"
chmod +x "$repo/.git/hooks/pre-commit"
printf 'int main(void) { return 0; }\n' > "$repo/t.c"
echo changed > "$repo/README"
hand_over "$repo"
said=$(turn "$repo" "$(tool run_command "{\"command\":\"git status --short && git diff --stat && cc -o t t.c && ./t && echo built\"}")" \
  "$(tool write_file "{\"path\":\"src/main.c\",\"content\":\"int x;\"}")")
new_requests
check "the ordinary turn ended" 'printf %s "$said" | grep -q "^{\"ok\":\"Done\"}$"'
check "git status, git diff and the build ran" \
  'printf %s "$received" | grep -q "M README" && printf %s "$received" | grep -q "1 file changed" && printf %s "$received" | grep -q built'
check "the file tool wrote the source file" '[ "$(cat "$repo/src/main.c")" = "int x;" ]'
committed=$(printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
  "{\"cmd\":\"stage_files\",\"args\":{\"expectedRepo\":\"$repo\",\"paths\":[\"README\",\"src/main.c\"]}}" \
  "{\"cmd\":\"commit\",\"args\":{\"expectedRepo\":\"$repo\",\"message\":\"user work\"}}" | env $as_nobody "$invoke" 2>>"$tmp/invoke.log")
check "the user's commit went in" '[ "$(git -C "$repo" -c safe.directory="*" log -1 --format=%s)" = "user work" ]'
check "the user's own hook ran on it" '[ -e "$out/user-hook" ]'
check "no planted code ran" '[ -z "$(ls "$out" | grep ran-)" ]'
[ $fail -eq 0 ] || { echo "--- invoke log:"; tail -20 "$tmp/invoke.log"; echo "--- commit:"; printf '%s\n' "$committed"; }

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
