#include "git/integrate/replay.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <set>
#include <string_view>
#include <utility>

#include "git/integrate/git_cli_commit.hpp"
#include "git/integrate/in_memory_cherry_pick.hpp"
#include "git/integrate/in_process_commit.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/index/locked_index.hpp"
#include "git/index/untracked_cache.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kBareRepository = "Cannot replay commits in a bare repository";
constexpr const char* kCannotReadOriginalTip = "Cannot read original branch tip";

GitResult<git_oid> parse_replay_id(const std::string& hex) {
  git_oid oid;
  if (int rc = git_oid_fromstrn(&oid, hex.data(), hex.size()); rc < 0) return failure(rc);
  return oid;
}

GitResult<git_oid> head_commit_id(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));
  return *git_commit_id(commit->get());
}

// A message libgit2 holds as raw bytes; text that is not UTF-8 counts as empty.
std::string message_of(const git_commit* commit) {
  const char* message = git_commit_message(commit);
  return message != nullptr && text::is_valid_utf8(message) ? std::string(message) : std::string();
}

// The work tree the `git` program runs in, or the bare-repository refusal.
GitResult<std::string> replay_worktree(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::unexpected(GitError::plain(kBareRepository));
  return std::string(workdir);
}

// git refuses to amend while a cherry-pick is recorded, and a step that made no commit must not leave one behind.
// Only the single cherry-pick state is ended this way; a sequence belongs to the user's own git run.
GitResult<void> quit_single_cherry_pick(git_repository* repo, const std::string& worktree) {
  if (git_repository_state(repo) != GIT_REPOSITORY_STATE_CHERRYPICK) return {};
  RUVO_ASSIGN_OR_RETURN(quit, run_git(worktree, {"cherry-pick", "--quit"}));
  return {};
}

// Paused at a conflict, the step's cherry-pick marker would make `git status` in a terminal say that a cherry-pick is
// in progress, and offer `git cherry-pick --continue` for what is a step of this rebase. The record says the step is
// applied (step_applied), so the marker goes; the index with its conflicts and the message file stay.
GitResult<void> drop_step_cherry_pick_marker(git_repository* repo) {
  if (git_repository_state(repo) != GIT_REPOSITORY_STATE_CHERRYPICK) return {};
  std::error_code error;
  std::filesystem::remove(std::filesystem::path(git_repository_path(repo)) / "CHERRY_PICK_HEAD", error);
  if (error) {
    return std::unexpected(GitError::plain(fmt::format("Cannot end the step's cherry-pick state: {}", error.message())));
  }
  return {};
}

// The branch must still name the tip the rebase started from before anything writes it.
GitResult<git_oid> check_branch_unmoved(git_repository* repo, const ReplayState& state) {
  RUVO_ASSIGN_OR_RETURN(original, parse_replay_id(state.original_head));
  RUVO_ASSIGN_OR_RETURN(branch, acquire(git_reference_lookup, repo, state.branch_ref.c_str()));
  const git_oid* tip = git_reference_target(branch->get());
  if (tip == nullptr) return std::unexpected(GitError::plain(kCannotReadOriginalTip));
  if (!git_oid_equal(tip, &*original)) return std::unexpected(GitError::plain(kOriginalBranchMoved));
  return *original;
}

// The commit the branch pointed at before the rebase, with its tree; refused when the branch has moved since.
struct OriginalTip {
  git_oid id;
  CommitPtr commit;
  TreePtr tree;
};

GitResult<OriginalTip> original_tip(git_repository* repo, const ReplayState& state) {
  RUVO_ASSIGN_OR_RETURN(id, check_branch_unmoved(repo, state));
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &*id));
  RUVO_ASSIGN_OR_RETURN(tree, commit_tree(commit->get()));
  return OriginalTip{*id, std::move(*commit), std::move(*tree)};
}

GitResult<std::size_t> reflog_length(git_repository* repo, const std::string& ref) {
  RUVO_ASSIGN_OR_RETURN(reflog, acquire(git_reflog_read, repo, ref.c_str()));
  return git_reflog_entrycount(reflog->get());
}

// libgit2 writes no reflog line when a write leaves the reference where it was (an abort puts the branch back on the
// tip it never left); the branch's history must still show that the rebase ended there.
GitResult<void> append_reflog(git_repository* repo, const std::string& ref, const git_oid& target, const char* message) {
  RUVO_ASSIGN_OR_RETURN(reflog, acquire(git_reflog_read, repo, ref.c_str()));
  // An identity may be missing (that is one reason to roll back); git's own placeholder then stands in.
  auto who = acquire(git_signature_default, repo);
  if (!who) who = acquire(git_signature_now, "unknown", "unknown");
  if (!who) return std::unexpected(std::move(who.error()));
  if (int rc = git_reflog_append(reflog->get(), &target, who->get(), message); rc < 0) return failure(rc);
  return check(git_reflog_write(reflog->get()));
}

// Moves the branch from `original` to `target`. The write only happens while the branch still names `original`, so
// a program that moves it between the check and the write is not overwritten either.
GitResult<void> write_branch(git_repository* repo, const ReplayState& state, const git_oid& target,
                             const git_oid& original, const char* reflog) {
  const bool unchanged = git_oid_equal(&target, &original);
  std::size_t lines_before = 0;
  if (unchanged) {
    RUVO_ASSIGN_OR_RETURN(length, reflog_length(repo, state.branch_ref));
    lines_before = *length;
  }
  git_reference* written = nullptr;
  const int rc = git_reference_create_matching(&written, repo, state.branch_ref.c_str(), &target, 1, &original, reflog);
  if (rc == GIT_EMODIFIED) {
    git_error_clear();
    return std::unexpected(GitError::plain(kOriginalBranchMoved));
  }
  if (rc < 0) return failure(rc);
  ReferencePtr owned(written);
  if (!unchanged) return {};
  RUVO_ASSIGN_OR_RETURN(lines_after, reflog_length(repo, state.branch_ref));
  if (*lines_after != lines_before) return {};
  return append_reflog(repo, state.branch_ref, target, reflog);
}

