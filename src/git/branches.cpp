#include "git/branches.hpp"

#include <git2.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/preflight.hpp"
#include "git/worktree_check.hpp"
#include "text.hpp"

namespace ruvo::git {
namespace {

using ConfigEntryPtr = Handle<git_config_entry, git_config_entry_free>;
using RefspecPtr = Handle<git_refspec, git_refspec_free>;

constexpr std::string_view kHeadsPrefix = "refs/heads/";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::uint32_t count32(size_t count) {
  return static_cast<std::uint32_t>(std::min<size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// The library's message alone, for sentences that embed it without the class and code suffixes.
std::string library_message(int rc) { return GitError::from_libgit2(rc).message; }

// ---- current branch -------------------------------------------------------------------------------------------

// The short name of the local branch HEAD is on, also when it has no commit yet. None when HEAD is detached or names
// anything but a local branch: a detached HEAD has no branch entry (the page labels that state from project open).
GitResult<std::optional<std::string>> current_branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  const int rc = git_repository_head(&raw, repo);
  if (rc == 0) {
    ReferencePtr head(raw);
    if (git_reference_is_branch(head.get()) != 1) return std::nullopt;
    std::string shorthand = git_reference_shorthand(head.get());
    if (!text::is_valid_utf8(shorthand)) return std::nullopt;
    return shorthand;
  }
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return std::nullopt;
  }
  if (rc != GIT_EUNBORNBRANCH) return std::unexpected(GitError::from_libgit2(rc));
  git_error_clear();

  if (int lookup = git_reference_lookup(&raw, repo, "HEAD"); lookup < 0) {
    return std::unexpected(GitError::from_libgit2(lookup));
  }
  ReferencePtr symbolic(raw);
  const char* target = git_reference_symbolic_target(symbolic.get());
  if (target == nullptr) return std::nullopt;
  const std::string_view name(target);
  if (!text::is_valid_utf8(name) || !starts_with(name, kHeadsPrefix)) return std::nullopt;
  return std::string(name.substr(kHeadsPrefix.size()));
}

// ---- upstream -------------------------------------------------------------------------------------------------

// Finds the upstream of each local branch from one configuration snapshot. The library's own upstream lookup copies
// the whole configuration and looks the remote up for every branch (with 5,000 tracking branches that is about
// 0.2 s and tens of MB per branch); this follows the same rules (remote "." means a local branch; otherwise the remote's first fetch refspec that matches
// the merge entry maps it) and hands anything out of the ordinary to the library itself, so answers and messages
// stay the library's.
class UpstreamFinder {
 public:
  explicit UpstreamFinder(git_repository* repo) : repo_(repo) {}

