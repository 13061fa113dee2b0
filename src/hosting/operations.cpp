/*
 * Reads and writes pull requests, issues and repository data at GitHub, GitLab and Bitbucket and
 * gives them back in the same page records whatever the provider. A fetch looks in the manager's
 * cache, then sends a GET, decodes the provider's own record, converts it and stores the result. A
 * create or merge sends JSON and, once the reply is converted, drops the repository's cached lists
 * of that sort. The cache is shared by these operations under one mutex, which lookup, store and
 * drop_prefixed take for their own map access and do not hold during a request.
 */
#include "hosting/operations.hpp"

#include <fmt/core.h>

#include <mutex>
#include <shared_mutex>

#include "log/logging.hpp"

namespace ruvo::hosting {
namespace {

constexpr std::string_view kRepoTarget = "ruvo_vevudo::repo";

// The converters hand over plain user lists, which carry no review outcome, so each reviewer
// starts as pending. The list is taken by value so that the users can be moved out; order is kept.
std::vector<Reviewer> pending_reviewers(std::vector<ProviderUser> users) {
  std::vector<Reviewer> reviewers;
  for (auto& user : users) reviewers.push_back({std::move(user), ReviewState::pending});
  return reviewers;
}

// The page's state word as each provider's list takes it: GitLab calls open items "opened".
std::string provider_state_word(ProviderKind provider, const std::string& word) {
  // Just this one pair differs: "closed", for example, passes unchanged, and so does every word
  // for the other providers.
  if (provider == ProviderKind::gitlab && word == "open") return "opened";
  return word;
}

// Encodes the values but not the keys, so keys must already be fit for a URL. The pairs
// state=opened and search="a b" give "state=opened&search=a%20b"; the caller puts the "?" in
// front.
std::string join_query(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string query;
  for (const auto& [key, value] : parts) {
    if (!query.empty()) query += '&';
    query += key + "=" + percent_encode(value);
  }
  return query;
}

// The member pointer picks which of the cache's maps to search, so one function serves every
// record type. The hit is returned as a copy, which stays valid after the lock is released and
// another thread changes the map. An expired entry counts as a miss and stays in the map until it
// is overwritten or dropped.
template <typename T>
std::optional<T> lookup(const RepoManager& manager, std::unordered_map<std::string, CacheEntry<T>> ApiCache::*map,
                        const std::string& key, std::string_view note) {
  std::shared_lock lock(manager.cache->mutex);
  auto found = cached(manager.cache->value.*map, key);
  if (found) log::debug(kRepoTarget, "{}", note);
  return found;
}

template <typename T>
void store(const RepoManager& manager, std::unordered_map<std::string, CacheEntry<T>> ApiCache::*map,
           const std::string& key, const T& value) {
  // The lifetime starts when the value is stored, not when its request was sent. Two threads that
  // miss on the same key both send a request, and the later store replaces the earlier one.
  std::unique_lock lock(manager.cache->mutex);
  (manager.cache->value.*map)[key] = CacheEntry<T>{value, std::chrono::steady_clock::now() + manager.cache_ttl};
}

// Erases by prefix because the state is part of each list's key: one new pull request can make the
// lists stored for "open", for "all" and for no state out of date at once.
template <typename T>
void drop_prefixed(const RepoManager& manager, std::unordered_map<std::string, CacheEntry<T>> ApiCache::*map,
                   const std::string& prefix) {
  std::unique_lock lock(manager.cache->mutex);
  erase_prefixed(manager.cache->value.*map, prefix);
}

// The pointer is borrowed from the manager, so its api_client must stay in place until the
// operation ends. Callers get it wrapped in a Result, which is why they write **client: once for
// the Result, once for the pointer.
Result<const ApiClient*, ApiError> client_of(const RepoManager& manager) {
  if (!manager.api_client) return std::unexpected(ApiError{ApiErrorKind::not_initialized, {}});
  return manager.api_client.get();
}

// Content-Type is added here and not in build_provider_request, because the GET requests share
// that builder and have no body to describe. The checks on repo still run, inside
// send_provider_request.
Result<platform::HttpResponse, ApiError> send_json(const ApiClient& client, const RemoteRepo& repo, std::string method,
                                                   std::string url, const Json& body) {
  auto request = build_provider_request(client, std::move(method), std::move(url));
  request.body = page_json_text(body);
  request.headers.emplace_back("Content-Type", "application/json");
  return send_provider_request(client, repo, request);
}

}  // namespace

// Matches the exact lower-case words. Any other text, the empty one included, gives none instead
// of a default, so a caller can't merge by a method nobody chose without deciding so itself.
std::optional<MergeMethod> parse_merge_method(std::string_view word) {
  if (word == "merge") return MergeMethod::merge;
  if (word == "squash") return MergeMethod::squash;
  if (word == "rebase") return MergeMethod::rebase;
  return std::nullopt;
}

RUVO_JSON_RECORD(MergeResult, sha, merged, message)

PullRequest github_pr_to_pull_request(const GithubPr& pr) {
  PullRequest out;
  out.id = id_text(pr.id);
  out.number = pr.number;
  out.title = pr.title;
  out.description = pr.body;
  // merged_at has to be tested first: GitHub reports a merged pull request with the state
  // "closed", so the other order would show it as closed without a merge. A word other than
  // "closed" reads as open.
  out.state = pr.merged_at ? "merged" : pr.state == "closed" ? "closed" : "open";
  out.author = convert_provider_user(pr.user);
  out.created_at = provider_time_or_now(pr.created_at);
  out.updated_at = provider_time_or_now(pr.updated_at);
  // These two times may be missing for good reason, an open pull request having neither, so they
  // go through read_provider_time and not through provider_time_or_now like the two above.
  out.merged_at = read_provider_time(pr.merged_at);
  out.closed_at = read_provider_time(pr.closed_at);
  out.source_branch = pr.head.ref;
  out.target_branch = pr.base.ref;
  out.is_draft = pr.draft;
  out.labels = convert_github_labels(pr.labels);
  out.assignees = convert_provider_users(pr.assignees);
  out.reviewers = pending_reviewers(convert_provider_users(pr.requested_reviewers));
  out.comments_count = pr.comments;
  out.commits_count = pr.commits;
  out.additions = pr.additions;
  out.deletions = pr.deletions;
  out.url = pr.html_url;
  out.mergeable = pr.mergeable;
  out.merge_commit_sha = pr.merge_commit_sha;
  return out;
}

PullRequest gitlab_mr_to_pull_request(const GitlabMr& mr) {
  PullRequest out;
  out.id = id_text(mr.iid);
  // GitLab numbers merge requests within each project by iid, and its paths expect that number.
  // merge_provider_pull_request puts this value into its address, so the record's global id would
  // reach a wrong merge request or none. A missing iid becomes 0.
  out.number = mr.iid.value_or(0);
  out.title = mr.title;
  out.description = mr.description;
  // GitLab's own word for an open item is "opened". It needs no case of its own, since every word
  // besides "merged" and "closed" ends as open.
  out.state = mr.state == "merged" ? "merged" : mr.state == "closed" ? "closed" : "open";
  out.author = convert_provider_user(mr.author);
  out.created_at = provider_time_or_now(mr.created_at);
  out.updated_at = provider_time_or_now(mr.updated_at);
  out.merged_at = read_provider_time(mr.merged_at);
  out.closed_at = read_provider_time(mr.closed_at);
  out.source_branch = mr.source_branch;
  out.target_branch = mr.target_branch;
  // GitLab reports the draft mark under two member names; either one being set is enough.
  out.is_draft = mr.draft || mr.work_in_progress;
  out.assignees = convert_provider_users(mr.assignees);
  out.reviewers = pending_reviewers(convert_provider_users(mr.reviewers));
  out.comments_count = mr.user_notes_count;
  out.url = mr.web_url;
  // Without a merge_status the member keeps its initial value, so "not reported" stays apart from
  // "no". Once a status is present, "can_be_merged" gives true and any other word gives false.
  if (mr.merge_status) out.mergeable = *mr.merge_status == "can_be_merged";
  out.merge_commit_sha = mr.merge_commit_sha;
  return out;
}

PullRequest bitbucket_pr_to_pull_request(const BitbucketPr& pr) {
  PullRequest out;
  out.id = id_text(pr.id);
  out.number = pr.id.value_or(0);
  out.title = pr.title;
  out.description = pr.description;
  // Bitbucket writes its states in capitals and calls a pull request closed without a merge
  // DECLINED. The comparison is exact, so the capitals matter.
  out.state = pr.state == "MERGED" ? "merged" : pr.state == "DECLINED" ? "closed" : "open";
  out.author = convert_provider_user(pr.author);
  out.created_at = provider_time_or_now(pr.created_on);
  out.updated_at = provider_time_or_now(pr.updated_on);
  // Bitbucket nests the branch name two levels deep and either level may be absent. Both are
  // tested before they are followed; if one is missing, the branch name stays as PullRequest
  // initialises it.
  if (pr.source && pr.source->branch) out.source_branch = pr.source->branch->name;
  if (pr.destination && pr.destination->branch) out.target_branch = pr.destination->branch->name;
  out.comments_count = pr.comment_count;
  if (pr.links && pr.links->html) out.url = pr.links->html->href;
  return out;
}

RepoInfo convert_github_repo(const GithubRepo& repo) {
  RepoInfo out;
  out.id = id_text(repo.id);
  out.name = repo.name;
  out.full_name = repo.full_name;
  out.description = repo.description;
  out.url = repo.html_url;
  // The page record needs a branch name even when the reply has none, so "main" fills the gap; it
  // is an assumption, not something the provider reported.
  out.default_branch = repo.default_branch.value_or("main");
  out.stars = repo.stargazers_count;
  out.forks = repo.forks_count;
  out.open_issues = repo.open_issues_count;
  out.language = repo.language;
  out.visibility = repo.visibility.value_or("public");
  out.created_at = provider_time_or_now(repo.created_at);
  out.updated_at = provider_time_or_now(repo.updated_at);
  out.owner = convert_provider_user(repo.owner);
  out.is_fork = repo.fork;
  out.topics = repo.topics;
  out.archived = repo.archived;
  out.disabled = repo.disabled;
  return out;
}

RepoInfo convert_gitlab_project(const GitlabProject& project) {
  RepoInfo out;
  out.id = id_text(project.id);
  out.name = project.name;
  out.full_name = project.path_with_namespace;
  out.description = project.description;
  out.url = project.web_url;
  out.default_branch = project.default_branch.value_or("main");
  out.stars = project.star_count;
  out.forks = project.forks_count;
  out.open_issues = project.open_issues_count;
  out.visibility = project.visibility.value_or("public");
  out.created_at = provider_time_or_now(project.created_at);
  // For a GitLab project the time of the last activity serves as the update time.
  out.updated_at = provider_time_or_now(project.last_activity_at);
  out.owner = convert_provider_user(project.owner);
  // The parent project's record is present just for a fork, so its presence is the answer and its
  // content is not used.
  out.is_fork = project.forked_from_project.has_value();
  out.topics = project.topics;
  out.archived = project.archived;
  return out;
}

RepoInfo convert_bitbucket_repo(const BitbucketRepo& repo) {
  RepoInfo out;
  // The uuid is taken over directly, without id_text, which the other two providers' ids pass
  // through.
  out.id = repo.uuid;
  out.name = repo.name;
  out.full_name = repo.full_name;
  out.description = repo.description;
  if (repo.links && repo.links->html) out.url = repo.links->html->href;
  out.default_branch = repo.mainbranch ? repo.mainbranch->name : "main";
  // An empty language word is treated like a missing one, so the page does not receive a blank
  // label as if it were a language.
  if (repo.language && !repo.language->empty()) out.language = repo.language;
  out.visibility = repo.is_private ? "private" : "public";
  out.created_at = provider_time_or_now(repo.created_on);
  out.updated_at = provider_time_or_now(repo.updated_on);
  out.owner = convert_provider_user(repo.owner);
  out.is_fork = repo.parent.has_value();
  return out;
}

Issue convert_github_issue(const GithubIssue& issue) {
  Issue out;
  out.id = id_text(issue.id);
  out.number = issue.number;
  out.title = issue.title;
  out.description = issue.body;
  // The fallback runs the other way than for pull requests: here "open" has to match, and any
  // other word gives "closed".
  out.state = issue.state == "open" ? "open" : "closed";
  out.author = convert_provider_user(issue.user);
  out.created_at = provider_time_or_now(issue.created_at);
  out.updated_at = provider_time_or_now(issue.updated_at);
  out.closed_at = read_provider_time(issue.closed_at);
  out.labels = convert_github_labels(issue.labels);
  out.assignees = convert_provider_users(issue.assignees);
  if (issue.milestone) {
    const auto& m = *issue.milestone;
    // Milestone is filled by position, so these values must follow the order in which its members
    // are declared; the GitLab conversion depends on the same order.
    out.milestone = Milestone{id_text(m.id), m.number, m.title, m.description, m.state, read_provider_time(m.due_on),
                              m.open_issues, m.closed_issues};
  }
  out.comments_count = issue.comments;
  out.url = issue.html_url;
  // GitHub treats pull requests as issues too and marks them with a pull_request member. The flag
  // matters to other callers of this converter, as fetch_issues leaves such records out before
  // converting.
  out.is_pull_request = issue.pull_request.has_value();
  if (issue.closed_by) out.closed_by = convert_provider_user(*issue.closed_by);
  return out;
}

Issue convert_gitlab_issue(const GitlabIssue& issue) {
  Issue out;
  out.id = id_text(issue.iid);
  out.number = issue.iid.value_or(0);
  out.title = issue.title;
  out.description = issue.description;
  out.state = issue.state == "opened" ? "open" : "closed";
  out.author = convert_provider_user(issue.author);
  out.created_at = provider_time_or_now(issue.created_at);
  out.updated_at = provider_time_or_now(issue.updated_at);
  out.closed_at = read_provider_time(issue.closed_at);
  // A label is a bare name in this record, so the name fills the first two members and the rest
  // get fixed values.
  for (const auto& name : issue.labels) out.labels.push_back({name, name, "cccccc", std::nullopt});
  out.assignees = convert_provider_users(issue.assignees);
  if (issue.milestone) {
    const auto& m = *issue.milestone;
    std::optional<PageTime> due;
    // GitLab gives the due date as a day without a time. Adding midnight UTC makes it a full
    // timestamp that read_provider_time can take; without a due date the milestone gets none.
    if (m.due_date) due = read_provider_time(*m.due_date + "T00:00:00Z");
    out.milestone = Milestone{id_text(m.id), m.iid, m.title, m.description, m.state, due, 0, 0};
  }
  out.comments_count = issue.user_notes_count;
  out.url = issue.web_url;
  if (issue.closed_by) out.closed_by = convert_provider_user(*issue.closed_by);
  return out;
}

// Paging is always written out, and GitHub always gets a state. An empty filter gives GitHub
// "state=open&per_page=30&page=1" but GitLab "per_page=30&page=1"; with the state "open" GitLab
// gets "state=opened" in front. Members of the filter that a branch does not name have no effect.
std::string pull_request_query(ProviderKind provider, const ListFilter& filter) {
  const auto per_page = std::to_string(filter.per_page.value_or(30));
  const auto page = std::to_string(filter.page.value_or(1));
  std::vector<std::pair<std::string, std::string>> parts;
  if (provider == ProviderKind::github) {
    parts.emplace_back("state", filter.state.value_or("open"));
    if (filter.sort) parts.emplace_back("sort", *filter.sort);
    if (filter.direction) parts.emplace_back("direction", *filter.direction);
  } else {
    if (filter.state) parts.emplace_back("state", provider_state_word(provider, *filter.state));
    if (filter.search) parts.emplace_back("search", *filter.search);
  }
  parts.emplace_back("per_page", per_page);
  parts.emplace_back("page", page);
  return join_query(parts);
}

// Unlike the pull request query, this one passes labels and the assignee on. The labels arrive as
// one text, and join_query encodes its commas: "bug,ui" is sent as "labels=bug%2Cui".
std::string issue_query(ProviderKind provider, const ListFilter& filter) {
  const auto per_page = std::to_string(filter.per_page.value_or(30));
  const auto page = std::to_string(filter.page.value_or(1));
  std::vector<std::pair<std::string, std::string>> parts;
  if (provider == ProviderKind::github) {
    parts.emplace_back("state", filter.state.value_or("open"));
    if (filter.assignee) parts.emplace_back("assignee", *filter.assignee);
    if (filter.labels) parts.emplace_back("labels", *filter.labels);
    if (filter.sort) parts.emplace_back("sort", *filter.sort);
    if (filter.direction) parts.emplace_back("direction", *filter.direction);
  } else {
    if (filter.state) parts.emplace_back("state", provider_state_word(provider, *filter.state));
    if (filter.search) parts.emplace_back("search", *filter.search);
    if (filter.labels) parts.emplace_back("labels", *filter.labels);
    // GitLab filters by user name under this key, where GitHub takes the same value as "assignee".
    if (filter.assignee) parts.emplace_back("assignee_username", *filter.assignee);
  }
  parts.emplace_back("per_page", per_page);
  parts.emplace_back("page", page);
  return join_query(parts);
}

namespace {

// Bitbucket has no single word for closed, so "closed" covers both ways a pull request ends,
// declined and merged. An absent state, or any word besides "all" and "closed", selects the open
// ones.
std::string bitbucket_states(const std::optional<std::string>& state) {
  if (state == std::optional<std::string>("all")) return "OPEN,DECLINED,MERGED";
  if (state == std::optional<std::string>("closed")) return "DECLINED,MERGED";
  return "OPEN";
}

}  // namespace

Result<std::vector<PullRequest>, ApiError> fetch_pull_requests(const RepoManager& manager, const RemoteRepo& repo,
                                                               const ListFilter& filter) {
  const auto key = pull_requests_cache_key(repo, filter);
  // The cache is asked before the client, so a fresh entry is returned even when no client is set
  // up or the rate limit is used up.
  if (auto hit = lookup(manager, &ApiCache::pull_requests, key, "Returning cached PRs")) return std::move(*hit);
  RUVO_ASSIGN_OR_RETURN(client, client_of(manager));
  std::vector<PullRequest> list;
  const auto base = repo_api_url(repo);
  switch (repo.provider) {
    // Each case needs its own braces, since the macro declares names such as reply and records
    // inside it. A failed step leaves the function at once with its error.
    case ProviderKind::github: {
      auto url = base + "/pulls?" + pull_request_query(repo.provider, filter);
      RUVO_ASSIGN_OR_RETURN(reply, send_provider_request(**client, repo, build_provider_request(**client, "GET", url)));
      RUVO_ASSIGN_OR_RETURN(records, decode_reply_list<GithubPr>(*reply));
      for (const auto& pr : *records) list.push_back(github_pr_to_pull_request(pr));
      break;
    }
    case ProviderKind::gitlab: {
      auto url = base + "/merge_requests?" + pull_request_query(repo.provider, filter);
      RUVO_ASSIGN_OR_RETURN(reply, send_provider_request(**client, repo, build_provider_request(**client, "GET", url)));
      RUVO_ASSIGN_OR_RETURN(records, decode_reply_list<GitlabMr>(*reply));
      for (const auto& mr : *records) list.push_back(gitlab_mr_to_pull_request(mr));
      break;
    }
    case ProviderKind::bitbucket: {
      // From the filter Bitbucket gets the state alone; the page length is fixed at 50.
      auto url = base + "/pullrequests?state=" + bitbucket_states(filter.state) + "&pagelen=50";
      RUVO_ASSIGN_OR_RETURN(reply, send_provider_request(**client, repo, build_provider_request(**client, "GET", url)));
      // Bitbucket wraps its list in an object with a values member, so the body is decoded as one
      // record and not with decode_reply_list.
      RUVO_ASSIGN_OR_RETURN(page, decode_reply<BitbucketPrPage>(*reply));
      for (const auto& pr : page->values) list.push_back(bitbucket_pr_to_pull_request(pr));
      break;
    }
  }
  // Reached just after a complete success, so errors are not cached and the next call asks again.
  // An empty list is a valid result and is cached like any other.
  store(manager, &ApiCache::pull_requests, key, list);
  return list;
}

Result<PullRequest, ApiError> create_provider_pull_request(const RepoManager& manager, const RemoteRepo& repo,
                                                           const CreatePrRequest& request) {
  RUVO_ASSIGN_OR_RETURN(client, client_of(manager));
  Json body = Json::object();
  PullRequest created;
  switch (repo.provider) {
    case ProviderKind::github: {
      body["title"] = request.title;
      body["body"] = json_or_null(request.body);
      body["head"] = request.head;
      body["base"] = request.base;
      body["draft"] = request.draft;
      body["maintainer_can_modify"] = request.maintainer_can_modify;
      RUVO_ASSIGN_OR_RETURN(reply, send_json(**client, repo, "POST", repo_api_url(repo) + "/pulls", body));
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<GithubPr>(*reply));
      created = github_pr_to_pull_request(*record);
      break;
    }
    case ProviderKind::gitlab: {
      body["title"] = request.title;
      body["description"] = json_or_null(request.body);
      body["source_branch"] = request.head;
      body["target_branch"] = request.base;
      body["allow_collaboration"] = request.maintainer_can_modify;
      RUVO_ASSIGN_OR_RETURN(reply, send_json(**client, repo, "POST", repo_api_url(repo) + "/merge_requests", body));
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<GitlabMr>(*reply));
      created = gitlab_mr_to_pull_request(*record);
      break;
    }
    case ProviderKind::bitbucket: {
      body["title"] = request.title;
      body["description"] = json_or_null(request.body);
      // Each inner pair of a key and a value becomes an object member: for the head "topic" the
      // source is {"branch":{"name":"topic"}}.
      body["source"] = {{"branch", {{"name", request.head}}}};
      body["destination"] = {{"branch", {{"name", request.base}}}};
      RUVO_ASSIGN_OR_RETURN(reply, send_json(**client, repo, "POST", repo_api_url(repo) + "/pullrequests", body));
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<BitbucketPr>(*reply));
      created = bitbucket_pr_to_pull_request(*record);
      break;
    }
  }
  // A refused request has already returned, so it leaves the cached lists alone. After a success
  // they go, and the next fetch can show the new pull request without waiting for the lifetime to
  // end.
  drop_prefixed(manager, &ApiCache::pull_requests, pull_requests_key_prefix(repo));
  return created;
}

