/*
 * profile.js: the Profile dialog: the commit author it stores and the effective Git
 * configuration viewer.
 */
/* exported saveProfile, loadGitConfigViewer, renderGitConfigViewer */
'use strict';

let gitConfigEntries = [];

function saveProfile() {
  const name = val('profile-name-input');
  const email = val('profile-email-input');
  if (!name || !email) {
    toast('Please enter both name and email', true);
    return;
  }
  try {
    localStorage.setItem('ruvo-profile', JSON.stringify({ name, email }));
    let settings = {};
    const raw = localStorage.getItem(SETTINGS_KEY);
    if (raw) {
      const parsed = JSON.parse(raw);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) settings = parsed;
    }
    settings.gitName = name;
    settings.gitEmail = email;
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    setField(SETTINGS_FIELDS.gitName, name);
    setField(SETTINGS_FIELDS.gitEmail, email);
    toast('Profile saved');
    closeModals();
  } catch (err) {
    console.warn('[Ruvo] profile could not be saved:', err);
    toast('Failed to save profile', true);
  }
}

// The author section is titled for a repository: with none open it and its Save stay hidden (Settings has the same
// author fields).
function showProfileRepositorySettings() {
  for (const id of ['profile-repository-settings', 'btn-save-profile']) {
    document.getElementById(id)?.classList.toggle('hidden', !S.repo);
  }
}

async function loadGitConfigViewer() {
  if (!S.repo) {
    // The effective configuration is a repository's: without one there is nothing to ask for.
    gitConfigEntries = [];
    document.getElementById('git-config-viewer-list')?.replaceChildren();
    set('git-config-viewer-status', 'Open a repository to see its effective Git configuration.');
    return;
  }
  set('git-config-viewer-status', 'Loading effective Git configuration…');
  let entries;
  try {
    entries = await invokeCurrent('list_git_config', { expectedRepo: S.repo || null }, 'git-config-viewer');
  } catch (err) {
    gitConfigEntries = [];
    const list = document.getElementById('git-config-viewer-list');
    if (list) list.replaceChildren();
    set('git-config-viewer-status', 'Could not load Git configuration: ' + errorText(err));
    return;
  }
  if (entries === DROPPED) return;
  gitConfigEntries = Array.isArray(entries) ? entries.filter((e) => e && typeof e === 'object') : [];
  renderGitConfigViewer();
}

function gitConfigRow(entry) {
  const row = document.createElement('div');
  row.className = 'git-config-row';
  const key = document.createElement('span');
  key.className = 'git-config-key';
  key.textContent = String(entry.key);
  if (entry.key_is_redacted) key.title = 'Credential-bearing config key redacted';
  const value = document.createElement('span');
  value.className = 'git-config-value';
  if (entry.value_is_redacted) {
    value.textContent = '[redacted]';
    value.title = 'Sensitive value redacted';
  } else {
    value.textContent = String(entry.value);
    value.title = String(entry.value);
  }
  const level = document.createElement('span');
  level.className = 'git-config-level level-' + String(entry.level);
  level.textContent = String(entry.level);
  row.append(key, value, level);
  return row;
}

function renderGitConfigViewer() {
  const filter = val('git-config-filter').toLowerCase();
  const shown = gitConfigEntries.filter((e) =>
    [e.key, e.value, e.level].map(String).join(' ').toLowerCase().includes(filter));
  const list = document.getElementById('git-config-viewer-list');
  if (list) list.replaceChildren(...shown.map(gitConfigRow));
  if (shown.length === 0) {
    set('git-config-viewer-status', gitConfigEntries.length > 0
      ? 'No configuration entries match this filter.' : 'No Git configuration entries found.');
  } else {
    set('git-config-viewer-status', shown.length + ' configuration entr' + (shown.length === 1 ? 'y' : 'ies'));
  }
}

registerAction('saveProfile', saveProfile);
registerAction('showProfileRepositorySettings', showProfileRepositorySettings);
registerAction('loadGitConfigViewer', loadGitConfigViewer);
registerAction('renderGitConfigViewer', renderGitConfigViewer);
