#pragma once
// The providers' replies as the client reads them, before conversion into the page's records. Reading is lenient
// about what is there and strict about what it is:
// - an object's members come in any order and unlisted members are skipped; a member given twice refuses the reply
//   ("duplicate field `x`", from the text reader, with its line and column);
// - a record may also come as an array holding its members by position in declared order; one that stops before a
//   member without a default is refused ("invalid length 3, expected struct GithubPr with 23 elements");
// - a wrong JSON type ("invalid type: null, expected a string"), a fraction or exponent where an integer belongs,
//   an integer out of range ("invalid value: integer `-1`, expected u32") or objects and arrays nested deeper than
//   127 levels refuse the whole reply. Nothing of a refused reply is used.
// Values are kept as sent: timestamps stay text, nothing is trimmed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::hosting {

struct GithubUser {
  std::optional<std::int64_t> id;
  std::string login;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> email;
};

struct GitlabUser {
  std::optional<std::int64_t> id;
  std::string username;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> email;
};

struct GithubLabel {
  std::optional<std::int64_t> id;
  std::string name;
  std::string color;
  std::optional<std::string> description;
};

struct GithubBranchRef {
  std::string ref;
};

struct GithubPr {
  std::optional<std::int64_t> id;
  std::uint32_t number = 0;
  std::string title;
  std::optional<std::string> body;
  std::string state;
  std::optional<GithubUser> user;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> merged_at;
  std::optional<std::string> closed_at;
  GithubBranchRef head;
  GithubBranchRef base;
  bool draft = false;
  std::vector<GithubLabel> labels;
  std::vector<GithubUser> assignees;
  std::vector<GithubUser> requested_reviewers;
  std::uint32_t comments = 0;
  std::uint32_t commits = 0;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::string html_url;
  std::optional<bool> mergeable;
  std::optional<std::string> merge_commit_sha;
};

struct GitlabMr {
  std::optional<std::uint32_t> iid;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::optional<GitlabUser> author;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> merged_at;
  std::optional<std::string> closed_at;
  std::string source_branch;
  std::string target_branch;
  bool work_in_progress = false;
  bool draft = false;
  std::vector<GitlabUser> assignees;
  std::vector<GitlabUser> reviewers;
  std::uint32_t user_notes_count = 0;
  std::string web_url;
  std::optional<std::string> merge_status;
  std::optional<std::string> merge_commit_sha;
};

struct GitlabMilestone {
  std::optional<std::int64_t> id;
  std::uint32_t iid = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::optional<std::string> due_date;  // a calendar date, year-month-day
};

struct GitlabIssue {
  std::optional<std::uint32_t> iid;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::optional<GitlabUser> author;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> closed_at;
  std::vector<std::string> labels;  // GitLab labels are plain names
  std::vector<GitlabUser> assignees;
  std::optional<GitlabMilestone> milestone;
  std::uint32_t user_notes_count = 0;
  std::string web_url;
  std::optional<GitlabUser> closed_by;
};

struct BitbucketHref {
  std::string href;  // required
};

struct BitbucketUserLinks {
  std::optional<BitbucketHref> avatar;
};

struct BitbucketHtmlLink {
  std::optional<BitbucketHref> html;
};

struct BitbucketUser {
  std::string uuid;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<BitbucketUserLinks> links;
};

struct BitbucketBranch {
  std::string name;
};

struct BitbucketPrEndpoint {
  std::optional<BitbucketBranch> branch;
};

struct BitbucketCommit {
  std::string hash;
};

struct BitbucketPr {
  std::optional<std::uint32_t> id;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::optional<BitbucketUser> author;
  std::optional<std::string> created_on;
  std::optional<std::string> updated_on;
  std::optional<BitbucketPrEndpoint> source;
  std::optional<BitbucketPrEndpoint> destination;
  std::uint32_t comment_count = 0;
  std::optional<BitbucketHtmlLink> links;
};

struct BitbucketPrPage {
  std::optional<std::uint32_t> size;
  std::optional<std::string> previous;
  std::vector<BitbucketPr> values;
};

struct BitbucketMergeResult {
  std::optional<BitbucketCommit> commit;
  // Where Bitbucket's merged pull request names the commit the merge made.
  std::optional<BitbucketCommit> merge_commit;
  std::string state;
  std::string title;
};

struct GithubMilestone {
  std::optional<std::int64_t> id;
  std::uint32_t number = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::optional<std::string> due_on;
  std::uint32_t open_issues = 0;
  std::uint32_t closed_issues = 0;
};

struct GithubIssue {
  std::optional<std::int64_t> id;
  std::uint32_t number = 0;
  std::string title;
  std::optional<std::string> body;
  std::string state;
  std::optional<GithubUser> user;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> closed_at;
  std::vector<GithubLabel> labels;
  std::vector<GithubUser> assignees;
  std::optional<GithubMilestone> milestone;
  std::uint32_t comments = 0;
  std::string html_url;
  std::optional<Json> pull_request;  // only its presence matters: GitHub lists pull requests among issues
  std::optional<GithubUser> closed_by;
};

