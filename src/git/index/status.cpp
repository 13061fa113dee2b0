#include "git/index/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <git2/sys/repository.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "git/buffers.hpp"
#include "git/diff/diff.hpp"
#include "git/git_manager.hpp"
#include "git/filter_drivers.hpp"
#include "git/handles.hpp"
#include "git/index/index_file.hpp"
#include "git/index/index_refresh.hpp"
#include "git/index/worktree_scan.hpp"
#include "git/pattern_files.hpp"
#include "git/repo_objects.hpp"
#include "git/repo_paths.hpp"
#include "platform/file_io.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "platform/processors.hpp"

namespace ruvo::git {
namespace {

constexpr std::uint32_t kGitlinkMode = 0160000;

// Paths of the registered submodules, read anew each call. A failure to list them leaves the list empty.
std::vector<std::string> registered_submodule_paths(git_repository* repo) {
  std::vector<std::string> names;
  auto collect = [](git_submodule*, const char* name, void* payload) -> int {
    try {
      static_cast<std::vector<std::string>*>(payload)->emplace_back(name);
      return 0;
    } catch (...) {
      return -1;  // nothing unwinds through libgit2; the list counts as not listed
    }
  };
  if (git_submodule_foreach(repo, collect, &names) < 0) {
    git_error_clear();
    return {};
  }
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) {
    auto submodule = acquire(git_submodule_lookup, repo, name.c_str());
    if (!submodule) return {};
    paths.push_back(text::to_utf8_lossy(git_submodule_path(submodule->get())));
  }
  return paths;
}

// The registered submodule paths, listed on first use only: listing them reads the index and walks HEAD's whole
// tree, which a clean status never needs.
class SubmodulePaths {
 public:
  SubmodulePaths(git_repository* repo, bool known_empty) : repo_(repo) {
    if (known_empty) paths_.emplace();
  }
  const std::vector<std::string>& get() {
    if (!paths_) paths_ = registered_submodule_paths(repo_);
    return *paths_;
  }

