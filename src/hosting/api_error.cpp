/*
 * Turns failed provider calls into ApiError values and their sentences. describe_http_error covers
 * an exchange without a usable reply, unexpected_status_error a reply whose status has no kind of
 * its own, and display puts the stored detail or wait into the final text.
 */
#include "hosting/api_error.hpp"

#include <fmt/core.h>

#include "auth/provider_http.hpp"

namespace ruvo::hosting {

// not_initialized and rate_limit ignore detail, so text put there for those kinds is not shown.
std::string ApiError::display() const {
  switch (kind) {
    case ApiErrorKind::not_initialized: return "API client not initialized";
    case ApiErrorKind::authentication: return fmt::format("Authentication failed: {}", detail);
    case ApiErrorKind::rate_limit: return fmt::format("Rate limit exceeded. Retry after: {} seconds", retry_after_seconds);
    case ApiErrorKind::not_found: return fmt::format("Repository not found: {}", detail);
    case ApiErrorKind::validation: return fmt::format("Validation failed: {}", detail);
    case ApiErrorKind::merge_conflict: return fmt::format("Merge conflict: {}", detail);
    case ApiErrorKind::network: return fmt::format("Network error: {}", detail);
    case ApiErrorKind::api: return fmt::format("API error: {}", detail);
    case ApiErrorKind::permission_denied: return fmt::format("Permission denied: {}", detail);
    case ApiErrorKind::refused: return detail;
  }
  return fmt::format("API error: {}", detail);
}

std::string quoted_reply(std::string_view body) {
  if (body.size() <= kQuotedReplyLimit) return std::string(body);
  // Cut before a character's continuation bytes, so the quote stays whole characters.
  std::size_t end = kQuotedReplyLimit;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  // For a three-byte character starting at byte 4095, byte 4096 is a continuation byte, so end
  // steps back to 4095 and the quote holds 4095 bytes; the size given is the whole body's.
  return fmt::format("{}... ({} bytes in all)", body.substr(0, end), body.size());
}

ApiError describe_http_error(const platform::HttpError& failure) {
  // A reply too large did arrive: the provider answered, so it is no network failure.
  const bool answered = failure.kind == platform::HttpErrorKind::body_too_large;
  return {answered ? ApiErrorKind::api : ApiErrorKind::network, auth::describe_provider_failure(failure)};
}

ApiError unexpected_status_error(long status, std::string_view body) {
  return {ApiErrorKind::api, fmt::format("HTTP {}: {}", platform::status_text(status), quoted_reply(body))};
}

}  // namespace ruvo::hosting
