/*
 * branches.js: the local and remote branch lists, their menu and the create-branch dialog.
 */
/* exported loadBranches, renderBranches, filterBranches, checkoutBranch, mergeBranch, deleteBranch,
   showBranchModal, doCreateBranch */
'use strict';

let branchModalRepo = null;

const MERGE_MODES = ['ff', 'no-ff', 'squash'];

function setTrackingCounter(branch) {
  const box = document.getElementById('sb-ahead-behind');
  if (!box) return;
  if (hasValue(branch.sync_error)) {
    box.title = 'Tracking status unavailable: ' + branch.sync_error;
    set('sb-ahead', '↑?');
    set('sb-behind', '↓?');
    box.classList.remove('hidden');
  } else if (branch.ahead > 0 || branch.behind > 0) {
    box.removeAttribute('title');
    set('sb-ahead', '↑' + branch.ahead);
    set('sb-behind', '↓' + branch.behind);
    box.classList.remove('hidden');
  } else {
    box.classList.add('hidden');
  }
}

async function loadBranches() {
  const repo = S.repo;
  if (!repo) return;
  const local = document.getElementById('local-branches');
  const remote = document.getElementById('remote-branches');
  if (S.branches.length === 0) {
    if (local) showSkeletonRows(local, 4);
    if (remote) showSkeletonRows(remote, 3);
  }
  let list;
  try {
    list = await invokeCurrent('get_branches', {}, 'branches');
  } catch (err) {
    console.warn('[Ruvo] branches could not be loaded:', errorText(err));
    if (local && local.querySelector('.skel-row')) {
      const failed = document.createElement('div');
      failed.className = 'empty-state';
      failed.textContent = 'Failed to load';
      local.replaceChildren(failed);
    }
    return;
  }
  if (list === DROPPED) return;
  setRepoData({ branches: Array.isArray(list) ? list : [] });
  renderBranches();
  const head = S.branches.find((b) => b && b.is_head === true);
  if (head) setTrackingCounter(head);
  showHeadLabel();
  // The graph's check mark follows the branch HEAD is on.
  runAction('renderGraph');
}

/*
 * The branch HEAD is on, or "detached @ <short id>" when it is on none: shown in the breadcrumb and the status bar
 * after every load of the branches or the history (whichever comes last has both fresh).
 */
function showHeadLabel() {
  const head = S.branches.find((b) => b && b.is_head === true && b.is_remote !== true);
  let name = head ? String(head.name) : null;
  if (!name && S.branches.length > 0) {
    const commit = S.commits.find((c) => c && c.is_head === true);
    if (commit && hasValue(commit.hash)) name = 'detached @ ' + String(commit.hash).slice(0, 7);
  }
  if (!name) return;
  setBranch(name);
  setCurrentBranch(name);
}

function trackingBadge(branch) {
  const badge = document.createElement('span');
  badge.className = 'branch-tracking';
  if (hasValue(branch.sync_error)) {
    badge.textContent = '?';
    badge.title = String(branch.sync_error);
    badge.setAttribute('aria-label', 'Tracking status unavailable');
    badge.classList.add('unknown');
    return badge;
  }
  const parts = [];
  if (branch.ahead > 0) parts.push('↑' + branch.ahead);
  if (branch.behind > 0) parts.push('↓' + branch.behind);
  if (parts.length === 0) return null;
  badge.textContent = parts.join(' ');
  return badge;
}

// A branch whose name is not valid UTF-8 comes with an empty full name: it cannot be named back to the backend.
const BAD_BRANCH_NAME = 'This branch name is not valid UTF-8; manage it in a terminal';

function branchRow(branch, repo) {
  const usable = branch.full_name !== '';
  const row = document.createElement('div');
  row.className = branch.is_head ? 'branch-item current' : 'branch-item';
  row.dataset.name = String(branch.name);
  row.appendChild(makeIcon(branch.is_remote ? 'icons/actions/download.svg' : 'icons/sidebar/branches.svg'));
  const name = document.createElement('span');
  name.className = 'branch-name';
  name.textContent = usable ? String(branch.name) : 'unsupported name';
  name.title = usable ? String(branch.name) : 'Use a terminal to manage this ref';
  row.appendChild(name);
  if (!usable) {
    row.classList.add('branch-unsupported');
    row.title = BAD_BRANCH_NAME;
    return row;
  }
  if (!branch.is_remote) {
    const badge = trackingBadge(branch);
    if (badge) row.appendChild(badge);
  }
  if (!branch.is_head) row.addEventListener('click', () => checkoutBranch(branch.name, branch.is_remote === true, repo));
  row.addEventListener('contextmenu', (event) => showBranchContextMenu(event, branch, repo));
  return row;
}