 private:
  git_repository* repo_;
  std::optional<std::vector<std::string>> paths_;
};

bool is_gitlink(const git_diff_delta* delta) {
  return delta != nullptr && (delta->new_file.mode == kGitlinkMode || delta->old_file.mode == kGitlinkMode);
}

bool is_submodule_entry(const git_status_entry& entry, std::string_view path_text, SubmodulePaths& submodule_paths) {
  if (is_gitlink(entry.head_to_index) || is_gitlink(entry.index_to_workdir)) return true;
  for (const auto& path : submodule_paths.get()) {
    if (path == path_text) return true;
  }
  return false;
}

// The path on the index side after the change.
const char* entry_path(const git_status_entry& entry) {
  if (entry.head_to_index != nullptr) return entry.head_to_index->new_file.path;
  if (entry.index_to_workdir != nullptr) return entry.index_to_workdir->old_file.path;
  return nullptr;
}

const char* index_type(unsigned int status) {
  if (status & GIT_STATUS_INDEX_NEW) return "index_added";
  // A rename with edits also carries the modified flag; it is still shown as the rename it is.
  if (status & GIT_STATUS_INDEX_RENAMED) return "index_renamed";
  if (status & GIT_STATUS_INDEX_MODIFIED) return "index_modified";
  if (status & GIT_STATUS_INDEX_DELETED) return "index_deleted";
  if (status & GIT_STATUS_INDEX_TYPECHANGE) return "index_typechanged";
  return nullptr;
}

const char* workdir_type(unsigned int status) {
  if (status & GIT_STATUS_WT_NEW) return "untracked";
  if (status & GIT_STATUS_WT_RENAMED) return "wt_renamed";
  if (status & GIT_STATUS_WT_MODIFIED) return "wt_modified";
  if (status & GIT_STATUS_WT_DELETED) return "wt_deleted";
  if (status & GIT_STATUS_WT_TYPECHANGE) return "wt_typechanged";
  return nullptr;
}

// Paths a sparse checkout leaves out (skip-worktree) are never compared with the work tree, as git does; libgit2
// reports them deleted, which would invite committing their deletion.
bool outside_sparse_checkout(git_index* index, const git_status_entry& entry) {
  if (index == nullptr || entry.index_to_workdir == nullptr || entry.index_to_workdir->old_file.path == nullptr ||
      (entry.status & (GIT_STATUS_WT_NEW | GIT_STATUS_WT_RENAMED))) {
    return false;
  }
  const git_index_entry* indexed = git_index_get_bypath(index, entry.index_to_workdir->old_file.path, 0);
  return indexed != nullptr && (indexed->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE);
}

// libgit2 passes over a FIFO, socket or device in the work tree, so a tracked file replaced by one reads as deleted.
// git takes it for a file of unknown content: a file entry modified, a link entry changed in type.
const char* special_file_type(const git_status_entry& entry, const char* workdir) {
  const git_diff_delta* delta = entry.index_to_workdir;
  if (workdir == nullptr || delta == nullptr || delta->old_file.path == nullptr) return nullptr;
  struct stat st {};
  if (::lstat((std::string(workdir) + delta->old_file.path).c_str(), &st) != 0 || S_ISREG(st.st_mode) ||
      S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
    return nullptr;
  }
  if (delta->old_file.mode == GIT_FILEMODE_LINK) return "wt_typechanged";
  return delta->old_file.mode == GIT_FILEMODE_BLOB || delta->old_file.mode == GIT_FILEMODE_BLOB_EXECUTABLE
             ? "wt_modified"
             : nullptr;
}

void append_entries(const git_status_entry& entry, SubmodulePaths& submodule_paths, git_index* index,
                    const char* workdir, std::vector<StatusEntry>& out) {
  const char* raw_path = entry_path(entry);
  if (raw_path == nullptr) return;
  const std::string_view path(raw_path);
  const bool utf8 = text::is_valid_utf8(path);
  std::string path_text = path_display(path);
  const char* kind = !utf8                                                      ? "unsupported_path"
                     : is_submodule_entry(entry, path_text, submodule_paths) ? "submodule"
                                                                              : "file";
  if (entry.status & GIT_STATUS_CONFLICTED) {
    out.push_back({std::move(path_text), "conflict", kind});
    return;
  }
  if (const char* type = index_type(entry.status)) {
    out.push_back({path_text, type, kind});
    if (std::string_view(type) == "index_renamed" && entry.head_to_index != nullptr &&
        entry.head_to_index->old_file.path != nullptr) {
      const std::string_view old_path(entry.head_to_index->old_file.path);
      std::string old_text = path_display(old_path);
      if (old_text != path_text) {
        out.push_back({std::move(old_text), "index_deleted", text::is_valid_utf8(old_path) ? kind : "unsupported_path"});
      }
    }
  }
  if (const char* type = workdir_type(entry.status); type && !outside_sparse_checkout(index, entry)) {
    if (entry.status & GIT_STATUS_WT_DELETED) {
      if (const char* special = special_file_type(entry, workdir)) type = special;
    }
    out.push_back({std::move(path_text), type, kind});
  }
}

git_status_options base_status_options() {
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  return options;
}

// The tree HEAD names, or none (unborn branch, HEAD not at a commit).
std::optional<git_oid> head_tree_id(git_repository* repo) {
  git_oid commit_id;
  if (git_reference_name_to_id(&commit_id, repo, "HEAD") < 0) {
    git_error_clear();
    return std::nullopt;
  }
  auto commit = acquire(git_commit_lookup, repo, &commit_id);
  if (!commit) return std::nullopt;
  return *git_commit_tree_id(commit->get());
}

bool same_checksum(git_index* index, const IndexFileFacts& facts) {
  const git_oid* loaded = git_index_checksum(index);
  return loaded != nullptr && std::memcmp(loaded->id, facts.checksum.data(), facts.checksum.size()) == 0;
}

// When the index's cached tree is HEAD's tree and describes every entry, HEAD and the index cannot differ, and the
// head-to-index half of the status (every tree of HEAD read and compared) is left out.
bool index_matches_head(git_repository* repo, git_index* index, const std::optional<IndexFileFacts>& facts) {
  if (!facts || !same_checksum(index, *facts)) return false;
  const auto cached = complete_cache_tree(*facts);
  if (!cached) return false;
  const auto head = head_tree_id(repo);
  return head && git_oid_equal(&*head, &*cached);
}

struct StatusScope {
  unsigned int flags = 0;  // rename flags
  git_status_show_t show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  std::vector<std::string> names;  // top-level names the list is limited to; empty: the whole repository
};

// One status list over the index libgit2 holds for `repo`. With `refresh_index` libgit2 brings stale stat data up
// to date in that index and writes it (used with a private copy only); otherwise the loaded index is used as is.
GitResult<StatusListPtr> status_list(git_repository* repo, const StatusScope& scope, bool refresh_index) {
  git_status_options options = base_status_options();
  options.flags |= scope.flags;
  options.flags |= refresh_index ? GIT_STATUS_OPT_UPDATE_INDEX : GIT_STATUS_OPT_NO_REFRESH;
  options.show = scope.show;
  std::vector<std::string> folders;
  std::vector<char*> pathspec;
  if (!scope.names.empty()) {
    // Each name both as itself and as a folder: libgit2's sorted path list only finds "a/x" under "a" when no
    // neighbour such as "a.b" sorts between them, and it always finds it under "a/".
    folders.reserve(scope.names.size());
    for (const auto& name : scope.names) {
      folders.push_back(name + "/");
      pathspec.push_back(const_cast<char*>(name.c_str()));
      pathspec.push_back(folders.back().data());
    }
    options.pathspec.strings = pathspec.data();
    options.pathspec.count = pathspec.size();
    options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  }
  return acquire(git_status_list_new, repo, &options);
}

std::optional<std::string> index_file_path(git_repository* repo) {
  Buf path;
  if (git_repository_item_path(&path, repo, GIT_REPOSITORY_ITEM_INDEX) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  return std::string(path.view());
}

struct ConfigRules {
  bool ignore_case = false;
  StatCompareRules stat;
};

ConfigRules read_config_rules(git_repository* repo) {
  ConfigRules rules;
  auto config = acquire(git_repository_config_snapshot, repo);
  if (!config) {
    rules.ignore_case = true;  // unknown: keep to the plain path
    return rules;
  }
  int ignore_case = 0;
  if (git_config_get_bool(&ignore_case, config->get(), "core.ignorecase") < 0) {
    git_error_clear();
    ignore_case = 0;
  }
  rules.ignore_case = ignore_case != 0;
  rules.stat = stat_compare_rules(config->get());
  return rules;
}

// The lists of one status, with their libgit2 entries in the order of a single whole-repository list.
struct CollectedStatus {
  std::vector<RepositoryPtr> repos;  // worker repositories; released after their lists
  std::vector<StatusListPtr> lists;
  std::vector<const git_status_entry*> ordered;
  bool no_submodules = false;  // nothing can be registered as a submodule (see without_submodules)

  void add_in_order(StatusListPtr list) {
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_status_entry* entry = git_status_byindex(list.get(), i);
      if (entry == nullptr) break;
      ordered.push_back(entry);
    }
    lists.push_back(std::move(list));
  }
};

// The pattern files of the folders holding entries of `index`, then the search for those of the untracked folders
// beside the lists that walk into them (replacing one started for an earlier index).
void guard_pattern_files_for_lists(git_repository* repo, git_index* index,
                                   std::optional<PatternFileSearch>& untracked_patterns) {
  auto indexed = guard_pattern_files_of_index(repo, index);
  untracked_patterns.reset();
  if (const char* workdir = git_repository_workdir(repo)) untracked_patterns.emplace(workdir, std::move(indexed));
}

// One thread over the whole repository, through a private copy of the index so that stale stat data is refreshed
// and written back (as `git status` does). Without a usable copy the status is read as it is.
GitResult<CollectedStatus> refreshing_status(RepositoryPtr& repo, const std::string& repo_path,
                                             const std::optional<std::string>& index_path, unsigned int flags,
                                             std::optional<PatternFileSearch>& untracked_patterns) {
  if (index_path) {
    if (auto copy = PrivateIndex::create(*index_path)) {
      copy->mark_racily_clean(git_repository_workdir(repo.get()));
      if (git_repository_set_index(repo.get(), copy->index()) == 0) {
        guard_pattern_files_for_lists(repo.get(), copy->index(), untracked_patterns);
        RUVO_RETURN_IF_ERROR(check_submodule_git_links(repo.get(), copy->index()));
        StatusScope scope{flags};
        if (index_matches_head(repo.get(), copy->index(), copy->facts())) scope.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
        auto list = status_list(repo.get(), scope, true);
        if (list) {
          copy->publish(repo.get(), copy->facts() ? complete_cache_tree(*copy->facts()) : std::nullopt);
          CollectedStatus collected;
          collected.add_in_order(std::move(*list));
          return collected;
        }
        // A filter driver that failed or was stopped fails the status itself: reading again without the copy would
        // run the drivers again, and after a stop answer with whichever driver came first.
        if (list.error().klass == GIT_ERROR_FILTER || is_filter_refusal(list.error().message)) {
          return std::unexpected(std::move(list.error()));
        }
      }
      git_error_clear();
      // The copy could not be used (a read-only .git folder, a full disk): read the status without refreshing.
      RUVO_ASSIGN_OR_RETURN(reopened, open_repo(repo_path));
      repo = std::move(*reopened);
    }
  }
  RUVO_ASSIGN_OR_RETURN(index, current_index(repo.get()));
  RUVO_RETURN_IF_ERROR(check_submodule_git_links(repo.get(), index->get()));
  if (const char* workdir = git_repository_workdir(repo.get()); workdir != nullptr && !untracked_patterns) {
    untracked_patterns.emplace(workdir, "");  // the folders of this index were not gathered: the whole tree
  }
  std::optional<IndexFileFacts> facts;
  if (index_path) {
    struct stat st;
    if (auto fd = platform::open_file(*index_path, O_RDONLY); fd && ::fstat(fd->get(), &st) == 0) {
      if (auto bytes = platform::read_exactly(fd->get(), static_cast<std::size_t>(st.st_size))) {
        facts = parse_verified_index_file(*bytes);
      }
    }
  }
  StatusScope scope{flags};
  if (index_matches_head(repo.get(), index->get(), facts)) scope.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  RUVO_ASSIGN_OR_RETURN(list, status_list(repo.get(), scope, false));
  CollectedStatus collected;
  collected.add_in_order(std::move(*list));
  return collected;
}

// A piece of the status work: the paths one status list is limited to, and its weight (index entries, plus one
// per path for the work tree's own share).
struct WorkUnit {
  std::vector<std::string> names;
  std::size_t weight = 0;
};

// Divides the repository into work units of at most `cap` weight where the tree allows it, walking down from the
// top through the folders that weigh more. Every path the status can report lies below exactly one unit's names:
// a split folder's children are taken from the index, the work tree and HEAD's tree.
//
// libgit2 (1.5) walks into a work-tree folder only when the list's index entries hold something inside it; it
// takes any other folder for an untracked one, matches that folder's own name against the path list and leaves
// out everything below it. So below a split folder, the children the index knows nothing of (untracked files and
// folders, nested repositories, ignored or deleted things) go into the unit of one of its children the index does
// know, which makes libgit2 walk into the split folder for them; and that child is not split further. The top
// of the work tree is always walked.
class UnitPlanner {
 public:
  UnitPlanner(const IndexFileFacts& facts, const std::string& workdir, git_repository* repo, bool with_head,
              std::size_t cap)
      : facts_(facts), workdir_(workdir), repo_(repo), with_head_(with_head), cap_(std::max<std::size_t>(cap, 1)) {
    // Folders are found as runs of neighbouring entries, which needs the index's path order; an index out of
    // order (libgit2 sorts what it loads) is divided at the top only.
    sorted_ = std::is_sorted(facts.entries.begin(), facts.entries.end(),
                             [&](const IndexFileEntry& a, const IndexFileEntry& b) {
                               return facts.name(a) < facts.name(b);
                             });
  }

