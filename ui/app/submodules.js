/*
 * submodules.js: the submodule list of the sidebar and its actions.
 *
 * A submodule whose path could leave the repository (absolute, "..", a drive letter,
 * a backslash, a ".git" part) is listed but never opened or acted on from here.
 * After a failed command the list and the status are reloaded before the notice:
 * the backend may have changed the repository partly.
 */
/* exported SUBMODULE_STATES, loadSubmodules, renderSubmodules, addSubmodule, updateAllSubmodules, updateSubmodule,
   removeSubmodule, runSubmoduleUpdate, isSafeSubmodulePath, submoduleStateMeta */
'use strict';

const SUBMODULE_STATES = {
  not_initialized: { icon: 'icons/actions/download.svg', label: 'not initialized', cls: 'sub-notinit' },
  unknown: { icon: 'icons/status/alert.svg', label: 'status unknown', cls: 'sub-unknown' },
  clean: { icon: 'icons/status/check.svg', label: 'clean', cls: 'sub-clean' },
  new_commits: { icon: 'icons/status/unstaged.svg', label: 'new commits', cls: 'sub-drift' },
  modified: { icon: 'icons/status/alert.svg', label: 'modified', cls: 'sub-dirty' },
};

// What the list shows instead of rows: null (the rows), or a sentence.
let submoduleListMessage = null;

function submoduleStateMeta(state) {
  return Object.prototype.hasOwnProperty.call(SUBMODULE_STATES, state) ? SUBMODULE_STATES[state] : SUBMODULE_STATES.unknown;
}

