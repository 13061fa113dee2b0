/*
 * team-repo-ops.js: team members, pull requests, issues, stashes and tags.
 */
'use strict';

// A request counter per list: only the newest reply for the still-open repository is drawn.
const listRequests = { team: 0, stashes: 0, tags: 0 };

function opsEl(id) {
  return document.getElementById(id);
}

function opsElement(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

function opsButton(label, className, onClick) {
  const button = opsElement('button', className, label);
  button.type = 'button';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
  });
  return button;
}

function opsEmptyState(text) {
  return opsElement('div', 'empty-state', text);
}

// The count on a sidebar icon and a panel header, hidden at 0.
function showListCount(iconId, badgeId, count) {
  for (const id of [iconId, badgeId]) {
    const badge = opsEl(id);
    if (!badge) continue;
    badge.textContent = String(count);
    badge.classList.toggle('hidden', count === 0);
  }
}

function showPlaceholders(list, rows) {
  if (list && !list.querySelector('.list-item')) list.innerHTML = skelRowsHTML(rows);
}

function logListFailure(what, err) {
  const text = errorText(err);
  if (!text.includes('No repository loaded')) console.warn('[Ruvo] the ' + what + ' could not be loaded:', text);
}

// ---------------------------------------------------------------------------
// Team

function initials(name) {
  return String(name || '').split(' ').filter((w) => w !== '').slice(0, 2)
    .map((w) => [...w][0]).join('').toUpperCase();
}

function qualityClass(score) {
  if (score >= 90) return 'excellent';
  if (score >= 75) return 'good';
  if (score >= 60) return 'fair';
  return 'poor';
}

function teamRow(member, total) {
  const lines = (Number(member.lines_added) || 0) + (Number(member.lines_removed) || 0);
  const row = opsElement('div', 'list-item team-member');
  row.title = (member.name || '') + ' <' + (member.email || '') + '>';
  const info = opsElement('div', 'team-info');
  const stats = opsElement('div', 'team-stats');
  const files = Array.isArray(member.files_touched) ? member.files_touched.length : 0;
  stats.append(opsElement('span', 'team-commits', member.commit_count || 0),
    opsElement('span', 'team-lines', lines + ' lines'),
    opsElement('span', 'team-files', files + ' files'),
    opsElement('span', 'team-participation', (Number(member.participation_pct) || 0).toFixed(1) + '%'));
  const bar = opsElement('div', 'team-bar');
  const fill = opsElement('div', 'team-bar-fill');
  fill.style.width = Math.round((lines / total) * 100) + '%';
  bar.appendChild(fill);
  const score = Math.round(Number(member.code_quality) || 0);
  const quality = opsElement('div', 'team-quality');
  quality.append(opsElement('span', 'team-quality-label', 'Quality'),
    opsElement('span', 'team-quality-score ' + qualityClass(score), score));
  info.append(opsElement('div', 'team-name title', member.name || ''), stats, bar, quality);
  row.append(opsElement('span', 'member-avatar', initials(member.name)), info);
  return row;
}

function renderTeam(reply) {
  const list = opsEl('team-list');
  if (!list) return;
  list.replaceChildren();
  const members = Array.isArray(S.team) ? S.team : [];
  if (members.length === 0) {
    const empty = opsEmptyState('No team members');
    empty.id = 'team-empty';
    const icon = opsElement('img', 'ic');
    icon.src = 'icons/sidebar/team.svg';
    icon.alt = '';
    empty.prepend(icon);
    list.appendChild(empty);
    return;
  }
  const sum = members.reduce((n, m) => n + (Number(m.lines_added) || 0) + (Number(m.lines_removed) || 0), 0);
  const total = sum === 0 ? 1 : sum;
  const velocity = reply && reply.code_velocity;
  if (velocity) {
    const summary = opsElement('div', 'team-summary');
    summary.append(opsElement('span', '', members.length + ' contributors'),
      opsElement('span', '', (Number(velocity.commits_per_week) || 0).toFixed(1) + ' commits/wk'));
    list.appendChild(summary);
  }
  for (const member of members) list.appendChild(teamRow(member, total));
}

async function loadTeam() {
  const repo = S.repo;
  if (!repo) return;
  const n = ++listRequests.team;
  try {
    const reply = await invoke('get_team_metrics', { sinceDays: 30, expectedRepo: repo });
    if (n !== listRequests.team || S.repo !== repo) return;
    setRepoData({ team: reply && Array.isArray(reply.contributors) ? reply.contributors : [] });
    renderTeam(reply);
  } catch (err) {
    if (n !== listRequests.team || S.repo !== repo) return;
    const list = opsEl('team-list');
    if (list) list.replaceChildren(opsEmptyState('Team metrics unavailable'));
  }
}

