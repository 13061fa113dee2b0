/*
 * events-panels.js: control bindings, keyboard shortcuts, sidebar panels, the changes panel tabs and the conflict editor.
 */
/* exported on, setupEventListeners */
'use strict';

// Binds a click handler to the element with that id (a missing element is reported, not fatal).
function on(id, handler) {
  const el = document.getElementById(id);
  if (!el) {
    console.warn('[Ruvo] element not found:', id);
    return;
  }
  el.addEventListener('click', handler);
}

// Controls whose feature is built by a later script run its action.
const TOOLBAR_ACTIONS = {
  'btn-new-branch': 'showBranchModal',
  'btn-new-branch-sidebar': 'showBranchModal',
  'btn-tag': 'handleTag',
  'btn-stash': 'handleStash',
  'btn-pop': 'stashPop',
  'act-repo-details': 'showRepoDetails',
  'btn-add-repo-tab': 'openNewRepoTab',
  'btn-do-init': 'doInitRepo',
  'btn-do-clone': 'doClone',
  'nt-refresh': 'refreshSavedRepos',
  'btn-stage-all': 'stageAll',
  'btn-unstage-all': 'unstageAll',
  'btn-discard-all': 'discardAll',
  'btn-do-commit': 'doCommit',
  'btn-generate-msg': 'generateCommitMessage',
  'btn-recovery-continue': 'continueConflictOperation',
  'btn-recovery-abort': 'abortConflictOperation',
  'btn-search-files': 'openFileSearch',
  'btn-new-worktree-sidebar': 'createWorktreeFromSidebar',
  'btn-add-submodule': 'addSubmodule',
  'btn-update-all-submodules': 'updateAllSubmodules',
  'btn-save-settings': 'saveSettings',
  'btn-reset-settings': 'resetSettings',
  'btn-apply-git-identity': 'applyGitIdentityToConfig',
  'btn-remove-git-identity': 'removeGitIdentityFromConfig',
  'btn-refresh-remotes': 'loadRemotes',
  'btn-add-remote': 'addRemoteFromSettings',
  'btn-save-profile': 'saveProfile',
  'btn-refresh-git-config': 'loadGitConfigViewer',
};

// Fields whose typing or change runs an action: id, event, action.
const FIELD_ACTIONS = [
  ['commit-summary', 'input', 'onCommitSummaryInput'],
  ['amend-cb', 'change', 'onAmendToggle'],
];

function bindFieldActions() {
  for (const [id, type, action] of FIELD_ACTIONS) {
    const el = document.getElementById(id);
    if (el) el.addEventListener(type, () => runAction(action));
    else console.warn('[Ruvo] element not found:', id);
  }
}

// The settings and profile dialogs: tabs, the scope choice and the configuration filter.
function setupSettingsControls() {
  for (const tab of document.querySelectorAll('#modal-settings .settings-tab[data-tab]')) {
    tab.addEventListener('click', () => runAction('switchSettingsTab', tab.dataset.tab));
  }
  const scope = document.getElementById('git-config-scope');
  if (scope) scope.addEventListener('change', () => runAction('updateGitConfigControls'));
  const filter = document.getElementById('git-config-filter');
  if (filter) filter.addEventListener('input', () => runAction('renderGitConfigViewer'));
}

function bindShortcuts() {
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    if (event.shiftKey) {
      if (event.key === 'f' || event.key === 'F') {
        event.preventDefault();
        runAction('openFileSearch');
      }
      return;
    }
    if (event.key === 'o') {
      event.preventDefault();
      openRepoViaPicker();
    } else if (event.key === 't') {
      event.preventDefault();
      runAction('openNewRepoTab');
    } else if (event.key === 'b') {
      event.preventDefault();
      runAction('showBranchModal');
    }
  });
}

// The sidebar icon of a panel is active exactly while the panel is expanded.
function syncSidebarIcon(panelId) {
  const panel = document.getElementById(panelId);
  for (const icon of document.querySelectorAll('.sidebar-icon[data-panel]')) {
    if (icon.dataset.panel === panelId) icon.classList.toggle('active', Boolean(panel) && !panel.classList.contains('collapsed'));
  }
}

/*
 * A panel header toggles its panel (not when the click is on its action buttons). A
 * sidebar icon (shown while the sidebar is collapsed) expands the sidebar and its
 * panel, scrolls the panel into view and becomes the only active icon.
 */
function bindSidebarPanels() {
  for (const header of document.querySelectorAll('.panel-hdr[data-panel]')) {
    header.addEventListener('click', (event) => {
      if (event.target instanceof Element && event.target.closest('.panel-actions')) return;
      const panel = document.getElementById(header.dataset.panel);
      if (!panel) return;
      panel.classList.toggle('collapsed');
      syncSidebarIcon(header.dataset.panel);
    });
  }
  for (const icon of document.querySelectorAll('.sidebar-icon[data-panel]')) {
    icon.addEventListener('click', () => {
      const sidebar = document.getElementById('left-sidebar');
      if (sidebar && sidebar.classList.contains('collapsed')) {
        sidebar.classList.remove('collapsed');
        try {
          localStorage.setItem('sidebar-collapsed', 'false');
        } catch (err) {
          console.warn('[Ruvo] could not store panel state:', 'sidebar-collapsed', err);
        }
      }
      const panel = document.getElementById(icon.dataset.panel);
      if (panel) {
        panel.classList.remove('collapsed');
        panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
      }
      for (const other of document.querySelectorAll('.sidebar-icon[data-panel]')) other.classList.toggle('active', other === icon);
    });
  }
}

// Binds the page's controls once at start-up.
function setupEventListeners() {
  try {
    bindSidebarPanels();
    on('btn-toggle-sidebar', () => toggleSidebar());
    for (const [id, action] of Object.entries(TOOLBAR_ACTIONS)) on(id, () => runAction(action));
    on('btn-terminal', () => toggleTerminal());
    on('btn-browse-init', () => runAction('browseFolder', 'init-path'));
    on('btn-browse-clone', () => runAction('browseFolder', 'clone-path'));
    on('nt-btn-open', () => openRepoViaPicker());
    on('nt-btn-clone', () => showModal('modal-clone'));
    on('nt-btn-create', () => showModal('modal-init'));
    on('btn-settings', () => showModal('modal-settings'));
    on('tb-user-display', () => {
      showModal('modal-profile');
      runAction('loadGitConfigViewer');
    });
    setupSettingsControls();
    on('btn-oauth-logout', () => Auth.logout());
    for (const button of document.querySelectorAll('#modal-overlay .modal-close, #modal-overlay [data-dismiss]')) {
      button.addEventListener('click', () => closeModals());
    }
    setupMenubar();
    setupNewTabPage();
    runAction('setupFileChangeListener');
    on('btn-toggle-ai', () => toggleAI());
    // Any click elsewhere closes the context menu (its items close it themselves).
    document.addEventListener('click', () => hideContextMenu());
    bindShortcuts();
    runAction('loadSettings');
    runAction('updateGitConfigControls');
    bindFieldActions();
    runAction('refreshAmendAvailability');
    restorePanelVisibility();
  } catch (err) {
    console.error('Error in setupEventListeners:', err);
  }
}
