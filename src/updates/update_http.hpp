#pragma once
// The update commands' requests: their limits and client, and requests whose answer must be small: the body is read
// only when the status is 200, and reading stops as soon as it would pass the limit.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::updates {

// Read through platform::http_limits<UpdateHttpLimits>(), so tests can shorten them.
struct UpdateHttpLimits {
  // The client's limit for a whole transfer (downloads).
  platform::Milliseconds transfer{std::chrono::seconds(300)};
  // One check, heartbeat or catalog request.
  platform::Milliseconds request{std::chrono::seconds(30)};
};

// The update client (UpdateHttpLimits::transfer, no redirects); fails only when libcurl cannot be initialised.
ruvo::Result<platform::HttpClient, std::string> make_update_client();

struct LimitedAnswer {
  long status = 0;
  std::string body;      // empty unless status is 200
  bool oversized = false;  // the body would have passed the limit; reading stopped there
};

// Transport failures (connection, TLS, time-out, a body cut off) come back as the client's error.
ruvo::Result<LimitedAnswer, platform::HttpError> send_for_small_answer(const platform::HttpClient& client,
                                                                         platform::HttpRequest request,
                                                                         std::size_t limit);

}  // namespace ruvo::updates
