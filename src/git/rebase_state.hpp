#pragma once
// The continuation record of the program's own interactive rebase: one small JSON file in the repository's Git
// directory that lets a rebase cut short by a conflict, a failed step or a crash be continued or aborted later, and
// lets every history-changing operation refuse to start meanwhile.
//
// Saving is durable (exclusive temporary file, full sync, rename) and keeps the previous record as a backup until
// the new one is in place, so an interrupted save always leaves one readable record; loading restores that backup.
#include <git2.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "base/result.hpp"

namespace ruvo::git {

// What one replay step does with its commit.
struct ReplayAction {
  enum class Kind { Pick, Reword, Squash, Fixup };
  Kind kind = Kind::Pick;
  std::string message;  // the new message; Reword only

  static ReplayAction pick() { return {Kind::Pick, {}}; }
  static ReplayAction reword(std::string message) { return {Kind::Reword, std::move(message)}; }
  static ReplayAction squash() { return {Kind::Squash, {}}; }
  static ReplayAction fixup() { return {Kind::Fixup, {}}; }
  bool operator==(const ReplayAction&) const = default;
};

struct ReplayStep {
  std::string commit;  // 40 lowercase hex digits
  ReplayAction action;
  bool operator==(const ReplayStep&) const = default;
};

// Field order is the key order of the file.
struct ReplayState {
  std::string onto;           // commit the steps are replayed onto
  std::string original_head;  // branch tip when the rebase started
  std::string expected_head;  // commit HEAD must name before the next step runs
  std::string branch_ref;     // "refs/heads/<branch>"
  std::vector<ReplayStep> steps;
  std::uint64_t next_step = 0;  // index of the next step; steps.size() once all have run
  bool step_applied = false;    // the cherry-pick of `next_step` is already in the index and work tree
  std::optional<std::string> pending_tree;                 // tree of the commit about to be made for `next_step`
  std::optional<std::vector<std::string>> pending_parents;  // and its parents, in order
  bool operator==(const ReplayState&) const = default;
};

// The record's bytes: compact JSON, keys in field order. Fails only on text that is not UTF-8.
ruvo::Result<std::string, std::string> encode_replay_state(const ReplayState& state);
// The same record built as JSON values and written by the JSON library: the route for text that is not UTF-8 (whose
// error only the library words), and the reference that the direct writer above must match byte for byte.
ruvo::Result<std::string, std::string> encode_replay_state_with_library(const ReplayState& state);
// Strict reading: duplicate keys, wrong JSON types, negative or fractional numbers and unknown actions are refused;
// unknown keys are ignored. The error names the offending key.
ruvo::Result<ReplayState, std::string> decode_replay_state(std::string_view bytes);

// The three files, all in the repository's own Git directory (a linked worktree's own one).
struct ReplayStatePaths {
  std::filesystem::path record;  // ruvo-studio-rebase-state.json
  std::filesystem::path backup;  // ruvo-studio-rebase-state.backup
  std::filesystem::path temp;    // ruvo-studio-rebase-state.tmp-<pid>-<ns>, unique to one save
};
ReplayStatePaths replay_state_paths(git_repository* repo);

// The points between the steps of a save, in order.
enum class SaveStep { TempWritten, OldBackupCleared, RecordPreserved, RecordInstalled };
// Observes a save between its steps; answering false stops it right there, leaving the files as a crash at that
// moment would (used to prove that no interruption loses the record).
using SaveStepHook = std::function<bool(SaveStep)>;

GitResult<void> save_replay_state(git_repository* repo, const ReplayState& state, const SaveStepHook& hook = {});

// None when no rebase of the program's own awaits recovery. May change the repository: a left-over backup becomes the
// record again, and the record of a rebase that in fact finished is settled (HEAD re-attached, record removed).
GitResult<std::optional<ReplayState>> load_replay_state(git_repository* repo);

// What abort needs to tell apart: a record that could not be read stays an error, while one that was read but cannot
// be used (it does not decode or validate, or its branch is gone) is `unusable` and can only be set aside.
struct ReplayStateForRecovery {
  std::optional<ReplayState> state;
  std::optional<std::string> unusable;  // why the record on disk is of no use
};
GitResult<ReplayStateForRecovery> load_replay_state_for_recovery(git_repository* repo);

// Moves the record to "<record name>.broken-<unix seconds>" beside it (a backup likewise), never replacing a file
// already there, and answers the record's new file name. Nothing is deleted.
GitResult<std::string> set_aside_replay_state(git_repository* repo);

// Deletes the record, then its backup, then the lagging-work-tree marker; missing files are skipped.
GitResult<void> remove_replay_state(git_repository* repo);

// A rebase that commits without touching the work tree leaves the index and work tree on an older tree while HEAD
// moves on. This marker beside the record names that tree from before HEAD first moves until the work tree has
// caught up, so that recovery after a crash knows the files lag behind HEAD and what they hold.
struct LaggingWorktree {
  std::optional<git_oid> tree;  // none: the marker could not be read, so what the files hold is unknown
};
GitResult<void> save_lagging_worktree(git_repository* repo, const git_oid& tree);
GitResult<std::optional<LaggingWorktree>> load_lagging_worktree(git_repository* repo);
GitResult<void> remove_lagging_worktree(git_repository* repo);

// Records the tree and parents of the commit about to be made for the current step, then saves.
GitResult<void> record_pending_commit(git_repository* repo, ReplayState& state, const git_oid& tree,
                                      const std::vector<std::string>& parents);

// Test seam over the record's files, process-wide. Only tests install one (ScopedRecordFileSeam); without one the
// files behave as described above. Each member is optional.
struct RecordFileSeam {
  std::function<void(const ReplayState&)> on_save;  // sees every save before it writes anything
  std::function<std::string()> temp_extension;      // replaces "tmp-<pid>-<ns>" in the temporary file's name
  std::function<int()> remove_error;                // an errno that remove_replay_state fails with (0: none)
};

class ScopedRecordFileSeam {
 public:
  explicit ScopedRecordFileSeam(RecordFileSeam seam);
  ~ScopedRecordFileSeam();
  ScopedRecordFileSeam(const ScopedRecordFileSeam&) = delete;
  ScopedRecordFileSeam& operator=(const ScopedRecordFileSeam&) = delete;
};

}  // namespace ruvo::git