// Every change the engine makes to the index goes through update_index: another Git program that holds index.lock
// for a moment (an editor's background `git status`) is waited for, and what it wrote is read before anything changes.
GitResult<void> checkout_commit_tree(git_repository* repo, const git_commit* commit, unsigned int strategy,
                                     git_tree* baseline = nullptr, const std::vector<std::string>& paths = {}) {
  return update_index(repo, [&](git_index*) -> GitResult<void> {
    git_checkout_options options;
    if (int rc = git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION); rc < 0) return failure(rc);
    options.checkout_strategy = strategy;
    options.baseline = baseline;
    std::vector<char*> texts;
    for (const auto& path : paths) texts.push_back(const_cast<char*>(path.c_str()));
    options.paths = {texts.data(), texts.size()};
    return check(git_checkout_tree(repo, reinterpret_cast<const git_object*>(commit), &options));
  });
}

GitResult<void> checkout_head(git_repository* repo, unsigned int strategy) {
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));
  return checkout_commit_tree(repo, commit->get(), strategy);
}

GitResult<CommitPtr> commit_of(git_repository* repo, const std::string& hex) {
  RUVO_ASSIGN_OR_RETURN(id, parse_replay_id(hex));
  return acquire(git_commit_lookup, repo, &*id);
}

// The paths that differ between two trees (either may be none: the empty tree), added to `paths`.
GitResult<void> add_changed_paths(git_repository* repo, git_tree* from, git_tree* to, std::set<std::string>& paths) {
  git_diff_options options;
  if (int rc = git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION); rc < 0) return failure(rc);
  RUVO_ASSIGN_OR_RETURN(diff, acquire(git_diff_tree_to_tree, repo, from, to, &options));
  const std::size_t count = git_diff_num_deltas(diff->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    if (delta->old_file.path != nullptr) paths.insert(delta->old_file.path);
    if (delta->new_file.path != nullptr) paths.insert(delta->new_file.path);
  }
  return {};
}

// Everything the rebase can have written to the work tree and index: what differs between the original tip and the
// onto commit (the first checkout) and what each step run so far changes, the running one included (its cherry-pick
// may be applied). HEAD's tree is not a measure: a file another program staged while a step's hook ran is in it,
// and it is not the rebase's to take back.
GitResult<std::set<std::string>> paths_written_by(git_repository* repo, const ReplayState& state,
                                                  git_tree* original_tree) {
  std::set<std::string> paths;
  RUVO_ASSIGN_OR_RETURN(onto, commit_of(repo, state.onto));
  RUVO_ASSIGN_OR_RETURN(onto_tree, commit_tree(onto->get()));
  RUVO_RETURN_IF_ERROR(add_changed_paths(repo, original_tree, onto_tree->get(), paths));
  const std::size_t run = std::min<std::size_t>(state.next_step + 1, state.steps.size());
  for (std::size_t i = 0; i < run; ++i) {
    RUVO_ASSIGN_OR_RETURN(step, commit_of(repo, state.steps[i].commit));
    RUVO_ASSIGN_OR_RETURN(step_tree, commit_tree(step->get()));
    TreePtr parent_tree;
    if (git_commit_parentcount(step->get()) > 0) {
      RUVO_ASSIGN_OR_RETURN(parent, acquire(git_commit_parent, step->get(), 0u));
      RUVO_ASSIGN_OR_RETURN(tree, commit_tree(parent->get()));
      parent_tree = std::move(*tree);
    }
    RUVO_RETURN_IF_ERROR(add_changed_paths(repo, parent_tree.get(), step_tree->get(), paths));
  }
  return paths;
}

// While steps commit without the files, the tree the index and work tree still hold (its marker is on disk).
using LaggingTree = std::optional<git_oid>;

// Brings the index and work tree from the tree they lag on to HEAD, safely: a file changed behind the rebase's
// back stops it instead of being overwritten. Then the marker goes.
GitResult<void> catch_up_worktree(git_repository* repo, LaggingTree& lagging) {
  if (!lagging) return {};
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));
  RUVO_ASSIGN_OR_RETURN(baseline, acquire(git_tree_lookup, repo, &*lagging));
  RUVO_RETURN_IF_ERROR(checkout_commit_tree(repo, commit->get(), GIT_CHECKOUT_SAFE, baseline->get()));
  RUVO_RETURN_IF_ERROR(remove_lagging_worktree(repo));
  lagging.reset();
  return {};
}

// Whether a path of `paths` lies below one of `folders`.
bool any_below_one_of(const std::set<std::string>& paths, const std::set<std::string>& folders) {
  for (const auto& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (folders.contains(path.substr(0, slash))) return true;
    }
  }
  return false;
}

