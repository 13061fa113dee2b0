#pragma once
// The hosted-provider client held in the application state's `repo_manager` slot: the API client of the signed-in
// provider (none before `init_repo_manager` and after sign-out) and three response caches.
//
// Lock order: the operation lock (through the repository guard), the `repo_manager` slot (commands read, set-up and
// sign-out write), then the cache lock, then the rate-limit locks. The cache lock is only held for a lookup, a store
// or a clear, never across a request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/provider_token.hpp"
#include "hosting/page_records.hpp"
#include "platform/http_client.hpp"
#include "runtime/locked.hpp"

namespace ruvo::hosting {

using git::ProviderKind;

struct ApiClient {
  std::string access_token;
  ProviderKind provider = ProviderKind::github;
  platform::HttpClient http_client;
  // As the provider's last reply reported them (none when it did not); each behind its own lock.
  std::shared_ptr<runtime::RwLocked<std::optional<std::uint32_t>>> rate_limit_remaining =
      std::make_shared<runtime::RwLocked<std::optional<std::uint32_t>>>();
  std::shared_ptr<runtime::RwLocked<std::optional<std::chrono::sys_seconds>>> rate_limit_reset =
      std::make_shared<runtime::RwLocked<std::optional<std::chrono::sys_seconds>>>();
};

template <typename T>
struct CacheEntry {
  T data;
  std::chrono::steady_clock::time_point expires_at;  // still served at this very instant
};

struct ApiCache {
  std::unordered_map<std::string, CacheEntry<RepoInfo>> repo_info;                 // "repo:{provider}:{owner}/{repo}"
  std::unordered_map<std::string, CacheEntry<std::vector<PullRequest>>> pull_requests;  // "prs:...:{state}"
  std::unordered_map<std::string, CacheEntry<std::vector<Issue>>> issues;              // "issues:...:{state}"
};

struct RepoManager {
  std::shared_ptr<const ApiClient> api_client;  // null: not set up
  std::chrono::steady_clock::duration cache_ttl = std::chrono::seconds(300);
  std::shared_ptr<runtime::RwLocked<ApiCache>> cache = std::make_shared<runtime::RwLocked<ApiCache>>();
};

// Builds the client for the signed-in provider's token, unless one for the same provider and the very same token
// exists (then client, rate-limit state and caches are kept). A new client starts with empty caches.
void init_repo_manager(RepoManager& manager, const git::ProviderToken& token);

// Drops the client and empties the caches (sign-out, or no valid sign-in any more).
void clear_repo_manager(RepoManager& manager);

}  // namespace ruvo::hosting
