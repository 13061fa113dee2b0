#pragma once
// The expected-repository guard and the common sequence of repository-bound commands.
//
// The page names the repository a call is meant for (`expectedRepo`); the guard takes the operation lock (FIFO, the
// outermost lock) and runs the call only while that repository is still the open one. The lock stays held until the
// command's answer is ready, so repository-bound commands never overlap each other or a project switch.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "commands/command.hpp"
#include "git/git_error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fifo_mutex.hpp"

namespace ruvo::commands {

// Takes the operation lock and checks `expected_repo` against the open repository. On failure the lock is released.
std::expected<runtime::FifoMutex::Holder, std::string> ensure_expected_repo(AppState& state,
                                                                            const std::optional<std::string>& expected_repo);

// Canonical form of a path (absolute, links resolved, must exist), or the system's error text.
std::expected<std::string, std::string> canonical_path(const std::string& path);

// Runs a blocking engine body and turns its outcome into an answer: the body's value, the engine error's display
// text, or "Task join error: {}" when the body ends abnormally.
template <typename F>
auto run_engine_body(F&& body) -> std::expected<typename std::invoke_result_t<F>::value_type, std::string> {
  auto outcome = runtime::run_blocking(std::forward<F>(body));
  if (!outcome) return std::unexpected(runtime::task_join_error(outcome.error()));
  if (!*outcome) return std::unexpected(outcome->error().display());
  if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

struct RepoCommandOptions {
  // Answer when no repository is open after the guard ("No repository loaded" for most commands).
  const char* no_repo_sentence = "No repository loaded";
  // Commands that change the repository also hold the engine's open lock for their whole body.
  bool hold_open_lock = false;
};

using RepoBody = std::function<git::GitResult<Json>(const std::string& repo_path)>;

// The standard handler sequence after the arguments were read: guard, open path (with `git_manager` held shared for
// the whole body), the blocking body, and its answer ("Task join error: {}" when the body ends abnormally).
CommandResult run_repo_command(CommandContext& ctx, RepoCommandOptions options, const RepoBody& body);

}  // namespace ruvo::commands
