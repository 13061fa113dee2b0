/*
 * settings.js: the Settings dialog. The form is filled once at start from
 * "ruvo-settings"; the Git tab also writes the identity into Git configuration and
 * manages the open repository's remotes.
 */
/* exported SETTINGS_KEY, loadSettings, saveSettings, resetSettings, switchSettingsTab, updateGitConfigControls, applyGitIdentityToConfig,
   removeGitIdentityFromConfig, loadRemotes, addRemoteFromSettings */
'use strict';

const SETTINGS_KEY = 'ruvo-settings';
const SETTINGS_DEFAULTS = Object.freeze({
  fontSize: '13', gitName: '', gitEmail: '', aiModel: 'deepseek-coder:6.7b',
  aiEnabled: true, autoFetch: true, confirmDiscard: true,
});
// Form fields of the Settings modal by stored key.
const SETTINGS_FIELDS = {
  fontSize: 'setting-font-size', gitName: 'setting-git-name', gitEmail: 'setting-git-email', aiModel: 'setting-ai-model',
};
const SETTINGS_CHECKS = { aiEnabled: 'setting-ai-enabled', autoFetch: 'setting-auto-fetch', confirmDiscard: 'setting-confirm-discard' };

function applyFontSize(size) {
  const px = Number.parseInt(size, 10);
  if (Number.isFinite(px) && px > 0) document.documentElement.style.fontSize = px + 'px';
}

function setField(id, value) {
  const el = document.getElementById(id);
  if (el) el.value = String(value);
}

function setCheck(id, value) {
  const el = document.getElementById(id);
  if (el) el.checked = Boolean(value);
}

function fieldValue(id) {
  const el = document.getElementById(id);
  return el ? String(el.value) : '';
}

function loadSettings() {
  let settings;
  try {
    const raw = localStorage.getItem(SETTINGS_KEY);
    settings = raw ? JSON.parse(raw) : null;
  } catch (err) {
    console.warn('[Ruvo] settings could not be read:', err);
    return;
  }
  if (!settings || typeof settings !== 'object') return;
  if (hasValue(settings.fontSize)) {
    setField(SETTINGS_FIELDS.fontSize, settings.fontSize);
    applyFontSize(settings.fontSize);
  }
  for (const key of ['gitName', 'gitEmail', 'aiModel']) {
    if (typeof settings[key] === 'string' && settings[key] !== '') setField(SETTINGS_FIELDS[key], settings[key]);
  }
  for (const [key, id] of Object.entries(SETTINGS_CHECKS)) {
    if (typeof settings[key] === 'boolean') setCheck(id, settings[key]);
  }
}

function readSettingsForm() {
  const settings = {};
  for (const [key, id] of Object.entries(SETTINGS_FIELDS)) settings[key] = fieldValue(id);
  for (const [key, id] of Object.entries(SETTINGS_CHECKS)) {
    const el = document.getElementById(id);
    settings[key] = Boolean(el && el.checked);
  }
  return settings;
}

function saveSettings() {
  try {
    const settings = readSettingsForm();
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    applyFontSize(settings.fontSize);
    toast('Settings saved');
    closeModals();
  } catch (err) {
    console.warn('[Ruvo] settings could not be saved:', err);
    toast('Failed to save settings', true);
  }
}

function resetSettings() {
  if (!window.confirm('Reset all settings to defaults?')) return;
  try {
    localStorage.removeItem(SETTINGS_KEY);
  } catch (err) {
    console.warn('[Ruvo] settings could not be removed:', err);
  }
  for (const [key, id] of Object.entries(SETTINGS_FIELDS)) setField(id, SETTINGS_DEFAULTS[key]);
  for (const [key, id] of Object.entries(SETTINGS_CHECKS)) setCheck(id, SETTINGS_DEFAULTS[key]);
  applyFontSize(SETTINGS_DEFAULTS.fontSize);
  toast('Settings reset to defaults');
}

