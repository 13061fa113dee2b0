// The one table of commands. Adding a command: write its handler in the area's source file, declare it in
// commands/handlers.hpp, and add its row here. The lock policy drives what the handler's RepoLease takes.
#include "commands/command_table.hpp"

#include "commands/handlers.hpp"

namespace ruvo::commands {
namespace {

// Each row ties the name the page calls to a lock policy and a handler. The name is plain text: a
// misspelling compiles and shows only when the lookup fails. The policy must match the handler. A
// repository-bound row whose handler neither takes a lease nor notes that it runs unbound fails
// the dispatcher's check, and a handler that changes the repository under repo_read would work
// without the engine's open lock. Do not judge by the name: bisect_status is repo_write, while
// create_issue and merge_pull_request are repo_read although they act on the hosting service.
constexpr CommandInfo kCommands[] = {
    // Application core
    {"initialize_project", LockPolicy::none, initialize_project},
    {"close_project", LockPolicy::none, close_project},
    {"clone_repository", LockPolicy::none, clone_repository},
    {"init_repository", LockPolicy::none, init_repository},
    {"pick_folder", LockPolicy::none, pick_folder},
    {"unwatch_project", LockPolicy::none, unwatch_project},
    // Working tree and commits
    {"get_status", LockPolicy::repo_read, get_status},
    {"get_untracked_files", LockPolicy::repo_read, get_untracked_files},
    {"get_working_diff", LockPolicy::repo_read, get_working_diff},
    {"get_diff", LockPolicy::repo_read, get_diff},
    {"get_ref_diff", LockPolicy::repo_read, get_ref_diff},
    {"stage_files", LockPolicy::repo_write, stage_files},
    {"unstage_files", LockPolicy::repo_write, unstage_files},
    {"stage_hunk", LockPolicy::repo_write, stage_hunk},
    {"stage_lines", LockPolicy::repo_write, stage_lines},
    {"discard_hunk", LockPolicy::repo_write, discard_hunk},
    {"discard_lines", LockPolicy::repo_write, discard_lines},
    {"discard_changes", LockPolicy::repo_write, discard_changes},
    {"commit", LockPolicy::repo_write, commit},
    {"ignore_untracked_path", LockPolicy::repo_write, ignore_untracked_path},
    {"get_git_config", LockPolicy::repo_read, get_git_config},
    {"list_git_config", LockPolicy::repo_read, list_git_config},
    {"set_git_config", LockPolicy::repo_write, set_git_config},
    {"unset_git_config", LockPolicy::repo_write, unset_git_config},
    // History and inspection
    {"get_commit_graph", LockPolicy::repo_read, get_commit_graph},
    {"show_commit", LockPolicy::repo_read, show_commit},
    {"read_file_at_commit", LockPolicy::repo_read, read_file_at_commit},
    {"get_blame", LockPolicy::repo_read, get_blame},
    {"get_reflog", LockPolicy::repo_read, get_reflog},
    {"bisect_status", LockPolicy::repo_write, bisect_status},
    {"bisect_start", LockPolicy::repo_write, bisect_start},
    {"bisect_mark", LockPolicy::repo_write, bisect_mark},
    {"bisect_skip", LockPolicy::repo_write, bisect_skip},
    {"bisect_reset", LockPolicy::repo_write, bisect_reset},
    {"verify_commit_signature", LockPolicy::repo_read, verify_commit_signature},
    {"get_team_metrics", LockPolicy::repo_read, get_team_metrics},
    // Branches, tags and workspaces
    {"get_branches", LockPolicy::repo_read, get_branches},
    {"create_branch", LockPolicy::repo_write, create_branch},
    {"create_branch_at", LockPolicy::repo_write, create_branch_at},
    {"rename_branch", LockPolicy::repo_write, rename_branch},
    {"set_branch_upstream", LockPolicy::repo_write, set_branch_upstream},
    {"delete_branch", LockPolicy::repo_write, delete_branch},
    {"checkout_branch", LockPolicy::repo_write, checkout_branch},
    {"checkout_commit", LockPolicy::repo_write, checkout_commit},
    {"reset", LockPolicy::repo_write, reset},
    {"reset_to_parent", LockPolicy::repo_write, reset_to_parent},
    {"list_tags", LockPolicy::repo_read, list_tags},
    {"create_lightweight_tag", LockPolicy::repo_write, create_lightweight_tag},
    {"create_annotated_tag", LockPolicy::repo_write, create_annotated_tag},
    {"delete_tag", LockPolicy::repo_write, delete_tag},
    {"stash_list", LockPolicy::repo_read, stash_list},
    {"stash_push", LockPolicy::repo_write, stash_push},
    {"stash_apply", LockPolicy::repo_write, stash_apply},
    {"stash_pop", LockPolicy::repo_write, stash_pop},
    {"stash_drop", LockPolicy::repo_write, stash_drop},
    {"stash_branch", LockPolicy::repo_write, stash_branch},
    {"list_worktrees", LockPolicy::repo_read, list_worktrees},
    {"create_worktree", LockPolicy::repo_write, create_worktree},
    {"remove_worktree", LockPolicy::repo_write, remove_worktree},
    {"set_worktree_lock", LockPolicy::repo_write, set_worktree_lock},
    {"list_submodules", LockPolicy::repo_read, list_submodules},
    {"submodule_add", LockPolicy::repo_write, submodule_add},
    {"submodule_update", LockPolicy::repo_write, submodule_update},
    {"submodule_remove", LockPolicy::repo_write, submodule_remove},
    // Remotes and synchronisation
    {"list_remotes", LockPolicy::repo_read, list_remotes},
    {"add_remote", LockPolicy::repo_write, add_remote},
    {"remove_remote", LockPolicy::repo_write, remove_remote},
    {"rename_remote", LockPolicy::repo_write, rename_remote},
    {"set_remote_url", LockPolicy::repo_write, set_remote_url},
    {"set_remote_push_url", LockPolicy::repo_write, set_remote_push_url},
    {"fetch", LockPolicy::repo_write, fetch},
    {"pull", LockPolicy::repo_write, pull},
    {"push", LockPolicy::repo_write, push},
    {"delete_remote_branch", LockPolicy::repo_write, delete_remote_branch},
    {"push_tag", LockPolicy::repo_write, push_tag},
    {"push_tags", LockPolicy::repo_write, push_tags},
    {"delete_remote_tag", LockPolicy::repo_write, delete_remote_tag},
    // Merge, rebase and conflicts
    {"merge_branch", LockPolicy::repo_write, merge_branch},
    {"interactive_rebase", LockPolicy::repo_write, interactive_rebase},
    {"get_rebase_todo", LockPolicy::repo_read, get_rebase_todo},
    {"has_pending_rebase_recovery", LockPolicy::repo_read, has_pending_rebase_recovery},
    {"get_operation_state", LockPolicy::repo_read, get_operation_state},
    {"continue_conflict_operation", LockPolicy::repo_write, continue_conflict_operation},
    {"abort_conflict_operation", LockPolicy::repo_write, abort_conflict_operation},
    {"cherry_pick_commit", LockPolicy::repo_write, cherry_pick_commit},
    {"revert_commit", LockPolicy::repo_write, revert_commit},
    {"get_conflict_contents", LockPolicy::repo_read, get_conflict_contents},
    {"resolve_conflict_side", LockPolicy::repo_write, resolve_conflict_side},
    // Workspace files, terminal and watching
    {"list_files", LockPolicy::repo_read, list_files},
    {"read_file", LockPolicy::repo_read, read_file},
    {"write_file", LockPolicy::repo_write, write_file},
    {"search_files", LockPolicy::repo_read, search_files},
    {"analyze_project", LockPolicy::repo_read, analyze_project},
    // The guard only when expectedRepo is given, and every lock left before the shell starts.
    {"run_in_terminal", LockPolicy::repo_read, run_in_terminal},
    {"open_external_terminal", LockPolicy::repo_read, open_external_terminal},
    // Accounts and sign-in
    {"start_oauth_login", LockPolicy::none, start_oauth_login},
    {"complete_oauth_login", LockPolicy::none, complete_oauth_login},
    {"configure_oauth_provider", LockPolicy::none, configure_oauth_provider},
    {"get_auth_providers", LockPolicy::none, get_auth_providers},
    {"get_auth_status", LockPolicy::none, get_auth_status},
    {"logout", LockPolicy::none, logout},
    {"get_auth_diagnostics", LockPolicy::none, get_auth_diagnostics},
    {"start_customer_sign_in", LockPolicy::none, start_customer_sign_in},
    {"poll_customer_sign_in", LockPolicy::none, poll_customer_sign_in},
    {"cancel_customer_sign_in", LockPolicy::none, cancel_customer_sign_in},
    {"customer_session_status", LockPolicy::none, customer_session_status},
    {"customer_account_status", LockPolicy::none, customer_account_status},
    {"sign_out_customer", LockPolicy::none, sign_out_customer},
    // Hosted providers
    {"init_repo_manager", LockPolicy::none, init_repo_manager},
    {"get_repo_info", LockPolicy::repo_read, get_repo_info},
    {"get_pull_requests", LockPolicy::repo_read, get_pull_requests},
    {"get_issues", LockPolicy::repo_read, get_issues},
    {"create_issue", LockPolicy::repo_read, create_issue},
    {"create_pull_request", LockPolicy::repo_read, create_pull_request},
    {"merge_pull_request", LockPolicy::repo_read, merge_pull_request},
    // AI assistant
    {"stream_chat", LockPolicy::none, stream_chat},
    {"complete_chat", LockPolicy::none, complete_chat},
    {"process_message", LockPolicy::none, process_message},
    {"check_ai_backend", LockPolicy::none, check_ai_backend},
    {"agent_chat", LockPolicy::repo_read, agent_chat},
    // Tool-server client
    {"list_mcp_tools", LockPolicy::none, list_mcp_tools},
    {"list_mcp_server_tools", LockPolicy::none, list_mcp_server_tools},
    {"get_mcp_server_info", LockPolicy::none, get_mcp_server_info},
    {"get_mcp_connection_info", LockPolicy::none, get_mcp_connection_info},
    {"get_mcp_tool_count", LockPolicy::none, get_mcp_tool_count},
    {"is_mcp_connected", LockPolicy::none, is_mcp_connected},
    {"disconnect_mcp_server", LockPolicy::none, disconnect_mcp_server},
    {"call_mcp_tool", LockPolicy::none, call_mcp_tool},
    {"list_mcp_resources", LockPolicy::none, list_mcp_resources},
    {"read_mcp_resource", LockPolicy::none, read_mcp_resource},
    // Updates
    {"check_release_update", LockPolicy::none, check_release_update},
    {"download_release_update", LockPolicy::none, download_release_update},
    {"send_update_heartbeat", LockPolicy::none, send_update_heartbeat},
    {"get_app_info", LockPolicy::none, get_app_info},
};

}  // namespace

// Gives a view of the whole table, not a copy. The array is static and constant, so the span stays
// valid for the life of the program and can be read from several threads without a lock. Its
// length comes from the array's type, so a new row is included without a count to update. The rows
// come in table order, grouped by area and not sorted by name, so a caller that needs sorted names
// must sort its own copy, and a binary search on this span would miss entries.
std::span<const CommandInfo> command_table() { return kCommands; }

// Finds the row for a command name, or gives null when there is none; names can come from outside
// the program, so the caller must test the result before using it. The pointer leads into the
// static table: it stays valid, and the caller neither owns nor frees it. The name is only
// compared during the call and is not kept, so a view of a temporary string will do. Example:
// "get_status" passes the six application rows and matches the seventh, while "Get_Status" runs
// through the whole table and gives null.
const CommandInfo* find_command(std::string_view name) {
  // The reference matters: with a copy in the loop variable, the address returned below would
  // point to an object that is gone once the function returns. The scan is linear, which suits a
  // table of this size that is searched once for a name and not in a tight loop over rows. The
  // first match wins, so a second row with the same name would compile and show up in
  // command_table, but its handler could not be reached through this lookup.
  for (const auto& info : kCommands) {
    // Compares whole names, byte for byte and with case. "push" therefore does not match
    // "push_tag", nor "reset" the row "reset_to_parent", and rows whose names begin alike can
    // stand in whatever order reads best.
    if (info.name == name) return &info;
  }
  // An empty name ends here as well, since no row has one. There is no fallback row: null is the
  // only sign of an unknown command, and turning it into an error for the page is left to the
  // caller.
  return nullptr;
}

}  // namespace ruvo::commands