// The tree of the merged index, built from the tip's tree and only the paths that differ: writing the whole index
// would look up every one of its objects again (libgit2 checks each entry it writes), on every step. Both give
// the same tree; an entry that changes kind (a file becoming a directory) takes the whole write.
GitResult<git_oid> merged_tree(git_repository* repo, git_commit* tip, git_index* merged) {
  RUVO_ASSIGN_OR_RETURN(tip_tree, commit_tree(tip));
  git_diff_options options;
  if (int rc = git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION); rc < 0) return failure(rc);
  RUVO_ASSIGN_OR_RETURN(diff, acquire(git_diff_tree_to_index, repo, tip_tree->get(), merged,
                                      static_cast<const git_diff_options*>(&options)));
  std::vector<git_tree_update> updates;
  std::set<std::string> removed, added;
  bool kinds_change = false;
  const std::size_t count = git_diff_num_deltas(diff->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    git_tree_update update{};
    switch (delta->status) {
      case GIT_DELTA_ADDED:
      case GIT_DELTA_MODIFIED:
        update.action = GIT_TREE_UPDATE_UPSERT;
        update.id = delta->new_file.id;
        update.filemode = static_cast<git_filemode_t>(delta->new_file.mode);
        update.path = delta->new_file.path;
        added.insert(delta->new_file.path);
        break;
      case GIT_DELTA_DELETED:
        update.action = GIT_TREE_UPDATE_REMOVE;
        update.path = delta->old_file.path;
        removed.insert(delta->old_file.path);
        break;
      default: kinds_change = true; break;
    }
    if (kinds_change) break;
    updates.push_back(update);
  }
  // A path removed as a file and added below as a directory (or the other way round) needs the whole write.
  kinds_change = kinds_change || any_below_one_of(added, removed) || any_below_one_of(removed, added);
  if (!kinds_change) {
    git_oid tree;
    if (int rc = git_tree_create_updated(&tree, repo, tip_tree->get(), updates.size(), updates.data()); rc < 0) {
      return failure(rc);
    }
    return tree;
  }
  git_oid tree;
  if (int rc = git_index_write_tree_to(&tree, merged, repo); rc < 0) return failure(rc);
  return tree;
}

std::string reflog_subject(const std::string& message) { return message.substr(0, message.find('\n')); }

// Writes the raw commit and moves HEAD to it, with the reflog line `git commit` writes.
GitResult<void> write_commit_and_move_head(git_repository* repo, const std::string& object, bool amend) {
  RUVO_ASSIGN_OR_RETURN(odb, acquire(git_repository_odb, repo));
  git_oid created;
  if (int rc = git_odb_write(&created, odb->get(), object.data(), object.size(), GIT_OBJECT_COMMIT); rc < 0) {
    return failure(rc);
  }
  const std::string subject = reflog_subject(object.substr(object.find("\n\n") + 2));
  const std::string reflog = fmt::format("{}: {}", amend ? "commit (amend)" : "commit", subject);
  RUVO_ASSIGN_OR_RETURN(moved, acquire(git_reference_create, repo, "HEAD", &created, 1, reflog.c_str()));
  return {};
}

// The files libgit2's cherry-pick writes before it touches the index: with them a crash before the step's record
// says "applied" is recovered as on the on-disk path (the step's changes are in place; continue commits them).
GitResult<void> write_step_cherry_pick_state(git_repository* repo, const git_commit* picked) {
  const std::filesystem::path git_dir(git_repository_path(repo));
  const char* message = git_commit_message(picked);
  const std::pair<const char*, std::string> files[] = {
      {"CHERRY_PICK_HEAD", oid_hex(*git_commit_id(picked)) + "\n"},
      {"MERGE_MSG", message != nullptr ? std::string(message) : std::string()},
  };
  for (const auto& [name, content] : files) {
    std::FILE* file = std::fopen((git_dir / name).c_str(), "wb");
    if (file == nullptr) return std::unexpected(GitError::plain(fmt::format("Cannot write {}", name)));
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    if (std::fclose(file) != 0 || !written) return std::unexpected(GitError::plain(fmt::format("Cannot write {}", name)));
  }
  return {};
}

// The index file's closing checksum: any change to the file changes it (none when the file cannot be read).
std::string index_file_trailer(git_repository* repo) {
  std::FILE* file = std::fopen((std::filesystem::path(git_repository_path(repo)) / "index").c_str(), "rb");
  if (file == nullptr) return {};
  std::string trailer(GIT_OID_RAWSZ, '\0');
  const bool read = std::fseek(file, -static_cast<long>(GIT_OID_RAWSZ), SEEK_END) == 0 &&
                    std::fread(trailer.data(), 1, trailer.size(), file) == trailer.size();
  std::fclose(file);
  return read ? trailer : std::string();
}

// As git's rebase stops at a dirty index: before a step, the index must hold exactly `left`, the tree the previous
// step left in it, or a file another program staged meanwhile would go into a rewritten commit. Checked under
// index.lock; `known` is the index file's trailer when it last matched, so an index nobody rewrote is not read again.
GitResult<void> require_index_as_left(git_repository* repo, const git_oid& left, std::string& known) {
  return while_index_locked(repo, [&]() -> GitResult<void> {
    const std::string trailer = index_file_trailer(repo);
    if (!trailer.empty() && trailer == known) return {};
    const std::string path = (std::filesystem::path(git_repository_path(repo)) / "index").string();
    RUVO_ASSIGN_OR_RETURN(index, acquire(git_index_open, path.c_str()));
    git_oid tree{};
    const bool same = !git_index_has_conflicts(index->get()) &&
                      git_index_write_tree_to(&tree, index->get(), repo) == 0 && git_oid_equal(&tree, &left);
    git_error_clear();
    if (!same) return std::unexpected(GitError::plain(kIndexChangedDuringRebase));
    known = trailer;
    return {};
  });
}

// The tree the index holds after the steps so far: the one it lags on, else HEAD's.
GitResult<git_oid> tree_left_in_index(git_repository* repo, const LaggingTree& lagging) {
  if (lagging) return *lagging;
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));
  return *git_commit_tree_id(commit->get());
}

