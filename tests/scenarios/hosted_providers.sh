#!/usr/bin/env bash
# The hosted-provider commands through ruvo-invoke: a repository whose origin is on github.com, a signed-in GitHub
# login, and the pull-request list from GitHub's API as its own OpenAPI description answers it (a loopback mock that
# validates each request and records it); then issues on a Bitbucket remote, refused before any request is sent.
# The login's token never appears in the tool's output or log.
. "$(dirname "$0")/lib/scenario.sh"
source_dir=$(cd "$(dirname "$0")/../.." && pwd -P)
for program in node openssl git curl; do
  command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; exit 0; }
done
[ -d "$source_dir/node_modules/@stoplight/prism-cli" ] || { echo "skipped: npm packages are not installed"; exit 0; }

# A certificate authority of the scenario's own and a certificate for api.github.com signed by it.
pki="$tmp/pki"; mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=scenario-ca -keyout "$pki/ca.key" -out "$pki/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=api.github.com -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:api.github.com\nextendedKeyUsage=serverAuth\n' >"$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext" -out "$pki/server.pem" 2>/dev/null

# The GitHub mock ends when its standard input closes: a FIFO held open by this shell keeps it running.
mkfifo "$tmp/peer_in"
node "$source_dir/tests/support/github_openapi_peer.mjs" --cert "$pki/server.pem" --key "$pki/server.key" \
  <"$tmp/peer_in" >"$tmp/peer_out" 2>"$tmp/peer_err" &
peer_pid=$!
scenario_pids="$scenario_pids $peer_pid"
exec 8>"$tmp/peer_in"
started_peer "the GitHub mock" "$peer_pid" "$tmp/peer_out"
port=$(sed -n 's/^{"port":\([0-9]*\)}$/\1/p' "$tmp/peer_out")
[ -n "$port" ] || { echo "FAIL: the GitHub mock did not start"; cat "$tmp/peer_err"; exit 1; }
# The mock's record of the requests it received (curl reaches it on 127.0.0.1 only, under the certificate's name).
recorded() {
  curl -s --cacert "$pki/ca.pem" --resolve "api.github.com:$port:127.0.0.1" "https://api.github.com:$port/__ruvo/requests"
}

token="ghp_scenarioSecretToken0123456789abcdef"
printf '%s\n' "$token" >"$tmp/token"
repo="$tmp/app"
git init -q "$repo" && git -C "$repo" remote add origin https://github.com/acme/app.git
run() {
  printf '%s\n' "{\"cmd\":\"initialize_project\",\"args\":{\"path\":\"$repo\"}}" "$@" |
    RUVO_LOG=trace NO_COLOR=1 "$invoke" --route "api.github.com=127.0.0.1:$port" --ca-file "$pki/ca.pem" \
      --provider-token "github=$tmp/token" 2>"$tmp/log" | grep -v '^{"event"'
}

out=$(run '{"cmd":"init_repo_manager"}' '{"cmd":"get_pull_requests","args":{"stateFilter":"open","expectedRepo":"'"$repo"'"}}')
line() { printf '%s\n' "$out" | sed -n "$1p"; }
check "the GitHub login sets up the provider client" '[ "$(line 2)" = "{\"ok\":true}" ]'
check "the pull requests are the mock's list" \
  'line 3 | grep -q "^{\"ok\":\[{" && line 3 | grep -q "\"number\":1347" && line 3 | grep -q "\"title\":\"Amazing new feature\""'
requests=$(recorded)
check "one request, for acme/app's open pull requests, validated by the mock" \
  'printf %s "$requests" | node -e "
    const list = JSON.parse(require(\"fs\").readFileSync(0, \"utf8\"));
    const ok = list.length === 1 && list[0].method === \"GET\" && list[0].status === 200 &&
      list[0].target.startsWith(\"/repos/acme/app/pulls?\") && list[0].target.includes(\"state=open\") &&
      list[0].headers.authorization === \"Bearer $token\";
    process.exit(ok ? 0 : 1);"'
check "the token is in no answer and no log line" '! printf %s "$out" | grep -q "$token" && ! grep -q "$token" "$tmp/log"'

git -C "$repo" remote set-url origin https://bitbucket.org/acme/app.git
out=$(run '{"cmd":"init_repo_manager"}' '{"cmd":"get_issues","args":{"stateFilter":"open","expectedRepo":"'"$repo"'"}}')
check "issues on a Bitbucket remote are refused with the tracker sentence" \
  '[ "$(line 3)" = "{\"error\":\"API error: Bitbucket Cloud removed its native issue tracker API. Use Jira or another issue tracker for this repository.\"}" ]'
check "no request was sent for them" '[ "$(recorded)" = "$requests" ]'
check "the token is in no answer and no log line" '! printf %s "$out" | grep -q "$token" && ! grep -q "$token" "$tmp/log"'

exec 8>&-
echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
