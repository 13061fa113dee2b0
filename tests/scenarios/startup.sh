#!/usr/bin/env bash
# Start-up of the real program: mode choice, the start line and colours, without a display.
. "$(dirname "$0")/lib/scenario.sh"
app="$2"
unset DISPLAY WAYLAND_DISPLAY

out=$(env -u RUVO_LOG "$app" </dev/null 2>"$tmp/err"); rc=$?
check "no filter writes no start line" '[ -z "$(printf %s "$out" | grep "Starting Ruvo Desktop Application")" ]'
check "desktop without a display exits 1 with Error:" '[ $rc -eq 1 ] && grep -q "^Error: " "$tmp/err"'

out=$(RUVO_LOG=ruvo_vevudo=info NO_COLOR=1 "$app" </dev/null 2>/dev/null)
check "filter writes the start line once" '[ "$(printf %s "$out" | grep -c "Starting Ruvo Desktop Application")" = 1 ]'
check "NO_COLOR=1 removes colours" '! printf %s "$out" | grep -q $'"'"'\x1b\['"'"''

out=$(RUVO_LOG=ruvo_vevudo=info NO_COLOR= "$app" </dev/null 2>/dev/null)
check "empty NO_COLOR keeps colours" 'printf %s "$out" | grep -q $'"'"'\x1b\['"'"''

err=$(RUVO_LOG="ruvo_vevudo=loud" "$app" </dev/null 2>&1 >/dev/null)
check "bad directive is reported" 'printf %s "$err" | grep -q "ignoring \`ruvo_vevudo=loud\`: "'

for arg in CLI --cli "cli "; do
  out=$("$app" "$arg" </dev/null 2>/dev/null)
  check "'$arg' starts desktop mode" '! printf %s "$out" | grep -q "Ruvo CLI"'
done
out=$("$app" cli extra </dev/null 2>/dev/null); rc=$?
check "cli starts the chat" 'printf %s "$out" | grep -q "^Ruvo CLI - Coding Assistant" && [ $rc -eq 0 ]'

# Threads for the runtime are refused (the process limit of an unprivileged user): status 101 and the reason.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && command -v prlimit >/dev/null; then
  for arg in "" cli; do
    # In a sanitizer build the leak check at exit needs a thread of its own, which this limit refuses.
    err=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
          setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=1:1 "$app" $arg </dev/null 2>&1 >/dev/null); rc=$?
    check "no runtime threads ($arg) exits 101" '[ $rc -eq 101 ] && printf %s "$err" | grep -q "^Failed building the Runtime: "'
  done
  # A configuration file that exists but cannot be read gives no values and one warning.
  mkdir -p "$tmp/public"; chmod 711 "$tmp"; chmod 755 "$tmp/public"
  printf 'GITHUB_CLIENT_ID=x\n' > "$tmp/public/locked.env"; chmod 000 "$tmp/public/locked.env"
  err=$(RUVO_CONFIG_FILE="$tmp/public/locked.env" RUVO_LOG=ruvo_vevudo=warn HOME="$tmp/public" \
        setpriv --reuid=65534 --regid=65534 --clear-groups "$invoke" </dev/null 2>&1 >/dev/null)
  check "unreadable .env warns once and gives no values" \
    '[ "$(printf %s "$err" | grep -c "Vevudo configuration could not be parsed; check the selected .env file")" = 1 ] && printf %s "$err" | grep -q "GITHUB_CLIENT_ID not set"'
else
  echo "skipped: runtime failure and unreadable configuration need root, setpriv and prlimit"
fi

printf '{"cmd":"Get_status"}\n{"cmd":"read_file","args":{}}\n' > "$tmp/in"
out=$("$invoke" < "$tmp/in")
check "ruvo-invoke answers each line" '[ "$(printf %s "$out" | head -1)" = "{\"error\":\"Command Get_status not found\"}" ] && printf %s "$out" | grep -q "missing required key path"'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
