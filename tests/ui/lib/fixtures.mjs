// Command replies shaped like the backend's, with some hostile text in them.
import { fakeBridge, REPOSITORY_BOUND_COMMANDS } from './fake-bridge.mjs';

export const REPO = '/home/dev/src/ruvo-demo';
export const OTHER_REPO = '/home/dev/src/other-project';
export const HOSTILE_BRANCH = '<img src=x onerror=alert(1)>';

// The sign-in, account and update commands the backend does not carry yet.
export const NOT_YET_COMMANDS = [
  'get_auth_status', 'customer_session_status', 'get_auth_providers', 'start_oauth_login', 'complete_oauth_login',
  'logout', 'get_auth_diagnostics', 'start_customer_sign_in', 'poll_customer_sign_in', 'cancel_customer_sign_in',
  'customer_account_status', 'sign_out_customer', 'check_release_update', 'download_release_update',
  'send_update_heartbeat',
];

export function notYet(cmd) {
  return { error: `Command ${cmd} is not implemented yet` };
}

export function defaultFixtures() {
  return {
    ...Object.fromEntries(NOT_YET_COMMANDS.map((cmd) => [cmd, notYet(cmd)])),
    pick_folder: { result: REPO },
    initialize_project: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
    get_status: {
      result: [
        ['src/app.cpp', 'wt_modified', 'file'],
        ['src/new_file.cpp', 'index_added', 'file'],
        ['README.md', 'wt_deleted', 'file'],
        ['notes/', 'untracked', 'file'],
      ],
    },
    get_branches: {
      result: [
        { name: 'main', full_name: 'refs/heads/main', is_remote: false, is_head: true, upstream: 'origin/main', ahead: 1, behind: 0, sync_error: null, last_commit: 'Add status view' },
        { name: HOSTILE_BRANCH, full_name: `refs/heads/${HOSTILE_BRANCH}`, is_remote: false, is_head: false, upstream: null, ahead: 0, behind: 0, sync_error: null, last_commit: '<b>bold</b> "quoted" & \'single\'' },
        { name: 'origin/main', full_name: 'refs/remotes/origin/main', is_remote: true, is_head: false, upstream: null, ahead: 0, behind: 0, sync_error: null, last_commit: 'Add status view' },
      ],
    },
    checkout_branch: { error: `Cannot check out branch '${HOSTILE_BRANCH}': it is already checked out in another worktree` },
    close_project: { result: null },
    clone_repository: { result: '/home/dev/src/cloned' },
    // Auto-fetch is on until the settings say otherwise: a repository without remotes fetches nothing.
    list_remotes: { result: [] },
  };
}

// The reply to opening REPO, whatever else the path is asked for.
export const OPENS = {
  byArg: 'path',
  replies: { [REPO]: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } } },
};

// The page's stored list of saved repositories, holding REPO alone: its tab is there at start.
export const SAVED_REPO = { 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }]) };

// Arguments for openApp: the fake bridge with the default fixtures (plus overrides).
export function withFakeBridge({ fixtures = {}, openRepo = REPO } = {}) {
  return {
    bridge: fakeBridge,
    bridgeArg: {
      fixtures: { ...defaultFixtures(), ...fixtures },
      boundCommands: REPOSITORY_BOUND_COMMANDS,
      openRepo,
    },
  };
}

// The fake bridge for a page that starts with no repository open and opens REPO from its saved tab (see SAVED_REPO):
// the opening, a clean status, no rebase to recover and an empty history, plus `fixtures` (which win).
export function withOpenedRepository(fixtures = {}) {
  return withFakeBridge({
    fixtures: {
      initialize_project: OPENS,
      get_status: { result: [] },
      has_pending_rebase_recovery: { result: false },
      get_commit_graph: { result: [] },
      ...fixtures,
    },
    openRepo: null,
  });
}
