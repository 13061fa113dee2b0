#include "hosting/repo_manager.hpp"

#include "auth/provider_http.hpp"

namespace ruvo::hosting {

void init_repo_manager(RepoManager& manager, const git::ProviderToken& token) {
  if (manager.api_client && manager.api_client->provider == token.provider &&
      manager.api_client->access_token == token.access_token) {
    return;
  }
  // 30 s per request, 10 s to connect; should that client not build, one with the library's defaults.
  auto http = auth::make_provider_api_client();
  if (!http) http = platform::HttpClient::create();
  if (!http) {
    manager.api_client.reset();
  } else {
    manager.api_client = std::make_shared<const ApiClient>(ApiClient{token.access_token, token.provider, std::move(*http)});
  }
  std::unique_lock lock(manager.cache->mutex);
  manager.cache->value = ApiCache{};
}

void clear_repo_manager(RepoManager& manager) {
  manager.api_client.reset();
  std::unique_lock lock(manager.cache->mutex);
  manager.cache->value = ApiCache{};
}

}  // namespace ruvo::hosting
