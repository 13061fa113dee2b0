/*
 * storage-settings-profile.js: saved repositories, settings and profile dialogs, and the file-change listener.
 *
 * Saved repositories live under "ruvo-repos": a JSON array, newest first, of
 * { name, path } with normalised paths, at most 20 written here. The New Tab page's
 * recent list (repo-dropdown-list) shows them; the tab strip (repo-tabs.js) too.
 *
 * "file-changes" events of the open repository are gathered for 500 ms after the
 * last one and then reload only the views their paths concern. The Settings form is
 * filled once at start from "ruvo-settings"; the Git tab also writes the identity
 * into Git configuration and manages the open repository's remotes.
 */
/* exported normalizePath, saveRepo, loadSavedRepos, addRepoToList, setupNewTabPage, setupFileChangeListener,
   loadSettings, saveSettings, resetSettings, switchSettingsTab, updateGitConfigControls, applyGitIdentityToConfig,
   removeGitIdentityFromConfig, loadRemotes, addRemoteFromSettings, saveProfile, loadGitConfigViewer,
   renderGitConfigViewer, openTerminal */
'use strict';

const SAVED_REPOS_KEY = 'ruvo-repos';
const SAVED_REPOS_LIMIT = 20;

// One spelling per folder: forward slashes, no trailing slash ("/" stays "/").
function normalizePath(p) {
  if (typeof p !== 'string') return p;
  const path = p.replace(/\\/g, '/').replace(/\/+$/, '');
  return path === '' ? '/' : path;
}

function readSavedRepoList() {
  const raw = localStorage.getItem(SAVED_REPOS_KEY);
  if (!raw) return [];
  const list = JSON.parse(raw);
  return Array.isArray(list) ? list : [];
}

function savedEntryPath(entry) {
  return entry && typeof entry === 'object' && typeof entry.path === 'string' && entry.path !== ''
    ? normalizePath(entry.path) : null;
}

// Records a repository: a known path keeps its place under the new name, a new one goes first.
function saveRepo(name, path) {
  const target = typeof path === 'string' && path !== '' ? normalizePath(path) : '';
  if (!hasValue(target) || !hasValue(name)) {
    console.warn('[Ruvo] a repository without a name or path is not saved:', name, path);
    return;
  }
  try {
    const list = readSavedRepoList();
    const entry = { name: String(name), path: target };
    const at = list.findIndex((e) => savedEntryPath(e) === target);
    if (at >= 0) {
      list[at] = entry;
    } else {
      list.unshift(entry);
      if (list.length > SAVED_REPOS_LIMIT) list.length = SAVED_REPOS_LIMIT;
    }
    localStorage.setItem(SAVED_REPOS_KEY, JSON.stringify(list));
  } catch (err) {
    console.warn('[Ruvo] the repository list could not be saved:', err);
  }
}

// Cleans the stored list (writing it back when something was dropped) and redraws it.
function loadSavedRepos() {
  let stored = [];
  try {
    stored = readSavedRepoList();
  } catch (err) {
    console.warn('[Ruvo] the repository list could not be read:', err);
  }
  const seen = new Set();
  const kept = [];
  for (const entry of stored) {
    const path = savedEntryPath(entry);
    if (!path || path === '.' || path === '/') continue;
    if (typeof entry.name !== 'string' || entry.name === '' || entry.name === 'Unknown') continue;
    if (seen.has(path)) continue;
    seen.add(path);
    kept.push({ name: entry.name, path });
  }
  if (kept.length < stored.length) {
    try {
      localStorage.setItem(SAVED_REPOS_KEY, JSON.stringify(kept));
    } catch (err) {
      console.warn('[Ruvo] the cleaned repository list could not be stored:', err);
    }
  }
  const list = document.getElementById('repo-dropdown-list');
  if (list) {
    list.replaceChildren();
    if (kept.length === 0) list.append(noRepositoriesPlaceholder());
    for (const entry of kept) addRepoToList(entry.name, entry.path, entry.path === S.repo);
  }
  runAction('renderRepoTabs');
}

function noRepositoriesPlaceholder() {
  const box = document.createElement('div');
  box.className = 'empty-state';
  box.textContent = 'No repositories';
  return box;
}

