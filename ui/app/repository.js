/*
 * repository.js: opening, creating, cloning and refreshing a repository.
 *
 * Opening, switching and closing share one counter (beginRepoRequest in core.js): a
 * reply acts only while its request is still the newest one.
 */
/* exported setCurrentRepo, setCurrentBranch, refreshAll, refreshAfterGitMutation, refreshAfterFailedGitOperation,
   refreshGitStateOnForeground, autoFetchOpenedRepository, lastPathComponent, openRepo, openRepoViaPicker,
   browseFolder, doInitRepo, doClone */
'use strict';

// The loaders a full reload starts together; each view registers its own, and one
// not registered yet counts as done.
const REFRESH_LOADERS = [
  'loadBranches', 'loadFetchRemoteMenu', 'loadCommits', 'loadStatus', 'loadTeam', 'loadPullRequests',
  'loadIssues', 'loadStashList', 'loadTags', 'loadSubmodules', 'loadWorktrees',
];
// After a failed command: the local views only, so no provider is asked.
const LOCAL_REFRESH_LOADERS = REFRESH_LOADERS.filter((name) => !['loadTeam', 'loadPullRequests', 'loadIssues'].includes(name));
// On window focus: local Git state only (no remote menus, provider views or file tree).
const FOREGROUND_LOADERS = ['loadStatus', 'loadBranches', 'loadCommits', 'loadTags', 'loadStashList', 'loadSubmodules', 'loadWorktrees'];
const FOREGROUND_REFRESH_MS = 5000;

let lastForegroundGitRefresh = { repo: null, at: 0 };

function setCurrentRepo(name) {
  set('crumb-repo', hasValue(name) ? name : '—');
}

function setCurrentBranch(name) {
  set('sb-branch-name', hasValue(name) ? name : 'unknown');
  set('crumb-branch', hasValue(name) ? name : '—');
}

function filesPanelOpen() {
  const files = document.getElementById('panel-files');
  return Boolean(files) && !files.classList.contains('collapsed');
}

