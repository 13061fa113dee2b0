/*
 * Works out which history operation a repository is stopped in and the message waiting for it. The
 * program's own replay record is loaded first and outranks the state libgit2 reports; MERGE_MSG is
 * read only when there is no such record and libgit2's state maps to an operation.
 */
#include "git/operation_state.hpp"

#include <git2.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/rebase_state.hpp"
#include "git/record_files.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

std::optional<std::string> operation_of_state(int state) {
  switch (state) {
    case GIT_REPOSITORY_STATE_MERGE: return "merge";
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return "revert";
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return "cherry-pick";
    case GIT_REPOSITORY_STATE_REBASE:
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
    case GIT_REPOSITORY_STATE_REBASE_MERGE: return "rebase";
    // A bisect or a mailbox being applied lands here too and counts as no operation.
    default: return std::nullopt;
  }
}

}  // namespace

RUVO_JSON_RECORD(OperationState, operation, message)

std::string cleaned_commit_message(std::string_view message) {
  std::string out;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    // Moved on before the skips below, so that `continue` cannot loop on the same line.
    start = end + 1;
    // Tested before trimming and in the first column only: " # x" is kept.
    if (!line.empty() && line.front() == '#') continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // Runs of blank lines shrink to one, even around a dropped comment: "a\n\n\n#c\n\nb" gives
    // "a\n\nb".
    if (line.empty() && (out.empty() || out.ends_with("\n\n"))) continue;
    out.append(line);
    out.push_back('\n');
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

GitResult<OperationState> operation_state(const std::string& worktree) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();

  OperationState state;
  // A paused rebase of the program's own is a rebase whatever state its step left (after a crash, a cherry-pick).
  RUVO_ASSIGN_OR_RETURN(record, load_replay_state(repo));
  state.operation = *record ? std::optional<std::string>("rebase") : operation_of_state(git_repository_state(repo));
  // With a record the message stays empty, even if MERGE_MSG exists.
  if (!state.operation || *record) return state;

  // Read here, bounded and never blocking (libgit2 would wait on a FIFO and hold any size).
  RUVO_ASSIGN_OR_RETURN(
      message, read_record(std::string(git_repository_path(repo)) + "MERGE_MSG", kRecordFileLimit, "MERGE_MSG"));
  // A file of comments only gives an empty message, not an absent one.
  if (*message && text::is_valid_utf8(**message)) state.message = cleaned_commit_message(**message);
  return state;
}

}  // namespace ruvo::git
