/*
 * Lists, creates, applies, drops and branches from stashes through libgit2, leaving only the
 * branch step to the git program. A caller names a stash by position and id;
 * find_stash_by_index_and_oid compares the two just before the position is used, since libgit2 and
 * git take the position alone. Apply and pop share restore_stash, which like stash_push makes its
 * change inside update_index. Nothing is kept between calls: each operation opens the repository
 * from its path and runs its refusals before it changes anything.
 */
#include "git/refs/stash.hpp"

#include <git2.h>

#include <sys/stat.h>

#include <fmt/core.h>

#include <optional>
#include <utility>

#include "git/index/locked_index.hpp"
#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/integrate/integration.hpp"
#include "git/libgit2_setup.hpp"
#include "git/object_id.hpp"
#include "git/preflight.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// Status bits that make a tree worth stashing. Untracked files count whatever the include flags say (with neither
// flag libgit2 then refuses in its own words); conflicts and unreadable files alone never count.
constexpr unsigned kStashableChanges = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                       GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_NEW |
                                       GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
                                       GIT_STATUS_WT_RENAMED;

// Callback for git_stash_foreach; the payload is the vector that stash_list owns. Returning 0
// continues the walk, so entries arrive in libgit2's order, newest first.
int collect_stash(size_t index, const char* message, const git_oid* id, void* payload) {
  static_cast<std::vector<StashEntry>*>(payload)->push_back(
      StashEntry{index, text::to_utf8_lossy(message != nullptr ? message : ""), oid_hex(*id)});
  return 0;
}

// Carries the question into match_stash and the answer out. `expected` is borrowed and must
// outlive the walk. An index past the end leaves both flags false.
struct StashLookup {
  size_t index;
  const git_oid* expected;
  bool found = false;
  bool matches = false;
};

// For index 2, entries 0 and 1 answer 0 and are passed over; entry 2 is compared and ends the
// walk, so older entries are not visited.
int match_stash(size_t index, const char*, const git_oid* id, void* payload) {
  auto* lookup = static_cast<StashLookup*>(payload);
  if (index != lookup->index) return 0;
  lookup->found = true;
  lookup->matches = git_oid_equal(id, lookup->expected) != 0;
  return 1;  // stops the walk, which then answers this value
}

// Goes over the same status list twice. The refusal of special files must finish first: in a
// single loop, an ordinary change early in the list would answer true before a FIFO further down
// was seen.
GitResult<bool> has_stashable_changes(git_repository* repo, bool include_ignored) {
  git_status_options options;
  if (int rc = git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION); rc < 0) return failure(rc);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Without the recursive flag an untracked folder is one entry, which is enough to tell whether
  // there is something to stash.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  if (include_ignored) options.flags |= GIT_STATUS_OPT_INCLUDE_IGNORED;
  RUVO_ASSIGN_OR_RETURN(list, status_list_of_current_index(repo, options));
  const unsigned wanted = include_ignored ? kStashableChanges | GIT_STATUS_IGNORED : kStashableChanges;
  const size_t count = git_status_list_entrycount(list->get());
  // A FIFO (or device) in a tracked file's place reads as a deletion, and saving the stash would open it and wait
  // for a writer for ever.
  const char* workdir = git_repository_workdir(repo);
  // A bare repository has no work tree, so the null path skips this pass.
  for (size_t i = 0; workdir != nullptr && i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list->get(), i);
    // An entry without a work-tree side is only staged, so there is no differing file on disk to
    // look at.
    if (entry == nullptr || entry->index_to_workdir == nullptr) continue;
    const char* path = entry->index_to_workdir->old_file.path;
    struct stat st {};
    // lstat judges a symbolic link itself and not what it points to. A path that cannot be read,
    // such as a deleted file, is left to the status bits below.
    if (path == nullptr || ::lstat((std::string(workdir) + path).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return std::unexpected(GitError::plain(fmt::format("{} is not a regular file", path)));
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list->get(), i);
    if (entry == nullptr) continue;
    const unsigned status = entry->status;
    if (!include_ignored && (status & GIT_STATUS_IGNORED) != 0) continue;
    if ((status & wanted) != 0) return true;
  }
  return false;
}

// Asking for ignored files alone also sets the untracked flag, so stash_push can test that one bit
// to learn whether untracked folders will be walked.
unsigned stash_save_flags(const StashPushRequest& request) {
  unsigned flags = GIT_STASH_DEFAULT;
  if (request.include_untracked || request.include_ignored) flags |= GIT_STASH_INCLUDE_UNTRACKED;
  if (request.include_ignored) flags |= GIT_STASH_INCLUDE_IGNORED;
  return flags;
}

enum class Restore { apply, pop };

// The shared body of apply and pop. The unfinished-operation check and the id check both come
// before update_index, so either refusal leaves index, work tree and stash list as they were.
GitResult<void> restore_stash(const std::string& repo_path, size_t index, std::string_view expected_oid,
                              Restore how) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  const auto action = how == Restore::apply ? "apply a stash" : "pop a stash";
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), action));
  RUVO_RETURN_IF_ERROR(find_stash_by_index_and_oid(repo->get(), index, expected_oid));

  git_stash_apply_options options;
  if (int rc = git_stash_apply_options_init(&options, GIT_STASH_APPLY_OPTIONS_VERSION); rc < 0) return failure(rc);
  // Changes that were staged when the stash was made come back staged; without this flag they
  // would return as work-tree changes only.
  options.flags = GIT_STASH_APPLY_REINSTATE_INDEX;
  return update_index(repo->get(), [&](git_index*) {
    // A pop drops the entry only after its apply succeeded, so a failed pop keeps the stash.
    return check(how == Restore::apply ? git_stash_apply(repo->get(), index, &options)
                                       : git_stash_pop(repo->get(), index, &options));
  });
}

}  // namespace