// Starts the loaders together and rejects (after all settled) with the first failure.
async function runLoaders(names, withFileTree = true) {
  const loads = names.map((name) => callAction(name));
  if (withFileTree && filesPanelOpen()) loads.push(callAction('loadRepositoryFileTree', true));
  const results = await Promise.allSettled(loads);
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

// Reloads every repository view; rejects when any loader rejects.
function refreshAll() {
  return runLoaders(REFRESH_LOADERS);
}

// Reload after a successful command; true when it finished and the project is unchanged.
async function refreshAfterGitMutation(expectedRepo, operation, refresh = refreshAll) {
  if (S.repo !== expectedRepo) return false;
  try {
    await refresh();
  } catch (err) {
    if (S.repo === expectedRepo) {
      toast(operation + ' succeeded, but some repository views could not refresh: ' + errorText(err), true);
    }
    return false;
  }
  return S.repo === expectedRepo;
}

// A failed Git command may still have changed the repository (hooks, partial updates).
async function refreshAfterFailedGitOperation(expectedRepo, operation) {
  if (S.repo !== expectedRepo) return;
  try {
    await runLoaders(LOCAL_REFRESH_LOADERS);
  } catch (err) {
    console.warn('[Ruvo] reload after failed ' + operation + ':', errorText(err));
  }
}

// Re-reads local Git state when the window comes back, at most once per 5 s per project.
function refreshGitStateOnForeground() {
  if (document.hidden || !S.repo) return;
  const repo = S.repo;
  const now = Date.now();
  if (lastForegroundGitRefresh.repo === repo && now - lastForegroundGitRefresh.at < FOREGROUND_REFRESH_MS) return;
  lastForegroundGitRefresh = { repo, at: now };
  for (const name of FOREGROUND_LOADERS) {
    callAction(name).catch((err) => {
      if (S.repo === repo) console.warn('[Ruvo] focus refresh failed:', name, errorText(err));
    });
  }
}

function isNotImplemented(err) {
  return /^Command \S+ is not implemented yet$/.test(errorText(err));
}

// Fetches every remote after an open when the settings ask for it.
async function autoFetchOpenedRepository(repoPath) {
  let settings;
  try {
    const raw = localStorage.getItem('ruvo-settings');
    settings = raw ? JSON.parse(raw) : null;
  } catch (err) {
    console.warn('[Ruvo] settings could not be read, so no fetch after open:', err);
    return;
  }
  // Settings shows auto-fetch on until the user saves otherwise; what runs is what it shows.
  const autoFetch = settings && typeof settings === 'object' && typeof settings.autoFetch === 'boolean'
    ? settings.autoFetch : true;
  if (!autoFetch || S.repo !== repoPath) return;
  try {
    const remotes = await invoke('list_remotes', { expectedRepo: repoPath });
    if (S.repo !== repoPath || !Array.isArray(remotes) || remotes.length === 0) return;
    await invoke('fetch', { remoteName: null, expectedRepo: repoPath });
    if (S.repo !== repoPath) return;
    await runLoaders(['loadBranches', 'loadCommits', 'loadTags'], false);
    if (S.repo !== repoPath) return;
    toast('Auto-fetch complete');
  } catch (err) {
    if (S.repo !== repoPath) return;
    // A backend without remotes or fetch yet: the fetch after open is skipped quietly.
    if (isNotImplemented(err)) {
      console.warn('[Ruvo] fetch after open skipped:', errorText(err));
      return;
    }
    toast('Auto-fetch failed: ' + errorText(err), true);
  }
}


function lastPathComponent(path) {
  const parts = String(path || '').split('/').filter(Boolean);
  return parts.length > 0 ? parts[parts.length - 1] : String(path || '');
}

/*
 * Opens a repository as the project. Resolves true when it became the project and its
 * views were loaded, false otherwise (a newer open, switch or close, or a failure).
 */
async function openRepo(path, name, save = true) {
  const request = beginRepoRequest();
  progress('Opening repository...');
  let project;
  try {
    project = await invoke('initialize_project', { path });
  } catch (err) {
    if (!isCurrentRepoRequest(request)) return false;
    failWith('Failed to open: ' + errorText(err));
    return false;
  }
  if (!isCurrentRepoRequest(request)) return false;

  const info = project && typeof project === 'object' ? project : {};
  const root = normalizePath(typeof info.path === 'string' && info.path ? info.path : path);
  const projectName = hasValue(info.name) ? info.name : (hasValue(name) ? name : lastPathComponent(root));
  const branch = typeof info.git_branch === 'string' ? info.git_branch : '';
  setRepo(root);
  resetActiveRepositoryState();
  setBranch(branch || null);
  setCurrentRepo(projectName);
  setCurrentBranch(branch || null);
  runAction('setMainView', 'graph');
  resetTerminalCwd();

  if (branch) {
    runAction('addRepoToList', projectName, root, true);
    if (save) runAction('saveRepo', projectName, root);
  } else {
    toast('Warning: Not a git repository', true);
  }

  try {
    await refreshAll();
  } catch (err) {
    if (isCurrentRepoRequest(request)) {
      toast('Opened ' + projectName + ', but some repository views could not refresh: ' + errorText(err), true);
    }
  }
  if (!isCurrentRepoRequest(request)) return false;
  hideProgress();
  runAction('closeNewTab');
  runAction('renderRepoTabs');
  toast('Loaded ' + projectName);
  autoFetchOpenedRepository(root);
  return true;
}

// The folder chosen in the picker, or null when none was (a picker that fails is told in a toast).
async function pickFolder() {
  try {
    const folder = await invoke('pick_folder');
    return hasValue(folder) ? folder : null;
  } catch (err) {
    console.warn('[Ruvo] folder picker failed:', errorText(err));
    toast('Folder picker unavailable', true);
    return null;
  }
}

async function openRepoViaPicker() {
  const folder = await pickFolder();
  return folder === null ? false : openRepo(folder, null, true);
}

// Puts a folder chosen in the picker into the input `inputId`.
async function browseFolder(inputId) {
  const folder = await pickFolder();
  if (folder === null) return;
  const input = document.getElementById(inputId);
  if (input) input.value = String(folder);
}

async function doInitRepo() {
  const path = val('init-path');
  if (!path) {
    toast('Please enter a path', true);
    return;
  }
  closeModals();
  progress('Initializing...');
  try {
    await invoke('init_repository', { path });
    if (await openRepo(path)) toast('Repository initialized');
  } catch (err) {
    toast('Failed to initialize: ' + errorText(err), true);
  } finally {
    hideProgress();
  }
}

async function doClone() {
  const url = val('clone-url');
  const destination = val('clone-path');
  if (!url || !destination) {
    toast('Please enter URL and path', true);
    return;
  }
  closeModals();
  progress('Cloning...');
  try {
    const cloned = await invoke('clone_repository', { url, destination });
    if (await openRepo(hasValue(cloned) ? String(cloned) : destination)) toast('Repository cloned');
  } catch (err) {
    toast('Clone failed: ' + errorText(err), true);
  } finally {
    hideProgress();
  }
}

registerAction('autoFetchOpenedRepository', autoFetchOpenedRepository);
registerAction('doInitRepo', doInitRepo);
registerAction('doClone', doClone);
registerAction('browseFolder', browseFolder);
window.addEventListener('focus', () => refreshGitStateOnForeground());
document.addEventListener('visibilitychange', () => refreshGitStateOnForeground());
