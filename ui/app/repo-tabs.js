/*
 * repo-tabs.js: the repository tabs and the New Tab page.
 *
 * One tab per saved repository ("ruvo-repos", in stored order), plus the New Tab
 * pseudo-tab while it is open. Switching and closing take the same request counter
 * as opening (beginRepoRequest), so only the newest of them acts on its reply.
 */
/* exported renderRepoTabs, openNewRepoTab, showNewTabView, closeNewTab, onLeaveNewTab, switchRepoTab,
   removeRepoTab, unwatchClosedRepo, setupRepoTabs, getSavedRepos */
'use strict';

let newTabOpen = false;
let newTabViewing = false;

// The saved entries with a path; a missing or unreadable list reads as empty.
function getSavedRepos() {
  try {
    const raw = localStorage.getItem('ruvo-repos');
    const list = raw ? JSON.parse(raw) : [];
    if (!Array.isArray(list)) return [];
    return list.filter((e) => e && typeof e === 'object' && typeof e.path === 'string' && e.path !== '');
  } catch (err) {
    console.warn('[Ruvo] the repository tabs could not be read:', err);
    return [];
  }
}

function storeSavedRepos(list) {
  try {
    localStorage.setItem('ruvo-repos', JSON.stringify(list));
  } catch (err) {
    console.warn('[Ruvo] the repository tabs could not be stored:', err);
  }
}

function showMainView(view) {
  runAction('setMainView', view);
}

// Until the graph view's script provides setMainView, views switch on the main area alone.
function switchMainViewOnly(view) {
  const main = document.getElementById('main-content');
  if (main) main.dataset.view = view;
  if (view !== 'newtab') onLeaveNewTab();
}

function createTab(label, tooltip, iconSrc, active, onSelect, onClose) {
  const tab = document.createElement('div');
  tab.className = active ? 'repo-tab active' : 'repo-tab';
  tab.setAttribute('role', 'tab');
  tab.setAttribute('aria-selected', active ? 'true' : 'false');
  tab.setAttribute('aria-label', label);
  tab.title = tooltip;
  const name = document.createElement('span');
  name.className = 'repo-tab-name';
  name.textContent = label;
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'repo-tab-close';
  close.textContent = '×';
  close.title = 'Close tab';
  close.setAttribute('aria-label', 'Close tab');
  close.addEventListener('click', (event) => {
    event.stopPropagation();
    onClose();
  });
  tab.tabIndex = 0;
  tab.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('.repo-tab-close')) return;
    onSelect();
  });
  tab.addEventListener('keydown', (event) => {
    if (event.target === tab && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      onSelect();
    }
  });
  tab.append(makeIcon(iconSrc), name, close);
  return tab;
}

function renderRepoTabs() {
  const strip = document.getElementById('repo-tabs-list');
  if (!strip) return;
  strip.replaceChildren();
  for (const entry of getSavedRepos()) {
    const path = normalizePath(entry.path);
    const label = hasValue(entry.name) ? String(entry.name) : lastPathComponent(path);
    const tab = createTab(label, path, 'icons/status/repo.svg', !newTabViewing && path === S.repo,
      () => switchRepoTab(path), () => removeRepoTab(path));
    tab.dataset.path = path;
    strip.append(tab);
  }
  if (newTabOpen) {
    strip.append(createTab('New Tab', 'New Tab', 'icons/actions/plus.svg', newTabViewing,
      () => showNewTabView(), () => closeNewTab()));
  }
}

function showNewTabView() {
  newTabOpen = true;
  newTabViewing = true;
  renderRepoTabs();
  showMainView('newtab');
  const search = document.getElementById('nt-search');
  if (search) search.focus();
}

function openNewRepoTab() {
  showNewTabView();
}

function closeNewTab() {
  const wasViewing = newTabViewing;
  newTabOpen = false;
  newTabViewing = false;
  if (wasViewing) showMainView('graph');
  renderRepoTabs();
}

