// Which hosted repository a remote address names, which remote of the open project is used, and which owner and
// repository names may enter a provider API path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "git/git_manager.hpp"
#include "hosting/remote_repo.hpp"
#include "support/test_env.hpp"

namespace ruvo::hosting {
namespace {

using git::ProviderKind;

// One row of the table; an empty `expected` means that the address must not be recognised as a
// hosted repository at all.
struct AddressCase {
  const char* address;
  std::optional<RemoteRepo> expected;
};

// GitHub and Bitbucket addresses split into owner and repository, and path segments after the
// second are ignored, so ".../owner/name/tree/main" still gives owner and name. GitLab groups can
// nest, so the whole path goes into `owner` and `repo` stays empty. Repeated ".git" endings all
// come off: "name.git.git" gives "name", and ".git" alone gives an empty name, which
// check_api_segments refuses later. A path of one segment names no repository for either kind of
// provider.
TEST(HostedRemote, AddressTable) {
  const RemoteRepo github{"owner", ProviderKind::github, "name"};
  const RemoteRepo bitbucket{"team", ProviderKind::bitbucket, "app"};
  const std::vector<AddressCase> cases = {
      {"https://github.com/owner/name.git", github},
      {"https://github.com/owner/name", github},
      {"https://github.com/owner/name/", github},
      {"https://github.com//owner//name.git//", github},
      {"https://GitHub.COM/owner/name.git", github},  // http(s) hosts come out of the parser in lower case
      {"https://***@github.com/owner/name.git", github},
      {"git@github.com:owner/name.git", github},
      {"git@GITHUB.com:owner/name.git", github},
      {"ssh://git@github.com/owner/name.git", github},
      {"ssh://git@github.com:22/owner/name.git", github},
      {"https://github.com/owner/name/tree/main", github},
      {"https://github.com/owner/name.git.git", RemoteRepo{"owner", ProviderKind::github, "name"}},
      {"https://github.com/owner/.git", RemoteRepo{"owner", ProviderKind::github, ""}},
      {"https://github.com/Owner/Name%20x", RemoteRepo{"Owner", ProviderKind::github, "Name%20x"}},
      {"https://github.com/owner", std::nullopt},
      {"https://github.com/", std::nullopt},
      {"https://www.github.com/owner/name.git", std::nullopt},
      {"https://github.example.com/owner/name.git", std::nullopt},
      {"https://git.company.com/owner/name.git", std::nullopt},
      {"git@git.company.com:owner/name.git", std::nullopt},
      {"github.com:owner/name.git", std::nullopt},  // a scheme-like prefix, no host
      {"/srv/git/name.git", std::nullopt},
      {"", std::nullopt},
      {"https://gitlab.com/group/sub/project.git", RemoteRepo{"group/sub/project", ProviderKind::gitlab, ""}},
      {"git@gitlab.com:group/sub/deeper/project.git",
       RemoteRepo{"group/sub/deeper/project", ProviderKind::gitlab, ""}},
      {"https://gitlab.com/group/project/", RemoteRepo{"group/project", ProviderKind::gitlab, ""}},
      {"https://gitlab.com/project.git", std::nullopt},
      {"https://gitlab.example.org/group/project.git", std::nullopt},
      {"https://bitbucket.org/team/app.git", bitbucket},
      {"git@bitbucket.org:team/app.git", bitbucket},
      {"https://***@bitbucket.org/team/app", bitbucket},
      {"https://www.bitbucket.org/team/app.git", std::nullopt},
      {"https://api.bitbucket.org/team/app.git", std::nullopt},
      // Hostile paths are recognised here and refused before any request (check_api_segments).
      {"git@github.com:../../x", RemoteRepo{"..", ProviderKind::github, ".."}},
  };
  // The presence check comes first and the fields are compared only when both sides hold a value,
  // so a wrong row is reported without reading an empty optional. The checks are non-fatal, so one
  // bad address does not hide the rows after it.
  for (const auto& c : cases) {
    const auto parsed = parse_remote_url(c.address);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.address;
    if (parsed && c.expected) {
      EXPECT_EQ(parsed->owner, c.expected->owner) << c.address;
      EXPECT_EQ(parsed->repo, c.expected->repo) << c.address;
      EXPECT_EQ(parsed->provider, c.expected->provider) << c.address;
    }
  }
}

// The short form without a scheme needs both an "@" before the host and a ":" after it; with
// either one missing there is no host to compare. Host comparison ignores case. Segments leave out
// the empty pieces between slashes, so "/a//b/" gives "a" and "b", while an address without a host
// gives no list rather than an empty one.
TEST(HostedRemote, HostAndSegments) {
  EXPECT_TRUE(remote_host_is("git@GitHub.com:o/r", "github.com"));
  EXPECT_FALSE(remote_host_is("no-at-sign:o/r", "github.com"));
  EXPECT_FALSE(remote_host_is("git@github.com", "github.com"));  // no ":" after the host
  EXPECT_EQ(remote_path_segments("https://github.com/a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(remote_path_segments("git@github.com:a/b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(remote_path_segments("git@github.com"), std::nullopt);
  EXPECT_EQ(remote_path_segments("mailto:someone"), std::nullopt);
}

// Parsing accepts more than an API path may hold, and this check is the second step. For GitHub
// and Bitbucket the owner and the repository must each be one non-empty segment, so "a/b" as an
// owner fails. For GitLab the path in `owner` is split at its slashes and each piece must pass,
// while the empty `repo` is expected. Dot names, blanks, control characters, backslashes, the
// no-break space and the URL characters "?", "#" and "%" are refused.
TEST(HostedRemote, ApiSegmentsAreChecked) {
  struct Case {
    RemoteRepo repo;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{"acme", ProviderKind::github, "app"}, true},
      {{"acme-corp", ProviderKind::github, "app.js"}, true},
      {{"group/sub/project", ProviderKind::gitlab, ""}, true},
      {{"..", ProviderKind::github, ".."}, false},
      {{"acme", ProviderKind::github, "."}, false},
      {{"acme", ProviderKind::github, ""}, false},
      {{"", ProviderKind::bitbucket, "app"}, false},
      {{"acme", ProviderKind::github, "app?x=1"}, false},
      {{"acme", ProviderKind::github, "app#x"}, false},
      {{"acme", ProviderKind::github, "app%2F..%2Fother"}, false},
      {{"acme", ProviderKind::github, "a\\b"}, false},
      {{"acme", ProviderKind::github, "a b"}, false},
      {{"acme", ProviderKind::github, "a\tb"}, false},
      {{"acme", ProviderKind::github, "a\x7f"}, false},
      {{"acme", ProviderKind::github, "a\xc2\xa0" "b"}, false},
      {{"a/b", ProviderKind::github, "app"}, false},
      {{"group/../project", ProviderKind::gitlab, ""}, false},
      {{"group//project", ProviderKind::gitlab, ""}, false},
      {{"group/pro ject", ProviderKind::gitlab, ""}, false},
  };
  // Each refusal must be a sentence about the remote, because the client passes this text on to
  // the user as its own error.
  for (const auto& c : cases) {
    const auto checked = check_api_segments(c.repo);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.repo.owner << " / " << c.repo.repo;
    if (!checked) {
      EXPECT_TRUE(checked.error().starts_with("The remote's ")) << checked.error();
    }
  }
  // The full sentence is pinned once: it shows the owner and the repository joined by a slash and
  // then names the segment that caused the refusal.
  const auto refused = check_api_segments({"..", ProviderKind::github, ".."});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The remote's repository path \"../..\" cannot be used in a provider request: a segment holds the name "
            "\"..\"");
}

class ResolveHostedRepo : public ::testing::Test {
 protected:
  // Opens the repository with a new manager on each call, so a remote added between two calls is
  // seen by the second. The open is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  Result<RemoteRepo> resolve() {
    git::GitManager manager;
    auto opened = manager.open_repository(repo_.path().string());
    EXPECT_TRUE(opened.has_value());
    return resolve_hosted_repo(manager);
  }
  testing::TestRepo repo_;
};

// "alpha" is usable too, and comes first both by name and by order of adding, so only a real
// preference for "origin" gives the GitLab project.
TEST_F(ResolveHostedRepo, OriginFirst) {
  repo_.git({"remote", "add", "alpha", "https://github.com/alpha/one.git"});
  repo_.git({"remote", "add", "origin", "git@gitlab.com:group/sub/project.git"});
  const auto found = resolve();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, (RemoteRepo{"group/sub/project", ProviderKind::gitlab, ""}));
}

