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
};

function bindShortcuts() {
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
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

// Binds the page's controls once at start-up.
function setupEventListeners() {
  try {
    on('btn-toggle-sidebar', () => toggleSidebar());
    for (const [id, action] of Object.entries(TOOLBAR_ACTIONS)) on(id, () => runAction(action));
    on('btn-terminal', () => toggleTerminal());
    on('btn-terminal-close', () => toggleTerminal(false));
    on('nt-btn-open', () => openRepoViaPicker());
    on('nt-btn-clone', () => showModal('modal-clone'));
    on('nt-btn-create', () => showModal('modal-init'));
    on('btn-settings', () => showModal('modal-settings'));
    on('tb-user-display', () => showModal('modal-profile'));
    on('btn-oauth-logout', () => Auth.logout());
    for (const button of document.querySelectorAll('#modal-overlay .modal-close, #modal-overlay [data-dismiss]')) {
      button.addEventListener('click', () => closeModals());
    }
    setupMenubar();
    on('btn-toggle-ai', () => toggleAI());
    bindShortcuts();
    restorePanelVisibility();
  } catch (err) {
    console.error('Error in setupEventListeners:', err);
  }
}
