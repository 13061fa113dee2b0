/*
 * Builds the update client and fetches short answers through head and body callbacks. Both
 * callbacks fill one LimitedAnswer, and the code after send decides whether a stopped transfer was
 * their doing or a real failure.
 */
#include "updates/update_http.hpp"
#include "platform/http_test_settings.hpp"
#include "base/result.hpp"

namespace ruvo::updates {

ruvo::Result<platform::HttpClient, std::string> make_update_client() {
  return platform::HttpClient::create({.timeout = platform::http_limits<UpdateHttpLimits>().transfer});
}

ruvo::Result<LimitedAnswer, platform::HttpError> send_for_small_answer(const platform::HttpClient& client,
                                                                         platform::HttpRequest request,
                                                                         std::size_t limit) {
  LimitedAnswer answer;
  request.on_head = [&answer](const platform::HttpResponse& head) {
    answer.status = head.status;
    return head.status == 200;  // any other answer's body is never read
  };
  request.on_body = [&answer, limit](std::string_view piece) {
    // Tested before appending: with a limit of 10 and 8 bytes held, 2 more fit but 3 stop the
    // transfer.
    if (answer.body.size() + piece.size() > limit) {
      answer.oversized = true;
      return false;
    }
    answer.body.append(piece);
    return true;
  };
  auto sent = client.send(request);
  if (sent) return answer;
  // A refusal by the callbacks is an answer, not a transport error; a partly read body is dropped.
  if (sent.error().kind == platform::HttpErrorKind::stopped && (answer.oversized || answer.status != 200)) {
    answer.body.clear();
    return answer;
  }
  return std::unexpected(std::move(sent.error()));
}

}  // namespace ruvo::updates
