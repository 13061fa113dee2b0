// Hunk and line staging and discarding. The page sends back a hunk exactly as a working-tree diff gave it; the
// handlers hold a repository lease with the open lock (the table's repo_write policy) around the engine operation.
#include <optional>
#include <vector>

#include "commands/diff_record_args.hpp"
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/index/hunk_staging.hpp"
#include "git/repo_paths.hpp"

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

constexpr const char* kNoRepositoryOpen = "No repository open";

// Staging refuses a bad path before it looks at the open repository; discarding the other way round. Both answer at
// once, with nothing checked, when nothing is chosen.
CommandResult stage_selection(CommandContext& ctx, const std::string& path, const git::DiffHunk& hunk,
                              const std::optional<std::vector<std::size_t>>& line_indices, bool is_staged) {
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  const auto positions = line_indices ? *line_indices : changed_lines(hunk, is_staged);
  if (positions.empty()) return Json(nullptr);
  if (auto relative = git::validate_repo_relative_path(path); !relative) return std::unexpected(relative.error().display());
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path(kNoRepositoryOpen));
  return run_engine_body([&] { return git::stage_partial(*repo, path, hunk, positions, is_staged); });
}

CommandResult discard_selection(CommandContext& ctx, const std::string& path, const git::DiffHunk& hunk,
                                const std::optional<std::vector<std::size_t>>& line_indices) {
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  const auto positions = line_indices ? *line_indices : changed_lines(hunk, std::nullopt);
  if (positions.empty()) return Json(nullptr);
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path(kNoRepositoryOpen));
  return run_engine_body([&] { return git::discard_partial(*repo, path, hunk, positions); });
}

}  // namespace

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

}  // namespace ruvo::commands
