/*
 * commands.js: the page's way to the backend. Command calls (`invoke` names the
 * repository for repository-bound commands), backend events, the shell's own
 * operations, the page's one request counter per kind of request with the
 * stale-reply helper `invokeCurrent`, and the external link opener.
 *
 * Bridge contract. Before any page script runs, the native shell (or a test host)
 * defines one object, window.__RUVO__:
 *
 *   invoke(cmd, args) -> Promise   `args` is one JSON object. Resolves with the
 *                                  command's JSON result; rejects with an Error whose
 *                                  message is the backend's plain sentence.
 *   listen(eventName, handler) -> unlisten()
 *                                  handler(payload) runs for every event of that name;
 *                                  the returned function stops it.
 *   openUrl(url) -> Promise        opens the URL in the system browser.
 *   closeWindow()                  closes the page's own window.
 *
 * Page scripts never use the bridge directly: they call `invoke`, `listen` and
 * `openExternalUrl`.
 */
/* exported DROPPED, REPOSITORY_BOUND_COMMANDS, CommandError, errorText, rawInvoke, invoke, invokeCurrent,
   nextRequestNumber, isLatestRequest, latestRequestNumber, listen, shellOpen, shellShowSavedDownload, closeShellWindow,
   openExternalUrl, hasValue */
'use strict';

const BRIDGE_MISSING_MESSAGE = 'The Ruvo backend is not available in this window';

// Commands that act on the open repository: the backend refuses them unless
// `expectedRepo` names the repository it has open.
const REPOSITORY_BOUND_COMMANDS = new Set([
  'get_branches', 'get_commit_graph', 'get_reflog', 'bisect_status', 'get_rebase_todo',
  'get_diff', 'get_ref_diff', 'get_working_diff', 'get_conflict_contents', 'get_git_config',
  'show_commit', 'verify_commit_signature', 'read_file_at_commit', 'get_blame', 'get_status',
  'has_pending_rebase_recovery', 'get_operation_state', 'get_untracked_files', 'list_submodules', 'submodule_add',
  'submodule_remove', 'list_worktrees', 'stash_list', 'list_git_config', 'list_remotes',
  'list_tags', 'checkout_branch', 'create_branch', 'create_branch_at', 'rename_branch',
  'set_branch_upstream', 'delete_branch', 'merge_branch', 'bisect_start', 'bisect_mark',
  'bisect_skip', 'bisect_reset', 'cherry_pick_commit', 'revert_commit', 'interactive_rebase',
  'checkout_commit', 'stage_files', 'ignore_untracked_path', 'unstage_files', 'discard_changes',
  'stage_hunk', 'discard_hunk', 'stage_lines', 'discard_lines', 'commit', 'resolve_conflict_side',
  'abort_conflict_operation', 'continue_conflict_operation', 'create_worktree', 'remove_worktree',
  'set_worktree_lock', 'unset_git_config', 'stash_push', 'stash_pop', 'stash_apply', 'stash_drop',
  'stash_branch', 'reset', 'reset_to_parent', 'submodule_update', 'fetch', 'pull', 'push',
  'delete_remote_branch', 'push_tags', 'push_tag', 'delete_remote_tag', 'create_lightweight_tag',
  'create_annotated_tag', 'delete_tag', 'set_git_config', 'add_remote', 'remove_remote',
  'rename_remote', 'set_remote_url', 'set_remote_push_url', 'get_pull_requests', 'get_issues',
  'create_pull_request', 'create_issue', 'merge_pull_request', 'get_repo_info', 'get_team_metrics',
  'run_in_terminal', 'open_external_terminal', 'list_files', 'read_file', 'write_file',
  'search_files', 'analyze_project',
]);

// ---------------------------------------------------------------------------
// Bridge access

function bridge() {
  const b = window.__RUVO__;
  return b && typeof b === 'object' ? b : null;
}

/*
 * A rejected command. Its text is the backend's sentence, so both
 * `"Pull failed: " + err` and `err.message` read naturally.
 */
class CommandError extends Error {
  constructor(message) {
    super(message);
    this.name = 'CommandError';
  }
  toString() {
    return this.message;
  }
}

function toCommandError(reason) {
  if (reason instanceof CommandError) return reason;
  return new CommandError(errorText(reason));
}

// The plain sentence of any rejection value (Error, string or other).
function errorText(reason) {
  if (reason === null || reason === undefined) return 'Unknown error';
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason.message === 'string') return reason.message;
  try {
    return JSON.stringify(reason);
  } catch (_) {
    return String(reason);
  }
}

