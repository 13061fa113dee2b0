#pragma once
// Pull: bring the checked-out branch up to date with its upstream. The plan (upstream and the pull configuration) is
// read and validated before anything is fetched; then the upstream's remote is fetched and the upstream integrated in
// one of four ways: a merge, the program's own replay rebase, git's rebase that keeps merge commits, or a
// fast-forward that refuses anything else.
//
// Pull runs under the operation lock and the engine's open lock, held by its command: the fetch driver and the merge,
// replay and fast-forward services it calls take no lock of their own, and neither does anything here.
#include <optional>
#include <string>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

class GitManager;

inline constexpr const char* kPullModesConflict = "Pull cannot use rebase and fast-forward-only modes at the same time";
inline constexpr const char* kPullDetachedHead = "Cannot pull while HEAD is detached";
inline constexpr const char* kNotPossibleToFastForward = "Not possible to fast-forward, aborting.";

// The caller's choice. `use_config` defaults to true unless `rebase` or `ff_only` was asked for.
struct PullOptions {
  bool rebase = false;
  bool ff_only = false;
  bool use_config = true;
};

// The command's three optional booleans with their defaults applied.
PullOptions resolve_pull_options(std::optional<bool> rebase, std::optional<bool> ff_only,
                                 std::optional<bool> use_config);

enum class PullRebaseMode { off, on, merges };

// What the repository says about the pull, read before the fetch.
struct PullPlan {
  std::string upstream_remote;  // "." when the upstream is a local branch
  std::string upstream_ref;     // full name, e.g. "refs/remotes/origin/main"
  PullRebaseMode rebase_mode = PullRebaseMode::off;
  std::optional<std::string> pull_ff;  // lowercased, validated
};

enum class PullIntegration { merge, replay_rebase, rebase_with_merges, fast_forward_only };

struct PullDecision {
  PullIntegration integration = PullIntegration::merge;
  bool no_ff = false;  // merge only: always a merge commit
  bool operator==(const PullDecision&) const = default;
};

// A rebase setting ("branch.<b>.rebase", pull.rebase): none when not set or not text. The value is trimmed of
// Unicode white space and ASCII-lowercased; "interactive" and unknown values are refused.
GitResult<std::optional<PullRebaseMode>> parse_pull_rebase_mode(git_config* config, const std::string& key);

// The plan of the repository at `worktree`: the operation preflight ("pull"), an attached HEAD with an upstream,
// the branch's and the repository's rebase settings and pull.ff. Changes nothing. Blocking.
GitResult<PullPlan> read_pull_plan(const std::string& worktree);

// The integration the options and the plan call for. With `use_config` false the plan plays no part.
PullDecision decide_pull_integration(const PullOptions& options, const PullPlan& plan);

// The integrations on the repository at `worktree`, each with its own preflight. Blocking.
GitResult<void> pull_replay_rebase(const std::string& worktree, const std::string& upstream_ref);
GitResult<void> pull_rebase_with_merges(const std::string& worktree, const std::string& upstream_ref);
GitResult<void> pull_fast_forward_only(const std::string& worktree, const std::string& upstream_ref);

// The chosen integration of `upstream_ref` into the engine's open repository; the open path is copied first ("No
// repository loaded" when none). Runs on the calling (blocking-pool) thread.
GitResult<void> integrate_pull(const GitManager& manager, const PullDecision& decision,
                               const std::string& upstream_ref);

// The whole pull of the open repository: the plan, the decision, the fetch of the upstream's remote (none for a local
// upstream) and the integration. The caller holds the command's locks and has synchronised the provider token.
GitResult<void> pull_current_branch(const GitManager& manager, const PullOptions& options);

}  // namespace ruvo::git
