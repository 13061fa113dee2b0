/*
 * Sends account requests and turns each outcome into either a status with a JSON body or a failure
 * that tells whether a response had arrived. An HTTP refusal with a readable body is not a failure
 * here: callers must look at the status themselves.
 */
#include "auth/account_reply.hpp"

#include "platform/http_test_settings.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

ruvo::Result<platform::HttpClient, std::string> build_account_client() {
  return platform::HttpClient::create(
      {.timeout = platform::http_limits<AccountHttpLimits>().request, .max_body_bytes = kAccountReplyLimit});
}

ruvo::Result<Json, std::string> read_account_response(const ruvo::Result<platform::HttpResponse, platform::HttpError>& sent) {
  if (!sent) {
    if (sent.error().kind == platform::HttpErrorKind::body_too_large) return std::unexpected(kAccountResponseTooLarge);
    return std::unexpected(kAccountResponseInterrupted);
  }
  // The client refuses longer collected bodies already; this keeps the limit when a caller's client does not.
  if (sent->body.size() > kAccountReplyLimit) return std::unexpected(kAccountResponseTooLarge);
  if (!text::is_valid_utf8(sent->body)) return std::unexpected(kAccountResponseInvalid);
  auto parsed = parse_outside_json(sent->body, kAccountResponseInvalid);
  if (!parsed) return std::unexpected(kAccountResponseInvalid);
  return std::move(*parsed);
}

ruvo::Result<AccountReply, AccountRequestFailure> send_account_request(const platform::HttpClient& client,
                                                                        const platform::HttpRequest& request) {
  auto sent = client.send(request);
  // Status 0 in the error means that no response head came. Any other value, say 200 with the body
  // cut off, goes on to read_account_response and ends as a failure with response_arrived true.
  if (!sent && sent.error().status == 0) return std::unexpected(AccountRequestFailure{false, sent.error().message});
  const long status = sent ? sent->status : sent.error().status;
  auto body = read_account_response(sent);
  if (!body) return std::unexpected(AccountRequestFailure{true, body.error()});
  return AccountReply{status, std::move(*body)};
}

}  // namespace ruvo::auth