Result<MergeResult, ApiError> merge_provider_pull_request(const RepoManager& manager, const RemoteRepo& repo,
                                                          std::uint32_t number, const MergePrRequest& request) {
  RUVO_ASSIGN_OR_RETURN(client, client_of(manager));
  Json body = Json::object();
  MergeResult result;
  switch (repo.provider) {
    case ProviderKind::github: {
      // Indexed by the number behind MergeMethod, so the words must stand in the order merge,
      // squash, rebase with the first at 0. Reordering the enum would silently send another
      // method.
      static constexpr const char* kWords[] = {"merge", "squash", "rebase"};
      // GitHub's API describes these members as strings, never null: an absent value is left out, or GitHub
      // refuses the merge.
      if (request.sha) body["sha"] = *request.sha;
      if (request.commit_title) body["commit_title"] = *request.commit_title;
      if (request.commit_message) body["commit_message"] = *request.commit_message;
      body["merge_method"] = kWords[static_cast<int>(request.method)];
      RUVO_ASSIGN_OR_RETURN(
          reply, send_json(**client, repo, "PUT", fmt::format("{}/pulls/{}/merge", repo_api_url(repo), number), body));
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<GithubMergeResult>(*reply));
      result = {record->sha, record->merged, record->message};
      break;
    }
    case ProviderKind::gitlab: {
      body["sha"] = json_or_null(request.sha);
      // One message goes into both members, because GitLab reads the text of a merge commit and
      // that of a squash commit from different places.
      body["merge_commit_message"] = json_or_null(request.commit_message);
      body["squash_commit_message"] = json_or_null(request.commit_message);
      body["squash"] = request.method == MergeMethod::squash;
      // Sent explicitly so that a merge from here does not ask for the source branch to be
      // removed.
      body["should_remove_source_branch"] = false;
      RUVO_ASSIGN_OR_RETURN(
          reply, send_json(**client, repo, "PUT",
                           fmt::format("{}/merge_requests/{}/merge", repo_api_url(repo), number), body));
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<GitlabMergeResult>(*reply));
      // GitLab answers with the merge request itself and not with a merge report, so success is
      // read from its state and its title serves as the message, or "Merged" when the title is
      // empty.
      result = {record->sha, record->state == "merged", record->title.empty() ? "Merged" : record->title};
      break;
    }
    case ProviderKind::bitbucket: {
      // The same order rule as for GitHub's table holds here; a rebase is requested as
      // "fast_forward", the third entry.
      static constexpr const char* kWords[] = {"merge_commit", "squash", "fast_forward"};
      body["type"] = kWords[static_cast<int>(request.method)];
      body["message"] = json_or_null(request.commit_message);
      // Bitbucket takes the strategy from merge_strategy (type only names the record); without it every merge
      // would be a merge commit.
      body["merge_strategy"] = kWords[static_cast<int>(request.method)];
      RUVO_ASSIGN_OR_RETURN(
          reply, send_json(**client, repo, "POST",
                           fmt::format("{}/pullrequests/{}/merge", repo_api_url(repo), number), body));
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<BitbucketMergeResult>(*reply));
      // merge_commit is preferred and commit is the second choice. When the reply has neither, the
      // sha is left empty while the merged flag still follows the state.
      const auto& made = record->merge_commit ? record->merge_commit : record->commit;
      result = {made ? made->hash : std::string(), record->state == "MERGED",
                record->title.empty() ? "Merged" : record->title};
      break;
    }
  }
  // A merge moves the pull request out of the open list and into the closed one, so lists of every
  // state are dropped, not just the one the page is showing.
  drop_prefixed(manager, &ApiCache::pull_requests, pull_requests_key_prefix(repo));
  return result;
}