function fillBranchList(id, branches, emptyText, repo) {
  const list = document.getElementById(id);
  if (!list) return;
  list.textContent = '';
  if (branches.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'empty-state';
    empty.textContent = emptyText;
    list.appendChild(empty);
    return;
  }
  for (const branch of branches) list.appendChild(branchRow(branch, repo));
}

function renderBranches() {
  const repo = S.repo;
  const all = S.branches.filter((b) => b && typeof b === 'object');
  const local = all.filter((b) => !b.is_remote);
  const remote = all.filter((b) => b.is_remote);
  fillBranchList('local-branches', local, 'No local branches', repo);
  fillBranchList('remote-branches', remote, 'No remote branches', repo);
  showCount(['sidebar-branch-count', 'badge-local'], local.length);
  showCount(['sidebar-remote-count', 'badge-remote'], remote.length);
  const filter = document.getElementById('branch-filter');
  if (filter && filter.value) filterBranches(filter.value);
}

function filterBranches(text) {
  const needle = String(text || '').toLowerCase();
  for (const row of document.querySelectorAll('#local-branches .branch-item, #remote-branches .branch-item')) {
    row.style.display = String(row.dataset.name || '').toLowerCase().includes(needle) ? '' : 'none';
  }
}

// ---------------------------------------------------------------------------
// Branch menu and actions

function showBranchContextMenu(event, branch, repoAtRender) {
  event.preventDefault();
  event.stopPropagation();
  const repo = hasValue(repoAtRender) ? repoAtRender : S.repo;
  if (!S.repo || S.repo !== repo) return;
  const menu = document.getElementById('ctx-menu');
  const items = document.getElementById('ctx-items');
  if (!menu || !items) return;
  items.textContent = '';
  const remote = branch.is_remote === true;
  appendContextMenuItem(items, remote ? 'Checkout as local branch' : 'Checkout', () => checkoutBranch(branch.name, remote, repo));
  if (!branch.is_head) appendContextMenuItem(items, 'Compare with current branch', () => compareBranchWithCurrent(branch, repo));
  appendContextMenuItem(items, 'Merge into current', () => mergeBranch(branch.name, repo));
  appendContextMenuSeparator(items);
  if (remote) {
    appendContextMenuItem(items, 'Delete remote branch…', () => deleteRemoteBranch(branch, repo), { danger: true });
  } else {
    appendContextMenuItem(items, 'Rename', () => renameBranch(branch.name, repo));
    appendContextMenuItem(items, 'Set upstream…', () => chooseBranchUpstream(branch, repo));
    if (hasValue(branch.upstream)) appendContextMenuItem(items, 'Unset upstream', () => updateBranchUpstream(branch, null, repo));
    appendContextMenuItem(items, 'Delete', () => deleteBranch(branch.name, false, repo), { danger: true });
  }
  positionContextMenu(menu, event);
}

function branchActionAllowed(expectedRepo) {
  return Boolean(S.repo) && S.repo === expectedRepo;
}

async function checkoutBranch(name, isRemote = false, expectedRepo = S.repo) {
  if (!branchActionAllowed(expectedRepo)) return;
  progress('Checking out ' + name + '...');
  try {
    await invoke('checkout_branch', { branchName: name, isRemote: isRemote === true, expectedRepo });
  } catch (err) {
    if (S.repo !== expectedRepo) return;
    failWith('Checkout failed: ' + errorText(err));
    await refreshAfterFailedGitOperation(expectedRepo, 'Branch checkout');
    return;
  }
  if (S.repo !== expectedRepo) return;
  // The notice shows at once; the strip would hide it until every view has reloaded.
  hideProgress();
  toast('Switched to ' + name);
  try {
    await refreshAll();
  } catch (err) {
    if (S.repo === expectedRepo) toast('Switched to ' + name + ', but some repository views could not refresh: ' + errorText(err), true);
  }
  if (S.repo === expectedRepo) hideProgress();
}

async function renameBranch(oldName, expectedRepo = S.repo) {
  if (!branchActionAllowed(expectedRepo)) return;
  const answer = window.prompt('Rename branch', oldName);
  if (!branchActionAllowed(expectedRepo) || answer === null) return;
  const newName = answer.trim();
  if (!newName || newName === oldName) return;
  progress('Renaming ' + oldName + '...');
  try {
    await invoke('rename_branch', { oldName, newName, expectedRepo });
    if (S.repo !== expectedRepo) return;
    hideProgress();
    toast('Renamed ' + oldName + ' to ' + newName);
    await refreshAfterGitMutation(expectedRepo, 'Renaming branch ' + oldName);
  } catch (err) {
    if (S.repo === expectedRepo) toast('Rename failed: ' + errorText(err), true);
  } finally {
    if (S.repo === expectedRepo) hideProgress();
  }
}

