#pragma once
// The error of every hosted-provider operation, with the display texts the page receives, and the texts of failed
// HTTP exchanges with a provider.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace ruvo::hosting {

enum class ApiErrorKind {
  not_initialized,  // "API client not initialized"
  authentication,   // "Authentication failed: {}"
  rate_limit,       // "Rate limit exceeded. Retry after: {} seconds"
  not_found,        // "Repository not found: {}"
  validation,       // "Validation failed: {}"
  merge_conflict,   // "Merge conflict: {}"
  network,          // "Network error: {}"
  api,              // "API error: {}"
  permission_denied,  // "Permission denied: {}": a 403 that is not a rate limit
  refused,          // the detail alone: a request refused before sending (another provider, an unusable path)
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::api;
  std::string detail;                   // the text in the placeholder (not for not_initialized and rate_limit)
  std::uint64_t retry_after_seconds = 0;  // rate_limit only

  // The text the page receives.
  std::string display() const;
};

// The most of a provider's reply body an error sentence quotes; a longer body is cut (at a character boundary) and
// marked.
inline constexpr std::size_t kQuotedReplyLimit = 4096;
// The reply body as an error sentence quotes it.
std::string quoted_reply(std::string_view body);

// A provider request that got no response, with auth::describe_provider_failure's sentence: an `api` error for a
// reply past the client's limit, a `network` error otherwise.
ApiError describe_http_error(const platform::HttpError& failure);

// A reply whose status has no error of its own: an `api` error "HTTP {}: {}" with the status, its reason phrase
// ("<unknown status code>" when it has none) and the body as quoted_reply gives it.
ApiError unexpected_status_error(long status, std::string_view body);

}  // namespace ruvo::hosting
