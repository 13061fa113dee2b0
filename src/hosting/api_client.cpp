/*
 * Carries out the exchange every provider operation goes through and keeps what it learns about
 * rate limits. send_provider_request is the path: check_request_target and check_rate_limit can
 * refuse before anything leaves, then the client sends, update_rate_limit stores the counters of
 * the reply, and status_error turns a status outside 2xx into an ApiError. The remaining count and
 * the reset time live behind pointers in ApiClient, each with its own mutex, so calls through a
 * const client still share and change them. The URL, request and cache-key builders keep no state.
 */
#include "hosting/api_client.hpp"

#include <fmt/core.h>

#include <charconv>
#include <limits>
#include <type_traits>

#include "git/providers.hpp"
#include "platform/app_identity.hpp"
#include "log/logging.hpp"

namespace ruvo::hosting {
namespace {

// Visible ASCII or tab only: anything else makes a rate-limit header count as not reported.
bool plain_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// A decimal number, a leading "+" allowed (and "-" for signed numbers).
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  if (!plain_header_text(text)) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  // One plus has been removed by now, so "+42" reads as 42 while "++42" and a lone "+" are
  // refused.
  if (text.empty() || text.starts_with('+') || (std::is_unsigned_v<Number> && text.starts_with('-'))) {
    return std::nullopt;
  }
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> remaining_header(const platform::HttpResponse& reply) {
  const auto value = reply.header("x-ratelimit-remaining");
  return value ? parse_decimal<std::uint32_t>(*value) : std::nullopt;
}

std::optional<std::chrono::sys_seconds> reset_header(const platform::HttpResponse& reply) {
  const auto value = reply.header("x-ratelimit-reset");
  if (!value) return std::nullopt;
  const auto seconds = parse_decimal<std::int64_t>(*value);
  // Within the years a calendar date-time can hold (±262,000 years).
  constexpr std::int64_t kLimit = 8'210'266'876'799;
  if (!seconds || *seconds > kLimit || *seconds < -kLimit) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(*seconds));
}

std::uint64_t whole_seconds_until(std::chrono::sys_seconds reset, std::chrono::system_clock::time_point now) {
  // The cast drops the fraction, so 1.9 seconds left count as 1. A reset already past gives a
  // negative count, which would wrap to a huge number if it were made unsigned without the test.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(reset - now).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// A 403 is a rate limit only when the provider says so: no requests left, or a Retry-After.
std::optional<std::uint64_t> rate_limit_wait(const platform::HttpResponse& reply,
                                             std::chrono::system_clock::time_point now) {
  // Retry-After wins over the counters. "120" is used as it stands; a value that is no plain
  // number, such as the HTTP date form, falls back to the reset header and then to 60 seconds.
  if (const auto retry = reply.header("retry-after")) {
    if (auto seconds = parse_decimal<std::uint64_t>(*retry)) return *seconds;
    if (auto reset = reset_header(reply)) return whole_seconds_until(*reset, now);
    return 60;
  }
  if (remaining_header(reply) == std::optional<std::uint32_t>(0)) {
    if (auto reset = reset_header(reply)) return whole_seconds_until(*reset, now);
    return 60;
  }
  return std::nullopt;
}

void escape_debug_text(std::string& out, std::string_view word) {
  for (unsigned char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string repo_part(const RemoteRepo& repo) {
  return fmt::format("{}:{}/{}", git::provider_info(repo.provider).key, repo.owner, repo.repo);
}

}  // namespace

// The wrapper keeps an absent state apart from a state spelled None, which gives Some("None").
std::string filter_state_key(const std::optional<std::string>& state) {
  if (!state) return "None";
  std::string out = "Some(\"";
  escape_debug_text(out, *state);
  out += "\")";
  return out;
}

std::string repo_info_cache_key(const RemoteRepo& repo) { return "repo:" + repo_part(repo); }
std::string pull_requests_key_prefix(const RemoteRepo& repo) { return "prs:" + repo_part(repo); }
std::string issues_key_prefix(const RemoteRepo& repo) { return "issues:" + repo_part(repo); }

// Builds on the same prefix that is used for erasing, so a change to the start of the key belongs
// in pull_requests_key_prefix, or cached lists would outlive a create or merge.
std::string pull_requests_cache_key(const RemoteRepo& repo, const ListFilter& filter) {
  return pull_requests_key_prefix(repo) + "/" + filter_state_key(filter.state);
}

std::string issues_cache_key(const RemoteRepo& repo, const ListFilter& filter) {
  return issues_key_prefix(repo) + "/" + filter_state_key(filter.state);
}

// Works on bytes, not characters: "a/b" becomes "a%2Fb" and a two-byte "é" becomes "%C3%A9". The
// unsigned type keeps bytes above 0x7f from reaching the format call as negative numbers.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string_view provider_api_base(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::github: return "https://api.github.com";
    case ProviderKind::gitlab: return "https://gitlab.com/api/v4";
    case ProviderKind::bitbucket: return "https://api.bitbucket.org/2.0";
  }
  return {};
}

std::string repo_api_url(const RemoteRepo& repo) {
  const std::string_view base = provider_api_base(repo.provider);
  switch (repo.provider) {
    case ProviderKind::github: return fmt::format("{}/repos/{}/{}", base, repo.owner, repo.repo);
    case ProviderKind::gitlab: return fmt::format("{}/projects/{}", base, percent_encode(repo.owner));
    case ProviderKind::bitbucket: return fmt::format("{}/repositories/{}/{}", base, repo.owner, repo.repo);
  }
  return {};
}

// Attaches the token whatever the address, so callers must build url from repo_api_url. Nothing is
// sent here; a caller may still add a body and headers before send_provider_request.
platform::HttpRequest build_provider_request(const ApiClient& client, std::string method, std::string url) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + client.access_token);
  request.headers.emplace_back("User-Agent", fmt::format("{}/{}", kProviderAgentName, platform::app_identity().version));
  if (client.provider == ProviderKind::github) {
    request.headers.emplace_back("Accept", "application/vnd.github+json");
    request.headers.emplace_back("X-GitHub-Api-Version", "2022-11-28");
  } else {
    request.headers.emplace_back("Accept", "application/json");
  }
  return request;
}