async function mergeBranch(name, expectedRepo = S.repo) {
  if (!branchActionAllowed(expectedRepo)) return;
  const answer = window.prompt('Choose how to merge ' + name + ': enter "ff" to fast-forward when possible, "no-ff" to always record a merge commit, or "squash" to stage one combined change without a merge commit.', 'ff');
  if (!branchActionAllowed(expectedRepo) || answer === null) return;
  const mode = answer.trim().toLowerCase();
  if (!MERGE_MODES.includes(mode)) {
    toast('Enter "ff", "no-ff", or "squash" to choose a merge mode.', true);
    return;
  }
  const squash = mode === 'squash';
  const opened = conflictOpenings();
  progress('Merging ' + name + '...');
  try {
    await invoke('merge_branch', { branchName: name, noFf: mode === 'no-ff', squash, expectedRepo });
    if (S.repo !== expectedRepo) return;
    hideProgress();
    toast(squash ? 'Squash merge prepared from ' + name + '; review the staged changes and commit them' : 'Merged ' + name);
    await refreshAfterGitMutation(expectedRepo, 'Merging ' + name);
  } catch (err) {
    if (S.repo !== expectedRepo) return;
    const text = errorText(err);
    const conflict = text.toLowerCase().includes('conflict');
    hideProgress();
    if (squash && conflict) toast('Squash merge has conflicts. Resolve and stage them, then create a normal commit.', true);
    else if (conflict) toast('Merging ' + name + ' stopped at conflicts: resolve them, then continue the merge');
    else toast('Merge failed: ' + text, true);
    await refreshAfterFailedGitOperation(expectedRepo, 'Merge ' + name);
    if (conflict && S.repo === expectedRepo) await callAction('openFirstConflict', expectedRepo, opened);
  } finally {
    if (S.repo === expectedRepo) hideProgress();
  }
}

async function deleteBranch(name, force = false, expectedRepo = S.repo) {
  if (!branchActionAllowed(expectedRepo)) return;
  if (!force) {
    const yes = window.confirm('Delete branch "' + name + '"?');
    if (!yes || !branchActionAllowed(expectedRepo)) return;
  }
  let retryForced = false;
  progress('Deleting branch...');
  try {
    await invoke('delete_branch', { branchName: name, force: force === true, expectedRepo });
    if (S.repo !== expectedRepo) return;
    await loadBranches();
    if (S.repo === expectedRepo) toast('Deleted ' + name);
  } catch (err) {
    if (S.repo !== expectedRepo) return;
    const text = errorText(err);
    if (!force && text.includes('not fully merged')) {
      hideProgress();
      retryForced = window.confirm('Branch "' + name + '" is not fully merged.\nForce delete it anyway?');
      if (!retryForced) return;
    } else {
      toast('Delete failed: ' + text, true);
    }
  } finally {
    if (S.repo === expectedRepo) hideProgress();
  }
  if (retryForced) await deleteBranch(name, true, expectedRepo);
}

async function deleteRemoteBranch(branch, expectedRepo = S.repo) {
  if (!branchActionAllowed(expectedRepo)) return;
  const name = branch.name;
  const yes = window.confirm('Delete remote branch "' + name + '"? Collaborators may have local copies, and this cannot be undone from the remote.');
  if (!yes || !branchActionAllowed(expectedRepo)) return;
  progress('Deleting remote branch ' + name + '...');
  try {
    await invoke('delete_remote_branch', { remoteRef: branch.full_name, expectedRepo });
    if (S.repo !== expectedRepo) return;
    hideProgress();
    toast('Deleted remote branch ' + name);
    await refreshAfterGitMutation(expectedRepo, 'Deleting remote branch ' + name);
  } catch (err) {
    if (S.repo !== expectedRepo) return;
    const text = errorText(err);
    try {
      await refreshAll();
    } catch (refreshErr) {
      console.warn('[Ruvo] reload after a failed remote branch deletion:', errorText(refreshErr));
    }
    if (S.repo !== expectedRepo) return;
    if (text.includes('Remote branch was deleted, but')) toast('Remote branch was deleted, but local cleanup failed: ' + text, true);
    else toast('Remote branch deletion failed: ' + text, true);
  } finally {
    if (S.repo === expectedRepo) hideProgress();
  }
}

function chooseBranchUpstream(branch, expectedRepo = S.repo) {
  if (!branchActionAllowed(expectedRepo)) return;
  const candidates = S.branches.filter((b) => b && b.is_remote === true);
  if (candidates.length === 0) {
    toast('Fetch remote branches before setting an upstream', true);
    return;
  }
  const answer = window.prompt('Choose an upstream from the fetched remote branches:\n' + candidates.map((b) => b.name).join('\n'),
    hasValue(branch.upstream) ? branch.upstream : '');
  if (answer === null || !branchActionAllowed(expectedRepo)) return;
  const chosen = candidates.find((b) => b.name === answer.trim());
  if (!chosen) {
    toast('Choose one of the listed remote branches', true);
    return;
  }
  return updateBranchUpstream(branch, chosen.full_name, expectedRepo);
}

