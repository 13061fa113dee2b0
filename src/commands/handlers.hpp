#pragma once
// Every command handler that is built, by area; each is defined in the area's source file and bound to its name by
// one row of the command table (commands/command_table.cpp).
#include "commands/command.hpp"

namespace ruvo::commands {

// Project session (project.cpp), cloning (clone.cpp) and the folder dialog (pick_folder.cpp)
CommandResult initialize_project(CommandContext& ctx);
CommandResult close_project(CommandContext& ctx);
CommandResult unwatch_project(CommandContext& ctx);
CommandResult init_repository(CommandContext& ctx);
CommandResult clone_repository(CommandContext& ctx);
CommandResult pick_folder(CommandContext& ctx);

// Git-provider sign-in (auth_commands.cpp)
CommandResult get_auth_providers(CommandContext& ctx);
CommandResult configure_oauth_provider(CommandContext& ctx);
CommandResult start_oauth_login(CommandContext& ctx);
CommandResult complete_oauth_login(CommandContext& ctx);
CommandResult get_auth_status(CommandContext& ctx);
CommandResult logout(CommandContext& ctx);
CommandResult get_auth_diagnostics(CommandContext& ctx);

// Hosted providers (hosting_commands.cpp)
CommandResult init_repo_manager(CommandContext& ctx);
CommandResult get_repo_info(CommandContext& ctx);
CommandResult get_pull_requests(CommandContext& ctx);
CommandResult get_issues(CommandContext& ctx);
CommandResult create_issue(CommandContext& ctx);
CommandResult create_pull_request(CommandContext& ctx);
CommandResult merge_pull_request(CommandContext& ctx);

// Ruvo account session (account_commands.cpp)
CommandResult start_customer_sign_in(CommandContext& ctx);
CommandResult poll_customer_sign_in(CommandContext& ctx);
CommandResult cancel_customer_sign_in(CommandContext& ctx);
CommandResult customer_session_status(CommandContext& ctx);
CommandResult customer_account_status(CommandContext& ctx);
CommandResult sign_out_customer(CommandContext& ctx);

// Status (git_status_commands.cpp)
CommandResult get_status(CommandContext& ctx);
CommandResult get_untracked_files(CommandContext& ctx);

// Diffs (git_diff_commands.cpp)
CommandResult get_working_diff(CommandContext& ctx);
CommandResult get_diff(CommandContext& ctx);
CommandResult get_ref_diff(CommandContext& ctx);

// Whole-file staging, discarding and ignore rules (git_staging_commands.cpp)
CommandResult stage_files(CommandContext& ctx);
CommandResult unstage_files(CommandContext& ctx);
CommandResult discard_changes(CommandContext& ctx);
CommandResult ignore_untracked_path(CommandContext& ctx);

// Hunks and lines (git_hunk_commands.cpp)
CommandResult stage_hunk(CommandContext& ctx);
CommandResult stage_lines(CommandContext& ctx);
CommandResult discard_hunk(CommandContext& ctx);
CommandResult discard_lines(CommandContext& ctx);

// Commits (git_commit_commands.cpp)
CommandResult commit(CommandContext& ctx);

// Cherry-pick and revert (git_integration_commands.cpp)
CommandResult cherry_pick_commit(CommandContext& ctx);
CommandResult revert_commit(CommandContext& ctx);

// Merge (git_merge_commands.cpp)
CommandResult merge_branch(CommandContext& ctx);

// Conflicts (git_conflict_commands.cpp)
CommandResult get_operation_state(CommandContext& ctx);
CommandResult continue_conflict_operation(CommandContext& ctx);
CommandResult abort_conflict_operation(CommandContext& ctx);
CommandResult get_conflict_contents(CommandContext& ctx);
CommandResult resolve_conflict_side(CommandContext& ctx);

// Interactive rebase (git_rebase_commands.cpp)
CommandResult interactive_rebase(CommandContext& ctx);
CommandResult get_rebase_todo(CommandContext& ctx);
CommandResult has_pending_rebase_recovery(CommandContext& ctx);

// History (git_history_commands.cpp)
CommandResult get_commit_graph(CommandContext& ctx);
CommandResult show_commit(CommandContext& ctx);
CommandResult read_file_at_commit(CommandContext& ctx);

// Blame, reflog and signature checks (git_inspection_commands.cpp)
CommandResult get_blame(CommandContext& ctx);
CommandResult get_reflog(CommandContext& ctx);
CommandResult verify_commit_signature(CommandContext& ctx);

// Bisect (git_bisect_commands.cpp) and team metrics (team_metrics_commands.cpp)
CommandResult bisect_status(CommandContext& ctx);
CommandResult bisect_start(CommandContext& ctx);
CommandResult bisect_mark(CommandContext& ctx);
CommandResult bisect_skip(CommandContext& ctx);
CommandResult bisect_reset(CommandContext& ctx);
CommandResult get_team_metrics(CommandContext& ctx);

// Git configuration (git_config_commands.cpp)
CommandResult get_git_config(CommandContext& ctx);
CommandResult list_git_config(CommandContext& ctx);
CommandResult set_git_config(CommandContext& ctx);
CommandResult unset_git_config(CommandContext& ctx);

// Branches (git_branch_commands.cpp)
CommandResult get_branches(CommandContext& ctx);
CommandResult delete_branch(CommandContext& ctx);

// Branch creation, renaming, upstream and checkout (git_branch_edit_commands.cpp)
CommandResult create_branch(CommandContext& ctx);
CommandResult create_branch_at(CommandContext& ctx);
CommandResult rename_branch(CommandContext& ctx);
CommandResult set_branch_upstream(CommandContext& ctx);
CommandResult checkout_branch(CommandContext& ctx);
CommandResult checkout_commit(CommandContext& ctx);

// Remotes (git_remote_commands.cpp)
CommandResult list_remotes(CommandContext& ctx);
CommandResult add_remote(CommandContext& ctx);
CommandResult remove_remote(CommandContext& ctx);
CommandResult rename_remote(CommandContext& ctx);
CommandResult set_remote_url(CommandContext& ctx);
CommandResult set_remote_push_url(CommandContext& ctx);

// Stashes (git_stash_commands.cpp)
CommandResult stash_list(CommandContext& ctx);
CommandResult stash_push(CommandContext& ctx);
CommandResult stash_apply(CommandContext& ctx);
CommandResult stash_pop(CommandContext& ctx);
CommandResult stash_drop(CommandContext& ctx);
CommandResult stash_branch(CommandContext& ctx);

// Linked worktrees (git_worktree_commands.cpp)
CommandResult list_worktrees(CommandContext& ctx);
CommandResult create_worktree(CommandContext& ctx);
CommandResult remove_worktree(CommandContext& ctx);
CommandResult set_worktree_lock(CommandContext& ctx);

// Submodules (git_submodule_commands.cpp)
CommandResult list_submodules(CommandContext& ctx);
CommandResult submodule_add(CommandContext& ctx);
CommandResult submodule_update(CommandContext& ctx);
CommandResult submodule_remove(CommandContext& ctx);

// The assistant's chat (ai_commands.cpp)
CommandResult stream_chat(CommandContext& ctx);
CommandResult complete_chat(CommandContext& ctx);
CommandResult process_message(CommandContext& ctx);
CommandResult check_ai_backend(CommandContext& ctx);
// The agent turn (agent_commands.cpp)
CommandResult agent_chat(CommandContext& ctx);

// Shell commands and the external terminal (terminal_commands.cpp)
CommandResult run_in_terminal(CommandContext& ctx);
CommandResult open_external_terminal(CommandContext& ctx);

// Reset (git_reset_commands.cpp)
CommandResult reset(CommandContext& ctx);
CommandResult reset_to_parent(CommandContext& ctx);

// Tags (git_tag_commands.cpp)
CommandResult list_tags(CommandContext& ctx);
CommandResult create_lightweight_tag(CommandContext& ctx);
CommandResult create_annotated_tag(CommandContext& ctx);
CommandResult delete_tag(CommandContext& ctx);

// Synchronisation with remotes (git_sync_commands.cpp)
CommandResult fetch(CommandContext& ctx);

// Pull (git_pull_commands.cpp)
CommandResult pull(CommandContext& ctx);

// Pushing (git_push_commands.cpp)
CommandResult push(CommandContext& ctx);
CommandResult push_tag(CommandContext& ctx);
CommandResult push_tags(CommandContext& ctx);
CommandResult delete_remote_tag(CommandContext& ctx);
CommandResult delete_remote_branch(CommandContext& ctx);

// Project files (files.cpp)
CommandResult list_files(CommandContext& ctx);
CommandResult read_file(CommandContext& ctx);
CommandResult write_file(CommandContext& ctx);
CommandResult search_files(CommandContext& ctx);
CommandResult analyze_project(CommandContext& ctx);

// Tool servers: tools, connections and resources of the tool-server manager (mcp_commands.cpp)
CommandResult list_mcp_tools(CommandContext& ctx);
CommandResult list_mcp_server_tools(CommandContext& ctx);
CommandResult get_mcp_server_info(CommandContext& ctx);
CommandResult get_mcp_connection_info(CommandContext& ctx);
CommandResult get_mcp_tool_count(CommandContext& ctx);
CommandResult is_mcp_connected(CommandContext& ctx);
CommandResult disconnect_mcp_server(CommandContext& ctx);
CommandResult call_mcp_tool(CommandContext& ctx);
CommandResult list_mcp_resources(CommandContext& ctx);
CommandResult read_mcp_resource(CommandContext& ctx);

// Updates: the signed release check, the verified download and the heartbeat, and the version and build that
// Help → About shows (update_commands.cpp)
CommandResult check_release_update(CommandContext& ctx);
CommandResult download_release_update(CommandContext& ctx);
CommandResult send_update_heartbeat(CommandContext& ctx);
CommandResult get_app_info(CommandContext& ctx);

}  // namespace ruvo::commands
