// Project file commands: listing, reading, writing, search and analysis. Each reads its arguments, passes the
// expected-repository guard (which holds the operation lock for the whole command) and calls the files engine, which
// works below the file service's root.
#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "files/file_search.hpp"
#include "files/project_analysis.hpp"
#include "files/project_files.hpp"

namespace ruvo::commands {
namespace {

// The engine's answer (a value or one sentence) as the body of a repository-bound command.
template <typename T>
git::GitResult<Json> as_body(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(git::GitError::plain(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return files::to_json(*outcome);
  }
}

template <typename T>
git::GitResult<Json> as_body(std::expected<std::vector<T>, std::string> outcome) {
  if (!outcome) return std::unexpected(git::GitError::plain(std::move(outcome.error())));
  Json rows = Json::array();
  for (const auto& row : *outcome) rows.push_back(files::to_json(row));
  return rows;
}

CommandResult list_files(CommandContext& ctx) {
  const auto directory = ctx.arg<std::string>("directory");
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, {}, [&](const std::string&) {
    return as_body(files::list_project_files(service, directory));
  });
}

CommandResult read_file(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto max_lines = ctx.optional_arg<std::uint64_t>("maxLines");
  const auto start_line = ctx.optional_arg<std::uint64_t>("startLine");
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, {}, [&](const std::string&) {
    return as_body(files::read_project_file(service, path, max_lines, start_line));
  });
}

CommandResult write_file(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto content = ctx.arg<std::string>("content");
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, {}, [&](const std::string&) {
    return as_body(files::write_project_file(service, path, content));
  });
}

CommandResult search_files(CommandContext& ctx) {
  files::SearchRequest request;
  request.query = ctx.arg<std::string>("query");
  request.file_pattern = ctx.optional_arg<std::string>("filePattern");
  request.case_sensitive = ctx.arg<bool>("caseSensitive");
  request.include_ignored = ctx.arg<bool>("includeIgnored");
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, {}, [&](const std::string&) {
    return as_body(files::search_project_files(service, request));
  });
}

CommandResult analyze_project(CommandContext& ctx) {
  const auto& service = *ctx.state().file_service;
  return run_repo_command(ctx, {}, [&](const std::string&) { return as_body(files::analyze_project(service)); });
}

const CommandRegistrar registered_list_files("list_files", list_files);
const CommandRegistrar registered_read_file("read_file", read_file);
const CommandRegistrar registered_write_file("write_file", write_file);
const CommandRegistrar registered_search_files("search_files", search_files);
const CommandRegistrar registered_analyze_project("analyze_project", analyze_project);

}  // namespace
}  // namespace ruvo::commands
