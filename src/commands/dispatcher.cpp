#include "commands/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace ruvo::commands {
namespace {

constexpr CommandInfo kCommands[] = {
    // Application core
    {"initialize_project", false},
    {"close_project", false},
    {"clone_repository", false},
    {"init_repository", false},
    {"pick_folder", false},
    {"unwatch_project", false},
    // Working tree and commits
    {"get_status", true},
    {"get_untracked_files", true},
    {"get_working_diff", true},
    {"get_diff", true},
    {"get_ref_diff", true},
    {"stage_files", true},
    {"unstage_files", true},
    {"stage_hunk", true},
    {"stage_lines", true},
    {"discard_hunk", true},
    {"discard_lines", true},
    {"discard_changes", true},
    {"commit", true},
    {"ignore_untracked_path", true},
    {"get_git_config", true},
    {"list_git_config", true},
    {"set_git_config", true},
    {"unset_git_config", true},
    // History and inspection
    {"get_commit_graph", true},
    {"show_commit", true},
    {"read_file_at_commit", true},
    {"get_blame", true},
    {"get_reflog", true},
    {"bisect_status", true},
    {"bisect_start", true},
    {"bisect_mark", true},
    {"bisect_skip", true},
    {"bisect_reset", true},
    {"verify_commit_signature", true},
    {"get_team_metrics", true},
    // Branches, tags and workspaces
    {"get_branches", true},
    {"create_branch", true},
    {"create_branch_at", true},
    {"rename_branch", true},
    {"set_branch_upstream", true},
    {"delete_branch", true},
    {"checkout_branch", true},
    {"checkout_commit", true},
    {"reset", true},
    {"reset_to_parent", true},
    {"list_tags", true},
    {"create_lightweight_tag", true},
    {"create_annotated_tag", true},
    {"delete_tag", true},
    {"stash_list", true},
    {"stash_push", true},
    {"stash_apply", true},
    {"stash_pop", true},
    {"stash_drop", true},
    {"stash_branch", true},
    {"list_worktrees", true},
    {"create_worktree", true},
    {"remove_worktree", true},
    {"set_worktree_lock", true},
    {"list_submodules", true},
    {"submodule_add", true},
    {"submodule_update", true},
    {"submodule_remove", true},
    // Remotes and synchronisation
    {"list_remotes", true},
    {"add_remote", true},
    {"remove_remote", true},
    {"rename_remote", true},
    {"set_remote_url", true},
    {"set_remote_push_url", true},
    {"fetch", true},
    {"pull", true},
    {"push", true},
    {"delete_remote_branch", true},
    {"push_tag", true},
    {"push_tags", true},
    {"delete_remote_tag", true},
    // Merge, rebase and conflicts
    {"merge_branch", true},
    {"interactive_rebase", true},
    {"get_rebase_todo", true},
    {"has_pending_rebase_recovery", true},
    {"continue_conflict_operation", true},
    {"abort_conflict_operation", true},
    {"cherry_pick_commit", true},
    {"revert_commit", true},
    {"get_conflict_contents", true},
    {"resolve_conflict_side", true},
    // Workspace files, terminal and watching
    {"list_files", true},
    {"read_file", true},
    {"write_file", true},
    {"search_files", true},
    {"analyze_project", true},
    {"run_in_terminal", true},
    {"open_external_terminal", true},
    // Accounts and sign-in
    {"start_oauth_login", false},
    {"complete_oauth_login", false},
    {"configure_oauth_provider", false},
    {"get_auth_providers", false},
    {"get_auth_status", false},
    {"logout", false},
    {"get_auth_diagnostics", false},
    {"start_customer_sign_in", false},
    {"poll_customer_sign_in", false},
    {"cancel_customer_sign_in", false},
    {"customer_session_status", false},
    {"customer_account_status", false},
    {"sign_out_customer", false},
    // Hosted providers
    {"init_repo_manager", false},
    {"get_repo_info", true},
    {"get_pull_requests", true},
    {"get_issues", true},
    {"create_issue", true},
    {"create_pull_request", true},
    {"merge_pull_request", true},
    // AI assistant
    {"stream_chat", false},
    {"complete_chat", false},
    {"process_message", false},
    {"check_ai_backend", false},
    {"agent_chat", true},
    // Tool-server client
    {"list_mcp_tools", false},
    {"list_mcp_server_tools", false},
    {"get_mcp_server_info", false},
    {"get_mcp_connection_info", false},
    {"get_mcp_tool_count", false},
    {"is_mcp_connected", false},
    {"disconnect_mcp_server", false},
    {"call_mcp_tool", false},
    {"list_mcp_resources", false},
    {"read_mcp_resource", false},
    // Updates
    {"check_release_update", false},
    {"download_release_update", false},
    {"send_update_heartbeat", false},
};

struct Registry {
  std::mutex mutex;
  std::map<std::string_view, Handler> handlers;
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

Handler handler_for(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.handlers.find(name); it != reg.handlers.end()) return it->second;
  return nullptr;
}

}  // namespace

std::span<const CommandInfo> command_table() { return kCommands; }

const CommandInfo* find_command(std::string_view name) {
  for (const auto& info : kCommands) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

bool has_handler(std::string_view name) { return handler_for(name) != nullptr; }

CommandRegistrar::CommandRegistrar(std::string_view name, Handler handler) {
  const CommandInfo* info = find_command(name);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (info == nullptr || reg.handlers.contains(info->name)) {
    std::fprintf(stderr, "command registration error: %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  reg.handlers.emplace(info->name, std::move(handler));
}

std::string not_found_message(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandResult Dispatcher::invoke(std::string_view name, const Json& args,
                                 std::shared_ptr<platform::EventSink> events) const {
  const CommandInfo* info = find_command(name);
  if (info == nullptr) return std::unexpected(not_found_message(name));
  if (!events) events = std::make_shared<platform::NullEventSink>();
  Handler handler = handler_for(info->name);
  if (!handler) return std::unexpected(fmt::format("Command {} is not implemented yet", info->name));
  CommandContext context(state_, info->name, args, std::move(events));
  try {
    return handler(context);
  } catch (const InvalidArgument& invalid) {
    return std::unexpected(std::string(invalid.what()));
  } catch (...) {
    // A handler that ends abnormally answers like a failed blocking task; the backend keeps running.
    return std::unexpected(runtime::task_join_error(runtime::describe_task_failure(std::current_exception())));
  }
}

bool Dispatcher::invoke_async(std::string name, Json args, std::shared_ptr<platform::EventSink> events,
                              std::function<void(CommandResult)> reply) const {
  if (find_command(name) == nullptr) return false;
  runtime::get().blocking().post(
      [this_state = state_, name = std::move(name), args = std::move(args), events = std::move(events),
       reply = std::move(reply)]() mutable {
        Dispatcher dispatcher(std::move(this_state));
        reply(dispatcher.invoke(name, args, std::move(events)));
      });
  return true;
}

}  // namespace ruvo::commands