  std::vector<WorkUnit> plan() {
    std::optional<TreePtr> head_tree;
    if (with_head_) {
      if (const auto tree_id = head_tree_id(repo_)) {
        auto tree = acquire(git_tree_lookup, repo_, &*tree_id);
        if (!tree) return {};  // HEAD's names unknown: the status is read whole
        head_tree = std::move(*tree);
      }
    }
    std::vector<WorkUnit> units;
    auto children = children_of("", 0, facts_.entries.size(), head_tree ? head_tree->get() : nullptr);
    if (!children) return {};
    for (auto& [name, child] : *children) {
      if (!sorted_ || !try_split(name, child, head_tree ? head_tree->get() : nullptr, units)) {
        units.push_back({{name}, child.weight + 1});
      }
    }
    return units;
  }

 private:
  struct Child {
    std::size_t weight = 0;  // index entries at or below the child
    bool indexed_folder = false;  // the index holds entries below it
  };

  // The children of `folder` ("" or a path ending in "/"), whose index entries are [begin, end), keyed by their
  // whole path. None when the work tree's folder cannot be listed (a split folder then stays whole; at the top,
  // the status is read whole).
  std::optional<std::map<std::string, Child>> children_of(const std::string& folder, std::size_t begin,
                                                          std::size_t end, git_tree* head) {
    std::map<std::string, Child> children;
    std::string_view previous;
    Child* previous_child = nullptr;
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view path = facts_.name(facts_.entries[i]);
      if (!path.starts_with(folder)) continue;  // only in an index out of order
      const std::string_view rest = path.substr(folder.size());
      const std::size_t slash = rest.find('/');
      const std::string_view child_path = path.substr(0, folder.size() + std::min(slash, rest.size()));
      // The entries of one child mostly follow each other: one lookup per run.
      if (previous_child == nullptr || child_path != previous) {
        previous = child_path;
        previous_child = &children[std::string(child_path)];
      }
      ++previous_child->weight;
      if (slash != std::string_view::npos) previous_child->indexed_folder = true;
    }
    const std::string on_disk = folder.empty() ? workdir_ : workdir_ + folder;
    const platform::DirPtr dir{::opendir(on_disk.c_str())};
    if (!dir) return std::nullopt;
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view name(item->d_name);
      if (name == "." || name == ".." || (folder.empty() && name == ".git")) continue;
      children.try_emplace(folder + std::string(name));
    }
    if (head != nullptr) {
      for (std::size_t i = 0; i < git_tree_entrycount(head); ++i) {
        children.try_emplace(folder + git_tree_entry_name(git_tree_entry_byindex(head, i)));
      }
    }
    return children;
  }

  // Splits `name` into units when it is a heavy folder in the index and on disk (and in HEAD, if there at all).
  bool try_split(const std::string& name, const Child& child, git_tree* parent_head, std::vector<WorkUnit>& units) {
    if (!child.indexed_folder || child.weight <= cap_) return false;
    struct stat st;
    if (::lstat((workdir_ + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::optional<TreePtr> head;
    if (parent_head != nullptr) {
      const std::string base = name.substr(name.rfind('/') + 1);
      if (const git_tree_entry* entry = git_tree_entry_byname(parent_head, base.c_str())) {
        if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) return false;
        auto tree = acquire(git_tree_lookup, repo_, git_tree_entry_id(entry));
        if (!tree) return false;
        head = std::move(*tree);
      }
    }
    const std::string folder = name + "/";
    const auto by_name = [&](const IndexFileEntry& entry, const std::string& key) { return facts_.name(entry) < key; };
    const auto first = std::lower_bound(facts_.entries.begin(), facts_.entries.end(), folder, by_name);
    auto last = first;
    while (last != facts_.entries.end() && facts_.name(*last).starts_with(folder)) ++last;
    const auto begin = static_cast<std::size_t>(first - facts_.entries.begin());
    const auto end = static_cast<std::size_t>(last - facts_.entries.begin());
    auto children = children_of(folder, begin, end, head ? head->get() : nullptr);
    if (!children) return false;

    // The children the index knows nothing of join the lightest child it knows that stays whole.
    std::vector<std::string> loose;
    const std::map<std::string, Child>::value_type* anchor = nullptr;
    bool anchor_stays_whole = false;
    for (const auto& entry : *children) {
      const Child& c = entry.second;
      if (c.weight == 0) {
        loose.push_back(entry.first);
        continue;
      }
      const bool whole = !c.indexed_folder || c.weight <= cap_;
      if (anchor == nullptr || (whole && !anchor_stays_whole) ||
          (whole == anchor_stays_whole && c.weight < anchor->second.weight)) {
        anchor = &entry;
        anchor_stays_whole = whole;
      }
    }
    if (anchor == nullptr) return false;
    std::size_t anchor_unit = units.size();
    for (const auto& entry : *children) {
      if (entry.second.weight == 0) continue;
      if (&entry == anchor && !loose.empty()) {
        anchor_unit = units.size();
        units.push_back({{entry.first}, entry.second.weight + 1});
        continue;
      }
      if (!try_split(entry.first, entry.second, head ? head->get() : nullptr, units)) {
        units.push_back({{entry.first}, entry.second.weight + 1});
      }
    }
    if (!loose.empty()) {
      WorkUnit& unit = units[anchor_unit];
      unit.weight += loose.size();
      for (auto& path : loose) unit.names.push_back(std::move(path));
    }
    return true;
  }

  const IndexFileFacts& facts_;
  const std::string& workdir_;
  git_repository* repo_;
  bool with_head_;
  std::size_t cap_;
  bool sorted_ = true;
};

// Neighbouring light units are joined up to `cap`, so that a status list is not started per small folder. A
// union of units is itself a unit: libgit2 still walks into every folder that one of its parts needs.
std::vector<WorkUnit> join_light_units(std::vector<WorkUnit> units, std::size_t cap) {
  std::vector<WorkUnit> joined;
  for (auto& unit : units) {
    if (!joined.empty() && joined.back().weight + unit.weight <= cap) {
      WorkUnit& last = joined.back();
      last.weight += unit.weight;
      for (auto& name : unit.names) last.names.push_back(std::move(name));
    } else {
      joined.push_back(std::move(unit));
    }
  }
  return joined;
}

// Rename detection pairs a removed path with an added one anywhere in the repository; lists made per group of
// names can only be joined when no such pair is possible.
bool may_pair_renames(const CollectedStatus& collected) {
  constexpr unsigned sources = GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE |
                               GIT_STATUS_WT_DELETED | GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_TYPECHANGE;
  constexpr unsigned targets = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE |
                               GIT_STATUS_WT_NEW | GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_TYPECHANGE;
  bool source = false;
  bool target = false;
  for (const auto* entry : collected.ordered) {
    source = source || (entry->status & sources);
    target = target || (entry->status & targets);
  }
  return source && target;
}

// libgit2 orders a whole-repository list by the path of the entry's latest delta.
std::string_view order_key(const git_status_entry* entry) {
  const git_diff_delta* delta = entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
  return delta != nullptr && delta->new_file.path != nullptr ? std::string_view(delta->new_file.path)
                                                             : std::string_view();
}

// One worker per processor the process may run on (its affinity mask, which a container or a pinned run narrows;
// hardware_concurrency counts every processor of the machine), at most 8. Each worker opens the repository and
// walks the loaded index once more, which buys nothing without a processor to run on.
unsigned worker_count(const StatusTuning& tuning) {
  if (tuning.threads != 0) return tuning.threads;
  return std::clamp(platform::usable_processors(), 1u, 8u);
}

// What get_status decides before any libgit2 work: where the index is and whether it is large enough to be
// compared in parallel (its header tells the number of entries).
struct StatusPlan {
  std::optional<std::string> index_path;
  std::size_t refresh_min_candidates = 0;
  std::string workdir;
  ConfigRules rules;
  unsigned threads = 1;
  std::size_t unit_weight = 0;
  bool parallel = false;
};

StatusPlan plan_status(git_repository* repo, const StatusTuning& tuning) {
  StatusPlan plan;
  plan.index_path = index_file_path(repo);
  plan.rules = read_config_rules(repo);
  plan.threads = worker_count(tuning);
  plan.unit_weight = tuning.unit_weight;
  plan.refresh_min_candidates = tuning.refresh_min_candidates;
  const char* workdir = git_repository_workdir(repo);
  if (!plan.index_path || workdir == nullptr || plan.threads < 2 || plan.rules.ignore_case) return plan;
  plan.workdir = workdir;
  if (auto fd = platform::open_file(*plan.index_path, O_RDONLY)) {
    const auto header = platform::read_exactly(fd->get(), 12);
    if (header && header->starts_with("DIRC")) {
      const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>((*header)[i])); };
      const std::size_t count = (byte(8) << 24) | (byte(9) << 16) | (byte(10) << 8) | byte(11);
      plan.parallel = count >= tuning.parallel_min_entries;
    }
  }
  return plan;
}

