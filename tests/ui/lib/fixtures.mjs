// Command replies shaped like the backend's, with some hostile text in them.
import { fakeBridge, REPOSITORY_BOUND_COMMANDS } from './fake-bridge.mjs';

export const REPO = '/home/dev/src/ruvo-demo';
export const OTHER_REPO = '/home/dev/src/other-project';
export const HOSTILE_BRANCH = '<img src=x onerror=alert(1)>';

export function defaultFixtures() {
  return {
    get_auth_status: { result: { authenticated: false, provider: null, user: null } },
    customer_session_status: { result: { state: 'signed_out' } },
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
  };
}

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
