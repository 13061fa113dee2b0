// A stand-in for the native shell's bridge, installed into the page before its
// scripts run. It answers commands from fixtures with the backend's own
// sentences, applies the backend's expected-repository guard, records every
// call, can hold replies back, and emits events on request (window.__fake).

// The commands the backend checks against the open repository.
export const REPOSITORY_BOUND_COMMANDS = [
  // Working tree and commits
  'get_status', 'get_untracked_files', 'get_working_diff', 'get_diff', 'get_ref_diff', 'stage_files',
  'unstage_files', 'stage_hunk', 'stage_lines', 'discard_hunk', 'discard_lines', 'discard_changes', 'commit',
  'ignore_untracked_path', 'get_git_config', 'list_git_config', 'set_git_config', 'unset_git_config',
  // History and inspection
  'get_commit_graph', 'show_commit', 'read_file_at_commit', 'get_blame', 'get_reflog', 'bisect_status',
  'bisect_start', 'bisect_mark', 'bisect_skip', 'bisect_reset', 'verify_commit_signature', 'get_team_metrics',
  // Branches, tags and workspaces
  'get_branches', 'create_branch', 'create_branch_at', 'rename_branch', 'set_branch_upstream', 'delete_branch',
  'checkout_branch', 'checkout_commit', 'reset', 'reset_to_parent', 'list_tags', 'create_lightweight_tag',
  'create_annotated_tag', 'delete_tag', 'stash_list', 'stash_push', 'stash_apply', 'stash_pop', 'stash_drop',
  'stash_branch', 'list_worktrees', 'create_worktree', 'remove_worktree', 'set_worktree_lock', 'list_submodules',
  'submodule_add', 'submodule_update', 'submodule_remove',
  // Remotes and synchronisation
  'list_remotes', 'add_remote', 'remove_remote', 'rename_remote', 'set_remote_url', 'set_remote_push_url',
  'fetch', 'pull', 'push', 'delete_remote_branch', 'push_tag', 'push_tags', 'delete_remote_tag',
  // Merge, rebase and conflicts
  'merge_branch', 'interactive_rebase', 'get_rebase_todo', 'has_pending_rebase_recovery', 'get_operation_state',
  'continue_conflict_operation', 'abort_conflict_operation', 'cherry_pick_commit', 'revert_commit',
  'get_conflict_contents', 'resolve_conflict_side',
  // Workspace files and terminal
  'list_files', 'read_file', 'write_file', 'search_files', 'analyze_project', 'run_in_terminal',
  'open_external_terminal',
  // Hosted providers
  'get_repo_info', 'get_pull_requests', 'get_issues', 'create_issue', 'create_pull_request', 'merge_pull_request',
  // AI assistant (the chat panel passes the repository itself)
  'agent_chat',
];

// Runs inside the page (serialised by addInitScript): keep it self-contained.
export function fakeBridge({ fixtures, boundCommands, openRepo }) {
  const bound = new Set(boundCommands);
  const state = { openRepo: openRepo ?? null, calls: [], opened: [], openError: null, closed: false };
  const listeners = new Map();
  const holds = new Map();
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  function answer(cmd, args) {
    if (bound.has(cmd)) {
      const expected = args ? args.expectedRepo : undefined;
      if (expected === undefined || expected === null) return { error: 'Repository identity is required for this operation' };
      if (state.openRepo === null) return { error: 'No repository is open' };
      if (expected !== state.openRepo) return { error: 'Operation cancelled because the active repository changed' };
    }
    if (!Object.prototype.hasOwnProperty.call(fixtures, cmd)) return { error: `Command ${cmd} not found` };
    let reply = fixtures[cmd];
    // { byArg: 'path', replies: { value: reply, ... }, otherwise: reply } answers by one argument.
    if (reply && reply.byArg) {
      const key = String(args ? args[reply.byArg] : undefined);
      reply = Object.prototype.hasOwnProperty.call(reply.replies, key) ? reply.replies[key]
        : (reply.otherwise ?? { error: `No fixture for ${cmd} with ${reply.byArg} ${key}` });
    }
    // Like the backend, opening makes the resolved root the open repository; closing forgets it.
    if (cmd === 'initialize_project' && reply.result && reply.result.path) state.openRepo = reply.result.path;
    if (cmd === 'close_project' && reply.error === undefined) state.openRepo = null;
    return reply;
  }

  window.__RUVO__ = {
    invoke(cmd, args) {
      state.calls.push({ cmd, args: copy(args) });
      const reply = answer(cmd, args);
      return new Promise((resolve, reject) => {
        const settle = () => (reply.error !== undefined ? reject(new Error(reply.error)) : resolve(copy(reply.result)));
        const held = holds.get(cmd);
        if (held) held.push(settle);
        else queueMicrotask(settle);
      });
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    openUrl(url) {
      if (state.openError) return Promise.reject(new Error(state.openError));
      state.opened.push(String(url));
      return Promise.resolve();
    },
    closeWindow() {
      state.closed = true;
    },
  };

  window.__fake = {
    state,
    calls: (cmd) => state.calls.filter((c) => cmd === undefined || c.cmd === cmd),
    clearCalls: () => { state.calls.length = 0; },
    setFixture: (cmd, reply) => { fixtures[cmd] = reply; },
    setOpenRepo: (path) => { state.openRepo = path; },
    // Replies to `cmd` wait until released, oldest first unless an index is given.
    hold: (cmd) => { if (!holds.has(cmd)) holds.set(cmd, []); },
    pending: (cmd) => (holds.get(cmd) || []).length,
    release: (cmd, index = 0) => { const [settle] = holds.get(cmd).splice(index, 1); settle(); },
    releaseAll: (cmd) => { const held = holds.get(cmd) || []; holds.delete(cmd); held.forEach((s) => s()); },
    emit: (name, payload) => { for (const h of [...(listeners.get(name) || [])]) h(copy(payload)); },
    listenerCount: (name) => (listeners.get(name) || new Set()).size,
    // Resolves one task later. Replies settle as microtasks and the page's handling of them is promise chains, so by
    // then every reply released so far has been handled: a check after it sees all a reply changed, or proves a
    // reply changed nothing. A message, not a timer, so that a paused page clock does not hold it.
    settled: () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    }),
  };
}