function switchSettingsTab(tab) {
  for (const button of document.querySelectorAll('#modal-settings .settings-tab')) {
    button.classList.toggle('active', button.dataset.tab === tab);
  }
  for (const panel of document.querySelectorAll('#modal-settings .settings-panel')) {
    const shown = panel.id === 'settings-' + tab;
    panel.classList.toggle('active', shown);
    panel.classList.toggle('hidden', !shown);
  }
  if (tab === 'git') {
    loadRemotes();
    updateGitConfigControls();
  }
}

// ---------------------------------------------------------------------------
// Git identity in Git configuration

function gitConfigScope() {
  const scope = document.getElementById('git-config-scope');
  return scope && scope.value === 'global' ? 'global' : 'local';
}

function updateGitConfigControls() {
  const scope = document.getElementById('git-config-scope');
  if (scope) {
    const local = scope.querySelector('option[value="local"]');
    if (local) local.disabled = !S.repo;
    if (!S.repo && scope.value === 'local') scope.value = 'global';
  }
  const apply = document.getElementById('btn-apply-git-identity');
  if (apply) apply.disabled = gitConfigScope() === 'local' && !S.repo;
}

async function applyGitIdentityToConfig() {
  const name = val('setting-git-name');
  const email = val('setting-git-email');
  if (!name || !email) {
    toast('Enter both a default author name and email first.', true);
    return;
  }
  const global = gitConfigScope() === 'global';
  const repo = S.repo;
  if (!global && !repo) {
    toast('Open a repository to change repository-local Git config.', true);
    return;
  }
  if (global && !window.confirm('Apply this identity to your global Git config? It will affect all repositories that do not override it.')) {
    return;
  }
  const button = document.getElementById('btn-apply-git-identity');
  if (button) button.disabled = true;
  progress(global ? 'Updating global Git identity...' : 'Updating repository Git identity...');
  const moved = () => !global && S.repo !== repo;
  let nameWritten = false;
  try {
    await invoke('set_git_config', { key: 'user.name', value: name, global, expectedRepo: repo });
    if (moved()) return;
    nameWritten = true;
    await invoke('set_git_config', { key: 'user.email', value: email, global, expectedRepo: repo });
    if (moved()) return;
    toast(global ? 'Global Git identity updated' : 'Repository Git identity updated');
  } catch (err) {
    if (moved()) return;
    toast((nameWritten ? 'Git user.name was saved, but user.email failed: ' : 'Could not update Git identity: ')
      + errorText(err), true);
  } finally {
    hideProgress();
    updateGitConfigControls();
  }
}

async function removeGitIdentityFromConfig() {
  const global = gitConfigScope() === 'global';
  const repo = S.repo;
  if (!global && !repo) {
    toast('Open a repository to remove its local Git identity.', true);
    return;
  }
  const scopeName = global ? 'global Git config' : "this repository's Git config";
  if (!window.confirm('Remove user.name and user.email from ' + scopeName + '?')) return;
  const button = document.getElementById('btn-remove-git-identity');
  if (button) button.disabled = true;
  progress(global ? 'Removing global Git identity...' : 'Removing repository Git identity...');
  const moved = () => !global && S.repo !== repo;
  const removed = [];
  try {
    for (const key of ['user.name', 'user.email']) {
      await invoke('unset_git_config', { key, global, expectedRepo: repo });
      if (moved()) return;
      removed.push(key);
    }
    toast(global ? 'Global Git identity removed; lower-priority configuration may apply'
      : 'Repository Git identity removed; global identity will apply when configured');
  } catch (err) {
    if (moved()) return;
    toast(removed.length > 0
      ? 'Removed ' + removed.join(' and ') + ', but could not finish removing the Git identity: ' + errorText(err)
      : 'Could not remove Git identity: ' + errorText(err), true);
  } finally {
    hideProgress();
    if (button) button.disabled = false;
    updateGitConfigControls();
  }
}

// ---------------------------------------------------------------------------
// Remotes

const CREDENTIALS_ADVICE = 'Do not include credentials; use a Git credential helper, SSH agent, or Ruvo sign-in.';