Result<RepoInfo, ApiError> fetch_repo_info(const RepoManager& manager, const RemoteRepo& repo) {
  const auto key = repo_info_cache_key(repo);
  if (auto hit = lookup(manager, &ApiCache::repo_info, key, "Returning cached repo info")) return std::move(*hit);
  RUVO_ASSIGN_OR_RETURN(client, client_of(manager));
  // The three providers answer a plain GET on the repository's own address, so one request serves
  // all; the provider decides just how the reply is decoded and converted.
  RUVO_ASSIGN_OR_RETURN(
      reply, send_provider_request(**client, repo, build_provider_request(**client, "GET", repo_api_url(repo))));
  RepoInfo info;
  switch (repo.provider) {
    case ProviderKind::github: {
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<GithubRepo>(*reply));
      info = convert_github_repo(*record);
      break;
    }
    case ProviderKind::gitlab: {
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<GitlabProject>(*reply));
      info = convert_gitlab_project(*record);
      break;
    }
    case ProviderKind::bitbucket: {
      RUVO_ASSIGN_OR_RETURN(record, decode_reply<BitbucketRepo>(*reply));
      info = convert_bitbucket_repo(*record);
      break;
    }
  }
  store(manager, &ApiCache::repo_info, key, info);
  return info;
}

Result<std::vector<Issue>, ApiError> fetch_issues(const RepoManager& manager, const RemoteRepo& repo,
                                                  const ListFilter& filter) {
  const auto key = issues_cache_key(repo, filter);
  if (auto hit = lookup(manager, &ApiCache::issues, key, "Returning cached issues")) return std::move(*hit);
  RUVO_ASSIGN_OR_RETURN(client, client_of(manager));
  // Bitbucket is turned away before any address is built or request sent. As the client is looked
  // up first, a manager without one reports not_initialized even for a Bitbucket repository.
  if (repo.provider == ProviderKind::bitbucket) {
    return std::unexpected(ApiError{ApiErrorKind::api, kBitbucketIssuesSentence});
  }
  const auto url = repo_api_url(repo) + "/issues?" + issue_query(repo.provider, filter);
  RUVO_ASSIGN_OR_RETURN(reply, send_provider_request(**client, repo, build_provider_request(**client, "GET", url)));
  std::vector<Issue> list;
  if (repo.provider == ProviderKind::github) {
    RUVO_ASSIGN_OR_RETURN(records, decode_reply_list<GithubIssue>(*reply));
    for (const auto& issue : *records) {
      // GitHub's issue list mixes in pull requests, and they count towards per_page: of 30 records
      // with 4 pull requests, 26 issues remain. A list shorter than per_page is therefore no sign
      // of the last page.
      if (!issue.pull_request) list.push_back(convert_github_issue(issue));
    }
  } else {
    RUVO_ASSIGN_OR_RETURN(records, decode_reply_list<GitlabIssue>(*reply));
    for (const auto& issue : *records) list.push_back(convert_gitlab_issue(issue));
  }
  store(manager, &ApiCache::issues, key, list);
  return list;
}