  GitResult<void> open() {
    git_config* raw = nullptr;
    if (int rc = git_repository_config_snapshot(&raw, repo_); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
    config_.reset(raw);
    return {};
  }

  // The value of a configuration entry, or none when it is not set. A valueless entry reads as empty.
  GitResult<std::optional<std::string>> entry(const std::string& key) const {
    git_config_entry* raw = nullptr;
    const int rc = git_config_get_entry(&raw, config_.get(), key.c_str());
    if (rc == GIT_ENOTFOUND) {
      git_error_clear();
      return std::nullopt;
    }
    if (rc < 0) return std::unexpected(GitError::from_libgit2(rc));
    ConfigEntryPtr owned(raw);
    return std::string(owned->value != nullptr ? owned->value : "");
  }

  struct Found {
    ReferencePtr upstream;     // set when found
    std::string error;         // the library's message when configured but unavailable
    bool configured = false;   // either entry exists
  };

  // `branch_name` is the raw name under refs/heads/ (the configuration is keyed by those bytes).
  GitResult<Found> find(git_reference* branch, const std::string& branch_name) {
    auto remote = entry(fmt::format("branch.{}.remote", branch_name));
    if (!remote) return std::unexpected(remote.error());
    auto merge = entry(fmt::format("branch.{}.merge", branch_name));
    if (!merge) return std::unexpected(merge.error());
    Found found;
    if (!*remote && !*merge) return found;
    found.configured = true;

    if (*remote && *merge) {
      if (auto tracking = tracking_name(**remote, **merge)) {
        // The library would look up the same name and fail with the same message.
        git_reference* raw = nullptr;
        if (int rc = git_reference_lookup(&raw, repo_, tracking->c_str()); rc < 0) {
          found.error = library_message(rc);
        } else {
          found.upstream.reset(raw);
        }
        return found;
      }
    }

    // Some failures of the library's lookup set no message: never show a stale one.
    git_error_clear();
    git_reference* raw = nullptr;
    if (int rc = git_branch_upstream(&raw, branch); rc < 0) {
      found.error = library_message(rc);
    } else {
      found.upstream.reset(raw);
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
    if (!url || !*url || (*url)->empty()) {
      git_error_clear();
      return std::nullopt;
    }

    std::vector<std::string> texts;
    const std::string key = fmt::format("remote.{}.fetch", name);
    auto collect = [](const git_config_entry* e, void* payload) -> int {
      if (e->value == nullptr) return -1;
      static_cast<std::vector<std::string>*>(payload)->emplace_back(e->value);
      return 0;
    };
    if (const int rc = git_config_get_multivar_foreach(config_.get(), key.c_str(), nullptr, collect, &texts);
        rc < 0 && rc != GIT_ENOTFOUND) {
      git_error_clear();
      return std::nullopt;
    }
    git_error_clear();

    Refspecs specs;
    for (const auto& text : texts) {
      std::string_view plain = text;
      if (starts_with(plain, "+")) plain.remove_prefix(1);
      const size_t colon = plain.find(':');
      if (!starts_with(plain, "refs/") || colon == std::string_view::npos ||
          !starts_with(plain.substr(colon + 1), "refs/")) {
        return std::nullopt;
      }
      git_refspec* raw = nullptr;
      if (git_refspec_parse(&raw, text.c_str(), 1) < 0) {
        git_error_clear();
        return std::nullopt;
      }
      specs.emplace_back(raw);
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
    info.sync_error = library_message(rc);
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
    const std::string message = library_message(rc);
    if (!info.sync_error) info.sync_error = message;
    return;
  }
  info.ahead = count32(ahead);
  info.behind = count32(behind);
}

// ---- records --------------------------------------------------------------------------------------------------

std::string tip_summary(git_reference* ref) {
  git_object* raw = nullptr;
  if (git_reference_peel(&raw, ref, GIT_OBJECT_COMMIT) < 0) {
    git_error_clear();
    return {};
  }
  ObjectPtr commit(raw);
  // The raw message: the prettified one drops leading line ends, which would promote a later line to the summary.
  const char* message = git_commit_message_raw(reinterpret_cast<const git_commit*>(commit.get()));
  if (message == nullptr || !text::is_valid_utf8(message)) return {};
  return std::string(first_line(message));
}

std::string full_name_of(git_reference* ref) {
  const char* name = git_reference_name(ref);
  return text::is_valid_utf8(name) ? std::string(name) : std::string();
}

// Walks one kind of branch; `visit` gets each reference and answers an error to stop.
template <typename Visit>
GitResult<void> for_each_branch(git_repository* repo, git_branch_t kind, Visit&& visit) {
  git_branch_iterator* raw_iterator = nullptr;
  if (int rc = git_branch_iterator_new(&raw_iterator, repo, kind); rc < 0) {
    return std::unexpected(GitError::from_libgit2(rc));
  }
  BranchIteratorPtr iterator(raw_iterator);
  while (true) {
    git_reference* raw = nullptr;
    git_branch_t type{};
    const int rc = git_branch_next(&raw, &type, iterator.get());
    if (rc == GIT_ITEROVER) {
      git_error_clear();
      return {};
    }
    if (rc < 0) return std::unexpected(GitError::from_libgit2(rc));
    ReferencePtr ref(raw);
    if (auto visited = visit(ref.get()); !visited) return visited;
  }
}

GitResult<void> list_local(git_repository* repo, const std::optional<std::string>& current,
                           std::vector<BranchInfo>& out) {
  UpstreamFinder upstreams(repo);
  if (auto opened = upstreams.open(); !opened) return opened;
  return for_each_branch(repo, GIT_BRANCH_LOCAL, [&](git_reference* ref) -> GitResult<void> {
    const char* raw_name = nullptr;
    if (int rc = git_branch_name(&raw_name, ref); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
    const std::string branch_name = raw_name;

    BranchInfo info;
    info.name = text::is_valid_utf8(branch_name) ? branch_name : "unnamed";
    info.full_name = full_name_of(ref);

    auto found = upstreams.find(ref, branch_name);
    if (!found) return std::unexpected(found.error());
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
    if (int rc = git_branch_name(&raw_name, ref); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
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

GitError refusal(std::string sentence) { return GitError::plain(std::move(sentence)); }

// A configuration value as text; unset, unreadable or not UTF-8 all count as absent.
std::optional<std::string> config_string(git_config* config, const std::string& key) {
  Buf value;
  if (git_config_get_string_buf(&value, config, key.c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  if (!text::is_valid_utf8(value.view())) return std::nullopt;
  return std::string(value.view());
}

// The commit the branch must be contained in for a safe deletion: its upstream's tip, or HEAD's without one.
GitResult<git_oid> comparison_commit(git_repository* repo, git_reference* branch, const std::string& branch_name) {
  git_config* raw_config = nullptr;
  if (int rc = git_repository_config(&raw_config, repo); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  ConfigPtr config(raw_config);
  const bool has_remote = config_string(config.get(), fmt::format("branch.{}.remote", branch_name)).has_value();
  const bool has_merge = config_string(config.get(), fmt::format("branch.{}.merge", branch_name)).has_value();

  if (has_remote != has_merge) {
    return std::unexpected(refusal(
        fmt::format("Branch '{}' has incomplete upstream configuration; refusing safe deletion", branch_name)));
  }
  if (has_remote) {
    git_reference* raw = nullptr;
    if (int rc = git_branch_upstream(&raw, branch); rc < 0) {
      return std::unexpected(refusal(fmt::format(
          "Cannot resolve the configured upstream for '{}'; refusing safe deletion: {}", branch_name,
          library_message(rc))));
    }
    ReferencePtr upstream(raw);
    const git_oid* tip = git_reference_target(upstream.get());
    if (tip == nullptr) {
      return std::unexpected(refusal(fmt::format(
          "Cannot determine the configured upstream tip for '{}'; refusing safe deletion", branch_name)));
    }
    return *tip;
  }

  git_reference* raw = nullptr;
  if (int rc = git_repository_head(&raw, repo); rc < 0) {
    git_error_clear();
    return std::unexpected(refusal("Cannot determine HEAD commit; refusing safe deletion"));
  }
  ReferencePtr head(raw);
  const git_oid* tip = git_reference_target(head.get());
  if (tip == nullptr) return std::unexpected(refusal("Cannot determine HEAD commit; refusing safe deletion"));
  return *tip;
}

GitResult<void> delete_reference(git_reference* branch) {
  if (int rc = git_branch_delete(branch); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  return {};
}

}  // namespace

std::string_view first_line(std::string_view message) {
  const size_t lf = message.find('\n');
  if (lf == std::string_view::npos) return message;
  std::string_view line = message.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Json to_json(const BranchInfo& branch) {
  Json out = Json::object();
  out["name"] = branch.name;
  out["full_name"] = branch.full_name;
  out["is_remote"] = branch.is_remote;
  out["is_head"] = branch.is_head;
  out["upstream"] = branch.upstream ? Json(*branch.upstream) : Json(nullptr);
  out["ahead"] = branch.ahead;
  out["behind"] = branch.behind;
  out["sync_error"] = branch.sync_error ? Json(*branch.sync_error) : Json(nullptr);
  out["last_commit"] = branch.last_commit;
  return out;
}

Json to_json(const std::vector<BranchInfo>& branches) {
  Json out = Json::array();
  for (const auto& branch : branches) out.push_back(to_json(branch));
  return out;
}

GitResult<std::vector<BranchInfo>> get_branches(const std::string& repo_path) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());

  auto current = current_branch_name(repo->get());
  if (!current) return std::unexpected(current.error());

  std::vector<BranchInfo> branches;
  if (auto listed = list_local(repo->get(), *current, branches); !listed) return std::unexpected(listed.error());

  // A branch without a commit yet (a new repository, an orphan branch) has no reference to list.
  const bool listed_current =
      std::any_of(branches.begin(), branches.end(), [&](const BranchInfo& b) { return b.is_head; });
  if (*current && !listed_current) {
    BranchInfo unborn;
    unborn.name = **current;
    unborn.full_name = std::string(kHeadsPrefix) + **current;
    unborn.is_head = true;
    branches.push_back(std::move(unborn));
  }

  if (auto listed = list_remote(repo->get(), branches); !listed) return std::unexpected(listed.error());
  return branches;
}

GitResult<void> delete_branch(const std::string& repo_path, std::string_view branch_name, bool force) {
  if (branch_name.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  const std::string name(branch_name);

  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  if (auto ready = ensure_no_operation_in_progress(repo->get(), "delete a branch"); !ready) return ready;

  git_reference* raw = nullptr;
  if (int rc = git_branch_lookup(&raw, repo->get(), name.c_str(), GIT_BRANCH_LOCAL); rc < 0) {
    return std::unexpected(GitError::from_libgit2(rc));
  }
  ReferencePtr branch(raw);

  const GitError checked_out = refusal(fmt::format("Cannot delete branch '{}': it is checked out in a worktree", name));
  const int is_head = git_branch_is_head(branch.get());
  if (is_head < 0) git_error_clear();
  if (is_head == 1) return std::unexpected(checked_out);
  auto elsewhere = ensure_branch_not_checked_out_elsewhere(repo->get(), name);
  if (!elsewhere) return std::unexpected(elsewhere.error());
  if (*elsewhere) return std::unexpected(checked_out);

  if (force) return delete_reference(branch.get());

  const git_oid* tip = git_reference_target(branch.get());
  if (tip == nullptr) return std::unexpected(refusal("Cannot determine the branch tip; refusing safe deletion"));
  const git_oid branch_tip = *tip;

  auto comparison = comparison_commit(repo->get(), branch.get(), name);
  if (!comparison) return std::unexpected(comparison.error());

  bool merged = git_oid_equal(&branch_tip, &*comparison) == 1;
  if (!merged) {
    const int descendant = git_graph_descendant_of(repo->get(), &*comparison, &branch_tip);
    if (descendant < 0) git_error_clear();
    merged = descendant == 1;
  }
  if (!merged) {
    return std::unexpected(refusal(fmt::format(
        "Branch '{}' is not fully merged into its upstream or HEAD; delete with force to remove it anyway", name)));
  }
  return delete_reference(branch.get());
}

}  // namespace ruvo::git