struct GithubRepo {
  std::optional<std::int64_t> id;
  std::string name;
  std::string full_name;
  std::optional<std::string> description;
  std::string html_url;
  std::optional<GithubUser> owner;
  bool fork = false;
  std::vector<std::string> topics;
  std::uint32_t stargazers_count = 0;
  std::uint32_t forks_count = 0;
  std::uint32_t open_issues_count = 0;
  std::optional<std::string> default_branch;
  std::optional<std::string> visibility;
  std::optional<std::string> language;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool archived = false;
  bool disabled = false;
};

struct GitlabProject {
  std::optional<std::int64_t> id;
  std::string name;
  std::string path_with_namespace;
  std::optional<std::string> description;
  std::string web_url;
  std::optional<GitlabUser> owner;
  std::vector<std::string> topics;
  std::uint32_t star_count = 0;
  std::uint32_t forks_count = 0;
  std::uint32_t open_issues_count = 0;
  std::optional<std::string> default_branch;
  std::optional<std::string> visibility;
  std::optional<std::string> created_at;
  std::optional<std::string> last_activity_at;
  std::optional<Json> forked_from_project;
  bool archived = false;
};

struct BitbucketRepo {
  std::string uuid;
  std::string name;
  std::string full_name;
  std::optional<std::string> description;
  bool is_private = true;  // a missing member counts as private
  std::optional<std::string> language;
  std::optional<BitbucketBranch> mainbranch;
  std::optional<BitbucketUser> owner;
  std::optional<Json> parent;
  std::optional<std::string> created_on;
  std::optional<std::string> updated_on;
  std::optional<BitbucketHtmlLink> links;
};

struct GithubMergeResult {
  std::string sha;
  bool merged = false;
  std::string message;
};

struct GitlabMergeResult {
  std::string sha;
  std::string state;
  std::string title;
};

// A reader error: the text the reply is refused with.
using WireError = std::optional<std::string>;

// Readers of one parsed value each.
WireError read_wire(const Json& value, GithubUser& out);
WireError read_wire(const Json& value, GitlabUser& out);
WireError read_wire(const Json& value, GithubLabel& out);
WireError read_wire(const Json& value, GithubBranchRef& out);
WireError read_wire(const Json& value, GithubPr& out);
WireError read_wire(const Json& value, GitlabMr& out);
WireError read_wire(const Json& value, GitlabMilestone& out);
WireError read_wire(const Json& value, GitlabIssue& out);
WireError read_wire(const Json& value, BitbucketHref& out);
WireError read_wire(const Json& value, BitbucketUserLinks& out);
WireError read_wire(const Json& value, BitbucketHtmlLink& out);
WireError read_wire(const Json& value, BitbucketUser& out);
WireError read_wire(const Json& value, BitbucketBranch& out);
WireError read_wire(const Json& value, BitbucketPrEndpoint& out);
WireError read_wire(const Json& value, BitbucketCommit& out);
WireError read_wire(const Json& value, BitbucketPr& out);
WireError read_wire(const Json& value, BitbucketPrPage& out);
WireError read_wire(const Json& value, BitbucketMergeResult& out);
WireError read_wire(const Json& value, GithubMilestone& out);
WireError read_wire(const Json& value, GithubIssue& out);
WireError read_wire(const Json& value, GithubRepo& out);
WireError read_wire(const Json& value, GitlabProject& out);
WireError read_wire(const Json& value, BitbucketRepo& out);
WireError read_wire(const Json& value, GithubMergeResult& out);
WireError read_wire(const Json& value, GitlabMergeResult& out);

// Parses a reply body (duplicates refused, 127 levels at most) into a generic value; errors carry their position.
Result<Json> parse_reply_json(std::string_view body);

// A whole reply body read as one record, or as a JSON array of them.
template <typename T>
Result<T> read_reply(std::string_view body) {
  RUVO_ASSIGN_OR_RETURN(value, parse_reply_json(body));
  T record{};
  if (auto error = read_wire(*value, record)) return std::unexpected(std::move(*error));
  return record;
}

template <typename T>
Result<std::vector<T>> read_reply_list(std::string_view body) {
  RUVO_ASSIGN_OR_RETURN(value, parse_reply_json(body));
  if (!value->is_array()) return std::unexpected(invalid_type(*value, "a sequence"));
  std::vector<T> records;
  records.reserve(value->size());
  for (const auto& element : *value) {
    T record{};
    if (auto error = read_wire(element, record)) return std::unexpected(std::move(*error));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace ruvo::hosting