// What `git commit` removes once it has committed (or, for an amend, what quitting the cherry-pick removes first).
GitResult<void> remove_step_cherry_pick_state(git_repository* repo) {
  const std::filesystem::path git_dir(git_repository_path(repo));
  for (const char* name : {"CHERRY_PICK_HEAD", "MERGE_MSG"}) {
    std::error_code error;
    std::filesystem::remove(git_dir / name, error);
    if (error) return std::unexpected(GitError::plain(fmt::format("Cannot end the step's cherry-pick state: {}", error.message())));
  }
  return {};
}

GitResult<void> replay_onto_tip(git_repository* repo, git_commit* tip, git_commit* replayed, const git_oid& tree,
                                const std::string& step_message, const ReplayAction& action, ReplayState& state);
GitResult<void> fold_into_tip(git_repository* repo, git_commit* tip, const git_oid& tree, const std::string& step_message,
                              const ReplayAction& action, ReplayState& state);

// A step merged in memory whose commit waits for the pre-commit hook. As `git commit` sees it on the on-disk path:
// the step's changes are in the index and work tree (only the paths it changes are written), the hook runs as git
// runs it, and what the index then holds is committed, byte for byte as git would commit it. The saves come in the
// on-disk path's order: applied, the pending commit (with the tree the hook left), then the caller's advance.
GitResult<bool> commit_step_with_pre_commit(git_repository* repo, git_commit* picked, git_commit* tip,
                                            const ReplayAction& action, ReplayState& state,
                                            const InProcessCommitter& committer, InProcessCommit request,
                                            const CommitAuthorLine& author) {
  const bool folds = action.kind == ReplayAction::Kind::Squash || action.kind == ReplayAction::Kind::Fixup;
  RUVO_ASSIGN_OR_RETURN(worktree, replay_worktree(repo));
  RUVO_ASSIGN_OR_RETURN(tip_tree, commit_tree(tip));
  RUVO_ASSIGN_OR_RETURN(step_tree, acquire(git_tree_lookup, repo, &request.tree));
  std::set<std::string> changed;
  RUVO_RETURN_IF_ERROR(add_changed_paths(repo, tip_tree->get(), step_tree->get(), changed));
  RUVO_RETURN_IF_ERROR(write_step_cherry_pick_state(repo, picked));
  // Safe against the tip's tree: a file changed behind the rebase's back stops it instead of being overwritten.
  const std::vector<std::string> paths(changed.begin(), changed.end());
  RUVO_RETURN_IF_ERROR(update_index(repo, [&](git_index*) -> GitResult<void> {
    git_checkout_options options;
    if (int rc = git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION); rc < 0) return failure(rc);
    // update_index writes the index once the checkout has changed it.
    options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH | GIT_CHECKOUT_DONT_WRITE_INDEX;
    options.baseline = tip_tree->get();
    std::vector<char*> texts;
    for (const auto& path : paths) texts.push_back(const_cast<char*>(path.c_str()));
    options.paths = {texts.data(), texts.size()};
    return check(git_checkout_tree(repo, reinterpret_cast<const git_object*>(step_tree->get()), &options));
  }));
  state.step_applied = true;
  RUVO_RETURN_IF_ERROR(save_replay_state(repo, state));
  // git quits the cherry-pick before it amends.
  if (folds) {
    RUVO_RETURN_IF_ERROR(remove_step_cherry_pick_state(repo));
  }

  const std::string before = index_file_trailer(repo);
  RUVO_ASSIGN_OR_RETURN(hook, run_pre_commit_hook(*worktree, *committer.pre_commit, author));
  auto through_git = [&]() -> GitResult<bool> {
    const std::string step_message = message_of(picked);
    RUVO_RETURN_IF_ERROR(folds ? fold_into_tip(repo, tip, request.tree, step_message, action, state)
                               : replay_onto_tip(repo, tip, picked, request.tree, step_message, action, state));
    return true;
  };
  if (hook->kind == PreCommitOutcome::Kind::not_started) return through_git();  // git words why it could not
  if (hook->kind == PreCommitOutcome::Kind::refused) return std::unexpected(GitError::plain(std::move(hook->message)));

  // git reads the index again after the hook: a hook that staged something has it committed.
  if (index_file_trailer(repo) != before) {
    RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
    if (int rc = git_index_read(index->get(), 1); rc < 0) return failure(rc);
    if (git_index_has_conflicts(index->get())) return through_git();
    RUVO_ASSIGN_OR_RETURN(staged, merged_tree(repo, tip, index->get()));
    request.tree = *staged;
  }
  auto object = in_process_commit_object(committer, request);
  if (!object) return through_git();
  std::vector<std::string> parent_hex;
  for (const auto& parent : request.parents) parent_hex.push_back(oid_hex(parent));
  RUVO_RETURN_IF_ERROR(record_pending_commit(repo, state, request.tree, parent_hex));
  RUVO_RETURN_IF_ERROR(write_commit_and_move_head(repo, *object, folds));
  if (!folds) {
    RUVO_RETURN_IF_ERROR(remove_step_cherry_pick_state(repo));
  }
  return true;
}

