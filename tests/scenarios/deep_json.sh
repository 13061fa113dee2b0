#!/usr/bin/env bash
# ruvo-invoke refuses a line nested too deeply with one sentence and goes on with the next line.
. "$(dirname "$0")/lib/scenario.sh"

deep=$(printf '%*s' 60000 '' | tr ' ' '['; printf '%*s' 60000 '' | tr ' ' ']')
out=$({ printf '{"cmd":"get_status","args":%s}\n' "$deep"; echo '{"cmd":"no_such_command"}'; } | "$invoke"); rc=$?
check "exits normally" '[ $rc -eq 0 ]'
check "deep line refused with the sentence" \
  '[ "$(printf %s "$out" | sed -n 1p)" = "{\"error\":\"The data is nested more than 256 levels deep\"}" ]'
check "the next line still runs" \
  '[ "$(printf %s "$out" | sed -n 2p)" = "{\"error\":\"Command no_such_command not found\"}" ]'
[ $fail -eq 0 ]