// ASCII-only lower case: ".GIT" is ".git", but no other letter folds into one.
function asciiLower(text) {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

function isSafeSubmodulePath(path) {
  if (typeof path !== 'string' || path === '') return false;
  if (/[\\\0\r\n]/.test(path)) return false;
  if (path.startsWith('/') || /^[A-Za-z]:/.test(path)) return false;
  return path.split('/').every((part) => part !== '' && part !== '.' && part !== '..' && asciiLower(part) !== '.git');
}

function loadSubmodules() {
  return loadRepoList({
    request: 'submodule-list', command: 'list_submodules', key: 'submodules', what: 'submodules',
    failure: 'Failed to load',
    show: (message) => {
      submoduleListMessage = message;
      renderSubmodules();
    },
  });
}

function submoduleRow(sub, repo) {
  const path = typeof sub.path === 'string' ? sub.path : '';
  const meta = submoduleStateMeta(sub.state);
  const safe = isSafeSubmodulePath(path);
  const openable = sub.state !== 'not_initialized' && safe && Boolean(repo);
  const row = document.createElement('div');
  row.className = 'submodule-item ' + meta.cls + (openable ? ' clickable' : '');
  row.dataset.path = path;
  let title = path;
  if (hasValue(sub.url)) title += '\n' + sub.url;
  if (hasValue(sub.status_error)) title += '\nStatus unavailable: ' + sub.status_error;
  if (!safe) title += '\nUnsafe submodule path; actions are disabled';
  if (openable) title += '\nClick to open in a tab';
  row.title = title;

  const name = document.createElement('span');
  name.className = 'submodule-name';
  name.textContent = hasValue(sub.name) ? String(sub.name) : path;
  const hash = document.createElement('span');
  hash.className = 'submodule-hash';
  hash.textContent = typeof sub.head_sha === 'string' && sub.head_sha !== '' ? sub.head_sha.slice(0, 7) : '—';
  const badge = document.createElement('span');
  badge.className = 'sub-badge ' + meta.cls;
  badge.textContent = meta.label;
  const details = document.createElement('div');
  details.className = 'submodule-meta';
  details.append(hash, badge);
  const main = document.createElement('div');
  main.className = 'submodule-main';
  main.append(name, details);
  row.append(makeIcon(meta.icon), main);

  if (openable) {
    const open = makeIcon('icons/actions/external.svg', 'submodule-open');
    open.title = 'Open in a tab';
    row.append(open);
    row.addEventListener('click', () => {
      if (S.repo === repo) openRepo(repo + '/' + path, hasValue(sub.name) ? String(sub.name) : path);
    });
  }
  const actions = document.createElement('div');
  actions.className = 'submodule-actions';
  // On a path that could leave the repository the buttons stay disabled and say why.
  const unsafe = 'Unsafe submodule path; manage it in a terminal';
  actions.append(
    makeButton('Update', 'text-btn', () => updateSubmodule(path, repo),
      { title: safe ? 'Update (init + recursive)' : unsafe, disabled: !safe }),
    makeButton('Remove', 'text-btn', () => removeSubmodule(path, repo),
      { title: safe ? 'Remove and stage this submodule' : unsafe, disabled: !safe }),
  );
  row.append(actions);
  return row;
}

function renderSubmodules() {
  const list = document.getElementById('submodule-list');
  const submodules = Array.isArray(S.submodules) ? S.submodules : [];
  showCount(['sidebar-submodule-count', 'badge-submodules'], submodules.length);
  if (!list) return;
  list.replaceChildren();
  if (submoduleListMessage || submodules.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'empty-state';
    empty.textContent = submoduleListMessage || 'No submodules';
    list.append(empty);
    return;
  }
  const repo = S.repo;
  for (const sub of submodules) {
    if (sub && typeof sub === 'object') list.append(submoduleRow(sub, repo));
  }
}

// The list and the status together; a failure of either was already reported by its loader.
async function reloadSubmodulesAndStatus() {
  await Promise.allSettled([loadSubmodules(), callAction('loadStatus')]);
}

function updatedSubmodulesNotice(reply) {
  const text = typeof reply === 'string' ? reply : '';
  // The backend says so when there was nothing to update; that sentence is the notice.
  if (text === 'No submodules to update') return text;
  const count = text.split('\n').filter((line) => line.trim() !== '').length;
  return 'Updated ' + count + ' submodule(s)';
}

async function runSubmoduleUpdate(path, repository) {
  if (S.repo !== repository) return;
  const target = hasValue(path) ? path : 'all submodules';
  progress('Updating ' + target + '...');
  let reply;
  try {
    reply = await invoke('submodule_update', {
      path: hasValue(path) ? path : null, init: true, recursive: true, expectedRepo: repository,
    });
  } catch (err) {
    if (S.repo !== repository) return;
    await reloadSubmodulesAndStatus();
    if (S.repo !== repository) return;
    failWith('Submodule update failed: ' + errorText(err));
    return;
  }
  if (S.repo !== repository) return;
  hideProgress();
  toast(updatedSubmodulesNotice(reply));
  await reloadSubmodulesAndStatus();
}

function updateAllSubmodules() {
  if (!Array.isArray(S.submodules) || S.submodules.length === 0) {
    toast('No submodules to update', true);
    return undefined;
  }
  return runSubmoduleUpdate(null, S.repo);
}

function updateSubmodule(path, repository) {
  return runSubmoduleUpdate(path, repository);
}

async function addSubmodule() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  const urlAnswer = window.prompt('Submodule repository URL (HTTPS or SSH):', '');
  if (S.repo !== repo || urlAnswer === null) return;
  const url = urlAnswer.trim();
  if (!url) return;
  const pathAnswer = window.prompt('Path inside this repository (for example: vendor/library):', '');
  if (S.repo !== repo || pathAnswer === null) return;
  const path = pathAnswer.trim();
  if (!path) return;
  progress('Adding submodule ' + path + '...');
  try {
    await invoke('submodule_add', { url, path, expectedRepo: repo });
  } catch (err) {
    if (S.repo !== repo) return;
    await reloadSubmodulesAndStatus();
    if (S.repo !== repo) return;
    failWith('Submodule add failed: ' + errorText(err));
    return;
  }
  if (S.repo !== repo) return;
  hideProgress();
  toast('Added submodule ' + path + '; stage and commit .gitmodules and the gitlink');
  await reloadSubmodulesAndStatus();
}

async function removeSubmodule(path, repository) {
  if (S.repo !== repository) return;
  const question = 'Remove submodule "' + path + '" and stage the gitlink and .gitmodules changes? Git will keep the '
    + 'local repository data under .git/modules. Modified submodule content will prevent removal.';
  if (!window.confirm(question) || S.repo !== repository) return;
  progress('Removing submodule ' + path + '...');
  try {
    await invoke('submodule_remove', { path, expectedRepo: repository });
  } catch (err) {
    if (S.repo !== repository) return;
    await reloadSubmodulesAndStatus();
    if (S.repo !== repository) return;
    failWith('Submodule removal failed: ' + errorText(err));
    return;
  }
  if (S.repo !== repository) return;
  hideProgress();
  toast('Removed and staged submodule ' + path);
  await reloadSubmodulesAndStatus();
}

// The header's buttons act alone: their clicks do not fold or unfold the panel.
document.addEventListener('DOMContentLoaded', () => {
  for (const id of ['btn-add-submodule', 'btn-update-all-submodules']) {
    const button = document.getElementById(id);
    if (button) button.addEventListener('click', (event) => event.stopPropagation());
  }
});

registerAction('loadSubmodules', loadSubmodules);
registerAction('addSubmodule', addSubmodule);
registerAction('updateAllSubmodules', updateAllSubmodules);
registerView('submodules', {
  reset: () => {
    submoduleListMessage = null;
  },
  render: renderSubmodules,
});
