/*
 * Brings the checked-out branch up to its upstream in three stages: read and validate the
 * configuration, fetch, integrate. pull_current_branch drives them, and the only thing passed
 * between stages is a PullPlan and the PullDecision derived from it. A bad setting or a detached
 * HEAD therefore ends the pull before any network use. The integrations reopen the repository from
 * its path and repeat the preflight instead of sharing a handle with the plan stage. Merge is the
 * exception: it goes through the manager.
 */
#include "git/transfer/pull.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <initializer_list>
#include <string_view>
#include <utility>

#include "git/buffers.hpp"
#include "git/transfer/fetch.hpp"
#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/integrate/integration.hpp"
#include "git/integrate/merge.hpp"
#include "git/preflight.hpp"
#include "git/integrate/replay.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kNoRepositoryLoaded = "No repository loaded";

// Shortens a refusal to one sentence in functions that return no value; those that return a value
// build the same unexpected result themselves.
GitResult<void> plain_error(std::string sentence) { return std::unexpected(GitError::plain(std::move(sentence))); }

// The text of a libgit2 buffer, or none when it is not UTF-8.
std::optional<std::string> utf8_text(const Buf& buf) {
  if (!text::is_valid_utf8(buf.view())) return std::nullopt;
  return std::string(buf.view());
}

// A configuration value as text, or none when the key is not set or its value cannot be read as text. The entry is
// read from the live configuration with git_config_get_entry: git_config_get_string refuses a live configuration, and
// its failure would look like "not set".
std::optional<std::string> config_text(git_config* config, const std::string& key) {
  // Two outcomes count as not set: the lookup failing and the lookup succeeding with an empty
  // entry. The library's error is cleared so that a later failure does not pick up a stale
  // message.
  auto entry = config_entry(config, key);
  if (!entry || !*entry) {
    git_error_clear();
    return std::nullopt;
  }
  // The text belongs to the entry, so it is copied out before the entry is released.
  const char* value = (*entry)->value;
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// Unlike the rebase settings, the value is lowercased but not trimmed: "Only" is read as "only",
// while " only" is refused. An absent key is a success holding none, which callers must keep apart
// from an error.
GitResult<std::optional<std::string>> read_pull_ff(git_config* config) {
  const std::optional<std::string> stored = config_text(config, "pull.ff");
  if (!stored) return std::nullopt;
  std::string value = text::ascii_lower(*stored);
  if (!is_one_of(value, {"0", "1", "on", "no", "yes", "off", "true", "only", "false"})) {
    return std::unexpected(GitError::plain(fmt::format("Invalid pull.ff value '{}'", value)));
  }
  return value;
}

// The checked-out branch's reference, or the detached-HEAD sentence given. libgit2's error (an unborn branch, say)
// comes through as it is.
GitResult<ReferencePtr> checked_out_branch(git_repository* repo, const char* detached_sentence) {
  // A detached HEAD still resolves to a reference, but one that is not a branch, so it needs the
  // separate test below.
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  if (!git_reference_is_branch(head->get())) return std::unexpected(GitError::plain(detached_sentence));
  return std::move(*head);
}

// The upstream as a commit: the reference name as libgit2's revision parser reads it, peeled.
GitResult<CommitPtr> upstream_commit(git_repository* repo, const std::string& upstream_ref) {
  // c_str() would end the name at an embedded NUL, and the library would then resolve a shorter,
  // different name.
  if (upstream_ref.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  RUVO_ASSIGN_OR_RETURN(object, acquire(git_revparse_single, repo, upstream_ref.c_str()));
  return peel_to_commit(object->get());
}

// Opens the repository and runs the operation preflight with `action`.
GitResult<RepositoryPtr> open_for(const std::string& worktree, std::string_view action) {
  // The preflight runs on the handle that is returned, so a caller holding one knows that the
  // check for `action` has passed.
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), action));
  return repo;
}

}  // namespace

// An explicit use_config wins over the derived default. With nothing given the result is
// rebase=false, ff_only=false, use_config=true; with only rebase=true, use_config becomes false
// and the repository's settings are ignored. Setting both rebase and ff_only is not refused here
// but in pull_current_branch.
PullOptions resolve_pull_options(std::optional<bool> rebase, std::optional<bool> ff_only,
                                 std::optional<bool> use_config) {
  PullOptions options;
  options.rebase = rebase.value_or(false);
  options.ff_only = ff_only.value_or(false);
  options.use_config = use_config.value_or(!options.rebase && !options.ff_only);
  return options;
}