// The work units of a large status, largest first. Units of at most one thread's share, taken by whichever thread
// is free: finer units would balance better, but every status list walks the whole index once (libgit2 has no start
// for a path list).
std::vector<WorkUnit> plan_units(const IndexFileFacts& facts, const StatusPlan& plan, git_repository* repo,
                                 bool with_head) {
  const std::size_t cap =
      plan.unit_weight != 0 ? plan.unit_weight : facts.entries.size() / std::size_t{plan.threads} + 1;
  std::vector<WorkUnit> units = join_light_units(UnitPlanner(facts, plan.workdir, repo, with_head, cap).plan(), cap);
  std::stable_sort(units.begin(), units.end(), [](const WorkUnit& a, const WorkUnit& b) { return a.weight > b.weight; });
  return units;
}

// Learnt from the index file while libgit2 loads the same file: its facts, how many files libgit2 would have to
// hash (the files a refresh brings up to date), and the work units, planned on the guess that libgit2 loads the
// same file (checked by its checksum before they are used).
struct Preparation {
  std::optional<IndexFileFacts> facts;
  struct timespec index_mtime {};
  std::size_t refresh_candidates = 0;
  std::optional<std::vector<WorkUnit>> units;
  bool units_with_head = false;  // planned for a status comparing HEAD with the index
};

