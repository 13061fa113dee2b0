// Diffs for the changes panel (index or working tree), the commit view and the branch comparison.
#include <algorithm>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/diff/diff.hpp"
#include "git/index/index_refresh.hpp"
#include "git/repo_paths.hpp"
#include "platform/processors.hpp"

namespace ruvo::commands {
namespace {

// A diff answer holds about one JSON object per changed line: the engine writes it as JSON text file by file, and
// the text goes to the page as it is (the same bytes as the records' JSON value would give). A diff made in pieces
// passes its text on in parts when the caller takes them (the engine then returns none: JSON text is never empty).
git::GitResult<Answer> diff_answer(git::GitResult<std::string>&& text) {
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return Answer(AnswerSent{});
  return Answer(JsonText{std::move(*text)});
}

}  // namespace

CommandResult get_working_diff(CommandContext& ctx) {
  const auto staged = ctx.arg<bool>("staged");
  const auto path = ctx.optional_arg<std::string>("path");
  return run_repo_command(ctx, [&](const std::string& repo) -> git::GitResult<Answer> {
    std::optional<std::string> pathspec;
    if (path) {
      // Checked once the open path is known, before any libgit2 work.
      RUVO_ASSIGN_OR_RETURN(validated, git::validate_repo_relative_path(*path));
      pathspec = git::to_git_path(*validated);
    }
    git::WorkingDiffFindings findings;
    auto answer = diff_answer(git::get_working_diff_text(repo, pathspec, staged, {}, {}, ctx.answer_parts(), &findings));
    // As `git diff` does: files whose stat data alone changed are brought up to date in the index once, rather than
    // read again by every diff (the window asks for one after each change it sees).
    if (answer && findings.stat_only_files > 0) {
      (void)git::refresh_index_stat_data(repo, std::min(4u, platform::usable_processors()));
    }
    return answer;
  });
}

CommandResult get_diff(CommandContext& ctx) {
  const auto from = ctx.arg<std::string>("from");
  const auto to = ctx.arg<std::string>("to");
  return run_repo_command(
      ctx, [&](const std::string& repo) { return diff_answer(git::get_diff_text(repo, from, to, {}, ctx.answer_parts())); });
}

CommandResult get_ref_diff(CommandContext& ctx) {
  const auto from_ref = ctx.arg<std::string>("fromRef");
  const auto to_ref = ctx.arg<std::string>("toRef");
  return run_repo_command(
      ctx, [&](const std::string& repo) {
        return diff_answer(git::get_ref_diff_text(repo, from_ref, to_ref, {}, ctx.answer_parts()));
      });
}

}  // namespace ruvo::commands