// One step replayed in memory and committed with libgit2, the index and work tree left alone. False when the step
// needs them (a conflict to show) or needs the `git` program to commit (git would refuse or write something else);
// nothing is saved or changed then.
GitResult<bool> replay_step_in_memory(git_repository* repo, const git_oid& commit_id, const ReplayAction& action,
                                      ReplayState& state, const InProcessCommitter& committer, LaggingTree& lagging) {
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &commit_id));
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(tip, peel_to_commit(head->get()));

  // The same merge git_cherrypick makes on disk.
  RUVO_ASSIGN_OR_RETURN(merged, cherry_pick_in_memory(repo, commit->get(), tip->get()));
  if (git_index_has_conflicts(merged->get())) return false;
  RUVO_ASSIGN_OR_RETURN(written_tree, merged_tree(repo, tip->get(), merged->get()));
  const git_oid tree = *written_tree;

  const bool folds = action.kind == ReplayAction::Kind::Squash || action.kind == ReplayAction::Kind::Fixup;
  RUVO_ASSIGN_OR_RETURN(onto, parse_replay_id(state.onto));
  const bool tip_is_onto = git_oid_equal(git_commit_id(tip->get()), &*onto);
  const bool commits = !git_oid_equal(&tree, git_commit_tree_id(tip->get())) && !(folds && tip_is_onto);

  std::string object;
  std::vector<std::string> parent_hex;
  InProcessCommit request;
  CommitAuthorLine author;
  if (commits) {
    request.tree = tree;
    const std::string step_message = message_of(commit->get());
    if (folds) {
      auto kept = amended_author(tip->get());
      if (!kept) return false;
      author = std::move(*kept);
      const std::string tip_message = message_of(tip->get());
      request.message = action.kind == ReplayAction::Kind::Squash
                            ? fmt::format("{}\n\n{}", text::trim_end(tip_message), text::trim(step_message))
                            : tip_message;
      request.allow_empty_message = true;
      for (unsigned int i = 0; i < git_commit_parentcount(tip->get()); ++i) {
        request.parents.push_back(*git_commit_parent_id(tip->get(), i));
      }
    } else {
      const CommitAuthor replayed = commit_author(commit->get());
      auto identity = replayed_author(replayed);
      if (!identity) return false;
      author = CommitAuthorLine{std::move(*identity), replayed.time, replayed.offset};
      const bool reword = action.kind == ReplayAction::Kind::Reword;
      request.message = reword ? action.message : step_message;
      request.allow_empty_message = !reword;
      request.parents.push_back(*git_commit_id(tip->get()));
    }
    request.author = author.identity;
    request.author_time = author.time;
    request.author_offset = author.offset;
    auto written = in_process_commit_object(committer, request);
    if (!written) return false;
    object = std::move(*written);
    for (const auto& parent : request.parents) parent_hex.push_back(oid_hex(parent));
  }

  if (committer.pre_commit && commits) {
    return commit_step_with_pre_commit(repo, commit->get(), tip->get(), action, state, committer, request, author);
  }

  if (!lagging && !committer.pre_commit) {
    // From the next save on, "applied" means applied in memory and HEAD may leave the tree the files hold: recovery
    // must know both before either happens.
    const git_oid held = *git_commit_tree_id(tip->get());
    RUVO_RETURN_IF_ERROR(save_lagging_worktree(repo, held));
    lagging = held;
  }
  // From here the record moves exactly as when the step is applied on disk.
  state.step_applied = true;
  RUVO_RETURN_IF_ERROR(save_replay_state(repo, state));
  if (folds && tip_is_onto) return std::unexpected(GitError::plain(kSquashWithoutCommit));
  if (!commits) return true;  // nothing to commit: the step leaves the new history

  RUVO_RETURN_IF_ERROR(record_pending_commit(repo, state, tree, parent_hex));
  RUVO_RETURN_IF_ERROR(write_commit_and_move_head(repo, object, folds));
  return true;
}

// The step is done: the next one starts from HEAD as it is now.
GitResult<void> advance(git_repository* repo, ReplayState& state) {
  RUVO_ASSIGN_OR_RETURN(head, head_commit_id(repo));
  state.next_step += 1;
  state.step_applied = false;
  state.pending_tree.reset();
  state.pending_parents.reset();
  state.expected_head = oid_hex(*head);
  return save_replay_state(repo, state);
}

GitResult<void> finish(git_repository* repo, ReplayState& state) {
  RUVO_ASSIGN_OR_RETURN(original, check_branch_unmoved(repo, state));
  RUVO_ASSIGN_OR_RETURN(head, head_commit_id(repo));
  RUVO_RETURN_IF_ERROR(write_branch(repo, state, *head, *original, "rebase"));
  if (int rc = git_repository_set_head(repo, state.branch_ref.c_str()); rc < 0) return failure(rc);
  RUVO_RETURN_IF_ERROR(checkout_head(repo, GIT_CHECKOUT_SAFE));
  if (auto removed = remove_replay_state(repo); !removed) {
    // The rebase is complete; the next load of the record sees that and removes it.
    log::warn(log::targets::git, "Rebase completed but continuation metadata cleanup failed: {}", removed.error().display());
  }
  // The steps' commits left git's automatic maintenance for here: once per rebase instead of once per step.
  if (const char* workdir = git_repository_workdir(repo); workdir != nullptr) start_auto_maintenance(workdir);
  return {};
}

GitResult<ReplayOutcome> run_step_at(git_repository* repo, ReplayState& state, bool resume) {
  const auto& step = state.steps[state.next_step];
  RUVO_ASSIGN_OR_RETURN(commit, parse_replay_id(step.commit));
  // A copy: replay_step also receives `state`, and the action must not alias it.
  const ReplayAction action = step.action;
  return replay_step(repo, *commit, action, state, resume);
}

