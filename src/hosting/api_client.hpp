#pragma once
// What every provider operation shares: the API paths, the request with its headers, the refusals made before
// anything is sent (a repository on another provider than the signed-in one, a remote path unfit for an API path,
// a rate limit known to be exhausted), the rate-limit bookkeeping, the mapping of a reply's status to an error, the
// reading of a reply body and the cache keys.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hosting/api_error.hpp"
#include "hosting/remote_repo.hpp"
#include "hosting/repo_manager.hpp"
#include "hosting/wire_records.hpp"
#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::hosting {

inline constexpr std::string_view kProviderAgentName = "Ruvo-Agent";

// The selection of a list request.
struct ListFilter {
  std::optional<std::string> state;
  std::optional<std::string> assignee;
  std::optional<std::string> labels;
  std::optional<std::string> sort;
  std::optional<std::string> direction;
  std::optional<std::string> search;
  std::optional<std::uint32_t> per_page;  // 30 when absent
  std::optional<std::uint32_t> page;      // 1 when absent
};

// Cache keys: "repo:{provider}:{owner}/{repo}", "prs:{provider}:{owner}/{repo}/{state}" and
// "issues:{provider}:{owner}/{repo}/{state}", the state written None or Some("word") (quotes, backslashes and control
// characters escaped). The prefixes "prs:{provider}:{owner}/{repo}" and "issues:..." cover every list of a
// repository.
std::string filter_state_key(const std::optional<std::string>& state);
std::string repo_info_cache_key(const RemoteRepo& repo);
std::string pull_requests_cache_key(const RemoteRepo& repo, const ListFilter& filter);
std::string issues_cache_key(const RemoteRepo& repo, const ListFilter& filter);
std::string pull_requests_key_prefix(const RemoteRepo& repo);
std::string issues_key_prefix(const RemoteRepo& repo);

// A cached value still fresh at `now`, or none (a lookup under the cache's read lock).
template <typename T>
std::optional<T> cached(const std::unordered_map<std::string, CacheEntry<T>>& map, const std::string& key,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  const auto found = map.find(key);
  if (found == map.end() || now > found->second.expires_at) return std::nullopt;
  return found->second.data;
}

// Removes every entry whose key begins with `prefix`.
template <typename T>
void erase_prefixed(std::unordered_map<std::string, CacheEntry<T>>& map, const std::string& prefix) {
  std::erase_if(map, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// Every character outside the unreserved set (letters, digits, "-._~") as %XX: a path segment or query value.
std::string percent_encode(std::string_view text);

// The provider's public REST API, fixed in the program: a token must never be sent elsewhere.
std::string_view provider_api_base(ProviderKind kind);

// The API address of the repository itself: GitHub ".../repos/{owner}/{repo}", GitLab ".../projects/{path with %2F}",
// Bitbucket ".../repositories/{workspace}/{repo}". Operations append their own path.
std::string repo_api_url(const RemoteRepo& repo);

// A request of the client's provider: Authorization "Bearer {token}", User-Agent, then GitHub's Accept and API
// version, or Accept "application/json" for GitLab and Bitbucket.
platform::HttpRequest build_provider_request(const ApiClient& client, std::string method, std::string url);

// Fails before sending while the last reply said no requests are left and its reset time lies ahead.
Result<void, ApiError> check_rate_limit(const ApiClient& client,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Stores x-ratelimit-remaining and x-ratelimit-reset of every reply (absent or unreadable headers clear them).
void update_rate_limit(const ApiClient& client, const platform::HttpResponse& reply);

// The error of a reply whose status is not 2xx.
ApiError status_error(const platform::HttpResponse& reply,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Refuses a repository of another provider than the signed-in one, and owner or name segments unfit for a path.
Result<void, ApiError> check_request_target(const ApiClient& client, const RemoteRepo& repo);

// Sends a request for `repo`: the refusals above, the rate-limit guard, the exchange, the rate-limit bookkeeping
// and the status mapping. A 2xx reply comes back whole.
Result<platform::HttpResponse, ApiError> send_provider_request(const ApiClient& client, const RemoteRepo& repo,
                                                               const platform::HttpRequest& request);

// A reply body that does not read: "API error: Failed to parse response: {reader's text}".
ApiError unreadable_reply(std::string_view reason);

template <typename T>
Result<T, ApiError> decode_reply(const platform::HttpResponse& reply) {
  auto record = read_reply<T>(reply.body);
  if (!record) return std::unexpected(unreadable_reply(record.error()));
  return std::move(*record);
}

template <typename T>
Result<std::vector<T>, ApiError> decode_reply_list(const platform::HttpResponse& reply) {
  auto records = read_reply_list<T>(reply.body);
  if (!records) return std::unexpected(unreadable_reply(records.error()));
  return std::move(*records);
}

}  // namespace ruvo::hosting
