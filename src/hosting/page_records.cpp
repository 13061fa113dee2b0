/*
 * Turns provider wire records into the page's neutral records and writes those records as JSON.
 * The two halves meet in the record structs: the convert functions fill users and labels from
 * GitHub, GitLab or Bitbucket data, and the to_json overloads later write whole records, calling
 * one another for nested users, labels, reviewers and milestones. Times follow the same path, read
 * from provider text into a PageTime and written back through page_time_text. The functions share
 * no state, so they can be called in any order.
 */
#include "hosting/page_records.hpp"

#include "auth/auth_token.hpp"

namespace ruvo::hosting {
namespace {

Json optional_time(const std::optional<PageTime>& when) { return json_or_null(when, page_time_text); }

// The element type selects the to_json overload. An empty vector gives an empty array, not null,
// so the page can loop over the member without a check.
template <typename T>
Json list_json(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace

std::string page_time_text(PageTime when) { return auth::format_rfc3339(when); }

// Absent and unreadable text both end as nullopt, so a caller can't tell them apart. The text is
// brought to one spelling in a copy before it is parsed.
std::optional<PageTime> read_provider_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // RFC 3339 allows "t" or a space between date and time, and a lower-case "z".
  std::string normal = *text;
  // The date takes indexes 0 to 9, so the separator sits at index 10: "2024-01-02 03:04:05z"
  // becomes "2024-01-02T03:04:05z" here and ends in "Z" after the next step. The size test keeps
  // shorter text from being indexed past its end.
  if (normal.size() > 10 && (normal[10] == 't' || normal[10] == ' ')) normal[10] = 'T';
  if (normal.ends_with('z')) normal.back() = 'Z';
  auto parsed = auth::parse_rfc3339(normal);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// For record times that are not optional. A missing or unreadable time therefore shows as the
// moment of conversion, and converting the same data again gives a different value.
PageTime provider_time_or_now(const std::optional<std::string>& text) {
  if (auto when = read_provider_time(text)) return *when;
  // The system clock's own tick differs between platforms, so the value is cast to the nanoseconds
  // of PageTime.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string_view review_state_word(ReviewState state) {
  switch (state) {
    case ReviewState::pending: return "pending";
    case ReviewState::approved: return "approved";
    case ReviewState::changes_requested: return "changes_requested";
    case ReviewState::commented: return "commented";
    case ReviewState::dismissed: return "dismissed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. The switch has no
  // default, which lets compilers warn when a new enumerator has no word.
  return "pending";
}

std::string_view checks_status_word(ChecksStatus status) {
  switch (status) {
    case ChecksStatus::pending: return "pending";
    case ChecksStatus::success: return "success";
    case ChecksStatus::failure: return "failure";
    case ChecksStatus::error: return "error";
    case ChecksStatus::skipped: return "skipped";
    case ChecksStatus::cancelled: return "cancelled";
  }
  return "pending";
}

RUVO_JSON_RECORD(ProviderUser, id, username, name, avatar_url, email)

RUVO_JSON_RECORD(Label, id, name, color, description)

Json to_json(const Milestone& milestone) {
  Json json = Json::object();
  json["id"] = milestone.id;
  json["number"] = milestone.number;
  json["title"] = milestone.title;
  json["description"] = json_or_null(milestone.description);
  json["state"] = milestone.state;
  json["due_on"] = optional_time(milestone.due_on);
  json["open_issues"] = milestone.open_issues;
  json["closed_issues"] = milestone.closed_issues;
  return json;
}

Json to_json(const Reviewer& reviewer) {
  Json json = Json::object();
  json["user"] = to_json(reviewer.user);
  json["state"] = review_state_word(reviewer.state);
  return json;
}

// The assignments follow the field order of the struct, which is the order promised to the page,
// so a new field belongs at the same place in both.
Json to_json(const PullRequest& pr) {
  Json json = Json::object();
  json["id"] = pr.id;
  json["number"] = pr.number;
  json["title"] = pr.title;
  json["description"] = json_or_null(pr.description);
  json["state"] = pr.state;
  json["author"] = to_json(pr.author);
  json["created_at"] = page_time_text(pr.created_at);
  json["updated_at"] = page_time_text(pr.updated_at);
  json["merged_at"] = optional_time(pr.merged_at);
  json["closed_at"] = optional_time(pr.closed_at);
  json["source_branch"] = pr.source_branch;
  json["target_branch"] = pr.target_branch;
  json["is_draft"] = pr.is_draft;
  json["labels"] = list_json(pr.labels);
  json["assignees"] = list_json(pr.assignees);
  json["reviewers"] = list_json(pr.reviewers);
  json["comments_count"] = pr.comments_count;
  json["commits_count"] = pr.commits_count;
  json["additions"] = pr.additions;
  json["deletions"] = pr.deletions;
  json["url"] = pr.url;
  json["mergeable"] = json_or_null(pr.mergeable);
  // The second argument turns a present status into its word; without a status the member is null
  // rather than "pending".
  json["checks_status"] = json_or_null(pr.checks_status, checks_status_word);
  json["merge_commit_sha"] = json_or_null(pr.merge_commit_sha);
  return json;
}

Json to_json(const Issue& issue) {
  Json json = Json::object();
  json["id"] = issue.id;
  json["number"] = issue.number;
  json["title"] = issue.title;
  json["description"] = json_or_null(issue.description);
  json["state"] = issue.state;
  json["author"] = to_json(issue.author);
  json["created_at"] = page_time_text(issue.created_at);
  json["updated_at"] = page_time_text(issue.updated_at);
  json["closed_at"] = optional_time(issue.closed_at);
  json["labels"] = list_json(issue.labels);
  json["assignees"] = list_json(issue.assignees);
  json["milestone"] = json_or_null(issue.milestone);
  json["comments_count"] = issue.comments_count;
  json["url"] = issue.url;
  json["is_pull_request"] = issue.is_pull_request;
  json["closed_by"] = json_or_null(issue.closed_by);
  return json;
}

Json to_json(const RepoInfo& repo) {
  Json json = Json::object();
  json["id"] = repo.id;
  json["name"] = repo.name;
  json["full_name"] = repo.full_name;
  json["description"] = json_or_null(repo.description);
  json["url"] = repo.url;
  json["default_branch"] = repo.default_branch;
  json["stars"] = repo.stars;
  json["forks"] = repo.forks;
  json["open_issues"] = repo.open_issues;
  json["language"] = json_or_null(repo.language);
  json["visibility"] = repo.visibility;
  json["created_at"] = page_time_text(repo.created_at);
  json["updated_at"] = page_time_text(repo.updated_at);
  json["owner"] = to_json(repo.owner);
  json["is_fork"] = repo.is_fork;
  // Only the first element is written, through this same function, so a parent's own parent is
  // nested in turn until an empty vector ends the recursion with null.
  json["parent"] = repo.parent.empty() ? Json(nullptr) : to_json(repo.parent.front());
  // Topics are plain strings with no to_json overload among the page records, so they are pushed
  // directly instead of going through list_json.
  Json topics = Json::array();
  for (const auto& topic : repo.topics) topics.push_back(topic);
  json["topics"] = std::move(topics);
  json["archived"] = repo.archived;
  json["disabled"] = repo.disabled;
  return json;
}

Json to_json(const std::vector<PullRequest>& list) { return list_json(list); }
Json to_json(const std::vector<Issue>& list) { return list_json(list); }

// The braces fill ProviderUser by position: id, username, name, avatar_url, email. Reordering its
// fields could swap texts without a compile error, here and in the GitLab and Bitbucket versions.
ProviderUser convert_provider_user(const GithubUser& user) {
  return {id_text(user.id), user.login, user.name, user.avatar_url, user.email};
}

ProviderUser convert_provider_user(const GitlabUser& user) {
  return {id_text(user.id), user.username, user.name, user.avatar_url, user.email};
}

ProviderUser convert_provider_user(const std::optional<GithubUser>& user) {
  return user ? convert_provider_user(*user) : ProviderUser{};
}

ProviderUser convert_provider_user(const std::optional<GitlabUser>& user) {
  return user ? convert_provider_user(*user) : ProviderUser{};
}

// Order and duplicates are kept, and an empty input gives an empty list.
std::vector<ProviderUser> convert_provider_users(const std::vector<GithubUser>& users) {
  std::vector<ProviderUser> out;
  for (const auto& user : users) out.push_back(convert_provider_user(user));
  return out;
}

std::vector<ProviderUser> convert_provider_users(const std::vector<GitlabUser>& users) {
  std::vector<ProviderUser> out;
  for (const auto& user : users) out.push_back(convert_provider_user(user));
  return out;
}

// The avatar address lies behind two optional levels, links and then avatar. If either is absent,
// avatar_url stays empty and is written as null.
ProviderUser convert_provider_user(const std::optional<BitbucketUser>& user) {
  if (!user) return {};
  std::optional<std::string> avatar;
  if (user->links && user->links->avatar) avatar = user->links->avatar->href;
  return {user->uuid, user->username, user->display_name, std::move(avatar), user->email};
}

// Label is also filled by position, as id, name, color, description. A label without an id keeps
// its place in the list with an empty id.
std::vector<Label> convert_github_labels(const std::vector<GithubLabel>& labels) {
  std::vector<Label> out;
  for (const auto& label : labels) out.push_back({id_text(label.id), label.name, label.color, label.description});
  return out;
}

}  // namespace ruvo::hosting
