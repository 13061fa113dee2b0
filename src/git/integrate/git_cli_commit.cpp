#include "git/integrate/git_cli_commit.hpp"

#include <git2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include "git/index/locked_index.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// git would reject or mangle bytes that are not UTF-8; an empty half lets git name the problem itself.
std::string utf8_or_empty(const std::string& value) { return text::is_valid_utf8(value) ? value : std::string(); }

// git's own refusal when index.lock exists ("Unable to create '<git dir>/index.lock': File exists.").
bool index_was_locked(const std::string& err) { return err.find("index.lock': File exists") != std::string::npos; }

}  // namespace

CommitAuthor commit_author(const git_commit* commit) {
  const git_signature* author = git_commit_author(commit);
  return CommitAuthor{author->name != nullptr ? author->name : "", author->email != nullptr ? author->email : "",
                      author->when.time, author->when.offset};
}

std::vector<std::string> git_cli_commit_arguments(const GitCliCommit& request) {
  std::vector<std::string> args = without_auto_maintenance({"commit", "-m", request.message});
  if (request.amend) args.emplace_back("--amend");
  if (request.author) {
    args.push_back(
        fmt::format("--author={} <{}>", utf8_or_empty(request.author->name), utf8_or_empty(request.author->email)));
  }
  if (request.allow_empty_message) args.emplace_back("--allow-empty-message");
  return args;
}

std::optional<EnvVar> git_cli_commit_environment(const GitCliCommit& request) {
  if (!request.author) return std::nullopt;
  const std::int32_t offset = request.author->offset;
  const std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  // Only the author date is fixed; the committer date is the moment git runs.
  return EnvVar{"GIT_AUTHOR_DATE", fmt::format("@{} {}{:02}{:02}", request.author->time, offset < 0 ? '-' : '+',
                                               magnitude / 60, magnitude % 60)};
}

GitResult<void> commit_with_git_cli(const GitCliCommit& request) {
  // `git commit` takes index.lock before anything else (hooks included) and gives up at once when another Git
  // program holds it, as an editor's background `git status` does for a moment: nothing is written then, so the
  // commit is tried again, as git waits for its own lock files, for a few seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + kIndexLockWait;
  auto pause = std::chrono::milliseconds(1);
  auto output = git_command_output(request.worktree, git_cli_commit_arguments(request),
                                   git_cli_commit_environment(request));
  while (output && !output->success() && index_was_locked(output->err) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
    output = git_command_output(request.worktree, git_cli_commit_arguments(request), git_cli_commit_environment(request));
  }
  if (!output) return std::unexpected(output.error());
  if (output->success()) {
    if (!request.defer_auto_maintenance) start_auto_maintenance(request.worktree);
    return {};
  }
  // A hook's refusal or git's own diagnosis, whichever stream it used.
  std::string message = text::trim(text::to_utf8_lossy(output->err));
  if (message.empty()) message = text::trim(text::to_utf8_lossy(output->out));
  if (message.empty()) message = "Git command failed";
  return std::unexpected(GitError::plain(std::move(message)));
}


}  // namespace ruvo::git