async function updateBranchUpstream(branch, upstreamRef, expectedRepo = S.repo) {
  if (!branchActionAllowed(expectedRepo)) return;
  try {
    await invoke('set_branch_upstream', { branchName: branch.name, upstreamRef, expectedRepo });
    if (S.repo !== expectedRepo) return;
    await loadBranches();
    if (S.repo !== expectedRepo) return;
    toast(upstreamRef === null ? 'Upstream removed from ' + branch.name : 'Upstream set to ' + branch.name + "'s selected remote branch");
  } catch (err) {
    if (S.repo === expectedRepo) toast('Could not update upstream: ' + errorText(err), true);
  }
}

async function compareBranchWithCurrent(branch, expectedRepo = S.repo) {
  if (!branchActionAllowed(expectedRepo)) return;
  const head = S.branches.find((b) => b && b.is_head === true && !b.is_remote);
  const fromRef = head ? head.full_name : 'HEAD';
  const current = head ? head.name : 'HEAD';
  set('branch-compare-title', 'Branch comparison');
  set('branch-compare-subtitle', current + ' → ' + branch.name);
  const content = document.getElementById('branch-compare-content');
  if (content) content.textContent = 'Loading comparison…';
  showModal('modal-branch-compare');
  let diffs;
  try {
    diffs = await invokeCurrent('get_ref_diff', { fromRef, toRef: branch.full_name, expectedRepo }, 'branch-compare');
  } catch (err) {
    if (content) content.textContent = 'Could not compare branches: ' + errorText(err);
    return;
  }
  if (diffs === DROPPED || !content) return;
  const files = Array.isArray(diffs) ? diffs : [];
  content.textContent = '';
  if (files.length === 0) {
    content.textContent = 'These branches have identical trees.';
    return;
  }
  for (const file of files) {
    if (S.diffDisplayMode === 'split' && !(file && file.is_binary)) renderSplitDiff(file, content);
    else renderUnifiedDiff(file, content);
  }
}

// ---------------------------------------------------------------------------
// Create-branch and stash dialogs

function showBranchModal() {
  if (!S.repo) {
    toast('Open a repository first', true);
    return;
  }
  branchModalRepo = S.repo;
  const box = document.getElementById('checkout-after-create');
  if (box) box.checked = true;
  showModal('modal-branch');
}

async function doCreateBranch() {
  const repo = branchModalRepo;
  if (!S.repo || S.repo !== repo) {
    toast('The active repository changed. Reopen the branch dialog and try again.', true);
    return;
  }
  const name = val('branch-name-input');
  if (!name) {
    toast('Please enter a branch name', true);
    return;
  }
  const box = document.getElementById('checkout-after-create');
  const checkout = Boolean(box && box.checked);
  closeModals();
  progress('Creating branch...');
  let stage = 'create';
  try {
    await invoke('create_branch', { branchName: name, expectedRepo: repo });
    if (S.repo !== repo) return;
    stage = 'checkout';
    if (checkout) {
      await invoke('checkout_branch', { branchName: name, isRemote: false, expectedRepo: repo });
      if (S.repo !== repo) return;
    }
    stage = 'refresh';
    await loadBranches();
    if (S.repo !== repo) return;
    toast('Created branch ' + name);
  } catch (err) {
    if (S.repo !== repo) return;
    const text = errorText(err);
    if (stage === 'create') failWith('Failed to create branch: ' + text);
    else if (stage === 'checkout') failWith('Branch ' + name + ' was created, but checkout failed: ' + text);
    else failWith('Branch operation succeeded, but refreshing the branch list failed: ' + text);
    if (stage !== 'create') await refreshAfterFailedGitOperation(repo, 'Creating branch ' + name);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

// Another project: the old lists and tracking counter go; a reply still on its way is dropped.
function resetBranchView() {
  nextRequestNumber('branches');
  nextRequestNumber('branch-compare');
  const box = document.getElementById('sb-ahead-behind');
  if (box) box.classList.add('hidden');
}

registerView('branches', { reset: resetBranchView, render: renderBranches });
registerAction('loadBranches', loadBranches);
registerAction('showHeadLabel', showHeadLabel);
registerAction('filterBranches', filterBranches);
registerAction('showBranchModal', showBranchModal);
registerAction('doCreateBranch', doCreateBranch);
registerAction('checkoutBranch', checkoutBranch);