// ---------------------------------------------------------------------------
// Stashes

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
  showListCount('sidebar-stash-count', 'badge-stashes', loadedStashes.length);
  list.replaceChildren();
  if (loadedStashes.length === 0) {
    list.appendChild(opsEmptyState('No stashes'));
    return;
  }
  for (const stash of loadedStashes) {
    const row = opsElement('div', 'list-item stash-item');
    row.append(opsElement('span', 'stash-ref', 'stash@{' + stash.index + '}'),
      opsElement('span', 'title', stash.message || ''));
    const actions = opsElement('span', 'row-actions');
    for (const [action, label, tip] of STASH_ROW_ACTIONS) {
      const button = opsElement('button', 'btn btn-sm', label);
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

async function loadStashList() {
  const repo = S.repo;
  if (!repo) return;
  const n = ++listRequests.stashes;
  showPlaceholders(opsEl('stash-list'), 2);
  try {
    const reply = await invoke('stash_list', { expectedRepo: repo });
    if (n !== listRequests.stashes || S.repo !== repo) return;
    loadedStashes = Array.isArray(reply) ? reply : [];
    renderStashList();
  } catch (err) {
    if (n !== listRequests.stashes || S.repo !== repo) return;
    logListFailure('stash list', err);
  }
}

// ---------------------------------------------------------------------------
// Tags

const BAD_TAG_NAME = 'This tag name is not valid UTF-8; manage it in a terminal';

function tagRow(tag, repo) {
  const row = opsElement('div', 'list-item tag-item');
  const usable = tag.name_is_utf8 !== false;
  const icon = opsElement('img', 'ic');
  icon.src = 'icons/sidebar/tags.svg';
  icon.alt = '';
  row.append(icon);
  if (usable) {
    row.title = hasValue(tag.message) && tag.message !== '' ? tag.message : String(tag.oid || '');
    row.appendChild(opsElement('span', 'title', tag.name));
  } else {
    row.title = 'Unsupported tag name; manage it in a terminal';
    const name = opsElement('span', 'title tag-unsupported', 'unsupported name');
    name.title = 'Use a terminal to manage this ref';
    row.appendChild(name);
  }
  if (tag.is_annotated) row.appendChild(opsElement('span', 'meta tag-annotated', 'annotated'));
  const actions = opsElement('span', 'row-actions');
  const buttons = [
    opsButton('Push', 'btn btn-sm', () => pushTag(tag.name, repo)),
    opsButton('Delete Remote', 'btn btn-sm', () => deleteRemoteTag(tag.name, repo)),
    opsButton('×', 'btn btn-sm', () => deleteTag(tag.name, repo)),
  ];
  buttons[2].setAttribute('aria-label', 'Delete tag ' + (usable ? tag.name : 'unsupported name'));
  for (const button of buttons) {
    if (!usable) {
      button.disabled = true;
      button.title = BAD_TAG_NAME;
    }
    actions.appendChild(button);
  }
  row.appendChild(actions);
  return row;
}

function renderTags() {
  const list = opsEl('tag-list');
  const tags = Array.isArray(S.tags) ? S.tags : [];
  const pushAll = opsEl('btn-push-tags');
  if (pushAll) pushAll.disabled = tags.length === 0;
  showListCount('sidebar-tag-count', 'badge-tags', tags.length);
  if (!list) return;
  list.replaceChildren();
  if (tags.length === 0) {
    list.appendChild(opsEmptyState('No tags'));
    return;
  }
  const repo = S.repo;
  for (const tag of tags) list.appendChild(tagRow(tag, repo));
}

async function loadTags() {
  const repo = S.repo;
  if (!repo) return;
  const n = ++listRequests.tags;
  showPlaceholders(opsEl('tag-list'), 2);
  try {
    const reply = await invoke('list_tags', { expectedRepo: repo });
    if (n !== listRequests.tags || S.repo !== repo) return;
    setRepoData({ tags: Array.isArray(reply) ? reply : [] });
    renderTags();
  } catch (err) {
    if (n !== listRequests.tags || S.repo !== repo) return;
    logListFailure('tags', err);
  }
}

async function reloadTagsAndHistory(repo) {
  if (S.repo !== repo) return;
  await Promise.all([callAction('loadTags'), callAction('loadCommits')].map((p) => p.catch((err) => logListFailure('tags', err))));
}

async function handleTag() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  const name = window.prompt('Tag name:', '');
  if (name === null || name === '' || S.repo !== repo) return;
  const typeAnswer = window.prompt('Tag type: lightweight or annotated', 'lightweight');
  if (typeAnswer === null || S.repo !== repo) return;
  const type = typeAnswer.trim().toLowerCase();
  if (type === '') return;
  if (type !== 'lightweight' && type !== 'annotated') {
    toast("Choose 'lightweight' or 'annotated'", true);
    return;
  }
  const targetAnswer = window.prompt('Tag target (branch, commit, or revision)', 'HEAD');
  if (targetAnswer === null || targetAnswer.trim() === '' || S.repo !== repo) return;
  const target = targetAnswer.trim();
  progress('Creating tag...');
  try {
    if (type === 'annotated') {
      const message = window.prompt('Annotated tag message:', '');
      if (message === null || message.trim() === '' || S.repo !== repo) {
        if (S.repo === repo) hideProgress();
        return;
      }
      await invoke('create_annotated_tag', { name, target, message, expectedRepo: repo });
    } else {
      await invoke('create_lightweight_tag', { name, target, expectedRepo: repo });
    }
    if (S.repo !== repo) return;
    await reloadTagsAndHistory(repo);
    if (S.repo !== repo) return;
    hideProgress();
    toast('Tag ' + name + ' created');
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast('Failed to create tag: ' + errorText(err), true);
  }
}

async function pushTags() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  progress('Pushing tags...');
  try {
    await invoke('push_tags', { remoteName: null, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Tags pushed');
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast('Failed to push tags: ' + errorText(err), true);
  }
}

async function remoteTagAction(name, repo, ask, busy, command, done, failed) {
  if (!repo || repo !== S.repo) return;
  if (!window.confirm(ask) || S.repo !== repo) return;
  progress(busy);
  try {
    await invoke(command, { name, remoteName: null, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast(done);
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast(failed + errorText(err), true);
  }
}

function pushTag(name, repo) {
  return remoteTagAction(name, repo, 'Push tag "' + name + '" to the configured push remote?', 'Pushing tag ' + name + '...',
    'push_tag', 'Pushed tag ' + name, 'Failed to push tag ' + name + ': ');
}

function deleteRemoteTag(name, repo) {
  return remoteTagAction(name, repo,
    'Delete published tag "' + name + '" from the configured push remote? This affects everyone using that remote.',
    'Deleting remote tag ' + name + '...', 'delete_remote_tag', 'Deleted remote tag ' + name,
    'Failed to delete remote tag ' + name + ': ');
}

async function deleteTag(name, repo) {
  if (!repo || repo !== S.repo) return;
  if (!window.confirm("Delete local tag '" + name + "'? This does not remove it from any remote.") || S.repo !== repo) return;
  try {
    await invoke('delete_tag', { name, expectedRepo: repo });
    if (S.repo !== repo) return;
    await reloadTagsAndHistory(repo);
    if (S.repo !== repo) return;
    toast('Deleted tag ' + name);
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Failed to delete tag: ' + errorText(err), true);
  }
}

// ---------------------------------------------------------------------------
// Controls of this script

function setupRepoOpsControls() {
  const list = opsEl('stash-list');
  if (list) list.addEventListener('click', onStashListClick);
  for (const id of ['stash-include-untracked', 'stash-include-ignored']) {
    const box = opsEl(id);
    if (box) box.addEventListener('change', applyStashOptionRule);
  }
}

setupRepoOpsControls();
registerAction('loadTeam', loadTeam);
registerAction('handleStash', handleStash);
registerAction('stashPop', () => stashPop());
registerAction('stashApply', stashApply);
registerAction('stashDrop', stashDrop);
registerAction('stashBranch', stashBranch);
registerAction('loadStashList', loadStashList);
registerAction('settleStashPrompt', settleStashPrompt);
registerAction('doStash', answerStashModal);
registerAction('cancelStash', cancelStashModal);
registerAction('loadTags', loadTags);
registerAction('handleTag', handleTag);
registerAction('pushTags', pushTags);
registerView('team', {
  reset: () => {
    listRequests.team++;
    renderTeam(null);
  },
});
registerView('stashes', {
  reset: () => {
    listRequests.stashes++;
    loadedStashes = [];
    renderStashList();
  },
});
registerView('tags', {
  reset: () => {
    listRequests.tags++;
    renderTags();
  },
});