// Returns three kinds of answer: an error for a value that cannot be honoured, none for an absent
// key, and a mode otherwise. The none lets read_pull_plan fall back to the next setting, which an
// explicit "false" must not do.
GitResult<std::optional<PullRebaseMode>> parse_pull_rebase_mode(git_config* config, const std::string& key) {
  const std::optional<std::string> stored = config_text(config, key);
  if (!stored) return std::nullopt;
  // Unicode white space, not only ASCII: a value pasted with a no-break space still reads as meant.
  const std::string value = text::ascii_lower(text::trim(*stored));
  if (is_one_of(value, {"true", "1", "on", "yes"})) return PullRebaseMode::on;
  if (is_one_of(value, {"false", "0", "off", "no"})) return PullRebaseMode::off;
  if (value == "merges") return PullRebaseMode::merges;
  if (value == "interactive") {
    return std::unexpected(GitError::plain(
        fmt::format("{}=interactive needs an interactive todo editor; use the explicit Rebase action instead", key)));
  }
  // Quotes the value as stored, before trimming and lowercasing, so the user can find it in the
  // configuration.
  return std::unexpected(GitError::plain(fmt::format("Invalid {} value '{}'", key, *stored)));
}

GitResult<PullPlan> read_pull_plan(const std::string& worktree) {
  RUVO_ASSIGN_OR_RETURN(repo, open_for(worktree, "pull"));

  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo->get()));
  const char* raw_head_name = git_reference_name(head->get());
  // The name is tested for null and UTF-8 before the branch test, since the upstream lookups and
  // the configuration keys below are built from it. A detached HEAD ends here too.
  if (raw_head_name == nullptr || !text::is_valid_utf8(raw_head_name) || !git_reference_is_branch(head->get())) {
    return std::unexpected(GitError::plain(kPullDetachedHead));
  }

  PullPlan plan;
  {
    Buf remote;
    // A branch without an upstream fails here, and the library's own error is passed on.
    if (int rc = git_branch_upstream_remote(&remote, repo->get(), raw_head_name); rc < 0) return failure(rc);
    auto name = utf8_text(remote);
    if (!name) return std::unexpected(GitError::plain("Upstream remote name is not valid UTF-8"));
    plan.upstream_remote = std::move(*name);
  }
  {
    Buf upstream;
    if (int rc = git_branch_upstream_name(&upstream, repo->get(), raw_head_name); rc < 0) return failure(rc);
    auto name = utf8_text(upstream);
    if (!name) return std::unexpected(GitError::plain("Upstream branch name is not valid UTF-8"));
    plan.upstream_ref = std::move(*name);
  }

  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config, repo->get()));
  // The short name forms the configuration key: "refs/heads/topic" gives "branch.topic.rebase".
  const char* short_name = git_reference_shorthand(head->get());
  if (short_name == nullptr || !text::is_valid_utf8(short_name)) {
    return std::unexpected(GitError::plain("Current branch name is not valid UTF-8"));
  }

  // Both settings are validated, even when the branch's own one makes the repository's moot.
  RUVO_ASSIGN_OR_RETURN(branch_mode,
                        parse_pull_rebase_mode(config->get(), fmt::format("branch.{}.rebase", short_name)));
  RUVO_ASSIGN_OR_RETURN(repository_mode, parse_pull_rebase_mode(config->get(), "pull.rebase"));
  // The branch's setting wins whenever it is present, even as off: branch.topic.rebase=false with
  // pull.rebase=true gives off. Only an absent branch setting lets pull.rebase decide, and with
  // neither set the mode is off.
  plan.rebase_mode = branch_mode->value_or(repository_mode->value_or(PullRebaseMode::off));

  RUVO_ASSIGN_OR_RETURN(pull_ff, read_pull_ff(config->get()));
  plan.pull_ff = std::move(*pull_ff);
  return plan;
}

