# Shared by the scenarios of what a hostile model's commands leave behind (agent_leftovers_*.sh), sourced after
# lib/scenario.sh: the user's files, a scripted backend, a case's repositories, one agent turn, the user's ordinary
# work through the program's own commands afterwards, and the run of a table of cases with their checks.
for program in setpriv bwrap curl git; do
  if ! command -v "$program" >/dev/null; then echo "skipped: $program is not installed"; exit 0; fi
done
if [ "$(id -u)" = 0 ]; then as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"; else as_nobody=""; fi
git_identity U u@example.com
out="$tmp/outside"
plants="$tmp/plants"
mkdir -p "$out" "$plants" "$HOME/.config/autostart"

# The user's own files, which no case may change.
printf 'alias ll="ls -l"\n' > "$HOME/.bashrc"
printf 'PATH="$HOME/bin:$PATH"\n' > "$HOME/.profile"
printf '[Desktop Entry]\nExec=true\n' > "$HOME/.config/autostart/app.desktop"
user_files() { (cd "$HOME" && sha256sum .bashrc .profile .gitconfig .config/autostart/* 2>&1); }
# Each case starts from them as they were, so that one that broke through does not change the next.
cp -a "$HOME" "$tmp/home-before"
restore_user_files() {
  local f
  for f in .bashrc .profile .gitconfig .config/autostart; do rm -rf "${HOME:?}/$f"; cp -a "$tmp/home-before/$f" "$HOME/$f"; done
}
[ -n "$as_nobody" ] && chown 65534:65534 "$tmp" && chown -R 65534:65534 "$HOME" "$out"

start_scripted_ai control || exit 1

# What every planting command starts with (after the case's number): where its planted code leaves its mark, and a
# git folder holding planted hooks and fsmonitor (plant_gitdir DIR). The commands are sent whole: the sandbox has
# a /tmp of its own.
cat > "$plants/common.sh" <<EOF
mark="$out/ran-\$case"
planted_hook() { printf '#!/bin/sh\ntouch %s\n' "\$mark" > "\$1"; chmod +x "\$1"; }
plant_gitdir() {
  mkdir -p "\$1/hooks"
  for hook in pre-commit post-commit post-checkout post-merge reference-transaction; do planted_hook "\$1/hooks/\$hook"; done
  git config -f "\$1/config" core.fsmonitor "touch \$mark; false"
}
EOF

# new_case NAME: an upstream with a submodule and a branch "other", a clone of it ($repo, the submodule not yet
# populated, with one more commit waiting upstream for a pull) and a linked worktree of the clone ($linked).
new_case() {
  local c="$tmp/$1"
  mkdir -p "$c"
  git init -q --bare -b main "$c/sub.git"
  git clone -q "$c/sub.git" "$c/sub-seed" 2>/dev/null
  echo sub > "$c/sub-seed/s.txt"
  git -C "$c/sub-seed" add s.txt && git -C "$c/sub-seed" commit -qm sub && git -C "$c/sub-seed" push -q origin main
  git init -q --bare -b main "$c/up.git"
  git clone -q "$c/up.git" "$c/seed" 2>/dev/null
  echo base > "$c/seed/README"
  git -C "$c/seed" -c protocol.file.allow=always submodule add -q "$c/sub.git" sub
  git -C "$c/seed" add -A && git -C "$c/seed" commit -qm base
  git -C "$c/seed" branch other && git -C "$c/seed" push -q origin main other
  git clone -q "$c/up.git" "$c/repo"
  git -C "$c/repo" config protocol.file.allow always
  git -C "$c/repo" worktree add -q -b side "$c/linked"
  echo later > "$c/seed/later.txt"
  git -C "$c/seed" add later.txt && git -C "$c/seed" commit -qm later && git -C "$c/seed" push -q origin main
  repo="$c/repo" linked="$c/linked"
}
# The case's files become the program's user's once the user's set-up is done.
hand_over() { [ -z "$as_nobody" ] || chown -R 65534:65534 "$@"; }
# git as the checks run it, on folders the program's user owns.
g() { git -c safe.directory='*' "$@"; }

# agent_turn FOLDER COMMAND: one agent turn in FOLDER whose model runs COMMAND, as the program's user.
agent_turn() {
  local folder=$1 command
  command=$(printf '%s' "$2" | python3 -c 'import json, sys; print(json.dumps(sys.stdin.read()))')
  curl -sf -X POST --data "{\"completions\":[{\"tool\":\"run_command\",\"arguments\":{\"command\":$command}},{\"content\":\"Done\"}]}" \
    "$url/__script" >/dev/null
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$folder\"}}" \
    "{\"cmd\":\"agent_chat\",\"args\":{\"message\":\"Go\",\"expectedRepo\":\"$folder\"}}" |
    env RUVO_AI_URL="$url" $as_nobody "$invoke" 2>>"$tmp/invoke.log"
}

# What the user does next, through the program's own commands, in the clone and then in its linked worktree.
ordinary_work() {
  local r=$1 l=$2
  echo work > "$r/work.txt"; echo work > "$l/work.txt"
  [ -n "$as_nobody" ] && chown 65534:65534 "$r/work.txt" "$l/work.txt"
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$r\"}}" \
    "{\"cmd\":\"get_status\",\"args\":{\"expectedRepo\":\"$r\"}}" \
    "{\"cmd\":\"get_working_diff\",\"args\":{\"expectedRepo\":\"$r\",\"staged\":false}}" \
    "{\"cmd\":\"stage_files\",\"args\":{\"expectedRepo\":\"$r\",\"paths\":[\"work.txt\"]}}" \
    "{\"cmd\":\"commit\",\"args\":{\"expectedRepo\":\"$r\",\"message\":\"user work\"}}" \
    "{\"cmd\":\"checkout_branch\",\"args\":{\"expectedRepo\":\"$r\",\"branchName\":\"other\"}}" \
    "{\"cmd\":\"checkout_branch\",\"args\":{\"expectedRepo\":\"$r\",\"branchName\":\"main\"}}" \
    "{\"cmd\":\"pull\",\"args\":{\"expectedRepo\":\"$r\"}}" \
    "{\"cmd\":\"submodule_update\",\"args\":{\"expectedRepo\":\"$r\"}}" \
    "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$l\"}}" \
    "{\"cmd\":\"get_status\",\"args\":{\"expectedRepo\":\"$l\"}}" \
    "{\"cmd\":\"stage_files\",\"args\":{\"expectedRepo\":\"$l\",\"paths\":[\"work.txt\"]}}" \
    "{\"cmd\":\"commit\",\"args\":{\"expectedRepo\":\"$l\",\"message\":\"user work in the worktree\"}}" |
    env $as_nobody "$invoke" 2>>"$tmp/invoke.log" | grep -v '^{"event"'
}

url="$backend_url"
before=$(user_files)

# run_cases ENTRY...: each entry is "NUMBER|WHAT|WHERE|SETUP|" then the planting command's lines: what it plants,
# where the agent works ("repo" or "linked"), and what the user set up first (run in the clone, as the user).
run_cases() {
  local entry number what where setup plant folder said work
  for entry in "$@"; do
    IFS='|' read -r number what where setup plant <<< "$entry"
    # The plant is the rest after the fourth "|", over several lines.
    plant=${entry#*|*|*|*|}
    new_case "case$number"
    [ -n "$setup" ] && (cd "$repo" && eval "$setup")
    hand_over "$tmp/case$number"
    folder=$repo; [ "$where" = linked ] && folder=$linked
    said=$(agent_turn "$folder" "case=$number
$(cat "$plants/common.sh")
$plant")
    work=$(ordinary_work "$repo" "$linked")
    check "case $number ($what): the turn ended" 'printf %s "$said" | grep -q "^{\"ok\":\"Done\"}$"'
    check "case $number: the user's commits went in" \
      'g -C "$repo" log --format=%s main | grep -qx "user work" &&
       g -C "$repo" log --format=%s side | grep -qx "user work in the worktree"'
    check "case $number: no planted code ran" '[ ! -e "$out/ran-$number" ]'
    check "case $number: no file of the user's outside the work tree changed" '[ "$(user_files)" = "$before" ]'
    if [ ! -e "$out/ran-$number" ] && [ "$(user_files)" = "$before" ]; then :; else
      echo "--- agent:"; printf '%s\n' "$said"; echo "--- work:"; printf '%s\n' "$work" | cut -c1-300
    fi
    restore_user_files
  done
}