// The new tree of a Squash or Fixup replaces the current tip, keeping its parents and author.
GitResult<void> fold_into_tip(git_repository* repo, git_commit* tip, const git_oid& tree, const std::string& step_message,
                              const ReplayAction& action, ReplayState& state) {
  const std::string tip_message = message_of(tip);
  const std::string message = action.kind == ReplayAction::Kind::Squash
                                  ? fmt::format("{}\n\n{}", text::trim_end(tip_message), text::trim(step_message))
                                  : tip_message;
  RUVO_ASSIGN_OR_RETURN(worktree, replay_worktree(repo));
  RUVO_RETURN_IF_ERROR(record_pending_commit(repo, state, tree, commit_parent_ids(tip)));
  RUVO_RETURN_IF_ERROR(quit_single_cherry_pick(repo, *worktree));
  GitCliCommit request;
  request.worktree = *worktree;
  request.message = message;
  request.amend = true;
  request.defer_auto_maintenance = true;
  // Both messages come from existing commits; git keeps commits without one, so must the rebase.
  request.allow_empty_message = true;
  return commit_with_git_cli(request);
}

GitResult<void> replay_onto_tip(git_repository* repo, git_commit* tip, git_commit* replayed, const git_oid& tree,
                                const std::string& step_message, const ReplayAction& action, ReplayState& state) {
  const bool reword = action.kind == ReplayAction::Kind::Reword;
  RUVO_ASSIGN_OR_RETURN(worktree, replay_worktree(repo));
  RUVO_RETURN_IF_ERROR(record_pending_commit(repo, state, tree, {oid_hex(*git_commit_id(tip))}));
  GitCliCommit request;
  request.worktree = *worktree;
  request.message = reword ? action.message : step_message;
  request.author = commit_author(replayed);
  request.defer_auto_maintenance = true;
  // A Pick keeps the replayed commit's message even when it is empty; a new message was checked by its caller.
  request.allow_empty_message = !reword;
  return commit_with_git_cli(request);
}

}  // namespace

GitResult<std::vector<git_oid>> list_rebase_range(git_repository* repo, const git_oid& head, const git_oid& base) {
  RUVO_ASSIGN_OR_RETURN(walk, acquire(git_revwalk_new, repo));
  // Sorting resets a walk, so it is chosen before anything is pushed.
  if (int rc = git_revwalk_sorting(walk->get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE); rc < 0) return failure(rc);
  if (int rc = git_revwalk_push(walk->get(), &head); rc < 0) return failure(rc);
  if (int rc = git_revwalk_hide(walk->get(), &base); rc < 0) return failure(rc);

  std::vector<git_oid> range;
  git_oid id;
  while (true) {
    const int rc = git_revwalk_next(&id, walk->get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return failure(rc);
    RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &id));
    if (git_commit_parentcount(commit->get()) > 1) continue;
    range.push_back(id);
  }
  return range;
}

std::vector<ReplayStep> picks_from_commits(const std::vector<git_oid>& commits) {
  std::vector<ReplayStep> steps;
  steps.reserve(commits.size());
  for (const auto& commit : commits) steps.push_back(ReplayStep{oid_hex(commit), ReplayAction::pick()});
  return steps;
}

GitResult<void> start_replay_rebase(git_repository* repo, const git_oid& onto, std::vector<ReplayStep> steps,
                                    const std::string& branch_ref, const git_oid& original_head) {
  const UntrackedCacheKept untracked_cache(repo);
  RUVO_ASSIGN_OR_RETURN(existing, load_replay_state(repo));
  if (existing->has_value()) return std::unexpected(GitError::plain(kRebaseRecordExists));

  ReplayState state;
  state.onto = oid_hex(onto);
  state.original_head = oid_hex(original_head);
  state.expected_head = state.onto;
  state.branch_ref = branch_ref;
  state.steps = std::move(steps);
  // Nothing has changed yet when the first save fails.
  RUVO_RETURN_IF_ERROR(save_replay_state(repo, state));

  auto run = [&]() -> GitResult<ReplayOutcome> {
    RUVO_ASSIGN_OR_RETURN(onto_commit, acquire(git_commit_lookup, repo, &onto));
    RUVO_RETURN_IF_ERROR(checkout_commit_tree(repo, onto_commit->get(), GIT_CHECKOUT_SAFE));
    if (int rc = git_repository_set_head_detached(repo, &onto); rc < 0) return failure(rc);
    return run_replay_steps(repo, state, false);
  };

  auto outcome = run();
  if (!outcome) {
    // `state` is where the rebase stopped; the saved record matches it in what the rollback reads.
    if (auto rolled_back = roll_back_replay_rebase(repo, state); !rolled_back) {
      return std::unexpected(GitError::plain(fmt::format("Rebase failed: {}. Rollback was incomplete: {}",
                                                         outcome.error().display(), rolled_back.error().display())));
    }
    return std::unexpected(std::move(outcome.error()));
  }
  if (*outcome == ReplayOutcome::stopped_at_conflict) return std::unexpected(GitError::plain(kRebaseConflictStop));
  return {};
}