// Calls a backend command as is, without adding the repository.
function rawInvoke(command, args, options) {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') {
    return Promise.reject(new CommandError(BRIDGE_MISSING_MESSAGE));
  }
  let pending;
  try {
    pending = options === undefined ? b.invoke(command, args) : b.invoke(command, args, options);
  } catch (err) {
    return Promise.reject(toCommandError(err));
  }
  return Promise.resolve(pending).catch((err) => {
    throw toCommandError(err);
  });
}

// Calls one of the shell's own operations (not a command); failures reject with a CommandError.
function callShell(operation, ...args) {
  const b = bridge();
  if (!b || typeof b[operation] !== 'function') {
    return Promise.reject(new CommandError(BRIDGE_MISSING_MESSAGE));
  }
  try {
    return Promise.resolve(b[operation](...args)).catch((err) => {
      throw toCommandError(err);
    });
  } catch (err) {
    return Promise.reject(toCommandError(err));
  }
}

// Opens a URL in the system browser. Prefer openExternalUrl, which allows HTTPS only.
function shellOpen(url) {
  return callShell('openUrl', url);
}

// Opens the folder of the update the program saved last; the shell knows which, the page names no path.
function shellShowSavedDownload() {
  return callShell('showSavedDownload');
}

// Subscribes to a backend event; returns the function that unsubscribes.
function listen(eventName, handler) {
  const b = bridge();
  if (!b || typeof b.listen !== 'function') {
    console.warn('[Ruvo] backend events are not available:', eventName);
    return () => {};
  }
  const unlisten = b.listen(eventName, (payload) => {
    try {
      handler(payload);
    } catch (err) {
      console.error('[Ruvo] handler for event failed:', eventName, err);
    }
  });
  return typeof unlisten === 'function' ? unlisten : () => {};
}

function closeShellWindow() {
  const b = bridge();
  if (b && typeof b.closeWindow === 'function') {
    b.closeWindow();
  } else {
    window.close();
  }
}

// ---------------------------------------------------------------------------
// Command calls

function hasValue(value) {
  return value !== undefined && value !== null && value !== '';
}

/*
 * Calls a backend command. Repository-bound commands carry `expectedRepo`: the
 * caller's own value when given, else the repository open now. Resolves with the
 * command's JSON result; rejects with a CommandError holding the backend's sentence.
 */
function invoke(command, args, options) {
  const given = args === null || args === undefined ? {} : args;
  let sent = given;
  if (REPOSITORY_BOUND_COMMANDS.has(command) && S.repo && typeof given === 'object' && !Array.isArray(given)) {
    sent = Object.assign({}, given);
    sent.expectedRepo = hasValue(given.expectedRepo) ? given.expectedRepo : S.repo;
  }
  return rawInvoke(command, sent, options);
}

// Settled value of invokeCurrent for a reply that no longer matters.
const DROPPED = Object.freeze({ dropped: true });

// One counter per kind of request: a newer request makes older replies stale.
const requestCounters = new Map();

function nextRequestNumber(kind) {
  const n = (requestCounters.get(kind) || 0) + 1;
  requestCounters.set(kind, n);
  return n;
}

// The number of the newest request of a kind (0 before the first), for work that follows it without sending one.
function latestRequestNumber(kind) {
  return requestCounters.get(kind) || 0;
}

function isLatestRequest(kind, n) {
  return latestRequestNumber(kind) === n;
}

/*
 * Calls a command for the repository open now and settles with its result, or
 * with DROPPED when by the time the reply arrives the page shows another
 * repository, or (with a `kind`) a newer request of that kind was sent. A failure
 * of a still-current request rejects as usual; a stale failure is dropped too,
 * so no notice is shown for a repository the user has left.
 */
async function invokeCurrent(command, args, kind) {
  const repo = S.repo;
  const n = kind ? nextRequestNumber(kind) : 0;
  const current = () => S.repo === repo && (!kind || isLatestRequest(kind, n));
  const sent = Object.assign({}, args || {});
  if (REPOSITORY_BOUND_COMMANDS.has(command) && repo && !hasValue(sent.expectedRepo)) {
    sent.expectedRepo = repo;
  }
  try {
    const value = await invoke(command, sent);
    return current() ? value : DROPPED;
  } catch (err) {
    if (!current()) return DROPPED;
    throw err;
  }
}

// ---------------------------------------------------------------------------
// External links

async function openExternalUrl(value) {
  try {
    let url;
    try {
      url = new URL(String(value));
    } catch (_) {
      throw new Error('Link is not a valid web address');
    }
    if (url.protocol !== 'https:') throw new Error('Only HTTPS links can be opened externally');
    if (url.username || url.password) throw new Error('External links cannot contain embedded credentials');
    await shellOpen(url.href);
    return true;
  } catch (err) {
    console.warn('Rejected or failed to open external URL:', err);
    toast('Could not open link: ' + errorText(err), true);
    return false;
  }
}