function onLeaveNewTab() {
  newTabViewing = false;
  renderRepoTabs();
}

function unwatchClosedRepo(path) {
  return invoke('unwatch_project', { path }).then(() => undefined, (err) => {
    console.warn('[Ruvo] could not stop watching ' + path + ':', errorText(err));
  });
}

// Makes the saved repository at `path` (normalised) the open project.
async function switchRepoTab(path) {
  if (path === S.repo) {
    if (newTabViewing) {
      newTabViewing = false;
      renderRepoTabs();
      showMainView('graph');
    }
    return;
  }
  const request = beginRepoRequest();
  newTabViewing = false;
  const previous = hasValue(S.repo) ? normalizePath(S.repo) : null;
  progress('Switching repository…');
  try {
    const project = await invoke('initialize_project', { path });
    if (!isCurrentRepoRequest(request)) return;
    const info = project && typeof project === 'object' ? project : {};
    const root = normalizePath(typeof info.path === 'string' && info.path ? info.path : path);
    const branch = typeof info.git_branch === 'string' ? info.git_branch : '';
    setRepo(root);
    resetActiveRepositoryState();
    setBranch(branch || null);
    setCurrentRepo(hasValue(info.name) ? info.name : lastPathComponent(root));
    setCurrentBranch(branch || null);
    showMainView('graph');
    resetTerminalCwd();
    await refreshAll();
    if (!isCurrentRepoRequest(request)) return;
    renderRepoTabs();
    if (previous && previous !== root && !getSavedRepos().some((e) => normalizePath(e.path) === previous)) {
      unwatchClosedRepo(previous);
    }
  } catch (err) {
    if (!isCurrentRepoRequest(request)) return;
    const text = errorText(err);
    if (text === 'Path does not exist') {
      toast('Repository path no longer exists: ' + path, true);
      await removeRepoTab(path);
      return;
    }
    toast('Could not open repository: ' + text, true);
    renderRepoTabs();
  } finally {
    if (isCurrentRepoRequest(request)) hideProgress();
  }
}

// Closes the tab of `path`; the open project hands over to the first remaining tab.
async function removeRepoTab(path) {
  const target = normalizePath(path);
  const wasOpen = target === S.repo;
  const remaining = getSavedRepos().filter((e) => normalizePath(e.path) !== target);
  let request = 0;
  if (wasOpen && remaining.length === 0) {
    request = beginRepoRequest();
    try {
      await invoke('close_project', { expectedPath: target });
    } catch (err) {
      if (!isCurrentRepoRequest(request)) {
        storeSavedRepos(remaining);
        loadSavedRepos();
        renderRepoTabs();
        return;
      }
      toast('Could not close repository: ' + errorText(err), true);
      return;
    }
  }
  storeSavedRepos(remaining);
  loadSavedRepos();
  if (request && isCurrentRepoRequest(request)) {
    setRepo(null);
    resetActiveRepositoryState();
    setCurrentRepo(null);
    setCurrentBranch(null);
    resetTerminalCwd();
    newTabOpen = true;
    newTabViewing = true;
    showMainView('newtab');
  }
  renderRepoTabs();
  if (wasOpen && remaining.length > 0) {
    await switchRepoTab(normalizePath(remaining[0].path));
  } else if (!wasOpen) {
    await unwatchClosedRepo(target);
  }
}

function setupRepoTabs() {
  if (!hasAction('setMainView')) registerAction('setMainView', switchMainViewOnly);
  renderRepoTabs();
  if (!S.repo) showNewTabView();
}

registerAction('openNewRepoTab', openNewRepoTab);
registerAction('closeNewTab', closeNewTab);
registerAction('renderRepoTabs', renderRepoTabs);
registerAction('onLeaveNewTab', onLeaveNewTab);

document.addEventListener('DOMContentLoaded', setupRepoTabs);