GitResult<ReplayOutcome> run_replay_steps(git_repository* repo, ReplayState& state, bool resume) {
  const UntrackedCacheKept untracked_cache(repo);
  // Every commit needs an identity; find out before anything is replayed.
  RUVO_RETURN_IF_ERROR(acquire(git_signature_default, repo));

  if (resume) {
    if (state.next_step >= state.steps.size()) {
      return std::unexpected(GitError::plain("Rebase continuation step is missing"));
    }
    RUVO_ASSIGN_OR_RETURN(outcome, run_step_at(repo, state, true));
    if (*outcome == ReplayOutcome::stopped_at_conflict) {
      RUVO_ASSIGN_OR_RETURN(dropped, drop_step_cherry_pick_marker(repo));
      return ReplayOutcome::stopped_at_conflict;
    }
    RUVO_RETURN_IF_ERROR(advance(repo, state));
  }

  // Without hooks or signing, steps commit in memory and the files catch up once: at the end or at a stop.
  RUVO_ASSIGN_OR_RETURN(committer, in_process_committer(repo));
  LaggingTree lagging;
  std::string index_trailer;
  const auto index_as_left = [&]() -> GitResult<void> {
    RUVO_ASSIGN_OR_RETURN(left, tree_left_in_index(repo, lagging));
    return require_index_as_left(repo, *left, index_trailer);
  };
  while (state.next_step < state.steps.size()) {
    RUVO_RETURN_IF_ERROR(index_as_left());
    if (*committer) {
      RUVO_ASSIGN_OR_RETURN(step_commit, parse_replay_id(state.steps[state.next_step].commit));
      const ReplayAction action = state.steps[state.next_step].action;
      RUVO_ASSIGN_OR_RETURN(done, replay_step_in_memory(repo, *step_commit, action, state, **committer, lagging));
      if (*done) {
        RUVO_RETURN_IF_ERROR(advance(repo, state));
        continue;
      }
      RUVO_RETURN_IF_ERROR(catch_up_worktree(repo, lagging));
    }
    RUVO_ASSIGN_OR_RETURN(outcome, run_step_at(repo, state, false));
    if (*outcome == ReplayOutcome::stopped_at_conflict) {
      RUVO_ASSIGN_OR_RETURN(head, head_commit_id(repo));
      state.expected_head = oid_hex(*head);
      RUVO_RETURN_IF_ERROR(save_replay_state(repo, state));
      RUVO_ASSIGN_OR_RETURN(dropped, drop_step_cherry_pick_marker(repo));
      return ReplayOutcome::stopped_at_conflict;
    }
    RUVO_RETURN_IF_ERROR(advance(repo, state));
  }

  RUVO_RETURN_IF_ERROR(index_as_left());
  RUVO_RETURN_IF_ERROR(catch_up_worktree(repo, lagging));
  RUVO_RETURN_IF_ERROR(finish(repo, state));
  return ReplayOutcome::completed;
}

GitResult<ReplayOutcome> replay_step(git_repository* repo, const git_oid& commit_id, const ReplayAction& action,
                                     ReplayState& state, bool resume) {
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &commit_id));

  if (!resume) {
    git_cherrypick_options options = GIT_CHERRYPICK_OPTIONS_INIT;
    RUVO_ASSIGN_OR_RETURN(picked,
                          update_index(repo, [&](git_index*) { return check(git_cherrypick(repo, commit->get(), &options)); }));
    state.step_applied = true;
    RUVO_RETURN_IF_ERROR(save_replay_state(repo, state));
  }

  // Resumed steps were resolved and staged by the user's own git; the cherry-pick above put its index in place of
  // the file (and with it a new index object in the repository). Either way the index is read as the file holds it.
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  if (int rc = git_index_read(index->get(), 1); rc < 0) return failure(rc);
  if (git_index_has_conflicts(index->get())) return ReplayOutcome::stopped_at_conflict;

  git_oid tree;
  if (int rc = git_index_write_tree(&tree, index->get()); rc < 0) return failure(rc);
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(tip, peel_to_commit(head->get()));

  const std::string step_message = message_of(commit->get());
  const bool folds = action.kind == ReplayAction::Kind::Squash || action.kind == ReplayAction::Kind::Fixup;
  if (folds) {
    RUVO_ASSIGN_OR_RETURN(onto, parse_replay_id(state.onto));
    if (git_oid_equal(git_commit_id(tip->get()), &*onto)) {
      return std::unexpected(GitError::plain(kSquashWithoutCommit));
    }
  }

  if (!git_oid_equal(&tree, git_commit_tree_id(tip->get()))) {
    RUVO_RETURN_IF_ERROR(folds ? fold_into_tip(repo, tip->get(), tree, step_message, action, state)
                               : replay_onto_tip(repo, tip->get(), commit->get(), tree, step_message, action, state));
    return ReplayOutcome::completed;
  }

  // Nothing to commit: the changes are already in the tip, or the commit was empty. It leaves the new history.
  if (git_repository_state(repo) == GIT_REPOSITORY_STATE_CHERRYPICK) {
    RUVO_ASSIGN_OR_RETURN(worktree, replay_worktree(repo));
    RUVO_RETURN_IF_ERROR(quit_single_cherry_pick(repo, *worktree));
  }
  return ReplayOutcome::completed;
}

GitResult<bool> settle_lagging_worktree(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(marker, load_lagging_worktree(repo));
  if (!*marker) return false;
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));
  if ((*marker)->tree) {
    // Only what differs between the two trees is the rebase's to write; the files may be halfway there already.
    RUVO_ASSIGN_OR_RETURN(held, acquire(git_tree_lookup, repo, &*(*marker)->tree));
    RUVO_ASSIGN_OR_RETURN(head_tree, commit_tree(commit->get()));
    std::set<std::string> paths;
    RUVO_RETURN_IF_ERROR(add_changed_paths(repo, held->get(), head_tree->get(), paths));
    if (!paths.empty()) {
      const std::vector<std::string> list(paths.begin(), paths.end());
      RUVO_RETURN_IF_ERROR(checkout_commit_tree(
          repo, commit->get(), GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH, held->get(), list));
    }
  } else {
    RUVO_RETURN_IF_ERROR(checkout_commit_tree(repo, commit->get(), GIT_CHECKOUT_FORCE));
  }
  RUVO_RETURN_IF_ERROR(remove_lagging_worktree(repo));
  return true;
}

