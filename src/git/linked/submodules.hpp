#pragma once
// Submodules: the list the page shows with a coarse state per submodule, adding one from a URL (registered in
// .gitmodules, cloned and staged), initialising and updating one or all of them (optionally down through nested
// submodules), and removing one through `git rm`.
//
// Adding and updating fetch over the network with the usual credential sources. They also refuse local URLs (a plain
// path or file://) unless the repository's configuration allows the file protocol for submodules, as git does: a
// .gitmodules file from someone else could otherwise make an update copy any repository of this machine into the
// work tree.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "base/json.hpp"

namespace ruvo::git {

struct SubmoduleInfo {
  std::string name;                         // the name when it is UTF-8, else the path text
  std::string path;                         // bytes that are not UTF-8 replaced by U+FFFD
  std::optional<std::string> url;           // redacted; none when unset or not UTF-8
  std::optional<std::string> head_sha;      // work-tree commit, else index commit, else HEAD commit
  std::string state;                        // "not_initialized", "modified", "new_commits", "clean" or "unknown"
  std::optional<std::string> status_error;  // why the state is "unknown"
};

// {"name", "path", "url", "head_sha", "state", "status_error"} in this order.
Json to_json(const SubmoduleInfo& info);

inline constexpr const char* kUnsafeSubmodulePath = "Unsafe submodule path; manage it in a terminal";
inline constexpr const char* kSubmodulePathNotFound = "Submodule path not found";
inline constexpr const char* kLocalSubmoduleUrlsDisabled =
    "Local submodule URLs are disabled; set protocol.file.allow=always to allow them. Git refuses local submodule "
    "transport by default; to allow it for this repository only, run: git config protocol.file.allow always";
inline constexpr const char* kNoSubmodulesToUpdate = "No submodules to update";
inline constexpr const char* kSymlinkedSubmodulePath =
    "Submodule path '{}' passes through a symbolic link; refusing to update it";

// The state a status bit set (git_submodule_status) shows as.
std::string_view submodule_state(unsigned int status);

// True when libgit2 would reach `url` through the local transport: a file:// URL or a plain path (no scheme, not
// the scp-like host:path form).
bool is_local_submodule_url(std::string_view url);

// Refuses a local URL (after libgit2's resolution of relative URLs against `repo`) unless `repo`'s configuration
// sets protocol.file.allow, else protocol.allow, to "always".
GitResult<void> ensure_submodule_url_allowed(git_repository* repo, const char* url);

// Every submodule, in libgit2's order. Blocking.
GitResult<std::vector<SubmoduleInfo>> list_submodules(const std::string& repo_path);

// `git rm -- <path>` for the submodule at `path` (a repository-relative path as the page sent it). Blocking.
GitResult<void> submodule_remove(const std::string& repo_path, std::string_view path);

// Adds the submodule: `url` and `path` as the page sent them (trimmed here). Blocking.
GitResult<void> submodule_add(const std::string& repo_path, std::string_view url, std::string_view path,
                              const std::optional<ProviderToken>& token);

// Opens a submodule's repository after its update; git_submodule_open unless a test stands in.
using SubmoduleOpener = std::function<GitResult<RepositoryPtr>(git_submodule*)>;

struct SubmoduleUpdateRequest {
  std::optional<std::string> filter;  // index form of the one submodule to update; all when none
  bool init = true;
  bool recursive = true;
  std::optional<ProviderToken> token;
  SubmoduleOpener open;  // empty: git_submodule_open
};

// Updates the selected submodules of `repo` (and, with `recursive`, every submodule below them), appending one
// "path → abc1234" line per submodule to `entries`. Answers whether the filter selected a submodule (true without a
// filter).
GitResult<bool> update_submodules_recursive(git_repository* repo, const SubmoduleUpdateRequest& request,
                                            std::vector<std::string>& entries);

// The update command's body: `path` as the page sent it (none: every submodule). Answers the entries, one per line,
// or kNoSubmodulesToUpdate. Blocking.
GitResult<std::string> submodule_update(const std::string& repo_path, const std::optional<std::string>& path,
                                        SubmoduleUpdateRequest request);

}  // namespace ruvo::git
