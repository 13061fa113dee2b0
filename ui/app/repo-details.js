/*
 * repo-details.js: the "Repository Details" dialog, the hosted repository behind the open
 * project as the hosting service reports it. Only the latest request for the repository
 * that is still open fills the dialog.
 */
'use strict';

// The address the link opens, or null when the record had no https address.
let repoDetailsUrl = null;

function setRepoDetail(id, value) {
  set(id, value === undefined || value === null || value === '' ? '—' : String(value));
}

function formatRepoCount(value) {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toLocaleString();
}

function formatRepoDate(text) {
  const date = typeof text === 'string' && text !== '' ? new Date(text) : null;
  if (!date || Number.isNaN(date.getTime())) return 'Unknown';
  return date.toLocaleDateString(undefined, { dateStyle: 'medium' });
}

function repoOwnerText(owner) {
  const o = owner && typeof owner === 'object' ? owner : {};
  if (hasValue(o.name) && hasValue(o.username)) return o.name + ' (@' + o.username + ')';
  return hasValue(o.name) ? o.name : o.username;
}

function httpsAddress(value) {
  try {
    const url = new URL(String(value));
    return url.protocol === 'https:' ? url.href : null;
  } catch (_) {
    return null;
  }
}

function repoFlags(info) {
  const flags = [];
  if (info.is_fork) {
    const parent = info.parent && typeof info.parent === 'object' ? info.parent.full_name : null;
    flags.push(hasValue(parent) ? 'Fork of ' + parent : 'Fork');
  }
  if (info.archived) flags.push('Archived');
  if (info.disabled) flags.push('Disabled');
  return flags;
}

function renderRepoDetails(record) {
  const info = record && typeof record === 'object' ? record : {};
  setRepoDetail('repo-details-name', hasValue(info.full_name) ? info.full_name : info.name);
  setRepoDetail('repo-details-description', hasValue(info.description) ? info.description : 'No description provided.');
  setRepoDetail('repo-details-owner', repoOwnerText(info.owner));
  setRepoDetail('repo-details-branch', info.default_branch);
  setRepoDetail('repo-details-language', info.language);
  setRepoDetail('repo-details-stars', formatRepoCount(info.stars));
  setRepoDetail('repo-details-forks', formatRepoCount(info.forks));
  setRepoDetail('repo-details-issues', formatRepoCount(info.open_issues));
  setRepoDetail('repo-details-created', formatRepoDate(info.created_at));
  setRepoDetail('repo-details-updated', formatRepoDate(info.updated_at));
  setRepoDetail('repo-details-visibility', hasValue(info.visibility) ? info.visibility : 'Unknown visibility');

  repoDetailsUrl = httpsAddress(info.url);
  const link = document.getElementById('repo-details-link');
  if (link) {
    if (repoDetailsUrl) link.setAttribute('href', repoDetailsUrl);
    else link.removeAttribute('href');
    link.classList.toggle('hidden', !repoDetailsUrl);
  }
  const flags = document.getElementById('repo-details-flags');
  if (flags) flags.replaceChildren(...repoFlags(info).map((text) => makeElement('span', 'badge', text)));
  const topics = document.getElementById('repo-details-topics');
  const names = Array.isArray(info.topics) ? info.topics.filter(hasValue) : [];
  if (topics) topics.replaceChildren(...names.map((name) => makeElement('span', 'badge repo-details-topic', String(name))));
}

function showRepoDetailsContent(shown) {
  const content = document.getElementById('repo-details-content');
  if (content) content.classList.toggle('hidden', !shown);
}

async function showRepoDetails() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  const request = nextRequestNumber('repo-details');
  const current = () => isLatestRequest('repo-details', request) && S.repo === repo;
  showRepoDetailsContent(false);
  set('repo-details-status', 'Loading hosted repository details…');
  showModal('modal-repo-details');
  try {
    await invoke('init_repo_manager');
    if (!current()) return;
    const info = await invoke('get_repo_info', { expectedRepo: repo });
    if (!current()) return;
    renderRepoDetails(info);
    set('repo-details-status', '');
    showRepoDetailsContent(true);
  } catch (err) {
    if (!current()) return;
    set('repo-details-status', 'Could not load hosted details: ' + errorText(err));
  }
}

// The link opens in the system browser, never inside the page.
function setupRepoDetailsLink() {
  const link = document.getElementById('repo-details-link');
  if (!link) return;
  link.addEventListener('click', (event) => {
    event.preventDefault();
    if (repoDetailsUrl) openExternalUrl(repoDetailsUrl);
  });
}

setupRepoDetailsLink();
registerAction('showRepoDetails', showRepoDetails);