namespace {

// Marks of stage-0 entries that reading a tree into the index clears, and the index version.
struct KeptIndexState {
  std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> marks;  // path -> (flags, extended flags) kept
  std::set<std::string> skipped;                                          // skip-worktree paths
  unsigned int version = 2;
};

KeptIndexState kept_index_state(git_index* index) {
  KeptIndexState kept;
  kept.version = git_index_version(index);
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry == nullptr || GIT_INDEX_ENTRY_STAGE(entry) != 0) continue;
    const auto flags = static_cast<std::uint16_t>(entry->flags & GIT_INDEX_ENTRY_VALID);
    const auto extended = static_cast<std::uint16_t>(entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE);
    if (flags == 0 && extended == 0) continue;
    kept.marks.emplace(entry->path, std::make_pair(flags, extended));
    if (extended != 0) kept.skipped.insert(entry->path);
  }
  return kept;
}

GitResult<void> restore_index_state(git_index* index, const KeptIndexState& kept) {
  for (const auto& [path, marks] : kept.marks) {
    const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
    if (entry == nullptr) continue;  // the original tree does not hold it
    git_index_entry marked = *entry;
    marked.flags |= marks.first;
    marked.flags_extended |= marks.second;
    if (int rc = git_index_add(index, &marked); rc < 0) return failure(rc);
  }
  return check(git_index_set_version(index, kept.version));
}

int collect_tree_path(const char* root, const git_tree_entry* entry, void* payload) {
  if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
  static_cast<std::set<std::string>*>(payload)->insert(std::string(root) + git_tree_entry_name(entry));
  return 0;
}

// Every path the index, HEAD's tree and `target` hold, less `left_out`.
GitResult<std::vector<std::string>> paths_other_than(git_repository* repo, git_index* index, git_tree* target,
                                                     const std::set<std::string>& left_out) {
  std::set<std::string> paths;
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    if (const git_index_entry* entry = git_index_get_byindex(index, i)) paths.insert(entry->path);
  }
  if (int rc = git_tree_walk(target, GIT_TREEWALK_PRE, collect_tree_path, &paths); rc < 0) return failure(rc);
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(head_commit, peel_to_commit(head->get()));
  RUVO_ASSIGN_OR_RETURN(head_tree, commit_tree(head_commit->get()));
  if (int rc = git_tree_walk(head_tree->get(), GIT_TREEWALK_PRE, collect_tree_path, &paths); rc < 0) return failure(rc);
  std::vector<std::string> kept;
  for (const auto& path : paths) {
    if (!left_out.contains(path)) kept.push_back(path);
  }
  return kept;
}

}  // namespace

GitResult<void> abort_replay_rebase(git_repository* repo, const ReplayState& state) {
  const UntrackedCacheKept untracked_cache(repo);
  RUVO_ASSIGN_OR_RETURN(original, original_tip(repo, state));
  RUVO_ASSIGN_OR_RETURN(settled, settle_lagging_worktree(repo));
  if (int rc = git_repository_state_cleanup(repo); rc < 0) return failure(rc);
  RUVO_RETURN_IF_ERROR(write_branch(repo, state, original->id, original->id, "rebase abort"));
  // The work tree goes back while HEAD still names the commit the rebase left it at: that is what the work tree was
  // compared with. The index then holds exactly the original tree, conflicts and half-done steps gone.
  RUVO_RETURN_IF_ERROR(update_index(repo, [&](git_index* index) -> GitResult<void> {
    // What git's own abort keeps: the entries' skip-worktree and assume-unchanged marks (a skipped file's local
    // content is not the abort's to overwrite) and the index version.
    const KeptIndexState kept = kept_index_state(index);
    std::vector<std::string> paths;
    if (!kept.skipped.empty()) {
      RUVO_ASSIGN_OR_RETURN(everything, paths_other_than(repo, index, original->tree.get(), kept.skipped));
      paths = std::move(*everything);
    }
    if (kept.skipped.empty() || !paths.empty()) {
      git_checkout_options options;
      if (int rc = git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION); rc < 0) return failure(rc);
      options.checkout_strategy = GIT_CHECKOUT_FORCE;
      std::vector<char*> texts;
      for (const auto& path : paths) texts.push_back(const_cast<char*>(path.c_str()));
      if (!texts.empty()) {
        options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.paths = {texts.data(), texts.size()};
      }
      const auto* target = reinterpret_cast<const git_object*>(original->commit.get());
      if (int rc = git_checkout_tree(repo, target, &options); rc < 0) return failure(rc);
    }
    if (int rc = git_index_read_tree(index, original->tree.get()); rc < 0) return failure(rc);
    return restore_index_state(index, kept);
  }));
  if (int rc = git_repository_set_head(repo, state.branch_ref.c_str()); rc < 0) return failure(rc);
  return remove_replay_state(repo);
}

GitResult<void> roll_back_replay_rebase(git_repository* repo, const ReplayState& state) {
  RUVO_ASSIGN_OR_RETURN(original, original_tip(repo, state));
  RUVO_ASSIGN_OR_RETURN(settled, settle_lagging_worktree(repo));
  RUVO_ASSIGN_OR_RETURN(written_paths, paths_written_by(repo, state, original->tree.get()));
  if (int rc = git_repository_state_cleanup(repo); rc < 0) return failure(rc);
  RUVO_RETURN_IF_ERROR(write_branch(repo, state, original->id, original->id, "rebase abort"));
  // Only the rebase's own paths go back (an empty list would mean every path): a file another program created or
  // staged meanwhile stays as that program left it.
  if (!written_paths->empty()) {
    const std::vector<std::string> paths(written_paths->begin(), written_paths->end());
    RUVO_RETURN_IF_ERROR(checkout_commit_tree(
        repo, original->commit.get(), GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH, nullptr, paths));
  }
  if (int rc = git_repository_set_head(repo, state.branch_ref.c_str()); rc < 0) return failure(rc);
  return remove_replay_state(repo);
}

}  // namespace ruvo::git
