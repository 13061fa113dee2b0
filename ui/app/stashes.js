/*
 * stashes.js: the Stashes panel, the stash dialog and the stash row actions.
 */
'use strict';

let loadedStashes = [];
let stashPromptResolve = null;

function settleStashPrompt(value) {
  const resolve = stashPromptResolve;
  stashPromptResolve = null;
  if (resolve) resolve(value);
}

// Checking ignored also checks untracked; each box is locked while the other decides it.
function applyStashOptionRule() {
  const untracked = opsEl('stash-include-untracked');
  const ignored = opsEl('stash-include-ignored');
  if (!untracked || !ignored) return;
  if (ignored.checked) untracked.checked = true;
  untracked.disabled = ignored.checked;
  ignored.disabled = !untracked.checked;
}

function askStashOptions() {
  settleStashPrompt(null);
  const message = opsEl('stash-message-input');
  const untracked = opsEl('stash-include-untracked');
  const ignored = opsEl('stash-include-ignored');
  if (message) message.value = '';
  if (untracked) untracked.checked = true;
  if (ignored) ignored.checked = false;
  applyStashOptionRule();
  return new Promise((resolve) => {
    stashPromptResolve = resolve;
    showModal('modal-stash');
  });
}

function answerStashModal() {
  const message = opsEl('stash-message-input');
  const untracked = opsEl('stash-include-untracked');
  const ignored = opsEl('stash-include-ignored');
  settleStashPrompt({
    message: message ? message.value.trim() : '',
    includeUntracked: Boolean(untracked && untracked.checked),
    includeIgnored: Boolean(ignored && ignored.checked),
  });
  closeModals();
}

function cancelStashModal() {
  settleStashPrompt(null);
  closeModals();
}

async function reloadAfterStash(repo, lists) {
  if (S.repo !== repo) return;
  await Promise.all(lists.map((name) => callAction(name).catch((err) => logListFailure(name, err))));
}

