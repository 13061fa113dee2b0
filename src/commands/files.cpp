// Project file commands: listing, reading, writing, search and analysis. Each reads its arguments, takes its
// repository lease (which holds the operation lock for the whole command) and calls the files engine, which works
// below the file service's root.
#include "app/app_state.hpp"
#include "files/file_service.hpp"
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "files/file_search.hpp"
#include "files/project_analysis.hpp"
#include "files/project_files.hpp"
#include "base/result.hpp"

namespace ruvo::commands {
namespace {

// The files engine answers a value or one of the system's own sentences.
template <typename T>
git::GitResult<T> engine(ruvo::Result<T, std::string> outcome) {
  if (!outcome) return std::unexpected(git::GitError::plain(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

}  // namespace

CommandResult list_files(CommandContext& ctx) {
  const auto directory = ctx.arg<std::string>("directory");
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, [&](const std::string&) { return engine(files::list_project_files(service, directory)); });
}

CommandResult read_file(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto max_lines = ctx.optional_arg<std::uint64_t>("maxLines");
  const auto start_line = ctx.optional_arg<std::uint64_t>("startLine");
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, [&](const std::string&) {
    return engine(files::read_project_file(service, path, max_lines, start_line));
  });
}

CommandResult write_file(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto content = ctx.arg<std::string>("content");
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, [&](const std::string&) { return engine(files::write_project_file(service, path, content)); });
}

CommandResult search_files(CommandContext& ctx) {
  files::SearchRequest request;
  request.query = ctx.arg<std::string>("query");
  request.file_pattern = ctx.optional_arg<std::string>("filePattern");
  request.case_sensitive = ctx.arg<bool>("caseSensitive");
  request.include_ignored = ctx.arg<bool>("includeIgnored");
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, [&](const std::string&) { return engine(files::search_project_files(service, request)); });
}

CommandResult analyze_project(CommandContext& ctx) {
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, [&](const std::string&) { return engine(files::analyze_project(service)); });
}

}  // namespace ruvo::commands
