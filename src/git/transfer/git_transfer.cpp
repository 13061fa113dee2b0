#include "git/transfer/git_transfer.hpp"

#include <optional>

#include "text.hpp"

namespace ruvo::git {
namespace {

std::optional<std::string> first_line_with_prefix(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = text::trim(text.substr(start, end - start));
    for (const std::string_view prefix : {"fatal: ", "error: "}) {
      if (line.starts_with(prefix) && line.size() > prefix.size()) return line.substr(prefix.size());
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> first_non_blank_line(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = text::trim(text.substr(start, end - start));
    if (!line.empty()) return line;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_local_transport_url(std::string_view url) {
  if (url.empty()) return false;
  if (url.starts_with("file://")) return true;
  if (url.find("://") != std::string_view::npos) return false;
  // "host:path" (scp form) is ssh; a colon after the first slash belongs to a path.
  const size_t colon = url.find(':');
  return colon == std::string_view::npos || url.find('/') < colon;
}

std::string git_transfer_failure(const GitOutput& output) {
  const std::string err = text::to_utf8_lossy(output.err);
  if (auto line = first_line_with_prefix(err)) return *line;
  if (auto line = first_non_blank_line(err)) return *line;
  if (auto line = first_non_blank_line(text::to_utf8_lossy(output.out))) return *line;
  return "Git command failed";
}

std::vector<EnvVar> transfer_environment() {
  return {{"GIT_TERMINAL_PROMPT", "0"}};
}

GitResult<void> fetch_with_git(const std::string& workdir, const std::string& remote_name, bool prune) {
  // Submodules and background maintenance stay out, as with libgit2's fetch; forced-update detection only prints.
  std::vector<std::string> args{"fetch", "--quiet", "--no-recurse-submodules", "--no-auto-maintenance",
                                "--no-show-forced-updates"};
  if (prune) args.emplace_back("--prune");
  args.emplace_back("--end-of-options");
  args.push_back(remote_name);
  auto output = git_command_output_with_env(workdir, args, transfer_environment());
  if (!output) return std::unexpected(output.error());
  if (output->success()) return {};
  return std::unexpected(GitError::plain(git_transfer_failure(*output)));
}

}  // namespace ruvo::git