// `repo` is used by this thread alone meanwhile (libgit2 loads the index through a handle of its own).
Preparation prepare(const StatusPlan& plan, int fd, git_repository* repo) {
  Preparation prepared;
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return prepared;
  prepared.index_mtime = st.st_mtim;
  if (auto bytes = platform::read_exactly_into_pages(fd, static_cast<std::size_t>(st.st_size))) {
    prepared.facts = parse_verified_index_file(bytes->view());
  }
  if (prepared.facts) {
    // A sample of a few thousand entries is enough to tell a mass change of stat data from a few edits.
    const std::size_t stride = prepared.facts->entries.size() / 4096 + 1;
    prepared.refresh_candidates =
        estimate_refresh_candidates(plan.workdir, *prepared.facts, st.st_mtim, plan.rules.stat, stride);
    const auto cached = complete_cache_tree(*prepared.facts);
    const auto head = head_tree_id(repo);
    prepared.units_with_head = !(cached && head && git_oid_equal(&*head, &*cached));
    prepared.units = plan_units(*prepared.facts, plan, repo, prepared.units_with_head);
  }
  return prepared;
}

// Submodules are registered by a .gitmodules file in the work tree or by gitlink entries of the index or of HEAD.
// With none of them (and HEAD's tree being the index's), the registered list is known to be empty.
bool without_submodules(const IndexFileFacts& facts, const std::string& workdir, bool index_is_head) {
  if (!index_is_head) return false;
  for (const auto& entry : facts.entries) {
    if ((entry.mode & 0170000) == kGitlinkMode || facts.name(entry) == ".gitmodules") return false;
  }
  struct stat st;
  return ::lstat((workdir + ".gitmodules").c_str(), &st) != 0 && errno == ENOENT;
}

