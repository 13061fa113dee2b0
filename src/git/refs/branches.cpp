#include "git/refs/branches.hpp"

#include <git2.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/preflight.hpp"
#include "git/repo_objects.hpp"
#include "git/refs/worktree_check.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::uint32_t count32(size_t count) {
  return static_cast<std::uint32_t>(std::min<size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// ---- current branch -------------------------------------------------------------------------------------------

// The short name of the local branch HEAD is on, also when it has no commit yet. None when HEAD is detached or names
// anything but a local branch: a detached HEAD has no branch entry (the page labels that state from project open).
GitResult<std::optional<std::string>> current_branch_name(git_repository* repo) {
  auto head = head_reference(repo);
  if (!head) {
    if (head.error().code == GIT_ENOTFOUND) return std::nullopt;
    return std::unexpected(std::move(head.error()));
  }
  if (*head) {
    if (git_reference_is_branch(head->get()) != 1) return std::nullopt;
    std::string shorthand = git_reference_shorthand(head->get());
    if (!text::is_valid_utf8(shorthand)) return std::nullopt;
    return shorthand;
  }

  // Unborn: HEAD names a branch that has no reference yet.
  RUVO_ASSIGN_OR_RETURN(symbolic, acquire(git_reference_lookup, repo, "HEAD"));
  const char* target = git_reference_symbolic_target(symbolic->get());
  if (target == nullptr) return std::nullopt;
  const std::string_view name(target);
  if (!text::is_valid_utf8(name) || !starts_with(name, kHeadsPrefix)) return std::nullopt;
  return std::string(name.substr(kHeadsPrefix.size()));
}

// ---- upstream -------------------------------------------------------------------------------------------------

// Finds the upstream of each local branch from one configuration snapshot. The library's own upstream lookup copies
// the whole configuration and looks the remote up for every branch (with 5,000 tracking branches that is about
// 0.2 s and tens of MB per branch); this follows the same rules (remote "." means a local branch; otherwise the
// remote's first fetch refspec that matches the merge entry maps it) and hands anything out of the ordinary to the
// library itself, so answers and messages stay the library's.
class UpstreamFinder {
 public:
  explicit UpstreamFinder(git_repository* repo) : repo_(repo) {}

  GitResult<void> open() {
    RUVO_ASSIGN_OR_RETURN(snapshot, acquire(git_repository_config_snapshot, repo_));
    config_ = std::move(*snapshot);
    return {};
  }

  // The value of a configuration entry, or none when it is not set. A valueless entry reads as empty.
  GitResult<std::optional<std::string>> entry(const std::string& key) const {
    RUVO_ASSIGN_OR_RETURN(found, config_entry(config_.get(), key));
    if (!*found) return std::nullopt;
    return std::string((*found)->value != nullptr ? (*found)->value : "");
  }

  struct Found {
    ReferencePtr upstream;    // set when found
    std::string error;        // the library's message when configured but unavailable
    bool configured = false;  // either entry exists
  };

  // `branch_name` is the raw name under refs/heads/ (the configuration is keyed by those bytes).
  GitResult<Found> find(git_reference* branch, const std::string& branch_name) {
    RUVO_ASSIGN_OR_RETURN(remote, entry(fmt::format("branch.{}.remote", branch_name)));
    RUVO_ASSIGN_OR_RETURN(merge, entry(fmt::format("branch.{}.merge", branch_name)));
    Found found;
    if (!*remote && !*merge) return found;
    found.configured = true;

    GitResult<ReferencePtr> upstream = ReferencePtr();
    std::optional<std::string> tracking;
    if (*remote && *merge) tracking = tracking_name(**remote, **merge);
    if (!tracking && *remote && *merge && unmapped(**remote, **merge)) {
      // git pushes and pulls such a branch all the same but keeps no counts for it (a branch published from a
      // single-branch clone); the library's lookup fails without a message of its own.
      std::string_view branch_there = **merge;
      if (starts_with(branch_there, "refs/heads/")) branch_there.remove_prefix(11);
      const std::string named = fmt::format("{}/{}", **remote, branch_there);
      found.error = fmt::format("{} is not fetched into a remote-tracking branch here",
                                text::is_valid_utf8(named) ? named : std::string("the branch"));
      return found;
    }
    if (tracking) {
      // The library would look up the same name and fail with the same message.
      upstream = acquire(git_reference_lookup, repo_, tracking->c_str());
    } else {
      // Some failures of the library's lookup set no message: never show a stale one.
      git_error_clear();
      upstream = acquire(git_branch_upstream, static_cast<const git_reference*>(branch));
    }
    if (upstream) {
      found.upstream = std::move(*upstream);
    } else {
      found.error = upstream.error().message;
    }
    return found;
  }

 private:
  using Refspecs = std::vector<RefspecPtr>;

  // The upstream reference name when the plain rules settle it; none leaves the case to the library.
  std::optional<std::string> tracking_name(const std::string& remote, const std::string& merge) {
    if (remote.empty() || merge.empty()) return std::nullopt;
    if (remote == ".") return merge;
    const std::optional<Refspecs>& specs = fetch_refspecs(remote);
    if (!specs) return std::nullopt;
    for (const auto& spec : *specs) {
      if (git_refspec_src_matches(spec.get(), merge.c_str()) != 1) continue;
      Buf out;
      if (git_refspec_transform(&out, spec.get(), merge.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
      }
      return std::string(out.view());
    }
    return std::nullopt;
  }

  // Whether the remote is a plain one none of whose fetch refspecs maps the merge entry.
  bool unmapped(const std::string& remote, const std::string& merge) {
    if (remote.empty() || remote == "." || merge.empty()) return false;
    const std::optional<Refspecs>& specs = fetch_refspecs(remote);
    if (!specs) return false;
    for (const auto& spec : *specs) {
      if (git_refspec_src_matches(spec.get(), merge.c_str()) == 1) return false;
    }
    return true;
  }

  // A remote's fetch refspecs in configuration order, read once per listing from the snapshot (the library's remote
  // lookup scans and copies the configuration several times over). None when the remote is not a plain one: no URL,
  // an invalid name, or a refspec the library would widen first or that excludes (only refs/...:refs/... are used).
  const std::optional<Refspecs>& fetch_refspecs(const std::string& name) {
    auto it = remotes_.find(name);
    if (it == remotes_.end()) it = remotes_.emplace(name, read_fetch_refspecs(name)).first;
    return it->second;
  }

  std::optional<Refspecs> read_fetch_refspecs(const std::string& name) const {
    int valid = 0;
    if (git_remote_name_is_valid(&valid, name.c_str()) < 0 || valid != 1) {
      git_error_clear();
      return std::nullopt;
    }
    auto url = entry(fmt::format("remote.{}.url", name));
    if (!url || !*url || (*url)->empty()) return std::nullopt;

    std::vector<std::string> texts;
    const std::string key = fmt::format("remote.{}.fetch", name);
    auto collect = [](const git_config_entry* e, void* payload) -> int {
      if (e->value == nullptr) return -1;
      static_cast<std::vector<std::string>*>(payload)->emplace_back(e->value);
      return 0;
    };
    const int rc = git_config_get_multivar_foreach(config_.get(), key.c_str(), nullptr, collect, &texts);
    git_error_clear();
    if (rc < 0 && rc != GIT_ENOTFOUND) return std::nullopt;

    Refspecs specs;
    for (const auto& text : texts) {
      std::string_view plain = text;
      if (starts_with(plain, "+")) plain.remove_prefix(1);
      const size_t colon = plain.find(':');
      if (!starts_with(plain, "refs/") || colon == std::string_view::npos ||
          !starts_with(plain.substr(colon + 1), "refs/")) {
        return std::nullopt;
      }
      auto spec = acquire(git_refspec_parse, text.c_str(), 1);
      if (!spec) return std::nullopt;
      specs.push_back(std::move(*spec));
    }
    return specs;
  }

  git_repository* repo_;
  ConfigPtr config_;
  std::map<std::string, std::optional<Refspecs>> remotes_;
};

// Upstream name, counts and sync error of one local branch with a resolvable upstream.
void fill_upstream_state(git_repository* repo, git_reference* branch, git_reference* upstream, BranchInfo& info) {
  const char* upstream_name = nullptr;
  if (int rc = git_branch_name(&upstream_name, upstream); rc < 0) {
    info.sync_error = GitError::from_libgit2(rc).message;
  } else if (text::is_valid_utf8(upstream_name)) {
    info.upstream = upstream_name;
  }

  const git_oid* tip = git_reference_target(branch);
  const git_oid* upstream_tip = git_reference_target(upstream);
  if (tip == nullptr || upstream_tip == nullptr) {
    if (!info.sync_error) info.sync_error = "Could not resolve the branch or upstream commit";
    return;
  }
  size_t ahead = 0;
  size_t behind = 0;
  if (int rc = git_graph_ahead_behind(&ahead, &behind, repo, tip, upstream_tip); rc < 0) {
    std::string message = GitError::from_libgit2(rc).message;
    if (!info.sync_error) info.sync_error = std::move(message);
    return;
  }
  info.ahead = count32(ahead);
  info.behind = count32(behind);
}

// ---- records --------------------------------------------------------------------------------------------------

std::string tip_summary(git_reference* ref) {
  auto commit = peel_to_commit(ref);
  if (!commit) return {};
  // The raw message: the prettified one drops leading line ends, which would promote a later line to the summary.
  const char* message = git_commit_message_raw(commit->get());
  if (message == nullptr || !text::is_valid_utf8(message)) return {};
  return std::string(first_line(message));
}

std::string full_name_of(git_reference* ref) {
  const char* name = git_reference_name(ref);
  return text::is_valid_utf8(name) ? std::string(name) : std::string();
}

// Walks one kind of branch in the library's order; `visit` gets each reference and answers an error to stop.
template <typename Visit>
GitResult<void> for_each_branch(git_repository* repo, git_branch_t kind, Visit&& visit) {
  RUVO_ASSIGN_OR_RETURN(iterator, acquire(git_branch_iterator_new, repo, kind));
  while (true) {
    git_branch_t type{};
    RUVO_ASSIGN_OR_RETURN(ref, acquire_unless(GIT_ITEROVER, git_branch_next, &type, iterator->get()));
    if (!*ref) return {};
    RUVO_RETURN_IF_ERROR(visit(ref->get()));
  }
}

GitResult<void> list_local(git_repository* repo, const std::optional<std::string>& current,
                           std::vector<BranchInfo>& out) {
  UpstreamFinder upstreams(repo);
  RUVO_RETURN_IF_ERROR(upstreams.open());
  return for_each_branch(repo, GIT_BRANCH_LOCAL, [&](git_reference* ref) -> GitResult<void> {
    const char* raw_name = nullptr;
    if (int rc = git_branch_name(&raw_name, ref); rc < 0) return failure(rc);
    const std::string branch_name = raw_name;

    BranchInfo info;
    info.name = text::is_valid_utf8(branch_name) ? branch_name : "unnamed";
    info.full_name = full_name_of(ref);

    RUVO_ASSIGN_OR_RETURN(found, upstreams.find(ref, branch_name));
    if (found->upstream) {
      fill_upstream_state(repo, ref, found->upstream.get(), info);
    } else if (found->configured) {
      info.sync_error = fmt::format("Configured upstream is unavailable: {}", found->error);
    }

    info.last_commit = tip_summary(ref);
    info.is_head = current && *current == info.name;
    out.push_back(std::move(info));
    return {};
  });
}

GitResult<void> list_remote(git_repository* repo, std::vector<BranchInfo>& out) {
  return for_each_branch(repo, GIT_BRANCH_REMOTE, [&](git_reference* ref) -> GitResult<void> {
    // A remote's HEAD pointer (refs/remotes/origin/HEAD) is not a branch of its own.
    if (git_reference_type(ref) == GIT_REFERENCE_SYMBOLIC) {
      const char* target = git_reference_symbolic_target(ref);
      if (target != nullptr && text::is_valid_utf8(target)) return {};
    }
    const char* raw_name = nullptr;
    if (int rc = git_branch_name(&raw_name, ref); rc < 0) return failure(rc);
    if (!text::is_valid_utf8(raw_name)) return {};

    BranchInfo info;
    info.name = raw_name;
    info.full_name = full_name_of(ref);
    info.is_remote = true;
    info.last_commit = tip_summary(ref);
    out.push_back(std::move(info));
    return {};
  });
}

// ---- deletion -------------------------------------------------------------------------------------------------

// A configuration value as text; unset, unreadable or not UTF-8 all count as absent.
std::optional<std::string> utf8_config_string(git_config* config, const std::string& key) {
  auto value = config_string(config, key);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The commit the branch must be contained in for a safe deletion: its upstream's tip, or HEAD's without one.
GitResult<git_oid> comparison_commit(git_repository* repo, git_reference* branch, const std::string& branch_name) {
  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config, repo));
  const bool has_remote = utf8_config_string(config->get(), fmt::format("branch.{}.remote", branch_name)).has_value();
  const bool has_merge = utf8_config_string(config->get(), fmt::format("branch.{}.merge", branch_name)).has_value();

  if (has_remote != has_merge) {
    return refuse(fmt::format("Branch '{}' has incomplete upstream configuration; refusing safe deletion", branch_name));
  }
  if (has_remote) {
    auto upstream = acquire(git_branch_upstream, static_cast<const git_reference*>(branch));
    if (!upstream) {
      return refuse(fmt::format("Cannot resolve the configured upstream for '{}'; refusing safe deletion: {}",
                                 branch_name, upstream.error().message));
    }
    const git_oid* tip = git_reference_target(upstream->get());
    if (tip == nullptr) {
      return refuse(
          fmt::format("Cannot determine the configured upstream tip for '{}'; refusing safe deletion", branch_name));
    }
    return *tip;
  }

  auto head = acquire(git_repository_head, repo);
  const git_oid* tip = head ? git_reference_target(head->get()) : nullptr;
  if (tip == nullptr) return refuse("Cannot determine HEAD commit; refusing safe deletion");
  return *tip;
}

}  // namespace

