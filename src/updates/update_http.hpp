#pragma once
// Requests of the update commands whose answer must be small: the body is read only when the status is 200, and
// reading stops as soon as it would pass the limit.
#include <cstddef>
#include <expected>
#include <string>

#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::updates {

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
