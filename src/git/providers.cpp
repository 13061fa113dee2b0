/*
 * Holds the provider table and searches it by kind or by name; each lookup is a walk over the same
 * static rows.
 */
#include "git/providers.hpp"

#include "base/text.hpp"

namespace ruvo::git {

const ProviderInfo (&all_providers())[3] {
  static const ProviderInfo providers[3] = {
      {ProviderKind::github, "github", "GITHUB", "GitHub", "github.com", "x-access-token"},
      {ProviderKind::gitlab, "gitlab", "GITLAB", "GitLab", "gitlab.com", "oauth2"},
      {ProviderKind::bitbucket, "bitbucket", "BITBUCKET", "Bitbucket", "bitbucket.org", "x-token-auth"},
  };
  return providers;
}

const ProviderInfo& provider_info(ProviderKind kind) {
  for (const auto& info : all_providers()) {
    if (info.kind == kind) return info;
  }
  // A kind that matches no row gets the first one, GitHub.
  return all_providers()[0];
}

ruvo::Result<ProviderKind, std::string> parse_provider(std::string_view text) {
  // Only the comparison is lowered: the error quotes the text as it was given.
  const auto lower = text::ascii_lower(text);
  for (const auto& info : all_providers()) {
    if (lower == info.key) return info.kind;
  }
  return std::unexpected("Unknown provider: " + std::string(text));
}

}  // namespace ruvo::git
