/*
 * repo-branch.js: opening and refreshing a repository, and the branch lists with their menu.
 *
 * Opening, switching and closing share one counter (beginRepoRequest in core.js): a
 * reply acts only while its request is still the newest one.
 */
/* exported openRepo, openRepoViaPicker, refreshAll, setCurrentRepo, setCurrentBranch */
'use strict';

// The loaders a full reload starts together; each view registers its own.
const REFRESH_LOADERS = [
  'loadBranches', 'loadFetchRemoteMenu', 'loadCommits', 'loadStatus', 'loadTeam', 'loadPullRequests',
  'loadIssues', 'loadStashList', 'loadTags', 'loadSubmodules', 'loadWorktrees',
];

function setCurrentRepo(name) {
  set('crumb-repo', hasValue(name) ? name : '—');
}

function setCurrentBranch(name) {
  set('sb-branch-name', hasValue(name) ? name : 'unknown');
  set('crumb-branch', hasValue(name) ? name : '—');
}

// Reloads every repository view; rejects when any loader rejects.
async function refreshAll() {
  const loads = REFRESH_LOADERS.map((name) => Promise.resolve(runAction(name)));
  const files = document.getElementById('panel-files');
  if (files && !files.classList.contains('collapsed')) {
    loads.push(Promise.resolve(runAction('loadRepositoryFileTree', true)));
  }
  const results = await Promise.allSettled(loads);
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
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
    hideProgress();
    toast('Failed to open: ' + errorText(err), true);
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
  runAction('autoFetchOpenedRepository', root);
  return true;
}

async function openRepoViaPicker() {
  let folder;
  try {
    folder = await invoke('pick_folder');
  } catch (err) {
    console.warn('[Ruvo] folder picker failed:', errorText(err));
    toast('Folder picker unavailable', true);
    return false;
  }
  if (!hasValue(folder)) return false;
  return openRepo(folder, null, true);
}