// Large repositories: the work tree is compared in parallel, unit by unit (see UnitPlanner), all threads sharing
// one loaded index (read only). That index is a private copy when one can be made: when many files changed their
// stat data only, they are refreshed in it first (hashed in parallel) and it replaces the index, so that the next
// calls compare stat data only.
GitResult<CollectedStatus> large_status(RepositoryPtr& repo, const std::string& repo_path, unsigned int flags,
                                        const StatusPlan& plan, Preparation& prepared,
                                        std::optional<PrivateIndex>& copy, git_index* index,
                                        std::optional<PatternFileSearch>& untracked_patterns) {
  if (copy && git_repository_set_index(repo.get(), index) < 0) {
    git_error_clear();
    copy.reset();
    return refreshing_status(repo, repo_path, plan.index_path, flags, untracked_patterns);
  }
  guard_pattern_files_for_lists(repo.get(), index, untracked_patterns);
  RUVO_RETURN_IF_ERROR(check_submodule_git_links(repo.get(), index));
  StatusScope whole{flags};
  if (index_matches_head(repo.get(), index, prepared.facts)) whole.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  auto read_whole = [&]() -> GitResult<CollectedStatus> {
    RUVO_ASSIGN_OR_RETURN(list, status_list(repo.get(), whole, false));
    CollectedStatus collected;
    collected.add_in_order(std::move(*list));
    return collected;
  };
  // The groups must cover what libgit2 loaded; an index replaced meanwhile is read whole.
  if (!prepared.facts || !same_checksum(index, *prepared.facts)) return read_whole();
  const IndexFileFacts& facts = *prepared.facts;

  const bool with_head = whole.show != GIT_STATUS_SHOW_WORKDIR_ONLY;
  std::vector<WorkUnit> units = prepared.units && prepared.units_with_head == with_head
                                    ? std::move(*prepared.units)
                                    : plan_units(facts, plan, repo.get(), with_head);
  const bool no_submodules = without_submodules(facts, plan.workdir, !with_head);

  std::optional<platform::PageBytes> patched;
  if (copy && prepared.refresh_candidates >= plan.refresh_min_candidates) {
    const auto updates =
        find_unchanged_entries(repo.get(), repo_path, facts, prepared.index_mtime, plan.rules.stat, plan.threads);
    if (!updates.empty()) {
      // The stat data is written straight into a copy of the index file, which keeps every extension (the
      // cached trees among them) as git wrote it; layouts whose entries live elsewhere go through libgit2.
      if (!facts.has_required_extension) {
        patched = platform::read_exactly_into_pages(copy->fd(), static_cast<std::size_t>(copy->original().st_size));
        if (patched && !write_stat_updates({patched->data(), patched->size()}, facts, updates, prepared.index_mtime)) {
          patched.reset();
        }
      }
      if (!patched && apply_stat_updates(index, facts, updates) > 0) {
        copy->mark_refreshed();
        copy->publish(repo.get(), complete_cache_tree(facts));
      }
    }
  }
  // Everything needed from the file's facts is known: their memory goes before libgit2 reads the patched file and
  // before the lists take theirs.
  prepared.facts.reset();
  if (patched) {
    // Unwritten (a full disk), the refresh is simply left out: the loaded index is still the one that was read.
    const bool written = copy->write_content(patched->view());
    patched.reset();  // libgit2 reads the file into a buffer of its own
    if (written) {
      if (!copy->reload()) {
        // The loaded index is in doubt: start over from the index file, which is still as it was.
        copy.reset();
        return refreshing_status(repo, repo_path, plan.index_path, flags, untracked_patterns);
      }
      copy->publish(repo.get(), std::nullopt);
    }
  }
  if (units.size() < 2) return read_whole();

  CollectedStatus collected;
  collected.no_submodules = no_submodules;
  const std::size_t threads = std::min<std::size_t>(plan.threads, units.size());
  for (std::size_t i = 0; i < threads; ++i) {
    auto worker = open_repo(repo_path);
    if (!worker || git_repository_set_index(worker->get(), index) < 0) {
      git_error_clear();
      return read_whole();
    }
    collected.repos.push_back(std::move(*worker));
  }
  // Each thread takes the next unit until none is left, with its own repository handle (the loaded index is shared
  // read only).
  std::vector<std::optional<GitResult<StatusListPtr>>> results(units.size());
  std::atomic<std::size_t> next_unit{0};
  {
    std::vector<std::jthread> workers;
    const auto filter_scope = FilterLimitScope::current();
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t, filter_scope] {
        const FilterLimitScope budget(filter_scope);
        for (std::size_t i = next_unit++; i < units.size(); i = next_unit++) {
          // An exception must not end the process from a thread: the unit then counts as failed.
          try {
            StatusScope scope = whole;
            scope.names = std::move(units[i].names);
            results[i] = status_list(collected.repos[t].get(), scope, false);
          } catch (...) {
            results[i].reset();
          }
        }
      });
    }
  }
  for (auto& result : results) {
    if (!result || !*result) return read_whole();
    collected.add_in_order(std::move(**result));
  }
  if (flags != 0 && may_pair_renames(collected)) return read_whole();
  std::stable_sort(collected.ordered.begin(), collected.ordered.end(),
                   [](const git_status_entry* a, const git_status_entry* b) { return order_key(a) < order_key(b); });
  return collected;
}

