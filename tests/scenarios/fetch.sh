#!/usr/bin/env bash
# fetch through the real dispatcher against a git daemon on 127.0.0.1: new commits pushed to the server with git
# arrive as origin/main; a remote name that does not exist answers the summary sentence.
set -u
invoke="$1"
fail=0; passed=0
check() { if eval "$2"; then echo "ok: $1"; passed=$((passed+1)); else echo "FAIL: $1"; fail=$((fail+1)); fi; }
tmp=$(mktemp -d)
daemon_pid=""
trap '[ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export RUVO_CONFIG_FILE="$tmp/none.env" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME" "$tmp/srv"
unset RUVO_LOG RUVO_AI_URL GIT_DIR GIT_WORK_TREE
id() { git -c user.name=U -c user.email=u@example.com "$@"; }

git init -q -b main "$tmp/seed"
id -C "$tmp/seed" commit -q --allow-empty -m one
git clone -q --bare "$tmp/seed" "$tmp/srv/project.git"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
git daemon --reuseaddr --base-path="$tmp/srv" --export-all --enable=receive-pack --listen=127.0.0.1 --port="$port" \
  --detach --pid-file="$tmp/daemon.pid" "$tmp/srv"
for _ in $(seq 100); do [ -s "$tmp/daemon.pid" ] && git ls-remote "git://127.0.0.1:$port/project.git" >/dev/null 2>&1 && break; sleep 0.05; done
daemon_pid=$(cat "$tmp/daemon.pid" 2>/dev/null)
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

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
