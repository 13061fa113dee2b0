/*
 * saved-repos.js: the saved repositories and the New Tab page's recent list.
 *
 * Saved repositories live under "ruvo-repos": a JSON array, newest first, of
 * { name, path } with normalised paths, at most 20 written here. The New Tab page's
 * recent list (repo-dropdown-list) shows them; the tab strip (repo-tabs.js) too.
 */
/* exported normalizePath, saveRepo, loadSavedRepos, addRepoToList, setupNewTabPage */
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
  const img = makeIcon('icons/actions/folder.svg');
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
registerAction('saveRepo', saveRepo);
registerAction('loadSavedRepos', loadSavedRepos);
registerAction('addRepoToList', addRepoToList);
registerAction('refreshSavedRepos', () => {
  loadSavedRepos();
  toast('Repository list refreshed');
});
