# Shared start of every scenario, sourced as `. "$(dirname "$0")/lib/scenario.sh"` with the scenario's own arguments
# (the first is ruvo-invoke). It gives `check`, the `passed`/`fail` counts, a temporary folder `$tmp` removed at
# exit, and a HOME, XDG folders and program settings of its own, so nothing of the user's configuration leaks in.
set -u
invoke=$(realpath "$1")
fail=0; passed=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed+1)); else echo "FAIL: $1"; fail=$((fail+1)); fi; }

# Processes a scenario starts in the background add their ids here; they are stopped at exit.
scenario_pids=""
scenario_cleanup() {
  local pid
  for pid in $scenario_pids; do kill "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
tmp=$(mktemp -d); trap scenario_cleanup EXIT
# The physical path, as the program answers it (mktemp may sit under a symlinked folder).
tmp=$(cd "$tmp" && pwd -P)

export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export RUVO_CONFIG_FILE="$tmp/none.env" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
unset RUVO_LOG RUVO_AI_URL GIT_DIR GIT_WORK_TREE

# The author and committer of every commit the scenario makes with git: git_identity NAME EMAIL.
git_identity() {
  git config --global user.name "$1"
  git config --global user.email "$2"
}

# Polls `COMMAND...` until it succeeds: wait_until WHAT COMMAND... The limit is for a machine busy with builds; it
# only delays the report of a real failure.
wait_until() {
  local what=$1; shift
  local deadline=$((SECONDS + 240))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then echo "FAIL: timed out waiting until $what"; return 1; fi
    sleep 0.05
  done
}

# Waits until the background process PID has written FILE: started_peer WHAT PID FILE. Fails at once when the
# process has ended without it.
started_peer() {
  wait_until "$1 has started" eval "[ -s '$3' ] || ! kill -0 $2 2>/dev/null" && [ -s "$3" ] ||
    { echo "FAIL: $1 did not start"; return 1; }
}

# The scripted AI backend, the third argument of the scenarios that use it.
scripted_ai=""
[ -n "${3:-}" ] && scripted_ai=$(realpath "$3")

# Starts the scripted AI backend with its mode arguments and waits until it has written its port:
# start_scripted_ai [MODE...]. Sets backend_pid and backend_url ("http://127.0.0.1:PORT"); it is stopped at exit.
start_scripted_ai() {
  "$scripted_ai" "$tmp/port" "$@" & backend_pid=$!
  scenario_pids="$scenario_pids $backend_pid"
  started_peer "the scripted backend" "$backend_pid" "$tmp/port" || return 1
  backend_url="http://127.0.0.1:$(cat "$tmp/port")"
}

# A private gnome-keyring on a private session bus, or the scenario is skipped when its programs are missing. Then
# `with_keyring COMMAND...` runs a command with the keyring unlocked, and `run LINE...` sends JSON lines to ruvo-invoke
# that way.
use_private_keyring() {
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  local program
  for program in dbus-run-session gnome-keyring-daemon secret-tool; do
    command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; exit 0; }
  done
  export XDG_RUNTIME_DIR="$tmp/run" XDG_CACHE_HOME="$tmp/cache"
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"; chmod 700 "$XDG_RUNTIME_DIR"
}
with_keyring() {
  dbus-run-session -- sh -c 'eval "$(printf %s test | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    export GNOME_KEYRING_CONTROL; "$@"' sh "$@" 2>/dev/null
}
run() { printf '%s\n' "$@" > "$tmp/in"; with_keyring "$invoke" < "$tmp/in"; }

# A loopback port that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Serves the folder with git daemon on 127.0.0.1:$port (more daemon options follow) and waits until it answers; it is
# stopped at exit. Without a $port it takes a free one, and another when a parallel test took that one meanwhile.
serve_git_daemon() {
  local served=$1; shift
  local chosen=${port:-} attempt pid
  for attempt in 1 2 3 4 5; do
    port=${chosen:-$(free_port)}
    git daemon --reuseaddr --base-path="$served" --export-all --listen=127.0.0.1 --port="$port" "$@" "$served" \
      2>>"$tmp/daemon.err" &
    pid=$!
    scenario_pids="$scenario_pids $pid"
    # Ours once it accepts while alive: a daemon that could not bind the port has exited.
    wait_until "git daemon answers on port $port" \
      eval "! kill -0 $pid 2>/dev/null || (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" || return 1
    kill -0 "$pid" 2>/dev/null && return 0
    [ -z "$chosen" ] || break
  done
  echo "FAIL: git daemon did not start: $(cat "$tmp/daemon.err")"
  return 1
}