std::string_view first_line(std::string_view message) {
  const size_t lf = message.find('\n');
  if (lf == std::string_view::npos) return message;
  std::string_view line = message.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

RUVO_JSON_RECORD(BranchInfo, name, full_name, is_remote, is_head, upstream, ahead, behind, sync_error, last_commit)

GitResult<std::vector<BranchInfo>> get_branches(const std::string& repo_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));

  RUVO_ASSIGN_OR_RETURN(current, current_branch_name(repo->get()));

  std::vector<BranchInfo> branches;
  RUVO_RETURN_IF_ERROR(list_local(repo->get(), *current, branches));

  // A branch without a commit yet (a new repository, an orphan branch) has no reference to list.
  const bool listed_current =
      std::any_of(branches.begin(), branches.end(), [](const BranchInfo& b) { return b.is_head; });
  if (*current && !listed_current) {
    BranchInfo unborn;
    unborn.name = **current;
    unborn.full_name = std::string(kHeadsPrefix) + **current;
    unborn.is_head = true;
    branches.push_back(std::move(unborn));
  }

  RUVO_RETURN_IF_ERROR(list_remote(repo->get(), branches));
  return branches;
}

GitResult<void> delete_branch(const std::string& repo_path, std::string_view branch_name, bool force) {
  if (branch_name.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  const std::string name(branch_name);

  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), "delete a branch"));

  RUVO_ASSIGN_OR_RETURN(branch, acquire(git_branch_lookup, repo->get(), name.c_str(), GIT_BRANCH_LOCAL));

  const std::string checked_out = fmt::format("Cannot delete branch '{}': it is checked out in a worktree", name);
  const int is_head = git_branch_is_head(branch->get());
  if (is_head < 0) git_error_clear();
  if (is_head == 1) return refuse(checked_out);
  RUVO_ASSIGN_OR_RETURN(elsewhere, ensure_branch_not_checked_out_elsewhere(repo->get(), name));
  if (*elsewhere) return refuse(checked_out);

  if (!force) {
    const git_oid* tip = git_reference_target(branch->get());
    if (tip == nullptr) return refuse("Cannot determine the branch tip; refusing safe deletion");
    const git_oid branch_tip = *tip;

    RUVO_ASSIGN_OR_RETURN(comparison, comparison_commit(repo->get(), branch->get(), name));
    bool merged = git_oid_equal(&branch_tip, &*comparison) == 1;
    if (!merged) {
      const int descendant = git_graph_descendant_of(repo->get(), &*comparison, &branch_tip);
      if (descendant < 0) git_error_clear();
      merged = descendant == 1;
    }
    if (!merged) {
      return refuse(fmt::format(
          "Branch '{}' is not fully merged into its upstream or HEAD; delete with force to remove it anyway", name));
    }
  }
  return check(git_branch_delete(branch->get()));
}

}  // namespace ruvo::git