Result<Issue, ApiError> create_provider_issue(const RepoManager& manager, const RemoteRepo& repo,
                                              const CreateIssueRequest& request) {
  RUVO_ASSIGN_OR_RETURN(client, client_of(manager));
  if (repo.provider == ProviderKind::bitbucket) {
    return std::unexpected(ApiError{ApiErrorKind::api, kBitbucketIssuesSentence});
  }
  Json body = Json::object();
  Issue created;
  if (repo.provider == ProviderKind::github) {
    body["title"] = request.title;
    body["body"] = json_or_null(request.body);
    body["labels"] = request.labels;
    body["assignees"] = request.assignees;
    body["milestone"] = json_or_null(request.milestone);
    RUVO_ASSIGN_OR_RETURN(reply, send_json(**client, repo, "POST", repo_api_url(repo) + "/issues", body));
    RUVO_ASSIGN_OR_RETURN(record, decode_reply<GithubIssue>(*reply));
    created = convert_github_issue(*record);
  } else {
    std::string labels;
    // GitLab takes the labels as one comma-separated text where GitHub takes an array: "bug" and
    // "ui" become "bug,ui". The comma depends on the text so far and not on the position, so an
    // empty first label leaves no comma in front.
    for (const auto& label : request.labels) labels += (labels.empty() ? "" : ",") + label;
    body["title"] = request.title;
    body["description"] = json_or_null(request.body);
    body["labels"] = labels;
    body["assignee_ids"] = request.assignees;
    RUVO_ASSIGN_OR_RETURN(reply, send_json(**client, repo, "POST", repo_api_url(repo) + "/issues", body));
    RUVO_ASSIGN_OR_RETURN(record, decode_reply<GitlabIssue>(*reply));
    created = convert_gitlab_issue(*record);
  }
  // The issue lists have their own map and prefix, so cached pull request lists are kept.
  drop_prefixed(manager, &ApiCache::issues, issues_key_prefix(repo));
  return created;
}

}  // namespace ruvo::hosting