async function handleStash() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  const answer = await askStashOptions();
  if (!answer || S.repo !== repo) return;
  progress('Stashing...');
  try {
    await invoke('stash_push', {
      message: answer.message === '' ? null : answer.message,
      includeUntracked: answer.includeUntracked,
      includeIgnored: answer.includeIgnored,
      expectedRepo: repo,
    });
    if (S.repo !== repo) return;
    await reloadAfterStash(repo, ['loadStatus', 'loadStashList']);
    if (S.repo !== repo) return;
    toast('Changes stashed');
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Stash failed: ' + errorText(err), true);
    await reloadAfterStash(repo, ['loadStatus', 'loadStashList']);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

// The stash a pop or apply acts on: the one given, else the newest.
async function chooseStash(index, oid, repo) {
  if (Number.isInteger(index) && hasValue(oid)) return { index, oid };
  const list = await invoke('stash_list', { expectedRepo: repo });
  const first = Array.isArray(list) ? list[0] : null;
  return first ? { index: first.index, oid: first.oid } : null;
}

async function stashPopOrApply(pop, index, oid, expectedRepo) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || repo !== S.repo) return;
  const verb = pop ? 'pop' : 'apply';
  let stash;
  try {
    stash = await chooseStash(index, oid, repo);
  } catch (err) {
    if (S.repo !== repo) return;
    toast((pop ? 'Stash pop failed: ' : 'Stash apply failed: ') + errorText(err), true);
    return;
  }
  if (S.repo !== repo) return;
  if (!stash) {
    toast('No stashes are available to ' + verb, true);
    return;
  }
  progress(pop ? 'Popping stash...' : 'Applying stash...');
  try {
    await invoke(pop ? 'stash_pop' : 'stash_apply', { index: stash.index, stashOid: stash.oid, expectedRepo: repo });
    if (S.repo !== repo) return;
    await reloadAfterStash(repo, ['loadStatus', 'loadStashList']);
    if (S.repo !== repo) return;
    toast(pop ? 'Stash popped' : 'Stash applied');
  } catch (err) {
    if (S.repo !== repo) return;
    await reloadAfterStash(repo, ['loadStatus', 'loadStashList']);
    if (S.repo !== repo) return;
    toast((pop ? 'Stash pop failed: ' : 'Stash apply failed: ') + errorText(err), true);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

function stashPop(index, oid, repo) {
  return stashPopOrApply(true, index, oid, repo);
}

function stashApply(index, oid, repo) {
  return stashPopOrApply(false, index, oid, repo);
}

function findLoadedStash(index, oid) {
  return loadedStashes.find((s) => s && s.index === index && s.oid === oid) || null;
}

async function stashDrop(index, oid, expectedRepo) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || repo !== S.repo || !Number.isInteger(index) || !hasValue(oid)) return;
  const known = findLoadedStash(index, oid);
  const label = known ? 'stash@{' + index + '}: ' + (known.message || '') : 'stash ' + String(oid).slice(0, 8);
  if (!window.confirm('Delete ' + label + '?') || S.repo !== repo) return;
  progress('Dropping stash...');
  try {
    await invoke('stash_drop', { index, stashOid: oid, expectedRepo: repo });
    if (S.repo !== repo) return;
    await reloadAfterStash(repo, ['loadStashList']);
    if (S.repo !== repo) return;
    toast('Stash deleted');
  } catch (err) {
    if (S.repo !== repo) return;
    await reloadAfterStash(repo, ['loadStashList']);
    if (S.repo !== repo) return;
    toast('Stash drop failed: ' + errorText(err), true);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

async function stashBranch(index, oid, expectedRepo) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || repo !== S.repo) return;
  if (!findLoadedStash(index, oid)) {
    toast('This stash is no longer in the loaded list. Refresh and try again.', true);
    return;
  }
  const answer = window.prompt('Create a branch from stash@{' + index + '}:', 'stash-recovery-' + index);
  if (answer === null || S.repo !== repo) return;
  const name = answer.trim();
  if (name === '') return;
  if (!window.confirm('Create and check out branch "' + name + '" from stash@{' + index + '}? The worktree must be '
    + 'clean. Git drops the stash if it applies successfully.') || S.repo !== repo) return;
  progress('Creating branch from stash...');
  try {
    const created = await invoke('stash_branch', { index, stashOid: oid, branchName: name, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Created branch ' + (hasValue(created) ? created : name) + ' from stash');
    await refreshAfterGitMutation(repo, 'Creating branch from stash');
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    await refreshAfterFailedGitOperation(repo, 'Create branch from stash');
    if (S.repo !== repo) return;
    toast('Could not create branch from stash: ' + errorText(err), true);
  }
}

const STASH_ROW_ACTIONS = [
  ['branch', 'Branch', 'Create a branch from this stash'],
  ['apply', 'Apply', null],
  ['pop', 'Pop', null],
  ['drop', '×', 'Delete'],
];

function renderStashList() {
  const list = opsEl('stash-list');
  if (!list) return;
  list.dataset.repo = S.repo || '';
  showCount(['sidebar-stash-count', 'badge-stashes'], loadedStashes.length);
  list.replaceChildren();
  if (loadedStashes.length === 0) {
    list.appendChild(opsEmptyState('No stashes'));
    return;
  }
  for (const stash of loadedStashes) {
    const row = makeElement('div', 'list-item stash-item');
    row.append(makeElement('span', 'stash-ref', 'stash@{' + stash.index + '}'),
      makeElement('span', 'title', stash.message || ''));
    const actions = makeElement('span', 'row-actions');
    for (const [action, label, tip] of STASH_ROW_ACTIONS) {
      const button = makeElement('button', 'btn btn-sm', label);
      button.type = 'button';
      button.dataset.stashAction = action;
      button.dataset.stashIndex = String(stash.index);
      button.dataset.stashOid = String(stash.oid);
      if (tip) button.title = tip;
      actions.appendChild(button);
    }
    row.appendChild(actions);
    list.appendChild(row);
  }
}

// The stash rows' buttons, for the repository the list was drawn for.
function onStashListClick(event) {
  const button = event.target instanceof Element ? event.target.closest('[data-stash-action]') : null;
  const list = opsEl('stash-list');
  if (!button || !list) return;
  const repo = list.dataset.repo;
  if (!repo || repo !== S.repo) return;
  const index = Number(button.dataset.stashIndex);
  const oid = button.dataset.stashOid;
  const run = { branch: stashBranch, apply: stashApply, pop: stashPop, drop: stashDrop }[button.dataset.stashAction];
  if (run) run(index, oid, repo);
}

// Only the newest reply for the still-open repository is drawn.
async function loadStashList() {
  const repo = S.repo;
  if (!repo) return;
  showPlaceholders(opsEl('stash-list'), 2);
  try {
    const reply = await invokeCurrent('stash_list', { expectedRepo: repo }, 'stash-list');
    if (reply === DROPPED) return;
    loadedStashes = Array.isArray(reply) ? reply : [];
    renderStashList();
  } catch (err) {
    logListFailure('stash list', err);
  }
}

function setupStashControls() {
  const list = opsEl('stash-list');
  if (list) list.addEventListener('click', onStashListClick);
  for (const id of ['stash-include-untracked', 'stash-include-ignored']) {
    const box = opsEl(id);
    if (box) box.addEventListener('change', applyStashOptionRule);
  }
}

setupStashControls();
registerAction('handleStash', handleStash);
registerAction('stashPop', () => stashPop());
registerAction('stashApply', stashApply);
registerAction('stashDrop', stashDrop);
registerAction('stashBranch', stashBranch);
registerAction('loadStashList', loadStashList);
registerAction('settleStashPrompt', settleStashPrompt);
registerAction('doStash', answerStashModal);
registerAction('cancelStash', cancelStashModal);
registerView('stashes', {
  reset: () => {
    nextRequestNumber('stash-list');
    loadedStashes = [];
    renderStashList();
  },
});
