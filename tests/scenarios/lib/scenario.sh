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
