#pragma once
// The repository's remotes: the listing the page and the hosted-provider commands read, and the five changes the page
// makes (add, remove, rename, fetch URL, push URL). Every URL handed out is redacted; the URL rule for what the user
// may store is `validate_remote_url` (remote_url.hpp), applied by the commands before they get here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

class GitManager;

struct RemoteInfo {
  std::string name;
  std::string url;                      // redacted; "" when the remote has no URL or it is not UTF-8
  std::optional<std::string> push_url;  // redacted own push URL; none when unset or not UTF-8
};

// {"name", "url", "push_url"} in this order, a missing push URL as null.
Json to_json(const RemoteInfo& remote);

// Every configured remote in libgit2's order; names that are not UTF-8 are left out. Blocking.
GitResult<std::vector<RemoteInfo>> list_remotes(const std::string& repo_path);

// The listing of the engine's open repository ("No repository loaded" when none), for callers that hold no open path
// of their own (the hosted-provider commands). Blocking.
GitResult<std::vector<RemoteInfo>> load_remotes(const GitManager& manager);

// The named remote's redacted URL; "Remote has no URL" when it has none (or none in UTF-8). Blocking.
GitResult<std::string> find_origin_remote_url(const std::string& repo_path, std::string_view name);

// The changes. Names and URLs reach libgit2 exactly as given; one holding a NUL byte is refused first. Blocking.
GitResult<void> add_remote(const std::string& repo_path, std::string_view name, std::string_view url);
// Also removes the remote's tracking branches and the branch settings that name it.
GitResult<void> remove_remote(const std::string& repo_path, std::string_view name);
// Moves settings, tracking branches and branch settings; answers the fetch refspecs it could not rewrite.
GitResult<std::vector<std::string>> rename_remote(const std::string& repo_path, std::string_view old_name,
                                                  std::string_view new_name);
// Writes the URL setting even for a name that has no remote yet.
GitResult<void> set_remote_url(const std::string& repo_path, std::string_view name, std::string_view url);
// Writes the push URL, or deletes it when `url` is none (a push URL that is not set is libgit2's error).
GitResult<void> set_remote_push_url(const std::string& repo_path, std::string_view name,
                                    const std::optional<std::string>& url);

}  // namespace ruvo::git