// By name the others are al, alpha, upstream, zeta. "al" is on an unsupported host, so "alpha" is
// the first that can be used. "zeta" was added before it, so taking the remotes in order of adding
// would give another answer.
TEST_F(ResolveHostedRepo, SelfHostedOriginGivesWayToOthersByName) {
  repo_.git({"remote", "add", "origin", "https://git.company.com/acme/app.git"});
  repo_.git({"remote", "add", "zeta", "https://github.com/zeta/app.git"});
  repo_.git({"remote", "add", "upstream", "https://bitbucket.org/up/app.git"});
  repo_.git({"remote", "add", "alpha", "https://github.com/alpha/app.git"});
  repo_.git({"remote", "add", "al", "https://example.org/al/app.git"});
  const auto found = resolve();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, (RemoteRepo{"alpha", ProviderKind::github, "app"}));
}

TEST_F(ResolveHostedRepo, NoUsableRemote) {
  EXPECT_EQ(resolve().error(), "No supported GitHub, GitLab, or Bitbucket repository remote is configured");
  repo_.git({"remote", "add", "origin", "https://www.github.com/acme/app.git"});
  EXPECT_EQ(resolve().error(), "No supported GitHub, GitLab, or Bitbucket repository remote is configured");
}

// With nothing open, the error from listing the remotes must come through unchanged and not be
// replaced by the sentence about unsupported remotes.
TEST(ResolveHostedRepoClosed, NoRepositoryGivesTheListingsText) {
  git::GitManager manager;
  EXPECT_EQ(resolve_hosted_repo(manager).error(), "No repository loaded");
}

}  // namespace
}  // namespace ruvo::hosting