RUVO_JSON_RECORD(StashEntry, index, message, oid)

GitResult<std::vector<StashEntry>> stash_list(const std::string& repo_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  std::vector<StashEntry> entries;
  // A repository without stashes is no error: the walk calls nothing and the list stays empty.
  if (int rc = git_stash_foreach(repo->get(), collect_stash, &entries); rc < 0) return failure(rc);
  return entries;
}

GitResult<std::string> stash_push(const std::string& repo_path, const StashPushRequest& request) {
  // The message reaches libgit2 as a C string, which would end at the first NUL byte and lose the
  // rest.
  if (request.message && request.message->find('\0') != std::string::npos) {
    return std::unexpected(GitError::plain(kNulByteSentence));
  }
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), "stash changes"));

  RUVO_ASSIGN_OR_RETURN(changed, has_stashable_changes(repo->get(), request.include_ignored));
  if (!*changed) return std::unexpected(GitError::plain(kNothingToStashSentence));

  // Reads the configured user name and email. Without them this fails here, before the work tree
  // is touched.
  RUVO_ASSIGN_OR_RETURN(stasher, acquire(git_signature_default, repo->get()));

  const std::string message = request.message.value_or("WIP");
  log::info(log::targets::git, "Stashing changes with message: {}", message);
  git_oid id;
  // Stashing untracked files walks every untracked folder.
  std::optional<PatternFileSearch> untracked_patterns;
  if ((stash_save_flags(request) & GIT_STASH_INCLUDE_UNTRACKED) != 0) {
    RUVO_ASSIGN_OR_RETURN(search, untracked_pattern_search(repo->get()));
    // Moved into the outer variable so that the search lives on through the save; left in
    // `search`, it would end with this block.
    untracked_patterns = std::move(*search);
  }
  RUVO_RETURN_IF_ERROR(update_index(repo->get(), [&](git_index*) {
    return check(git_stash_save(&id, repo->get(), stasher->get(), message.c_str(), stash_save_flags(request)));
  }));
  // `id` is filled in by a successful save only, and a failed one has already returned.
  std::string hex = oid_hex(id);
  log::info(log::targets::git, "Stash created with oid: {}", hex);
  return hex;
}

// A missing position and a different id give the same stale-list error. With three stashes and
// index 5, the walk runs out, `found` stays false and the caller is told to refresh.
GitResult<void> find_stash_by_index_and_oid(git_repository* repo, size_t index, std::string_view expected_oid) {
  RUVO_ASSIGN_OR_RETURN(expected, parse_object_id(expected_oid));

  StashLookup lookup{index, &*expected};
  const int rc = git_stash_foreach(repo, match_stash, &lookup);
  // The walk answers 1 when match_stash stopped it and 0 when it ran out, so only a negative value
  // is a failure.
  if (rc < 0) return failure(rc);
  if (!lookup.found || !lookup.matches) return std::unexpected(GitError::plain(kStaleStashSentence));
  return {};
}

// The entry stays in the list, so the positions the caller holds remain valid.
GitResult<void> stash_apply(const std::string& repo_path, size_t index, std::string_view expected_oid) {
  return restore_stash(repo_path, index, expected_oid, Restore::apply);
}

// After success every older stash moves down by one: popping index 1 makes the former index 2 the
// new 1.
GitResult<void> stash_pop(const std::string& repo_path, size_t index, std::string_view expected_oid) {
  return restore_stash(repo_path, index, expected_oid, Restore::pop);
}

GitResult<void> stash_drop(const std::string& repo_path, size_t index, std::string_view expected_oid) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  // No operation preflight: clearing away a stash is safe in the middle of a merge or with a conflicted index.
  RUVO_RETURN_IF_ERROR(find_stash_by_index_and_oid(repo->get(), index, expected_oid));
  // Removes by position alone, which is why the id check above must come first. Older entries then
  // move down by one.
  return check(git_stash_drop(repo->get(), index));
}

// " fix/one " becomes "fix/one" and is accepted, while "a..b" is refused because a reference name
// may not contain two dots in a row.
std::optional<std::string> stash_branch_name(std::string_view requested) {
  std::string name = text::trim(requested);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  // No repository is opened on this path, so the library has to be started here before its name
  // check is called.
  ensure_libgit2_initialised();
  int valid = 0;
  if (git_reference_name_is_valid(&valid, ("refs/heads/" + name).c_str()) < 0) {
    // The failure is answered as an empty result, so its text must not linger as libgit2's last
    // error.
    git_error_clear();
    return std::nullopt;
  }
  if (valid == 0) return std::nullopt;
  return name;
}

// Git receives the position only, index 2 as "stash@{2}", so the id is compared right before git
// starts. Git creates the branch at the commit the stash was made on, applies the stash there and
// drops it if that succeeds.
GitResult<std::string> stash_branch(const std::string& repo_path, size_t index, std::string_view expected_oid,
                                    const std::string& branch_name) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), "create a branch from a stash"));
  // git stash branch checks out another commit: it must start from a clean tree.
  RUVO_RETURN_IF_ERROR(ensure_ready_to_integrate(repo->get()));
  RUVO_RETURN_IF_ERROR(find_stash_by_index_and_oid(repo->get(), index, expected_oid));
  // "--" ends the options: a name such as "-x" or "--help" stays a branch name, for git to judge as one.
  RUVO_ASSIGN_OR_RETURN(ran,
                        run_git(repo_path, {"stash", "branch", "--", branch_name, fmt::format("stash@{{{}}}", index)}));
  return branch_name;
}

}  // namespace ruvo::git
