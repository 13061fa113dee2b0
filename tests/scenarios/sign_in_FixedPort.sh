#!/usr/bin/env bash
# The Git-provider sign-in commands through ruvo-invoke, with a private gnome-keyring on a private session bus: the
# providers and diagnostics from the settings, a login start that listens on 127.0.0.1:9845, the completion's refusals,
# a stored login loaded at start-up, status and sign-out. ("FixedPort": it binds the callback port.)
. "$(dirname "$0")/lib/scenario.sh"
use_private_keyring

export GITHUB_CLIENT_ID=scenario-client-id GITHUB_CLIENT_SECRET=scenario-secret-value
out=$(run '{"cmd":"get_auth_providers"}' '{"cmd":"get_auth_diagnostics"}')
check "GitHub configured from the environment, the others not" \
  'printf %s "$out" | head -1 | grep -q "\"id\":\"github\",\"name\":\"GitHub\",\"configured\":true,\"error_message\":null" &&
   printf %s "$out" | head -1 | grep -q "GITLAB_CLIENT_ID not set in environment"'
check "diagnostics preview the id and hide the secret" \
  'printf %s "$out" | sed -n 2p | grep -q "\"client_secret_set\":true,\"client_id_preview\":\"scenario...\"" &&
   ! printf %s "$out" | grep -q scenario-secret-value'

out=$(run '{"cmd":"start_oauth_login","args":{"provider":"GitHub"}}' \
          '{"cmd":"start_oauth_login","args":{"provider":"github"}}' \
          '{"cmd":"complete_oauth_login","args":{"code":"c","stateToken":"wrong"}}' \
          '{"cmd":"complete_oauth_login","args":{"code":"c","stateToken":"wrong"}}' \
          '{"cmd":"start_oauth_login","args":{"provider":"gitea"}}' \
          '{"cmd":"get_auth_status"}' '{"cmd":"logout"}')
first=$(printf %s "$out" | sed -n 1p); second=$(printf %s "$out" | sed -n 2p)
check "a start answers GitHub's authorization URL with the start-up redirect" \
  'printf %s "$first" | grep -q "^{\"ok\":{\"url\":\"https://github.com/login/oauth/authorize?response_type=code&client_id=scenario-client-id&state=" &&
   printf %s "$first" | grep -q "redirect_uri=http%3A%2F%2Flocalhost%3A9845%2Fauth%2Fcallback&scope=repo+read%3Auser+user%3Aemail\"}}$"'
check "a second start draws a new state" '[ "$first" != "$second" ]'
check "a wrong state is refused, then nothing is pending" \
  '[ "$(printf %s "$out" | sed -n 3p)" = "{\"error\":\"CSRF token mismatch\"}" ] &&
   [ "$(printf %s "$out" | sed -n 4p)" = "{\"error\":\"No pending authentication\"}" ]'
check "an unknown provider is refused" \
  '[ "$(printf %s "$out" | sed -n 5p)" = "{\"error\":\"Invalid provider: Unknown provider: gitea\"}" ]'
check "signed out: status and logout" \
  '[ "$(printf %s "$out" | sed -n 6p)" = "{\"ok\":{\"authenticated\":false,\"provider\":null,\"user\":null}}" ] &&
   [ "$(printf %s "$out" | sed -n 7p)" = "{\"ok\":null}" ]'

# A stored login is loaded at start-up (and logged), reported by the status and removed by logout.
login='{"provider":"GitHub","access_token":"scenario-access-token","refresh_token":null,"expires_at":"2099-01-01T00:00:00Z","user_info":{"id":"9","username":"scen","email":null,"avatar_url":null,"name":null}}'
out=$(with_keyring sh -c '
  printf %s "$1" | secret-tool store --label=t xdg:schema com.ruvo.vevudo.Credential service com.ruvo.vevudo account token_github &&
  printf github | secret-tool store --label=a xdg:schema com.ruvo.vevudo.Credential service com.ruvo.vevudo account active_provider &&
  printf "%s\n" "{\"cmd\":\"get_auth_status\"}" "{\"cmd\":\"logout\"}" "{\"cmd\":\"get_auth_status\"}" |
    RUVO_LOG=trace NO_COLOR=1 "$2" 2>&1
  secret-tool lookup service com.ruvo.vevudo account token_github || echo "token item gone"' sh "$login" "$invoke")
check "the stored login is loaded at start-up" 'printf %s "$out" | grep -q "Git auth token loaded from existing session"'
check "status names the stored user" \
  'printf %s "$out" | grep -q "^{\"ok\":{\"authenticated\":true,\"provider\":\"github\",\"user\":{\"id\":\"9\",\"username\":\"scen\""'
check "logout signs out and empties the keychain" \
  'printf %s "$out" | grep -q "^{\"ok\":{\"authenticated\":false,\"provider\":null,\"user\":null}}" && printf %s "$out" | grep -q "token item gone"'
check "no token or secret in any line" '! printf %s "$out" | grep -q "scenario-access-token\|scenario-secret-value"'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
