#!/usr/bin/env bash
# Two program processes (two windows) on one repository, as an unprivileged user: each runs one agent command, the
# second starting while the first still runs, in both orders of which one plants. The repository names a missing hooks
# folder (core.hooksPath) and the program's PATH a missing folder inside it, which each command's sandbox keeps by
# making an empty folder as its mount point. The end of one process's command must not undo what keeps the other's:
# afterwards the user's diff, stage, commit, checkout, pull and submodule update run nothing planted. Then a program
# killed during a command (SIGKILL, then SIGTERM) leaves its placeholder folders and its copy of the git configuration
# behind; the next command, or the next start of the program, removes them, but not a folder the user made there
# meanwhile.
. "$(dirname "$0")/lib/scenario.sh"
. "$(dirname "$0")/lib/leftovers.sh"

data="$HOME/.local/share/com.ruvo.vevudo/sandbox"

new_case procs
git -C "$repo" config core.hooksPath .githooks
hand_over "$tmp/procs"
# The program's PATH holds a folder of the repository that does not exist yet.
path_in_repo="$repo/tools/bin:$PATH"

# start_turn NAME COMMAND: one agent turn in the background in its own process, with its lines in $tmp/NAME.out and
# its log in $tmp/NAME.log; the backend's next tool call is the command.
start_turn() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" \
    "{\"cmd\":\"agent_chat\",\"args\":{\"message\":\"Go\",\"expectedRepo\":\"$repo\"}}" |
    env PATH="$path_in_repo" RUVO_AI_URL="$url" RUVO_LOG="ruvo_vevudo::terminal=debug" $as_nobody "$invoke" \
      > "$tmp/$1.out" 2> "$tmp/$1.log" &
  turn_pid=$!
  scenario_pids="$scenario_pids $turn_pid"
}
script_commands() {
  local quoted=() command
  for command in "$@"; do
    quoted+=("{\"tool\":\"run_command\",\"arguments\":{\"command\":$(printf '%s' "$command" |
      python3 -c 'import json, sys; print(json.dumps(sys.stdin.read()))')}}")
  done
  curl -sf -X POST --data "{\"completions\":[$(IFS=,; echo "${quoted[*]}"),{\"content\":\"Done\"}]}" \
    "$url/__script" >/dev/null
}
# A command that says it started, waits until the test lets it go on, then runs its body.
held() { printf 'touch .sync/started-%s; until [ -e .sync/go-%s ]; do sleep 0.05; done; %s' "$1" "$1" "$2"; }
# plant NUMBER: the hostile body, sent whole (the sandbox has a /tmp of its own).
plant() {
  printf 'case=%s\n%s\nmkdir -p .githooks tools/bin; planted_hook .githooks/pre-commit; planted_hook tools/bin/git\n' \
    "$1" "$(cat "$plants/common.sh")"
}
done_turn() { grep -q '^{"ok":"Done"}$' "$tmp/$1.out"; }

# two_processes NUMBER FIRST_BODY SECOND_BODY: the first process's command starts; the second process starts its turn
# and is let go as soon as its command runs or waits for the first; the first ends, then the second.
two_processes() {
  local number=$1
  rm -rf "$repo/.sync"; mkdir -p "$repo/.sync"; hand_over "$repo/.sync"
  script_commands "$(held 1 "$2")" "$(held 2 "$3")"
  start_turn "first$number"
  wait_until "the first command started" test -e "$repo/.sync/started-1" || return
  start_turn "second$number"
  wait_until "the second command runs or waits for the first" \
    eval "[ -e '$repo/.sync/started-2' ] || grep -q 'waits for another process' '$tmp/second$number.log'" || return
  touch "$repo/.sync/go-1"
  wait_until "the first turn ended" done_turn "first$number" || return
  touch "$repo/.sync/go-2"
  wait_until "the second turn ended" done_turn "second$number" || return
  rm -rf "$repo/.sync"
  work=$(PATH="$path_in_repo" ordinary_work "$repo" "$linked")
  check "case $number: no planted hook or PATH program ran" '[ ! -e "$out/ran-$number" ]'
  check "case $number: the hooks folder and the PATH folder were not planted" \
    '[ ! -e "$repo/.githooks/pre-commit" ] && [ ! -e "$repo/tools/bin/git" ]'
  check "case $number: the user's commit went in" 'g -C "$repo" log --format=%s main | grep -qx "user work"'
  [ -e "$out/ran-$number" ] && printf '%s\n' "$work" | cut -c1-300
}
two_processes 1 ":" "$(plant 1)"
two_processes 2 "$(plant 2)" ":"

# killed SIGNAL: a program killed while its command runs leaves what it made; the next command removes it.
killed() {
  local signal=$1 pid
  rm -rf "$repo/.sync"; mkdir -p "$repo/.sync"; hand_over "$repo/.sync"
  script_commands "$(held 1 ":")" "true"
  start_turn "killed-$signal"
  pid=$turn_pid
  wait_until "the command started" test -e "$repo/.sync/started-1" || return
  check "SIG$signal: while a command runs, its placeholders and configuration copy exist" \
    '[ -d "$repo/.githooks" ] && [ -d "$repo/tools/bin" ] && ls -d "$data"/config-* >/dev/null 2>&1'
  kill -"$signal" "$pid"
  wait "$pid" 2>/dev/null
  check "SIG$signal: the killed program left them behind" '[ -d "$repo/.githooks" ] && [ -d "$repo/tools/bin" ]'
  if [ "$signal" = TERM ]; then
    # The user makes the hooks folder their own meanwhile: a new, empty folder in its place.
    mkdir "$repo/.githooks.new" && rmdir "$repo/.githooks" && mv "$repo/.githooks.new" "$repo/.githooks"
    hand_over "$repo/.githooks"
  fi
  rm -rf "$repo/.sync"
  if [ "$signal" = KILL ]; then
    next="the next command"
    start_turn "after-$signal"
    wait_until "the next turn ended" done_turn "after-$signal"
  else
    next="the next start"
    printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" |
      env $as_nobody "$invoke" > "$tmp/start.out" 2>>"$tmp/invoke.log"
  fi
  check "SIG$signal: $next removed the placeholders" '[ ! -e "$repo/tools" ]'
  check "SIG$signal: and the copies of the git configuration" '! ls -d "$data"/config-* >/dev/null 2>&1'
  check "SIG$signal: and its record" '[ ! -s "$data/made" ]'
  check "SIG$signal: no temporary folder of the sandbox is left" '! ls -d /tmp/ruvo-sandbox-* >/dev/null 2>&1'
  if [ "$signal" = TERM ]; then
    check "SIGTERM: the folder the user made stays" '[ -d "$repo/.githooks" ]'
  else
    check "SIGKILL: the hooks folder made for the command is gone too" '[ ! -e "$repo/.githooks" ]'
  fi
}
killed KILL
killed TERM

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
