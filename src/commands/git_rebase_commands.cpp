// Interactive rebase: the todo for the page's rebase editor, the edited todo run by the replay engine, and whether a
// rebase awaits continue or abort.
#include <set>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/integrate/interactive_rebase.hpp"
#include "base/result.hpp"

namespace ruvo::commands {

// One todo row: keys in any order, unknown keys ignored, a key given twice refused (a row must say one thing).
template <>
struct ArgReader<git::RebaseOp> {
  static ruvo::Result<git::RebaseOp, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct RebaseOp"));
    git::RebaseOp row;
    std::set<std::string> seen;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (key != "commitHash" && key != "action" && key != "message") continue;
      if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
      if (key == "message") {
        RUVO_ASSIGN_OR_RETURN(message, ArgReader<std::optional<std::string>>::read(it.value()));
        row.message = std::move(*message);
        continue;
      }
      RUVO_ASSIGN_OR_RETURN(text, ArgReader<std::string>::read(it.value()));
      (key == "commitHash" ? row.commit_hash : row.action) = std::move(*text);
    }
    for (const char* key : {"commitHash", "action"}) {
      if (!seen.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    }
    return row;
  }
};

CommandResult interactive_rebase(CommandContext& ctx) {
  git::InteractiveRebaseRequest request;
  request.base_commit = ctx.arg<std::string>("baseCommit");
  request.operations = ctx.arg<std::vector<git::RebaseOp>>("operations");
  request.expected_branch = ctx.arg<std::string>("expectedBranch");
  request.expected_head = ctx.arg<std::string>("expectedHead");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::interactive_rebase(repo, request); });
}

CommandResult get_rebase_todo(CommandContext& ctx) {
  const auto base = ctx.arg<std::string>("baseCommit");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::get_rebase_todo(repo, base); });
}

CommandResult has_pending_rebase_recovery(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::has_pending_rebase_recovery(repo); });
}

}  // namespace ruvo::commands
