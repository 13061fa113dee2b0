#pragma once
// Hosted-provider client state: the API client (none while signed out) and three response caches.
#include <chrono>
#include <map>
#include <string>

#include "json.hpp"

namespace ruvo::repo {

struct CacheEntry {
  Json value;
  std::chrono::steady_clock::time_point stored;
};

struct ResponseCache {
  std::chrono::seconds lifetime{300};
  std::map<std::string, CacheEntry> entries;
};

struct RepoManager {
  bool has_client = false;  // the API client arrives with the hosted-provider set-up
  ResponseCache repo_info;
  ResponseCache pull_requests;
  ResponseCache issues;
};

}  // namespace ruvo::repo