function remoteListMessage(text) {
  const list = document.getElementById('remote-settings-list');
  if (!list) return;
  const message = document.createElement('div');
  message.className = 'field-hint';
  message.textContent = text;
  list.replaceChildren(message);
}

async function loadRemotes() {
  const add = document.getElementById('btn-add-remote');
  if (!S.repo) {
    remoteListMessage('Open a repository to manage remotes.');
    if (add) add.disabled = true;
    const fetchList = document.getElementById('fetch-remote-actions');
    if (fetchList) fetchList.replaceChildren();
    return;
  }
  if (add) add.disabled = false;
  remoteListMessage('Loading remotes…');
  const repo = S.repo;
  let remotes;
  try {
    remotes = await invokeCurrent('list_remotes', {}, 'settings-remotes');
  } catch (err) {
    remoteListMessage('Could not load remotes: ' + errorText(err));
    return;
  }
  if (remotes === DROPPED) return;
  const list = Array.isArray(remotes) ? remotes : [];
  await callAction('loadFetchRemoteMenu', list).catch((err) => console.warn('[Ruvo] fetch menu:', errorText(err)));
  if (S.repo !== repo) return;
  if (list.length === 0) {
    remoteListMessage('No remotes configured.');
    return;
  }
  const box = document.getElementById('remote-settings-list');
  if (box) box.replaceChildren(...list.filter((r) => r && typeof r === 'object').map((r) => remoteRow(r, repo)));
}

function remoteRow(remote, repo) {
  const name = String(remote.name);
  const row = document.createElement('div');
  row.className = 'remote-row';
  row.dataset.remote = name;
  const text = document.createElement('div');
  text.className = 'remote-text';
  const title = document.createElement('div');
  title.className = 'remote-name';
  title.textContent = name;
  const url = document.createElement('div');
  url.className = 'remote-url';
  url.textContent = hasValue(remote.url) ? String(remote.url) : '(no fetch URL)';
  if (hasValue(remote.url)) url.title = String(remote.url);
  text.append(title, url);
  if (hasValue(remote.push_url)) {
    const push = document.createElement('div');
    push.className = 'remote-url remote-push-url';
    push.textContent = 'Push: ' + remote.push_url;
    text.append(push);
  }
  const actions = document.createElement('div');
  actions.className = 'remote-actions';
  const whenOpen = (fn) => () => {
    if (S.repo === repo) fn();
  };
  actions.append(
    makeButton('Rename', 'btn btn-xs', whenOpen(() => renameRemote(name, repo)), { bubbles: true }),
    makeButton('Change URL', 'btn btn-xs', whenOpen(() => changeRemoteUrl(name, repo)), { bubbles: true }),
    makeButton(hasValue(remote.push_url) ? 'Change Push URL' : 'Set Push URL', 'btn btn-xs',
      whenOpen(() => changeRemotePushUrl(name, hasValue(remote.push_url) ? String(remote.push_url) : null, repo)),
      { bubbles: true }),
    makeButton('Remove', 'btn btn-xs btn-danger-ghost', whenOpen(() => removeRemote(name, repo)), { bubbles: true }),
  );
  row.append(text, actions);
  return row;
}

// Runs one remote command for `repo`, then the reloads; false when the repository changed meanwhile.
async function runRemoteCommand(repo, command, args, withBranches) {
  const result = await invoke(command, Object.assign({ expectedRepo: repo }, args));
  if (S.repo !== repo) return { moved: true };
  await loadRemotes();
  if (withBranches && S.repo === repo) {
    await callAction('loadBranches').catch((err) => console.warn('[Ruvo] branches:', errorText(err)));
  }
  return { moved: S.repo !== repo, result };
}

