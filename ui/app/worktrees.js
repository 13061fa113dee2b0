/*
 * worktrees.js: the linked worktree list of the sidebar and its actions.
 *
 * Rows remember the repository they were drawn for; their buttons act only while
 * that repository is still open. Only the newest list request draws.
 */
/* exported loadWorktrees, renderWorktrees, createWorktreeFromSidebar, setWorktreeLocked, removeWorktreeFromSidebar */
'use strict';

// What the list shows instead of rows: null (the rows), or a sentence.
let worktreeListMessage = null;

function loadWorktrees() {
  return loadRepoList({
    request: 'worktree-list', command: 'list_worktrees', key: 'worktrees', what: 'worktrees',
    failure: 'Failed to load worktrees',
    show: (message) => {
      worktreeListMessage = message;
      renderWorktrees();
    },
  });
}

function worktreeTooltip(worktree) {
  let title = String(worktree.path);
  if (worktree.is_locked && hasValue(worktree.lock_reason)) title += '\nLocked: ' + worktree.lock_reason;
  else if (worktree.is_locked) title += '\nLocked';
  return title;
}

function worktreeRow(worktree, repo) {
  const valid = worktree.is_valid === true;
  const current = worktree.is_current === true;
  const locked = worktree.is_locked === true;
  // The main work tree (listed from a linked one) is only opened from here, never locked or removed.
  const main = worktree.is_main === true;
  const row = document.createElement('div');
  row.className = 'worktree-item' + (valid ? '' : ' worktree-missing') + (current ? ' worktree-current' : ' clickable');
  row.title = worktreeTooltip(worktree);

  const icon = makeIcon(valid ? 'icons/sidebar/branches.svg' : 'icons/status/alert.svg');

  const text = document.createElement('div');
  text.className = 'worktree-text';
  const name = document.createElement('div');
  name.className = 'worktree-name';
  name.textContent = String(worktree.name) + (main ? ' (main)' : '') + (current ? ' (current)' : '')
    + (locked ? ' (locked)' : '');
  const where = document.createElement('div');
  where.className = 'worktree-path';
  where.textContent = String(worktree.path);
  text.append(name, where);
  row.append(icon, text);

  const actions = document.createElement('div');
  actions.className = 'worktree-actions';
  if (!current && !main && (locked || valid)) {
    actions.append(locked
      ? makeButton('Unlock', 'text-btn', () => setWorktreeLocked(worktree, false, repo),
        { title: 'Unlock this worktree so it can be pruned or removed' })
      : makeButton('Lock', 'text-btn', () => setWorktreeLocked(worktree, true, repo),
        { title: 'Lock this worktree to protect it from pruning' }));
  }
  if (!current && !main && (valid || worktree.is_prunable === true) && !locked) {
    actions.append(makeButton('Remove', 'text-btn', () => removeWorktreeFromSidebar(worktree, repo),
      { title: valid ? 'Remove clean worktree' : 'Prune stale worktree registration' }));
  }
  if (actions.childElementCount > 0) row.append(actions);

  if (valid && !current) {
    row.addEventListener('click', () => {
      if (S.repo === repo) openRepo(String(worktree.path), String(worktree.name));
    });
  }
  return row;
}

function renderWorktrees() {
  const list = document.getElementById('worktree-list');
  const worktrees = Array.isArray(S.worktrees) ? S.worktrees : [];
  showCount(['sidebar-worktree-count', 'badge-worktrees'], worktrees.length);
  if (!list) return;
  list.replaceChildren();
  if (worktreeListMessage || worktrees.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'empty-state';
    empty.textContent = worktreeListMessage || 'No linked worktrees';
    list.append(empty);
    return;
  }
  const repo = S.repo;
  for (const worktree of worktrees) {
    if (worktree && typeof worktree === 'object') list.append(worktreeRow(worktree, repo));
  }
}

// The parent folder, one separator (a backslash when the parent uses them) and the name.
function worktreeDestination(parent, name) {
  const folder = String(parent);
  const separator = folder.includes('\\') ? '\\' : '/';
  return folder.replace(/[\\/]+$/, '') + separator + name;
}

