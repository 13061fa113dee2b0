#pragma once
// The hosted Git providers and the token of a signed-in account, shared by sign-in (auth/) and the network
// operations of the Git engine, without either including the other.
#include <string>

namespace ruvo::git {

enum class ProviderKind { github, gitlab, bitbucket };

struct ProviderToken {
  ProviderKind provider;
  std::string access_token;
};

}  // namespace ruvo::git