async function addRemoteFromSettings() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  const name = val('remote-name-input');
  const url = val('remote-url-input');
  if (!name || !url) {
    toast('Enter both a remote name and URL', true);
    return;
  }
  try {
    await invoke('add_remote', { name, url, expectedRepo: repo });
    if (S.repo !== repo) return;
    setField('remote-name-input', '');
    setField('remote-url-input', '');
    await loadRemotes();
    if (S.repo !== repo) return;
    await callAction('loadBranches').catch((err) => console.warn('[Ruvo] branches:', errorText(err)));
    if (S.repo !== repo) return;
    toast('Added remote ' + name);
  } catch (err) {
    if (S.repo === repo) toast('Failed to add remote: ' + errorText(err), true);
  }
}

async function renameRemote(oldName, repo) {
  const answer = window.prompt('Rename remote ' + oldName + ':', oldName);
  if (S.repo !== repo || answer === null) return;
  const newName = answer.trim();
  if (!newName || newName === oldName) return;
  try {
    const { moved, result } = await runRemoteCommand(repo, 'rename_remote', { oldName, newName }, true);
    if (moved) return;
    const problems = Array.isArray(result) ? result.map(String) : [];
    if (problems.length > 0) {
      toast('Renamed remote ' + oldName + ' to ' + newName + ', but some refspecs need attention: ' + problems.join('; '), true);
    } else {
      toast('Renamed remote ' + oldName + ' to ' + newName);
    }
  } catch (err) {
    if (S.repo === repo) toast('Failed to rename remote: ' + errorText(err), true);
  }
}

async function changeRemoteUrl(name, repo) {
  const answer = window.prompt('Enter the new fetch URL for ' + name + '. ' + CREDENTIALS_ADVICE, '');
  if (S.repo !== repo || answer === null) return;
  const url = answer.trim();
  if (!url) return;
  try {
    const { moved } = await runRemoteCommand(repo, 'set_remote_url', { name, url }, false);
    if (!moved) toast('Updated ' + name + ' fetch URL');
  } catch (err) {
    if (S.repo === repo) toast('Failed to update remote URL: ' + errorText(err), true);
  }
}

// A listed URL shows its user part as "***@"; that mask is not offered for editing.
function withoutRedactedUser(url) {
  return String(url).replace(/^([A-Za-z][A-Za-z0-9+.-]*:\/\/)\*+@/, '$1');
}

async function changeRemotePushUrl(name, pushUrl, repo) {
  const question = pushUrl
    ? 'Enter the new push URL for ' + name + '. ' + CREDENTIALS_ADVICE + ' Leave blank to use the fetch URL.'
    : 'Enter a dedicated push URL for ' + name + '. ' + CREDENTIALS_ADVICE + ' Leave blank to keep using the fetch URL.';
  const answer = window.prompt(question, pushUrl ? withoutRedactedUser(pushUrl) : '');
  if (S.repo !== repo || answer === null) return;
  const url = answer.trim() === '' ? null : answer.trim();
  try {
    const { moved } = await runRemoteCommand(repo, 'set_remote_push_url', { name, url }, false);
    if (!moved) toast(url === null ? 'Push URL override cleared for ' + name : 'Updated ' + name + ' push URL');
  } catch (err) {
    if (S.repo === repo) toast('Failed to update push URL: ' + errorText(err), true);
  }
}

async function removeRemote(name, repo) {
  if (!window.confirm('Remove remote ' + name + ' from this repository?') || S.repo !== repo) return;
  try {
    const { moved } = await runRemoteCommand(repo, 'remove_remote', { name }, true);
    if (!moved) toast('Removed remote ' + name);
  } catch (err) {
    if (S.repo === repo) toast('Failed to remove remote: ' + errorText(err), true);
  }
}

registerAction('loadSettings', loadSettings);
registerAction('saveSettings', saveSettings);
registerAction('resetSettings', resetSettings);
registerAction('switchSettingsTab', switchSettingsTab);
registerAction('updateGitConfigControls', updateGitConfigControls);
registerAction('applyGitIdentityToConfig', applyGitIdentityToConfig);
registerAction('removeGitIdentityFromConfig', removeGitIdentityFromConfig);
registerAction('loadRemotes', loadRemotes);
registerAction('addRemoteFromSettings', addRemoteFromSettings);
registerView('settings', { render: updateGitConfigControls });