Result<void, ApiError> check_rate_limit(const ApiClient& client, std::chrono::system_clock::time_point now) {
  std::optional<std::uint32_t> remaining;
  {
    std::shared_lock lock(client.rate_limit_remaining->mutex);
    remaining = client.rate_limit_remaining->value;
  }
  if (remaining != std::optional<std::uint32_t>(0)) return {};
  std::optional<std::chrono::sys_seconds> reset;
  {
    std::shared_lock lock(client.rate_limit_reset->mutex);
    reset = client.rate_limit_reset->value;
  }
  if (!reset) return std::unexpected(ApiError{ApiErrorKind::rate_limit, {}, 60});
  if (*reset > now) return std::unexpected(ApiError{ApiErrorKind::rate_limit, {}, whole_seconds_until(*reset, now)});
  // The reset time has passed, so the stored 0 is out of date and the request may go; its reply
  // replaces both values.
  return {};
}

void update_rate_limit(const ApiClient& client, const platform::HttpResponse& reply) {
  // Both headers are read before any lock is taken, and the inner scope frees the first mutex
  // before the second is locked, so this function never holds the two together.
  const auto remaining = remaining_header(reply);
  const auto reset = reset_header(reply);
  {
    std::unique_lock lock(client.rate_limit_remaining->mutex);
    client.rate_limit_remaining->value = remaining;
  }
  std::unique_lock lock(client.rate_limit_reset->mutex);
  client.rate_limit_reset->value = reset;
}

ApiError status_error(const platform::HttpResponse& reply, std::chrono::system_clock::time_point now) {
  const std::string body = quoted_reply(reply.body);
  switch (reply.status) {
    case 401: return {ApiErrorKind::authentication, body};
    case 403:
      // The wait replaces the body here, as the display text of a rate limit shows seconds and no
      // detail.
      if (auto wait = rate_limit_wait(reply, now)) return {ApiErrorKind::rate_limit, {}, *wait};
      return {ApiErrorKind::permission_denied, body};
    case 404: return {ApiErrorKind::not_found, body};
    case 409: return {ApiErrorKind::merge_conflict, body};
    case 422: return {ApiErrorKind::validation, body};
    default: return unexpected_status_error(reply.status, reply.body);
  }
}

Result<void, ApiError> check_request_target(const ApiClient& client, const RemoteRepo& repo) {
  // The provider test comes first because the client's token belongs to one provider and would
  // otherwise go to another one's host.
  if (client.provider != repo.provider) {
    return std::unexpected(ApiError{ApiErrorKind::refused,
                                    fmt::format("This repository is on {}; you are signed in to {}",
                                                git::provider_info(repo.provider).display_name,
                                                git::provider_info(client.provider).display_name)});
  }
  if (auto checked = check_api_segments(repo); !checked) {
    return std::unexpected(ApiError{ApiErrorKind::refused, checked.error()});
  }
  return {};
}

// repo must be the repository that request.url was built from: the checks look at repo and do not
// compare it with the address.
Result<platform::HttpResponse, ApiError> send_provider_request(const ApiClient& client, const RemoteRepo& repo,
                                                               const platform::HttpRequest& request) {
  RUVO_ASSIGN_OR_RETURN(target, check_request_target(client, repo));
  RUVO_ASSIGN_OR_RETURN(allowed, check_rate_limit(client));
  auto reply = client.http_client.send(request);
  if (!reply) return std::unexpected(describe_http_error(reply.error()));
  // Runs before the status test, so an error reply, such as a 403 that reports 0 left, updates the
  // counters too and the next call can stop in check_rate_limit.
  update_rate_limit(client, *reply);
  if (!reply->success()) return std::unexpected(status_error(*reply));
  return std::move(*reply);
}

ApiError unreadable_reply(std::string_view reason) {
  return {ApiErrorKind::api, fmt::format("Failed to parse response: {}", reason)};
}

}  // namespace ruvo::hosting
