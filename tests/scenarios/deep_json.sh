#!/usr/bin/env bash
# ruvo-invoke refuses a line nested too deeply with one sentence and goes on with the next line.
set -u
invoke="$1"
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; else echo "ok: $1"; fi; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" RUVO_CONFIG_FILE="$tmp/none.env"
unset RUVO_LOG

deep=$(printf '%*s' 60000 '' | tr ' ' '['; printf '%*s' 60000 '' | tr ' ' ']')
out=$({ printf '{"cmd":"get_status","args":%s}\n' "$deep"; echo '{"cmd":"no_such_command"}'; } | "$invoke"); rc=$?
check "exits normally" '[ $rc -eq 0 ]'
check "deep line refused with the sentence" \
  '[ "$(printf %s "$out" | sed -n 1p)" = "{\"error\":\"The data is nested more than 256 levels deep\"}" ]'
check "the next line still runs" \
  '[ "$(printf %s "$out" | sed -n 2p)" = "{\"error\":\"Command no_such_command not found\"}" ]'
exit $fail
