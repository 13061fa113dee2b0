#!/usr/bin/env bash
# The update commands through the real dispatcher against a loopback distributor that signs its answers: a check,
# a verified download under the chosen name (replacing the file there), a heartbeat, a distributor that sends more
# bytes than it signed, and an address that is refused.
. "$(dirname "$0")/lib/scenario.sh"

distributor_tool="$(dirname "$invoke")/ruvo-test-distributor"
start_distributor() {  # start_distributor OUTFILE ARGS...: waits for its line
  local out=$1; shift
  "$distributor_tool" "$@" >"$out" &
  scenario_pids="$scenario_pids $!"
  started_peer "the distributor" "$!" "$out"
}
field() { sed -n "s/.*\"$2\":\"\\([^\"]*\\)\".*/\\1/p" "$1"; }

start_distributor "$tmp/good" --size 200000 || { echo "FAIL: distributor did not start"; exit 1; }
export RUVO_DISTRIBUTOR_URL="$(field "$tmp/good" base_url)" RUVO_RELEASE_PUBLIC_KEY="$(field "$tmp/good" public_key)"
mkdir -p "$tmp/downloads"
printf 'old\n' >"$tmp/downloads/ruvo.bin"
out=$(printf '%s\n' \
  '{"cmd":"check_release_update","args":{}}' \
  '{"cmd":"download_release_update","args":{}}' \
  '{"cmd":"send_update_heartbeat","args":{}}' | "$invoke" --save-file "$tmp/downloads/ruvo.bin")
line() { printf '%s\n' "$out" | sed -n "$1p"; }
check "the signed check finds the newer release" \
  '[ "$(line 1)" = "{\"ok\":{\"update_available\":true,\"latest_version\":\"1.0.5\"}}" ]'
check "the download is saved under the chosen name" \
  '[ "$(line 2)" = "{\"ok\":\"Verified download saved to $tmp/downloads/ruvo.bin\"}" ]'
check "the saved file has the signed digest" \
  '[ "$(sha256sum "$tmp/downloads/ruvo.bin" | cut -d" " -f1)" = "$(field "$tmp/good" artifact_sha256)" ]'
check "nothing else is left in the folder" '[ "$(ls -A "$tmp/downloads")" = "ruvo.bin" ]'
check "the heartbeat is delivered" '[ "$(line 3)" = "{\"ok\":null}" ]'
id_file="$XDG_DATA_HOME/com.ruvo.vevudo/update-install-id"
check "the install identity was created once" '[ "$(wc -c <"$id_file")" = 36 ]'

start_distributor "$tmp/greedy" --gateway --extra-bytes 4096 || { echo "FAIL: distributor did not start"; exit 1; }
export RUVO_DISTRIBUTOR_URL="$(field "$tmp/greedy" base_url)" RUVO_RELEASE_PUBLIC_KEY="$(field "$tmp/greedy" public_key)"
out=$(printf '%s\n' '{"cmd":"download_release_update","args":{}}' | "$invoke" --save-file "$tmp/downloads/more.bin")
check "more bytes than signed are refused" '[ "$out" = "{\"error\":\"Artifact exceeds signed size\"}" ]'
check "and leave no file behind" '[ "$(ls -A "$tmp/downloads")" = "ruvo.bin" ]'

export RUVO_DISTRIBUTOR_URL="http://updates.example.com/v1/distribution"
out=$(printf '%s\n' '{"cmd":"send_update_heartbeat","args":{}}' | "$invoke")
check "a distributor outside loopback over plain HTTP is refused" \
  '[ "$out" = "{\"error\":\"Use an HTTPS gateway /v1/distribution URL or a loopback distributor\"}" ]'
check "the identity is kept" '[ "$(wc -c <"$id_file")" = 36 ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
