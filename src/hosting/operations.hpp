#pragma once
// The six provider operations behind the page's panels: pull requests (list, create, merge), repository
// information, issues (list, create), for GitHub, GitLab and Bitbucket, with their conversions into the page's
// records. Lists and repository information are served from the manager's caches for their time to live; a creation
// or merge drops the repository's cached lists, only after it succeeded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/api_client.hpp"
#include "hosting/page_records.hpp"
#include "hosting/remote_repo.hpp"
#include "hosting/repo_manager.hpp"
#include "hosting/wire_records.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::hosting {

inline constexpr const char* kBitbucketIssuesSentence =
    "Bitbucket Cloud removed its native issue tracker API. Use Jira or another issue tracker for this repository.";
inline constexpr const char* kInvalidMergeMethod = "Invalid merge method. Use 'merge', 'squash', or 'rebase'";

struct CreatePrRequest {
  std::string title;
  std::string head;
  std::string base;
  std::optional<std::string> body;
  bool draft = false;
  bool maintainer_can_modify = true;
};

enum class MergeMethod { merge, squash, rebase };
// Exactly "merge", "squash" or "rebase".
std::optional<MergeMethod> parse_merge_method(std::string_view word);

struct MergePrRequest {
  std::optional<std::string> sha;
  std::optional<std::string> commit_title;
  std::optional<std::string> commit_message;
  MergeMethod method = MergeMethod::merge;
};

struct MergeResult {
  std::string sha;
  bool merged = false;
  std::string message;
};
Json to_json(const MergeResult& result);

struct CreateIssueRequest {
  std::string title;
  std::optional<std::string> body;
  std::vector<std::string> labels;
  std::vector<std::string> assignees;
  std::optional<std::uint32_t> milestone;
};

PullRequest github_pr_to_pull_request(const GithubPr& pr);
PullRequest gitlab_mr_to_pull_request(const GitlabMr& mr);
PullRequest bitbucket_pr_to_pull_request(const BitbucketPr& pr);
RepoInfo convert_github_repo(const GithubRepo& repo);
RepoInfo convert_gitlab_project(const GitlabProject& project);
RepoInfo convert_bitbucket_repo(const BitbucketRepo& repo);
Issue convert_github_issue(const GithubIssue& issue);
Issue convert_gitlab_issue(const GitlabIssue& issue);

// The query of a list request, every value percent-encoded. GitLab gets its own state word "opened" for "open".
std::string pull_request_query(ProviderKind provider, const ListFilter& filter);
std::string issue_query(ProviderKind provider, const ListFilter& filter);

Result<std::vector<PullRequest>, ApiError> fetch_pull_requests(const RepoManager& manager, const RemoteRepo& repo,
                                                               const ListFilter& filter);
Result<PullRequest, ApiError> create_provider_pull_request(const RepoManager& manager, const RemoteRepo& repo,
                                                           const CreatePrRequest& request);
Result<MergeResult, ApiError> merge_provider_pull_request(const RepoManager& manager, const RemoteRepo& repo,
                                                          std::uint32_t number, const MergePrRequest& request);
Result<RepoInfo, ApiError> fetch_repo_info(const RepoManager& manager, const RemoteRepo& repo);
Result<std::vector<Issue>, ApiError> fetch_issues(const RepoManager& manager, const RemoteRepo& repo,
                                                  const ListFilter& filter);
Result<Issue, ApiError> create_provider_issue(const RepoManager& manager, const RemoteRepo& repo,
                                              const CreateIssueRequest& request);

}  // namespace ruvo::hosting