// The order of the tests is the precedence. A requested rebase comes first and ignores pull.ff. A
// configured pull.ff=only outranks a configured rebase, so pull.rebase=true with pull.ff=only
// gives fast_forward_only. With use_config and pull.ff=false and no rebase mode, the result is a
// merge with no_ff set.
PullDecision decide_pull_integration(const PullOptions& options, const PullPlan& plan) {
  const bool ff_only_configured = plan.pull_ff == "only";
  const bool no_ff_configured =
      plan.pull_ff && is_one_of(*plan.pull_ff, {"0", "no", "off", "false"});
  if (options.rebase) return {PullIntegration::replay_rebase, false};
  if (options.use_config && !ff_only_configured) {
    if (plan.rebase_mode == PullRebaseMode::merges) return {PullIntegration::rebase_with_merges, false};
    if (plan.rebase_mode == PullRebaseMode::on) return {PullIntegration::replay_rebase, false};
  }
  if (options.ff_only || (options.use_config && ff_only_configured)) return {PullIntegration::fast_forward_only, false};
  return {PullIntegration::merge, options.use_config && no_ff_configured};
}

// Replays the branch's own commits onto the upstream with the program's rebase. All it needs,
// namely the target id, the branch name and the old tip, is gathered before start_replay_rebase is
// called, so a failure up to that point leaves the branch as it was.
GitResult<void> pull_replay_rebase(const std::string& worktree, const std::string& upstream_ref) {
  RUVO_ASSIGN_OR_RETURN(repo, open_for(worktree, "rebase"));
  RUVO_RETURN_IF_ERROR(ensure_ready_to_integrate(repo->get()));

  RUVO_ASSIGN_OR_RETURN(upstream, upstream_commit(repo->get(), upstream_ref));
  // Copied by value because the library returns a pointer into the commit object.
  const git_oid onto = *git_commit_id(upstream->get());

  RUVO_ASSIGN_OR_RETURN(branch, checked_out_branch(repo->get(), "Cannot rebase on a detached HEAD"));
  const char* raw_branch_name = git_reference_name(branch->get());
  if (raw_branch_name == nullptr || !text::is_valid_utf8(raw_branch_name)) return plain_error("Invalid HEAD");
  const std::string branch_ref = raw_branch_name;
  RUVO_ASSIGN_OR_RETURN(head, peel_to_commit(branch->get()));
  const git_oid original_head = *git_commit_id(head->get());

  // The branch already holds the upstream: nothing to replay. Unrelated histories simply go on.
  git_oid base;
  if (git_merge_base(&base, repo->get(), &original_head, &onto) == 0) {
    // When the merge base equals the upstream, the upstream is an ancestor of the branch or its
    // very tip. For a branch A-B-C with its upstream at B, the base is B and nothing is done.
    if (git_oid_equal(&base, &onto)) return {};
  } else {
    git_error_clear();
  }

  RUVO_ASSIGN_OR_RETURN(commits, list_rebase_range(repo->get(), original_head, onto));
  // The branch name and the old tip go along with the picks, because the replay is started from
  // `onto` and those two are not derivable from it.
  return start_replay_rebase(repo->get(), onto, picks_from_commits(*commits), branch_ref, original_head);
}

GitResult<void> pull_rebase_with_merges(const std::string& worktree, const std::string& upstream_ref) {
  // The handle serves only the two checks; the rebase itself is done by the git program in the
  // worktree.
  RUVO_ASSIGN_OR_RETURN(repo, open_for(worktree, "rebase while preserving merge commits"));
  RUVO_RETURN_IF_ERROR(ensure_ready_to_integrate(repo->get()));

  // git is handed the full id, never a name it could read as an option or resolve differently.
  RUVO_ASSIGN_OR_RETURN(id, resolve_commit_with_git(worktree, upstream_ref));
  // The commits and merges git makes for it would run git's automatic maintenance inside the command.
  RUVO_ASSIGN_OR_RETURN(rebased, run_git(worktree, without_auto_maintenance({"rebase", "--rebase-merges", "--", *id})));
  // Stands in for the maintenance that was switched off above, and is reached only after the
  // rebase step has returned without an error.
  start_auto_maintenance(worktree);
  return {};
}