// Adds one item to the recent list, or marks and renames the one with that path.
function addRepoToList(name, path, isActive) {
  const target = typeof path === 'string' && path !== '' ? normalizePath(path) : '';
  const list = document.getElementById('repo-dropdown-list');
  if (!hasValue(target) || !list) return;
  for (const placeholder of list.querySelectorAll('.empty-state')) placeholder.remove();
  const items = [...list.querySelectorAll('.tb-repo-item')];
  if (isActive) for (const item of items) item.classList.remove('active');
  const existing = items.find((item) => item.dataset.path === target);
  if (existing) {
    existing.classList.toggle('active', Boolean(isActive));
    if (hasValue(name)) {
      existing.dataset.name = String(name);
      existing.querySelector('.name').textContent = String(name);
    }
    return;
  }
  const item = document.createElement('div');
  item.className = isActive ? 'tb-repo-item active' : 'tb-repo-item';
  item.dataset.path = target;
  if (hasValue(name)) item.dataset.name = String(name);
  item.setAttribute('role', 'button');
  item.tabIndex = 0;
  const img = document.createElement('img');
  img.className = 'ic';
  img.src = 'icons/actions/folder.svg';
  img.alt = '';
  img.dataset.inline = '';
  const label = document.createElement('span');
  label.className = 'name';
  label.textContent = hasValue(name) ? String(name) : 'Unknown';
  const where = document.createElement('span');
  where.className = 'path';
  where.textContent = target;
  where.title = target;
  item.append(img, label, where);
  const openItem = () => openRepo(target, item.dataset.name || null, false);
  item.addEventListener('click', openItem);
  item.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') openItem();
  });
  list.append(item);
  inlineIcon(img);
  filterRecentRepos();
}

// Shows only the recent items whose name or path contains the search text.
function filterRecentRepos() {
  const search = document.getElementById('nt-search');
  const needle = search ? search.value.toLowerCase() : '';
  for (const item of document.querySelectorAll('#repo-dropdown-list .tb-repo-item')) {
    item.classList.toggle('hidden', needle !== '' && !item.textContent.toLowerCase().includes(needle));
  }
}

function setupNewTabPage() {
  const search = document.getElementById('nt-search');
  if (search) search.addEventListener('input', filterRecentRepos);
}

// ---------------------------------------------------------------------------
// File changes

// Path components whose changes are not working-tree changes (compared in lower case).
const IGNORED_FILE_CHANGE_COMPONENTS = new Set([
  '.git', 'node_modules', '__pycache__', '.venv', 'venv', 'target', 'dist', 'build', '.idea', '.vscode',
]);
// Names below .git/ that move history or branches.
const GIT_METADATA_NAMES = new Set(['HEAD', 'packed-refs', 'MERGE_HEAD', 'ORIG_HEAD', 'COMMIT_EDITMSG']);
const FILE_CHANGE_BATCH_MS = 500;

let pendingFileChanges = [];
let pendingFileChangeRepo = null;
let fileChangeTimer = null;

function setupFileChangeListener() {
  listen('file-changes', onFileChanges);
}

function onFileChanges(payload) {
  const root = payload && typeof payload.project_path === 'string' && payload.project_path !== ''
    ? normalizePath(payload.project_path) : null;
  if (!root || !S.repo || root !== normalizePath(S.repo)) return;
  // Batches of two repositories are never merged: another repository's batch is dropped.
  if (pendingFileChangeRepo !== root) {
    pendingFileChanges = [];
    pendingFileChangeRepo = root;
  }
  if (Array.isArray(payload.events)) pendingFileChanges.push(...payload.events);
  if (fileChangeTimer !== null) clearTimeout(fileChangeTimer);
  fileChangeTimer = setTimeout(() => {
    fileChangeTimer = null;
    handleFileChanges(root);
  }, FILE_CHANGE_BATCH_MS);
}

// The part of `path` below the repository root, or the whole path when it lies elsewhere: a repository
// kept inside a folder named "build" or "dist" must still see its own files change.
function pathBelowRoot(path, root) {
  const prefix = root.endsWith('/') ? root : root + '/';
  return path.startsWith(prefix) ? path.slice(prefix.length) : path;
}

