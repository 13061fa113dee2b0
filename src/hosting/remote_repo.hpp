#pragma once
// Which hosted repository the open project is: the remote addresses that point at GitHub, GitLab or Bitbucket Cloud
// (their public web hosts only; no self-hosted instance), turned into provider, owner and repository name.
//
// Addresses come as URLs with a scheme (https://, ssh://, git://) or in the scp-like form user@host:path. Path
// segments keep their percent-encoding: nothing is decoded or lower-cased here. `check_api_segments` is the gate
// before any of them enters a provider API path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/provider_token.hpp"
#include "base/result.hpp"

namespace ruvo::git {
class GitManager;
}

namespace ruvo::hosting {

using git::ProviderKind;

struct RemoteRepo {
  // GitHub and Bitbucket: the account or workspace. GitLab: the whole project path (every group level and the
  // project name, joined with "/").
  std::string owner;
  ProviderKind provider = ProviderKind::github;
  // GitHub and Bitbucket: the repository name without ".git"; GitLab: always empty.
  std::string repo;

  bool operator==(const RemoteRepo&) const = default;
};

// True when the address names `host`: for a URL, its host exactly as the URL parser writes it (http and https hosts
// in lower case); for the scp-like form, the host between the last "@" and the next ":" in any ASCII letter case.
bool remote_host_is(std::string_view address, std::string_view host);

// The non-empty path segments of the address, or none when it has no usable path.
std::optional<std::vector<std::string>> remote_path_segments(std::string_view address);

// The hosted repository the address names, or none.
std::optional<RemoteRepo> parse_remote_url(std::string_view address);

// The hosted repository of the engine's open project: the remote "origin" when it names one, else the first other
// remote by name (byte order) that does. Fails with the remote listing's own text, or
// "No supported GitHub, GitLab, or Bitbucket repository remote is configured". Blocking.
Result<RemoteRepo> resolve_hosted_repo(const git::GitManager& manager);

// Owner and repository names go into API paths as they are, so each segment is checked first: empty, "." or "..",
// or holding "?", "#", "%", "\", a control character or white space is refused with a sentence naming it.
Result<void> check_api_segments(const RemoteRepo& repo);

}  // namespace ruvo::hosting