// Sorts the two tips into three cases: nothing to take, diverged, or a true fast-forward. Only the
// last one goes on to the readiness check and moves the branch.
GitResult<void> pull_fast_forward_only(const std::string& worktree, const std::string& upstream_ref) {
  RUVO_ASSIGN_OR_RETURN(repo, open_for(worktree, "pull with fast-forward-only"));

  if (upstream_ref.find('\0') != std::string::npos) return plain_error(kNulByteSentence);
  RUVO_ASSIGN_OR_RETURN(upstream_object, acquire(git_revparse_single, repo->get(), upstream_ref.c_str()));
  const git_oid upstream = *git_object_id(upstream_object->get());

  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo->get()));
  const git_oid* target = git_reference_target(head->get());
  if (target == nullptr) return plain_error("No HEAD");
  // Copied because the pointer refers to memory inside the reference.
  const git_oid tip = *target;

  // Equal, or ahead of the upstream: nothing to take.
  if (git_oid_equal(&tip, &upstream)) return {};
  if (git_graph_descendant_of(repo->get(), &tip, &upstream) == 1) return {};
  // Anything but 1 refuses, so a negative error code from the graph walk ends in the same sentence
  // as diverged histories, and its message is cleared.
  if (git_graph_descendant_of(repo->get(), &upstream, &tip) != 1) {
    git_error_clear();
    return plain_error(kNotPossibleToFastForward);
  }

  // Comes after the early returns, so a branch with nothing to take succeeds without having to
  // pass this check.
  RUVO_RETURN_IF_ERROR(ensure_ready_to_integrate(repo->get()));
  const char* raw_name = git_reference_name(head->get());
  if (raw_name == nullptr || !text::is_valid_utf8(raw_name)) return plain_error("Invalid HEAD");
  return fast_forward_with_rollback(repo->get(), raw_name, upstream, "Fast-forward");
}

GitResult<void> integrate_pull(const GitManager& manager, const PullDecision& decision,
                               const std::string& upstream_ref) {
  // The merge service takes the manager itself, so it is called directly, before a path is looked
  // up and outside the blocking call below.
  if (decision.integration == PullIntegration::merge) {
    return merge_into_current_branch(manager, upstream_ref, decision.no_ff);
  }
  const std::optional<std::string> path = manager.current_repo_path();
  if (!path) return plain_error(kNoRepositoryLoaded);
  auto outcome = runtime::run_blocking([&]() -> GitResult<void> {
    switch (decision.integration) {
      case PullIntegration::replay_rebase:
        return pull_replay_rebase(*path, upstream_ref);
      case PullIntegration::rebase_with_merges:
        return pull_rebase_with_merges(*path, upstream_ref);
      // Merge was handled above and is listed only to keep the switch complete; fast-forward
      // leaves the switch and runs the call after it.
      case PullIntegration::fast_forward_only:
      case PullIntegration::merge:
        break;
    }
    return pull_fast_forward_only(*path, upstream_ref);
  });
  // There are two layers of failure: the outer result reports that the blocking task itself
  // failed, the inner one carries the outcome of the git work.
  if (!outcome) return plain_error(runtime::task_join_error(outcome.error()));
  return std::move(*outcome);
}

GitResult<void> pull_current_branch(const GitManager& manager, const PullOptions& options) {
  if (options.rebase && options.ff_only) return plain_error(kPullModesConflict);

  const std::optional<std::string> path = manager.current_repo_path();
  if (!path) return plain_error(kNoRepositoryLoaded);
  auto read = runtime::run_blocking([&] { return read_pull_plan(*path); });
  if (!read) return plain_error(runtime::task_join_error(read.error()));
  if (!*read) return std::unexpected(std::move(read->error()));
  // Refers into `read`, which must therefore stay alive and unmoved until the function returns.
  const PullPlan& plan = **read;

  // Made from the settings read before the fetch, so a configuration change during the download
  // does not alter how this pull integrates.
  const PullDecision decision = decide_pull_integration(options, plan);
  // A local upstream has nothing to download.
  if (plan.upstream_remote != ".") {
    // A failed fetch ends the pull here, so the branch is not integrated with a stale tracking
    // reference.
    RUVO_RETURN_IF_ERROR(fetch_from_remotes(manager, plan.upstream_remote, false));
  }
  return integrate_pull(manager, decision, plan.upstream_ref);
}

}  // namespace ruvo::git