// What a batch of change entries of the repository at `root` asks to reload.
function classifyFileChanges(entries, root) {
  const kinds = { rescan: false, gitMetadata: false, index: false, relevant: false };
  for (const entry of entries) {
    if (!entry || typeof entry !== 'object') continue;
    const path = typeof entry.path === 'string' ? entry.path.replace(/\\/g, '/') : '';
    const at = path.lastIndexOf('/.git/');
    if (at >= 0) {
      const inside = path.slice(at + '/.git/'.length);
      if (GIT_METADATA_NAMES.has(inside) || inside.startsWith('refs/')) kinds.gitMetadata = true;
      const lower = inside.toLowerCase();
      if (lower === 'index' || lower === 'index.lock') kinds.index = true;
    }
    const rescan = Boolean(entry.metadata) && typeof entry.metadata === 'object' && entry.metadata.rescan === 'true';
    if (rescan) {
      kinds.rescan = true;
    } else if (!pathBelowRoot(path, root).split('/').some((part) => IGNORED_FILE_CHANGE_COMPONENTS.has(part.toLowerCase()))) {
      kinds.relevant = true;
    }
  }
  return kinds;
}

function handleFileChanges(batchRepo) {
  if (pendingFileChanges.length === 0) return;
  const entries = pendingFileChanges;
  const owner = pendingFileChangeRepo;
  pendingFileChanges = [];
  if (!batchRepo || !S.repo || batchRepo !== normalizePath(S.repo) || batchRepo !== owner) return;
  const kinds = classifyFileChanges(entries, batchRepo);
  // Each view reloads at most once per batch, whatever mix of entries asked for it.
  const reloads = new Set();
  if (kinds.rescan) ['status', 'history', 'branches', 'tree'].forEach((r) => reloads.add(r));
  else if (kinds.gitMetadata) ['history', 'branches'].forEach((r) => reloads.add(r));
  if (kinds.index && !kinds.rescan) reloads.add('status');
  if (kinds.relevant) ['status', 'tree'].forEach((r) => reloads.add(r));
  const loaders = { status: ['loadStatus'], history: ['loadCommits'], branches: ['loadBranches'], tree: ['loadRepositoryFileTree', true] };
  for (const reload of reloads) {
    if (reload === 'tree' && !filesPanelExpanded()) continue;
    const [name, ...args] = loaders[reload];
    callAction(name, ...args).catch((err) => console.warn('[Ruvo] reload after file changes failed:', name, errorText(err)));
  }
}

// ---------------------------------------------------------------------------
// Settings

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

function remoteActionButton(label, onClick, danger) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = danger ? 'btn btn-xs btn-danger-ghost' : 'btn btn-xs';
  button.textContent = label;
  button.addEventListener('click', onClick);
  return button;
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
    remoteActionButton('Rename', whenOpen(() => renameRemote(name, repo))),
    remoteActionButton('Change URL', whenOpen(() => changeRemoteUrl(name, repo))),
    remoteActionButton(hasValue(remote.push_url) ? 'Change Push URL' : 'Set Push URL',
      whenOpen(() => changeRemotePushUrl(name, hasValue(remote.push_url) ? String(remote.push_url) : null, repo))),
    remoteActionButton('Remove', whenOpen(() => removeRemote(name, repo)), true),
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

// ---------------------------------------------------------------------------
// Profile and the Git configuration viewer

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

// ---------------------------------------------------------------------------
// External terminal

async function openTerminal() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  try {
    await invoke('open_external_terminal', { expectedRepo: repo });
    if (S.repo === repo) toast('Terminal opened');
  } catch (err) {
    console.warn('[Ruvo] external terminal:', errorText(err));
    if (S.repo === repo) toast('Failed to open terminal. Install the app for full access.', true);
  }
}

registerAction('setupFileChangeListener', setupFileChangeListener);
registerAction('loadSettings', loadSettings);
registerAction('saveSettings', saveSettings);
registerAction('resetSettings', resetSettings);
registerAction('switchSettingsTab', switchSettingsTab);
registerAction('updateGitConfigControls', updateGitConfigControls);
registerAction('applyGitIdentityToConfig', applyGitIdentityToConfig);
registerAction('removeGitIdentityFromConfig', removeGitIdentityFromConfig);
registerAction('loadRemotes', loadRemotes);
registerAction('addRemoteFromSettings', addRemoteFromSettings);
registerAction('saveProfile', saveProfile);
registerAction('loadGitConfigViewer', loadGitConfigViewer);
registerAction('renderGitConfigViewer', renderGitConfigViewer);
registerAction('openTerminal', openTerminal);
registerView('settings', { render: updateGitConfigControls });
registerAction('saveRepo', saveRepo);
registerAction('loadSavedRepos', loadSavedRepos);
registerAction('addRepoToList', addRepoToList);
registerAction('refreshSavedRepos', () => {
  loadSavedRepos();
  toast('Repository list refreshed');
});
