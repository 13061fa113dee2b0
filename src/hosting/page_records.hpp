#pragma once
// The provider-neutral records the hosted-provider commands answer the page with, and the conversions of users and
// labels that several operations share. Each record is written as a JSON object with its members in the order
// below, every member always present, absent optional values as null. Date-times are RFC 3339 in UTC with "Z", a
// fraction only when there is one (3, 6 or 9 digits).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/wire_records.hpp"
#include "base/json.hpp"

namespace ruvo::hosting {

using PageTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ProviderUser {
  std::string id;  // the provider's id as text; empty when it gave none
  std::string username;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> email;
};

struct Label {
  std::string id;
  std::string name;
  std::string color;
  std::optional<std::string> description;
};

struct Milestone {
  std::string id;
  std::uint32_t number = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::optional<PageTime> due_on;
  std::uint32_t open_issues = 0;
  std::uint32_t closed_issues = 0;
};

enum class ReviewState { pending, approved, changes_requested, commented, dismissed };
enum class ChecksStatus { pending, success, failure, error, skipped, cancelled };

struct Reviewer {
  ProviderUser user;
  ReviewState state = ReviewState::pending;
};

struct PullRequest {
  std::string id;
  std::uint32_t number = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;  // "open", "closed" or "merged"
  ProviderUser author;
  PageTime created_at;
  PageTime updated_at;
  std::optional<PageTime> merged_at;
  std::optional<PageTime> closed_at;
  std::string source_branch;
  std::string target_branch;
  bool is_draft = false;
  std::vector<Label> labels;
  std::vector<ProviderUser> assignees;
  std::vector<Reviewer> reviewers;
  std::uint32_t comments_count = 0;
  std::uint32_t commits_count = 0;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::string url;
  std::optional<bool> mergeable;
  std::optional<ChecksStatus> checks_status;
  std::optional<std::string> merge_commit_sha;
};

struct Issue {
  std::string id;
  std::uint32_t number = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;  // "open", "closed" (or "all")
  ProviderUser author;
  PageTime created_at;
  PageTime updated_at;
  std::optional<PageTime> closed_at;
  std::vector<Label> labels;
  std::vector<ProviderUser> assignees;
  std::optional<Milestone> milestone;
  std::uint32_t comments_count = 0;
  std::string url;
  bool is_pull_request = false;
  std::optional<ProviderUser> closed_by;
};

struct RepoInfo {
  std::string id;
  std::string name;
  std::string full_name;
  std::optional<std::string> description;
  std::string url;
  std::string default_branch;
  std::uint32_t stars = 0;
  std::uint32_t forks = 0;
  std::uint32_t open_issues = 0;
  std::optional<std::string> language;
  std::string visibility;
  PageTime created_at;
  PageTime updated_at;
  ProviderUser owner;
  bool is_fork = false;
  // The forked-from repository; the conversions never fill it. (A pointer-free optional would be recursive.)
  std::vector<RepoInfo> parent;  // empty: null
  std::vector<std::string> topics;
  bool archived = false;
  bool disabled = false;
};

std::string page_time_text(PageTime when);
// A provider's numeric id as the page's text id ("" when the provider gave none).
template <typename Integer>
std::string id_text(const std::optional<Integer>& id) {
  return id ? std::to_string(*id) : std::string();
}
// A provider's date-time (RFC 3339, any offset) as UTC; none when absent or unreadable.
std::optional<PageTime> read_provider_time(const std::optional<std::string>& text);
// The same, falling back to the current time.
PageTime provider_time_or_now(const std::optional<std::string>& text);

std::string_view review_state_word(ReviewState state);
std::string_view checks_status_word(ChecksStatus status);

Json to_json(const ProviderUser& user);
Json to_json(const Label& label);
Json to_json(const Milestone& milestone);
Json to_json(const Reviewer& reviewer);
Json to_json(const PullRequest& pull_request);
Json to_json(const Issue& issue);
Json to_json(const RepoInfo& repo);
Json to_json(const std::vector<PullRequest>& list);
Json to_json(const std::vector<Issue>& list);

// Users of GitHub and GitLab: the id in decimal (empty when none), login or username, the three texts copied. An
// absent user gives empty id and username.
ProviderUser convert_provider_user(const GithubUser& user);
ProviderUser convert_provider_user(const GitlabUser& user);
ProviderUser convert_provider_user(const std::optional<GithubUser>& user);
ProviderUser convert_provider_user(const std::optional<GitlabUser>& user);
std::vector<ProviderUser> convert_provider_users(const std::vector<GithubUser>& users);
std::vector<ProviderUser> convert_provider_users(const std::vector<GitlabUser>& users);
// A Bitbucket account: uuid as id, username, display name, e-mail, the avatar link's address.
ProviderUser convert_provider_user(const std::optional<BitbucketUser>& user);
std::vector<Label> convert_github_labels(const std::vector<GithubLabel>& labels);

}  // namespace ruvo::hosting