async function createWorktreeFromSidebar() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  const nameAnswer = window.prompt('Worktree name (one directory name):', '');
  if (S.repo !== repo || nameAnswer === null) return;
  const name = nameAnswer.trim();
  if (!name) return;
  const branchAnswer = window.prompt('Local branch to use (existing branch, or a new branch name):', 'worktree/' + name);
  if (S.repo !== repo || branchAnswer === null) return;
  const branchName = branchAnswer.trim();
  if (!branchName) return;

  let parent;
  try {
    parent = await invoke('pick_folder');
  } catch (err) {
    if (S.repo === repo) toast('Could not choose a worktree location: ' + errorText(err), true);
    return;
  }
  if (S.repo !== repo || !hasValue(parent)) return;

  progress('Creating linked worktree...');
  let created;
  try {
    created = await invoke('create_worktree', {
      name, path: worktreeDestination(parent, name), branchName, expectedRepo: repo,
    });
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Could not create worktree: ' + errorText(err));
    return;
  }
  if (S.repo !== repo) return;
  await loadWorktrees();
  if (S.repo !== repo) return;
  hideProgress();
  const record = created && typeof created === 'object' ? created : {};
  toast('Created worktree ' + (hasValue(record.name) ? record.name : name));
  if (hasValue(record.path)) await openRepo(String(record.path), hasValue(record.name) ? String(record.name) : name);
}

async function setWorktreeLocked(worktree, locked, repository) {
  if (S.repo !== repository) return;
  let reason = null;
  if (locked) {
    const answer = window.prompt('Lock reason for “' + worktree.name + '” (optional):', '');
    if (answer === null || S.repo !== repository) return;
    reason = answer.trim() || null;
  }
  try {
    await invoke('set_worktree_lock', { name: worktree.name, locked, reason, expectedRepo: repository });
    if (S.repo !== repository) return;
    await loadWorktrees();
    if (S.repo !== repository) return;
    toast((locked ? 'Locked worktree ' : 'Unlocked worktree ') + worktree.name);
  } catch (err) {
    if (S.repo !== repository) return;
    toast((locked ? 'Could not lock worktree: ' : 'Could not unlock worktree: ') + errorText(err), true);
  }
}

async function removeWorktreeFromSidebar(worktree, repository) {
  if (S.repo !== repository) return;
  const target = normalizePath(String(worktree.path));
  const openPaths = [normalizePath(S.repo), ...getSavedRepos().map((entry) => normalizePath(entry.path))];
  if (openPaths.includes(target)) {
    toast('Close this worktree tab before removing it', true);
    return;
  }
  const question = worktree.is_valid
    ? 'Remove the clean worktree “' + worktree.name + '” at:\n' + target + '\nand its directory? Its local branch will be kept.'
    : 'Prune the stale registration for “' + worktree.name + '” at:\n' + target + '? Filesystem contents will be left untouched.';
  if (!window.confirm(question) || S.repo !== repository) return;
  progress('Removing worktree...');
  try {
    await invoke('remove_worktree', { name: worktree.name, expectedRepo: repository });
    if (S.repo !== repository) return;
    await loadWorktrees();
    if (S.repo !== repository) return;
    hideProgress();
    toast('Removed worktree ' + worktree.name);
  } catch (err) {
    if (S.repo !== repository) return;
    failWith('Could not remove worktree: ' + errorText(err));
  }
}

// The header's button acts alone: its click does not fold or unfold the panel.
document.addEventListener('DOMContentLoaded', () => {
  const button = document.getElementById('btn-new-worktree-sidebar');
  if (button) button.addEventListener('click', (event) => event.stopPropagation());
});

registerAction('loadWorktrees', loadWorktrees);
registerAction('createWorktreeFromSidebar', createWorktreeFromSidebar);
registerView('worktrees', {
  reset: () => {
    worktreeListMessage = null;
  },
  render: renderWorktrees,
});
