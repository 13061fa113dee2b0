#!/usr/bin/env bash
# The Ruvo account commands through ruvo-invoke, with a private gnome-keyring on a private session bus: signed out,
# a refused issuer setting, a start that cannot reach the account service (the tool reaches nothing but loopback), a
# stored session's status, its expiry, and sign-out, which removes it and logs the revocation it could not make.
. "$(dirname "$0")/lib/scenario.sh"
unset RUVO_ACCOUNT_ISSUER RUVO_ACCOUNT_CLIENT_ID
use_private_keyring

out=$(run '{"cmd":"customer_session_status"}' '{"cmd":"poll_customer_sign_in"}' '{"cmd":"cancel_customer_sign_in"}' \
          '{"cmd":"customer_account_status"}' '{"cmd":"sign_out_customer"}' '{"cmd":"start_customer_sign_in"}' \
          '{"cmd":"poll_customer_sign_in"}')
check "signed out: status, poll, cancel, account record and sign-out" \
  '[ "$(printf %s "$out" | sed -n 1,5p)" = "$(printf "%s\n" "{\"ok\":{\"state\":\"signed_out\",\"expires_at\":null,\"renewable\":false}}" \
      "{\"error\":\"Start RUVO sign-in first\"}" "{\"ok\":null}" \
      "{\"error\":\"Sign in to your RUVO account to use managed AI\"}" "{\"ok\":null}")" ]'
check "a start that reaches no account service says so and leaves nothing to poll" \
  '[ "$(printf %s "$out" | sed -n 6,7p)" = "$(printf "%s\n" "{\"error\":\"Account service is unavailable\"}" \
      "{\"error\":\"Start RUVO sign-in first\"}")" ]'

out=$(RUVO_ACCOUNT_ISSUER=https://account.example.com run '{"cmd":"start_customer_sign_in"}')
check "an issuer without its final slash is refused" \
  '[ "$out" = "{\"error\":\"Account issuer must be an HTTPS origin ending in /\"}" ]'
out=$(RUVO_ACCOUNT_ISSUER='http://[::1' run '{"cmd":"start_customer_sign_in"}')
check "an issuer that is no URL is refused" '[ "$out" = "{\"error\":\"Invalid account issuer\"}" ]'

# A stored session: its status, then sign-out (the revocation cannot leave the machine and is logged as such).
session='{"access_token":"scenario-access-token","expires_at":4102444800,"refresh_token":"scenario-refresh-token","issuer":"https://account.ruvo.example/","client_id":"RuvoVevudoDesktopClient000000000"}'
out=$(with_keyring sh -c '
  printf %s "$1" | secret-tool store --label=s xdg:schema com.ruvo.vevudo.Credential service com.ruvo.vevudo account ruvo_customer_access &&
  printf "%s\n" "{\"cmd\":\"customer_session_status\"}" "{\"cmd\":\"sign_out_customer\"}" "{\"cmd\":\"customer_session_status\"}" |
    RUVO_LOG=trace NO_COLOR=1 "$2" 2>&1
  secret-tool lookup service com.ruvo.vevudo account ruvo_customer_access || echo "session item gone"' sh "$session" "$invoke")
check "a stored session is signed in and renewable" \
  'printf %s "$out" | grep -q "^{\"ok\":{\"state\":\"signed_in\",\"expires_at\":4102444800,\"renewable\":true}}$"'
check "sign-out removes the session item" \
  'printf %s "$out" | grep -q "^{\"ok\":null}$" && printf %s "$out" | grep -q "^{\"ok\":{\"state\":\"signed_out\"" &&
   printf %s "$out" | grep -q "session item gone"'
check "the revocation it could not make is logged as a warning" \
  'printf %s "$out" | grep -q "warning ruvo_vevudo::customer_auth: Local RUVO sign-out completed; provider revocation unavailable"'
check "no token in any line" '! printf %s "$out" | grep -q "scenario-access-token\|scenario-refresh-token"'

# An expired session without a refresh token.
expired='{"access_token":"scenario-access-token","expires_at":0}'
out=$(with_keyring sh -c '
  printf %s "$1" | secret-tool store --label=s xdg:schema com.ruvo.vevudo.Credential service com.ruvo.vevudo account ruvo_customer_access &&
  printf "%s\n" "{\"cmd\":\"customer_session_status\"}" "{\"cmd\":\"customer_account_status\"}" | "$2"' sh "$expired" "$invoke")
check "an expired session without a refresh token asks for a new sign-in" \
  '[ "$out" = "$(printf "%s\n" "{\"ok\":{\"state\":\"expired\",\"expires_at\":0,\"renewable\":false}}" \
      "{\"error\":\"RUVO session expired; sign in again\"}")" ]'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
