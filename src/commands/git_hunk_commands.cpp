// Hunk and line staging and discarding. The page sends back a hunk exactly as a working-tree diff gave it; the
// engine operations take the open lock and read the open path themselves, so the handlers stop after the guard.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "commands/command.hpp"
#include "commands/diff_record_args.hpp"
#include "commands/repo_guard.hpp"
#include "git/hunk_staging.hpp"

namespace ruvo::commands {
namespace {

// Positions of the hunk's "add" and "del" lines; with `staged`, only those of that side of the diff.
std::vector<std::size_t> changed_lines(const git::DiffHunk& hunk, std::optional<bool> staged) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < hunk.lines.size(); ++i) {
    const auto& line = hunk.lines[i];
    if (line.line_type != "add" && line.line_type != "del") continue;
    if (staged && line.staged != *staged) continue;
    positions.push_back(i);
  }
  return positions;
}

CommandResult answer(const git::GitResult<void>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().display());
  return Json(nullptr);
}

CommandResult stage_selection(CommandContext& ctx, const std::string& path, const git::DiffHunk& hunk,
                              const std::optional<std::vector<std::size_t>>& line_indices, bool is_staged) {
  auto held = ensure_expected_repo(ctx.state(), ctx.optional_arg<std::string>("expectedRepo"));
  if (!held) return std::unexpected(held.error());
  std::shared_lock manager_lock(ctx.state().git_manager->mutex);
  const auto positions = line_indices ? *line_indices : changed_lines(hunk, is_staged);
  return answer(git::stage_partial(ctx.state().git_manager->value, path, hunk, positions, is_staged));
}

CommandResult discard_selection(CommandContext& ctx, const std::string& path, const git::DiffHunk& hunk,
                                const std::optional<std::vector<std::size_t>>& line_indices) {
  auto held = ensure_expected_repo(ctx.state(), ctx.optional_arg<std::string>("expectedRepo"));
  if (!held) return std::unexpected(held.error());
  std::shared_lock manager_lock(ctx.state().git_manager->mutex);
  const auto positions = line_indices ? *line_indices : changed_lines(hunk, std::nullopt);
  return answer(git::discard_partial(ctx.state().git_manager->value, path, hunk, positions));
}

CommandResult stage_hunk(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto hunk = ctx.arg<git::DiffHunk>("hunk");
  const bool is_staged = ctx.arg<bool>("isStaged");
  return stage_selection(ctx, path, hunk, std::nullopt, is_staged);
}

CommandResult stage_lines(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto hunk = ctx.arg<git::DiffHunk>("hunk");
  const auto line_indices = ctx.arg<std::vector<std::size_t>>("lineIndices");
  const bool is_staged = ctx.arg<bool>("isStaged");
  return stage_selection(ctx, path, hunk, line_indices, is_staged);
}

CommandResult discard_hunk(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto hunk = ctx.arg<git::DiffHunk>("hunk");
  return discard_selection(ctx, path, hunk, std::nullopt);
}

CommandResult discard_lines(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto hunk = ctx.arg<git::DiffHunk>("hunk");
  const auto line_indices = ctx.arg<std::vector<std::size_t>>("lineIndices");
  return discard_selection(ctx, path, hunk, line_indices);
}

const CommandRegistrar registered_stage_hunk("stage_hunk", stage_hunk);
const CommandRegistrar registered_stage_lines("stage_lines", stage_lines);
const CommandRegistrar registered_discard_hunk("discard_hunk", discard_hunk);
const CommandRegistrar registered_discard_lines("discard_lines", discard_lines);

}  // namespace
}  // namespace ruvo::commands