// The status of a large index at HEAD's tree whose walk (scan_worktree) leaves few paths unsettled: only those are
// compared, through one status list over an index holding just their entries, so libgit2 never loads the whole
// index and the work tree is walked once. The suspects' recorded mtime is moved off their file's, so that libgit2
// hashes every one whose mode and size still match, as it would hash them against the real index (it judges racily
// clean entries by the loaded index's own time, which an index in memory does not have). None when the shortcut
// does not apply; the caller then compares in full. A submodule's `.git` file that git refuses as too large refuses
// the status here too, before libgit2 reads it whole: every gitlink whose folder is there is among the suspects.
struct DirectStatus {
  IndexPtr index;  // the entries compared; the sparse checkout is judged by them
  CollectedStatus collected;
};

git_index_entry to_libgit2_entry(const IndexFileEntry& entry, const std::string& path) {
  git_index_entry out{};
  set_stat_fields(out, entry);
  out.mode = entry.mode;
  out.id = entry.id;
  out.flags = entry.flags;
  out.flags_extended = entry.extended_flags;
  out.path = path.c_str();
  return out;
}

GitResult<std::optional<DirectStatus>> direct_status(git_repository* repo, const StatusPlan& plan, unsigned int flags,
                                                     std::size_t max_paths) {
  if (!plan.index_path || plan.workdir.empty()) return std::nullopt;
  auto fd = platform::open_file(*plan.index_path, O_RDONLY);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  std::optional<IndexFileFacts> facts;
  if (auto bytes = platform::read_exactly_into_pages(fd->get(), static_cast<std::size_t>(st.st_size))) {
    facts = parse_verified_index_file(bytes->view());  // a torn read is none
  }
  if (!facts) return std::nullopt;
  const auto cached = complete_cache_tree(*facts);
  const auto head = head_tree_id(repo);
  if (!cached || !head || !git_oid_equal(&*head, &*cached)) return std::nullopt;
  const auto scan =
      scan_worktree(plan.workdir, *facts, st.st_mtim, plan.rules.stat, {.max_paths = max_paths, .threads = plan.threads});
  if (!scan || scan->hash_candidates >= plan.refresh_min_candidates) return std::nullopt;

  DirectStatus direct;
  direct.collected.no_submodules = without_submodules(*facts, plan.workdir, true);
  auto index = acquire(git_index_new);
  if (!index) return std::nullopt;
  direct.index = std::move(*index);
  std::vector<std::string> names;
  names.reserve(scan->suspects.size() + scan->anchors.size() + scan->unknown.size());
  std::string path;
  auto add = [&](std::size_t at, std::optional<std::uint32_t> file_mtime) {
    const IndexFileEntry& entry = facts->entries[at];
    path.assign(facts->name(entry));
    git_index_entry added = to_libgit2_entry(entry, path);
    if (file_mtime) added.mtime.seconds = static_cast<std::int32_t>(*file_mtime + 1u);
    if (git_index_add(direct.index.get(), &added) < 0) return false;
    if (names.empty() || names.back() != path) names.push_back(path);
    return true;
  };
  auto suspect = scan->suspects.begin();
  auto anchor = scan->anchors.begin();
  while (suspect != scan->suspects.end() || anchor != scan->anchors.end()) {
    bool added = false;
    if (anchor == scan->anchors.end() || (suspect != scan->suspects.end() && suspect->entry <= *anchor)) {
      if (anchor != scan->anchors.end() && *anchor == suspect->entry) ++anchor;
      added = add(suspect->entry, suspect->file_mtime_sec);
      ++suspect;
    } else {
      added = add(*anchor, std::nullopt);
      ++anchor;
    }
    if (!added) {
      git_error_clear();
      return std::nullopt;
    }
  }
  // Set before the submodules' check, which looks a refused one up through it rather than the whole index.
  if (git_repository_set_index(repo, direct.index.get()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  RUVO_RETURN_IF_ERROR(check_submodule_git_links(repo, direct.index.get()));
  if (scan->suspects.empty() && scan->unknown.empty()) return direct;  // clean: nothing to compare
  for (const auto& unknown : scan->unknown) names.push_back(unknown);
  // A file replaced by a folder is both an entry and an unknown name.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  guard_pattern_files_of_index(repo, direct.index.get());
  // libgit2 reads the .gitignore files below the unknown folders it looks into.
  const PatternFileSearch untracked_patterns(plan.workdir, scan->unknown);
  StatusScope scope{flags, GIT_STATUS_SHOW_WORKDIR_ONLY, std::move(names)};
  auto list = status_list(repo, scope, false);
  if (!list) {
    git_error_clear();
    return std::nullopt;
  }
  direct.collected.add_in_order(std::move(*list));
  return direct;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Json to_json(const StatusEntry& entry) { return Json::array({entry.path, entry.type, entry.kind}); }

Json to_json(const std::vector<StatusEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(to_json(entry));
  return out;
}

Json to_json(const UntrackedPage& page) {
  Json out = Json::object();
  out["entries"] = to_json(page.entries);
  out["has_more"] = page.has_more;
  out["next_offset"] = page.next_offset;
  return out;
}

GitResult<std::vector<StatusEntry>> get_status(const std::string& repo_path, const StatusTuning& tuning) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  const StatusPlan plan = plan_status(repo->get(), tuning);
  const bool may_walk = plan.parallel && tuning.direct_max_paths > 0;
  // The lists read the .gitignore of each untracked folder they enter, which no index entry names: searched once
  // the index is loaded, below its untracked folders (a walk searches below its unknown folders itself).
  std::optional<PatternFileSearch> untracked_patterns;
  RUVO_ASSIGN_OR_RETURN(renames, rename_detection_enabled(repo->get(), "status.renames"));
  const unsigned int flags =
      *renames ? GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR : 0u;
  GitResult<CollectedStatus> collected = std::unexpected(GitError::plain(""));
  std::optional<PrivateIndex> copy;
  IndexPtr repo_index;
  if (may_walk) {
    auto walked = direct_status(repo->get(), plan, flags, tuning.direct_max_paths);
    // Whatever happened, the repository reads its own index again from here on (the submodules are listed from it).
    if (git_repository_set_index(repo->get(), nullptr) < 0) git_error_clear();
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (auto& direct = *walked) {
      SubmodulePaths submodule_paths(repo->get(), direct->collected.no_submodules);
      std::vector<StatusEntry> entries;
      for (const auto* entry : direct->collected.ordered) {
        append_entries(*entry, submodule_paths, direct->index.get(), git_repository_workdir(repo->get()), entries);
      }
      return entries;
    }
  }
  if (plan.parallel) {
    // The index file is read and the work tree's stat data sampled while libgit2 loads the same file.
    copy = PrivateIndex::link(*plan.index_path);
    platform::UniqueFd own_fd;
    if (!copy) {
      if (auto opened = platform::open_file(*plan.index_path, O_RDONLY)) own_fd = std::move(*opened);
    }
    const int fd = copy ? copy->fd() : own_fd.get();
    Preparation prepared;
    bool copy_loaded = false;
    {
      std::jthread background([&, filter_scope = FilterLimitScope::current()] {
        const FilterLimitScope budget(filter_scope);
        try {
          prepared = prepare(plan, fd, repo->get());
        } catch (...) {
          prepared = Preparation{};  // without facts the index is read whole
        }
      });
      if (copy) copy_loaded = copy->load().has_value();
    }
    own_fd.reset();
    if (copy_loaded) copy->mark_racily_clean(git_repository_workdir(repo->get()));
    if (!copy_loaded) {
      git_error_clear();
      copy.reset();
      RUVO_ASSIGN_OR_RETURN(loaded, current_index(repo->get()));
      repo_index = std::move(*loaded);
    }
    collected = large_status(*repo, repo_path, flags, plan, prepared, copy, copy ? copy->index() : repo_index.get(),
                             untracked_patterns);
  } else {
    collected = refreshing_status(*repo, repo_path, plan.index_path, flags, untracked_patterns);
  }
  if (!collected) return std::unexpected(collected.error());
  SubmodulePaths submodule_paths(repo->get(), collected->no_submodules);
  // Without a readable index no entry is checked against a sparse checkout.
  auto loaded = open_index(repo->get());
  const IndexPtr index = loaded ? std::move(*loaded) : IndexPtr();
  std::vector<StatusEntry> entries;
  const char* workdir = git_repository_workdir(repo->get());
  for (const auto* entry : collected->ordered) append_entries(*entry, submodule_paths, index.get(), workdir, entries);
  return entries;
}

GitResult<UntrackedPage> get_untracked_files(const std::string& repo_path, const std::string& directory,
                                             std::uint64_t offset) {
  if (directory.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));

  git_status_options options = base_status_options();
  options.flags |= GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  std::string folder = directory;
  char* pathspec_entries[1] = {folder.data()};
  options.pathspec.strings = pathspec_entries;
  options.pathspec.count = 1;
  SubmodulePaths submodule_paths(repo->get(), false);

  RUVO_ASSIGN_OR_RETURN(made, status_list_of_current_index(repo->get(), options));
  const StatusListPtr list = std::move(*made);

  UntrackedPage page;
  std::uint64_t skipped = 0;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr) break;
    if (!(entry->status & GIT_STATUS_WT_NEW)) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (page.entries.size() == kUntrackedPageSize) {
      page.has_more = true;
      break;
    }
    const char* raw_path = entry_path(*entry);
    if (raw_path == nullptr) continue;
    const std::string_view path(raw_path);
    std::string path_text = path_display(path);
    const char* kind = !text::is_valid_utf8(path)                                  ? "unsupported_path"
                       : is_submodule_entry(*entry, path_text, submodule_paths) ? "submodule"
                                                                                 : "file";
    page.entries.push_back({std::move(path_text), "untracked", kind});
  }
  page.next_offset = saturating_add(offset, page.has_more ? kUntrackedPageSize : page.entries.size());
  return page;
}

}  // namespace ruvo::git
