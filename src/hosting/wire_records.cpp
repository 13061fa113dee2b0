/*
 * Turns JSON replies from GitHub, GitLab and Bitbucket into typed records. parse_reply_json gives
 * the JSON tree, and the read_wire overload for the wanted type then fills the record from it.
 * Each overload hands read_into a table of field rules, which pair a member name with a reader
 * that writes straight into one field; rules for nested records and lists call read_wire again, so
 * reading follows the shape of the reply. An empty WireError means success, otherwise it holds the
 * message. Differences between providers are kept as they are here, not evened out into common
 * fields.
 */
#include "hosting/wire_records.hpp"

#include <fmt/core.h>

#include <array>
#include <limits>

#include "mcp/record_reader.hpp"

namespace ruvo::hosting {
namespace {

using mcp::FieldRule;
using mcp::read_optional;
using mcp::read_record;

// Replies may nest objects and arrays this deep, the outermost value counting as level 1.
constexpr std::size_t kReplyNestingLimit = 127;

// Tells two failures apart: a value that is no integer is a type error, while an integer outside
// the range is a value error. 4294967295 is accepted; 4294967296 and -1 are refused as invalid
// values. `out` is written only on success.
WireError read_u32(const Json& value, std::uint32_t& out) {
  if (!value.is_number_integer()) return invalid_type(value, "u32");
  // The sign is tested first, so a negative number never reaches the unsigned conversion, where it
  // could wrap round to a large value.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fmt::format("invalid value: {}, expected u32", describe_json_value(value));
  }
  out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

// The lambda is needed because read_wire is an overload set and cannot be passed as one function;
// inside the lambda the type of `item` picks the overload.
template <typename T>
WireError read_optional_record(const Json& value, std::optional<T>& out) {
  return read_optional(value, out, [](const Json& v, T& item) { return read_wire(v, item); });
}

// Works for element types that have a read_wire overload; lists of plain strings go through
// read_string_list.
template <typename T>
WireError read_record_list(const Json& value, std::vector<T>& out) {
  return mcp::read_list(value, out, [](const Json& v, T& item) { return read_wire(v, item); });
}

// Strings are read by mcp::read_string and have no read_wire overload in this file, hence a list
// reader of their own.
WireError read_string_list(const Json& value, std::vector<std::string>& out) {
  return mcp::read_list(value, out, [](const Json& v, std::string& item) { return mcp::read_string(v, item); });
}

// Member rules: none is required (a missing member keeps its default) unless marked.
FieldRule text(std::string_view name, std::string& out) {
  // Like the other rule makers below, this captures the field by reference, so the rule is valid
  // only while the record it was built for stays alive and in place. The name is a view as well;
  // the callers pass string literals.
  return {name, [&out](const Json& v) { return mcp::read_string(v, out); }, false};
}
FieldRule required_text(std::string_view name, std::string& out) {
  // The `true` makes absence an error. Use it just where the record is useless without the member;
  // here that is the Bitbucket link's href.
  return {name, [&out](const Json& v) { return mcp::read_string(v, out); }, true};
}
FieldRule optional_text(std::string_view name, std::optional<std::string>& out) {
  // For members where "not given" must stay distinct from an empty string; with `text` a missing
  // member and one equal to the default look the same.
  return {name, [&out](const Json& v) { return mcp::read_optional_string(v, out); }, false};
}
FieldRule optional_i64(std::string_view name, std::optional<std::int64_t>& out) {
  return {name, [&out](const Json& v) { return mcp::read_optional_i64(v, out); }, false};
}
FieldRule u32(std::string_view name, std::uint32_t& out) {
  // Inside the lambda read_u32 is the function above, with its range check, so a count beyond 32
  // bits is reported and not cut short.
  return {name, [&out](const Json& v) { return read_u32(v, out); }, false};
}
FieldRule optional_u32(std::string_view name, std::optional<std::uint32_t>& out) {
  // read_u32 is a single function with no overloads, so it can be passed directly, without the
  // lambda that read_optional_record needs.
  return {name, [&out](const Json& v) { return read_optional(v, out, read_u32); }, false};
}
FieldRule flag(std::string_view name, bool& out) {
  return {name, [&out](const Json& v) { return mcp::read_bool(v, out); }, false};
}
FieldRule optional_flag(std::string_view name, std::optional<bool>& out) {
  // Three states: true, false, or none when the provider gave no answer. Callers must not treat
  // none as false without deciding to.
  return {name, [&out](const Json& v) { return mcp::read_optional_bool(v, out); }, false};
}
template <typename T>
FieldRule record(std::string_view name, T& out) {
  // The nested read builds its own fresh record and then replaces the field as a whole, so
  // defaults for members missing inside come from the nested type.
  return {name, [&out](const Json& v) { return read_wire(v, out); }, false};
}
template <typename T>
FieldRule optional_record(std::string_view name, std::optional<T>& out) {
  return {name, [&out](const Json& v) { return read_optional_record(v, out); }, false};
}
template <typename T>
FieldRule list(std::string_view name, std::vector<T>& out) {
  // For arrays of objects; each element goes through the read_wire overload of T.
  return {name, [&out](const Json& v) { return read_record_list(v, out); }, false};
}
FieldRule names(std::string_view name, std::vector<std::string>& out) {
  // For arrays of plain strings, such as topics and GitLab labels.
  return {name, [&out](const Json& v) { return read_string_list(v, out); }, false};
}

// Keeps the JSON value as it came, with no field rules applied to its contents. It suits members
// whose presence matters more than their details.
FieldRule any_value(std::string_view name, std::optional<Json>& out) {
  return {name, [&out](const Json& v) { return mcp::read_optional_value(v, out); }, false};
}

// Reads into a fresh record and hands it over only when the whole record was read.
template <typename T, std::size_t N>
WireError read_into(const Json& value, T& out, std::string_view name, std::size_t min_length,
                    std::array<FieldRule, N> (*rules)(T&)) {
  // T and N are given explicitly by the callers, since template deduction does not look through a
  // lambda's conversion to a function pointer. N must equal the number of rules or the call does
  // not compile. min_length is a separate number that the compiler does not tie to N: GithubPr has
  // 23 rules and passes 6.
  T fresh{};
  // The rules refer to fields of `fresh`, so it has to exist before them and must not be moved
  // until read_record is done.
  const auto fields = rules(fresh);
  if (auto error = read_record(value, name, fields, min_length)) return error;
  // Reached only without an error; on the early return above `out` still holds what it had before
  // the call.
  out = std::move(fresh);
  return std::nullopt;
}

}  // namespace

// Sets only the depth limit and leaves the other parse options at their defaults. The result is a
// plain JSON tree: member names and types are checked later, by read_wire.
Result<Json> parse_reply_json(std::string_view body) { return parse_json(body, {.max_depth = kReplyNestingLimit}); }

// The pattern for the overloads below: the lambda captures nothing, so it converts to the function
// pointer read_into expects, and std::array works out its size from the rules listed. A new member
// needs a rule here and a higher count in the template arguments.
WireError read_wire(const Json& value, GithubUser& out) {
  return read_into<GithubUser, 5>(value, out, "struct GithubUser", 1, [](GithubUser& r) {
    return std::array{optional_i64("id", r.id), text("login", r.login), optional_text("name", r.name),
                      optional_text("avatar_url", r.avatar_url), optional_text("email", r.email)};
  });
}

// Differs from the GitHub user in the account name, which is read from "username" and not "login".
WireError read_wire(const Json& value, GitlabUser& out) {
  return read_into<GitlabUser, 5>(value, out, "struct GitlabUser", 1, [](GitlabUser& r) {
    return std::array{optional_i64("id", r.id), text("username", r.username), optional_text("name", r.name),
                      optional_text("avatar_url", r.avatar_url), optional_text("email", r.email)};
  });
}

// GitHub sends labels as objects, so they need a record of their own; GitLab issue labels are read
// as plain strings.
WireError read_wire(const Json& value, GithubLabel& out) {
  return read_into<GithubLabel, 4>(value, out, "struct GithubLabel", 1, [](GithubLabel& r) {
    return std::array{optional_i64("id", r.id), text("name", r.name), text("color", r.color),
                      optional_text("description", r.description)};
  });
}

// The member is called "ref". If it is missing the field keeps its default and no error is raised.
WireError read_wire(const Json& value, GithubBranchRef& out) {
  return read_into<GithubBranchRef, 1>(value, out, "struct GithubBranchRef", 0,
                                       [](GithubBranchRef& r) { return std::array{text("ref", r.ref)}; });
}

// "head" and "base" use `record`, not `optional_record`, so when either is missing a default
// record is left and the caller gets no sign of it. The times are optional text and are not parsed
// here. "mergeable" can be none as well as true or false.
WireError read_wire(const Json& value, GithubPr& out) {
  return read_into<GithubPr, 23>(value, out, "struct GithubPr", 6, [](GithubPr& r) {
    return std::array{optional_i64("id", r.id),
                      u32("number", r.number),
                      text("title", r.title),
                      optional_text("body", r.body),
                      text("state", r.state),
                      optional_record("user", r.user),
                      optional_text("created_at", r.created_at),
                      optional_text("updated_at", r.updated_at),
                      optional_text("merged_at", r.merged_at),
                      optional_text("closed_at", r.closed_at),
                      record("head", r.head),
                      record("base", r.base),
                      flag("draft", r.draft),
                      list("labels", r.labels),
                      list("assignees", r.assignees),
                      list("requested_reviewers", r.requested_reviewers),
                      u32("comments", r.comments),
                      u32("commits", r.commits),
                      u32("additions", r.additions),
                      u32("deletions", r.deletions),
                      text("html_url", r.html_url),
                      optional_flag("mergeable", r.mergeable),
                      optional_text("merge_commit_sha", r.merge_commit_sha)};
  });
}

// The number comes from "iid", which counts within the project, and it is optional: a missing one
// can be told from 0, unlike "number" in GithubPr. "work_in_progress" and "draft" are read into
// separate flags and not combined, so a caller that wants one draft state must look at both.
WireError read_wire(const Json& value, GitlabMr& out) {
  return read_into<GitlabMr, 19>(value, out, "struct GitlabMr", 18, [](GitlabMr& r) {
    return std::array{optional_u32("iid", r.iid),
                      text("title", r.title),
                      optional_text("description", r.description),
                      text("state", r.state),
                      optional_record("author", r.author),
                      optional_text("created_at", r.created_at),
                      optional_text("updated_at", r.updated_at),
                      optional_text("merged_at", r.merged_at),
                      optional_text("closed_at", r.closed_at),
                      text("source_branch", r.source_branch),
                      text("target_branch", r.target_branch),
                      flag("work_in_progress", r.work_in_progress),
                      flag("draft", r.draft),
                      list("assignees", r.assignees),
                      list("reviewers", r.reviewers),
                      u32("user_notes_count", r.user_notes_count),
                      text("web_url", r.web_url),
                      optional_text("merge_status", r.merge_status),
                      optional_text("merge_commit_sha", r.merge_commit_sha)};
  });
}

// Here "iid" is a plain u32, unlike in the merge request and issue records: when missing it keeps
// the default and cannot be told from that value.
WireError read_wire(const Json& value, GitlabMilestone& out) {
  return read_into<GitlabMilestone, 6>(value, out, "struct GitlabMilestone", 1, [](GitlabMilestone& r) {
    return std::array{optional_i64("id", r.id), u32("iid", r.iid), text("title", r.title),
                      optional_text("description", r.description), text("state", r.state),
                      optional_text("due_date", r.due_date)};
  });
}

// "labels" is a list of strings, so it uses `names`; using `list` would look for a read_wire
// overload for std::string. "closed_by" and "milestone" are optional and must be tested before
// use.
WireError read_wire(const Json& value, GitlabIssue& out) {
  return read_into<GitlabIssue, 14>(value, out, "struct GitlabIssue", 14, [](GitlabIssue& r) {
    return std::array{optional_u32("iid", r.iid),
                      text("title", r.title),
                      optional_text("description", r.description),
                      text("state", r.state),
                      optional_record("author", r.author),
                      optional_text("created_at", r.created_at),
                      optional_text("updated_at", r.updated_at),
                      optional_text("closed_at", r.closed_at),
                      names("labels", r.labels),
                      list("assignees", r.assignees),
                      optional_record("milestone", r.milestone),
                      u32("user_notes_count", r.user_notes_count),
                      text("web_url", r.web_url),
                      optional_record("closed_by", r.closed_by)};
  });
}

// The one record here with a required member: an object without "href" is an error, where other
// records would fall back to a default.
WireError read_wire(const Json& value, BitbucketHref& out) {
  return read_into<BitbucketHref, 1>(value, out, "struct BitbucketHref", 1,
                                     [](BitbucketHref& r) { return std::array{required_text("href", r.href)}; });
}

// The link is optional, so a user without an avatar is still read; but an avatar object that is
// present must carry its "href".
WireError read_wire(const Json& value, BitbucketUserLinks& out) {
  return read_into<BitbucketUserLinks, 1>(value, out, "struct BitbucketUserLinks", 1, [](BitbucketUserLinks& r) {
    return std::array{optional_record("avatar", r.avatar)};
  });
}

// Same shape as the user links but for the "html" member. The two stay separate types because each
// reads one member name.
WireError read_wire(const Json& value, BitbucketHtmlLink& out) {
  return read_into<BitbucketHtmlLink, 1>(value, out, "struct BitbucketHtmlLink", 1, [](BitbucketHtmlLink& r) {
    return std::array{optional_record("html", r.html)};
  });
}

// "uuid" and "username" fall back to defaults when missing, while the display name and email
// become none, so a caller can choose another name to show.
WireError read_wire(const Json& value, BitbucketUser& out) {
  return read_into<BitbucketUser, 5>(value, out, "struct BitbucketUser", 5, [](BitbucketUser& r) {
    return std::array{text("uuid", r.uuid), text("username", r.username),
                      optional_text("display_name", r.display_name), optional_text("email", r.email),
                      optional_record("links", r.links)};
  });
}

// Bitbucket gives the branch as an object with a "name", where GitLab's merge request has plain
// strings in "source_branch" and "target_branch".
WireError read_wire(const Json& value, BitbucketBranch& out) {
  return read_into<BitbucketBranch, 1>(value, out, "struct BitbucketBranch", 0,
                                       [](BitbucketBranch& r) { return std::array{text("name", r.name)}; });
}

// The branch sits one level down and may be none, so callers have to test it before they read its
// name.
WireError read_wire(const Json& value, BitbucketPrEndpoint& out) {
  return read_into<BitbucketPrEndpoint, 1>(value, out, "struct BitbucketPrEndpoint", 1, [](BitbucketPrEndpoint& r) {
    return std::array{optional_record("branch", r.branch)};
  });
}

// The commit id is read from "hash"; the GitHub and GitLab merge results use "sha" for theirs.
WireError read_wire(const Json& value, BitbucketCommit& out) {
  return read_into<BitbucketCommit, 1>(value, out, "struct BitbucketCommit", 0,
                                       [](BitbucketCommit& r) { return std::array{text("hash", r.hash)}; });
}

// Times are named "created_on" and "updated_on", and no merge or close time is read, so that has
// to be judged from "state". Both "source" and "destination" may be none.
WireError read_wire(const Json& value, BitbucketPr& out) {
  return read_into<BitbucketPr, 11>(value, out, "struct BitbucketPr", 11, [](BitbucketPr& r) {
    return std::array{optional_u32("id", r.id),
                      text("title", r.title),
                      optional_text("description", r.description),
                      text("state", r.state),
                      optional_record("author", r.author),
                      optional_text("created_on", r.created_on),
                      optional_text("updated_on", r.updated_on),
                      optional_record("source", r.source),
                      optional_record("destination", r.destination),
                      u32("comment_count", r.comment_count),
                      optional_record("links", r.links)};
  });
}

// The pull requests are in "values", inside a page object and not a bare array. "size" is
// optional, so a page that gives no total differs from one that reports 0.
WireError read_wire(const Json& value, BitbucketPrPage& out) {
  return read_into<BitbucketPrPage, 3>(value, out, "struct BitbucketPrPage", 2, [](BitbucketPrPage& r) {
    return std::array{optional_u32("size", r.size), optional_text("previous", r.previous), list("values", r.values)};
  });
}

// "commit" and "merge_commit" are both optional, and neither being there is not an error. Choosing
// between them is left to the caller.
WireError read_wire(const Json& value, BitbucketMergeResult& out) {
  return read_into<BitbucketMergeResult, 4>(value, out, "struct BitbucketMergeResult", 1, [](BitbucketMergeResult& r) {
    return std::array{optional_record("commit", r.commit), optional_record("merge_commit", r.merge_commit),
                      text("state", r.state), text("title", r.title)};
  });
}

// Close to the GitLab milestone but with other names, "number" for "iid" and "due_on" for
// "due_date", and with counts of open and closed issues that GitLab's record does not have.
WireError read_wire(const Json& value, GithubMilestone& out) {
  return read_into<GithubMilestone, 8>(value, out, "struct GithubMilestone", 1, [](GithubMilestone& r) {
    return std::array{optional_i64("id", r.id), u32("number", r.number), text("title", r.title),
                      optional_text("description", r.description), text("state", r.state),
                      optional_text("due_on", r.due_on), u32("open_issues", r.open_issues),
                      u32("closed_issues", r.closed_issues)};
  });
}

// GitHub lists pull requests among issues and marks them with a "pull_request" member. Its value
// is kept unread, so callers can tell the two apart by whether it is set. Labels are objects here,
// unlike in GitlabIssue.
WireError read_wire(const Json& value, GithubIssue& out) {
  return read_into<GithubIssue, 16>(value, out, "struct GithubIssue", 16, [](GithubIssue& r) {
    return std::array{optional_i64("id", r.id),
                      u32("number", r.number),
                      text("title", r.title),
                      optional_text("body", r.body),
                      text("state", r.state),
                      optional_record("user", r.user),
                      optional_text("created_at", r.created_at),
                      optional_text("updated_at", r.updated_at),
                      optional_text("closed_at", r.closed_at),
                      list("labels", r.labels),
                      list("assignees", r.assignees),
                      optional_record("milestone", r.milestone),
                      u32("comments", r.comments),
                      text("html_url", r.html_url),
                      any_value("pull_request", r.pull_request),
                      optional_record("closed_by", r.closed_by)};
  });
}

// A fork is marked by the flag "fork"; the GitLab and Bitbucket records keep the parent project's
// raw value instead. "visibility" and "default_branch" are optional, so none must not be read as
// public or as a certain branch name.
WireError read_wire(const Json& value, GithubRepo& out) {
  return read_into<GithubRepo, 18>(value, out, "struct GithubRepo", 18, [](GithubRepo& r) {
    return std::array{optional_i64("id", r.id),
                      text("name", r.name),
                      text("full_name", r.full_name),
                      optional_text("description", r.description),
                      text("html_url", r.html_url),
                      optional_record("owner", r.owner),
                      flag("fork", r.fork),
                      names("topics", r.topics),
                      u32("stargazers_count", r.stargazers_count),
                      u32("forks_count", r.forks_count),
                      u32("open_issues_count", r.open_issues_count),
                      optional_text("default_branch", r.default_branch),
                      optional_text("visibility", r.visibility),
                      optional_text("language", r.language),
                      optional_text("created_at", r.created_at),
                      optional_text("updated_at", r.updated_at),
                      flag("archived", r.archived),
                      flag("disabled", r.disabled)};
  });
}

// The full name comes from "path_with_namespace", which includes the groups. There is no
// "updated_at" here; "last_activity_at" is the nearest to it. "forked_from_project" is kept as raw
// JSON.
WireError read_wire(const Json& value, GitlabProject& out) {
  return read_into<GitlabProject, 16>(value, out, "struct GitlabProject", 16, [](GitlabProject& r) {
    return std::array{optional_i64("id", r.id),
                      text("name", r.name),
                      text("path_with_namespace", r.path_with_namespace),
                      optional_text("description", r.description),
                      text("web_url", r.web_url),
                      optional_record("owner", r.owner),
                      names("topics", r.topics),
                      u32("star_count", r.star_count),
                      u32("forks_count", r.forks_count),
                      u32("open_issues_count", r.open_issues_count),
                      optional_text("default_branch", r.default_branch),
                      optional_text("visibility", r.visibility),
                      optional_text("created_at", r.created_at),
                      optional_text("last_activity_at", r.last_activity_at),
                      any_value("forked_from_project", r.forked_from_project),
                      flag("archived", r.archived)};
  });
}

// Identified by a text "uuid" and not a number. Visibility is the flag "is_private", and the main
// branch is an optional nested record where the others have a string. No star, fork or issue
// counts are read, so callers cannot get them from this record.
WireError read_wire(const Json& value, BitbucketRepo& out) {
  return read_into<BitbucketRepo, 12>(value, out, "struct BitbucketRepo", 12, [](BitbucketRepo& r) {
    return std::array{text("uuid", r.uuid),
                      text("name", r.name),
                      text("full_name", r.full_name),
                      optional_text("description", r.description),
                      flag("is_private", r.is_private),
                      optional_text("language", r.language),
                      optional_record("mainbranch", r.mainbranch),
                      optional_record("owner", r.owner),
                      any_value("parent", r.parent),
                      optional_text("created_on", r.created_on),
                      optional_text("updated_on", r.updated_on),
                      optional_record("links", r.links)};
  });
}

// No member is required: a reply without "merged" leaves that flag at its default, so a successful
// read does not by itself mean that the merge was done.
WireError read_wire(const Json& value, GithubMergeResult& out) {
  return read_into<GithubMergeResult, 3>(value, out, "struct GithubMergeResult", 0, [](GithubMergeResult& r) {
    return std::array{text("sha", r.sha), flag("merged", r.merged), text("message", r.message)};
  });
}

// Has no "merged" flag as GitHub's result does; the outcome has to be taken from the text in
// "state".
WireError read_wire(const Json& value, GitlabMergeResult& out) {
  return read_into<GitlabMergeResult, 3>(value, out, "struct GitlabMergeResult", 0, [](GitlabMergeResult& r) {
    return std::array{text("sha", r.sha), text("state", r.state), text("title", r.title)};
  });
}

}  // namespace ruvo::hosting
