/*
 * events-panels.js: control bindings, keyboard shortcuts, sidebar panels and the changes panel tabs.
 */
/* exported on, handleShortcutKey, setChangesViewMode, setDiffDisplayMode, renderChangesContent, setupChangesPanel,
   setupEventListeners */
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
  'btn-refresh-history': 'loadCommits',
  'btn-load-more-commits': 'loadMoreCommits',
  'btn-back-to-graph': 'backToGraphView',
  'btn-back-from-conflict': 'backToGraphView',
  'btn-verify-commit-signature': 'verifySelectedCommitSignature',
  'btn-abort-conflict-operation': 'abortConflictOperation',
  'btn-continue-conflict-operation': 'continueConflictOperation',
  'btn-mark-resolved': 'markConflictResolved',
  'btn-bisect': 'handleBisect',
  'btn-show-reflog': 'showReflog',
  'btn-refresh-team': 'loadTeam',
  'btn-new-pull-request-sidebar': 'createNewPullRequest',
  'btn-new-issue-sidebar': 'createNewIssue',
  'btn-new-stash-sidebar': 'handleStash',
  'btn-do-stash': 'doStash',
  'btn-new-tag-sidebar': 'handleTag',
  'btn-push-tags': 'pushTags',
  'btn-do-create-branch': 'doCreateBranch',
  'btn-cancel-stash': 'cancelStash',
  'btn-close-stash': 'cancelStash',
  'btn-fetch': 'gitFetchDefault',
  'btn-pull': 'gitPull',
  'btn-pull-default': 'gitPull',
  'btn-pull-rebase': 'gitPullWithRebase',
  'btn-pull-ff-only': 'gitPullFFOnly',
  'btn-push': 'gitPush',
  'btn-push-default': 'gitPush',
};

// Toolbar entries whose action takes arguments: id, action, arguments.
const TOOLBAR_ACTIONS_WITH_ARGS = [
  ['btn-fetch-all', 'gitFetchAll', [false]],
  ['btn-fetch-prune-all', 'gitFetchAll', [true]],
  ['btn-push-force', 'gitPush', [null, true]],
  ['btn-push-force-lease', 'gitPush', [null, false, true]],
];

// Fields whose typing or change runs an action: id, event, action.
const FIELD_ACTIONS = [
  ['commit-summary', 'input', 'onCommitSummaryInput'],
  ['amend-cb', 'change', 'onAmendToggle'],
  ['conflict-result', 'input', 'onConflictResultInput'],
];

// Fields whose value is handed to their action as they change.
const FIELD_VALUE_ACTIONS = [
  ['branch-filter', 'input', 'filterBranches'],
  ['pr-state-filter', 'change', 'setPullRequestStateFilter'],
  ['issue-state-filter', 'change', 'setIssueStateFilter'],
];

function bindFieldActions() {
  for (const [id, type, action] of FIELD_ACTIONS) {
    const el = document.getElementById(id);
    if (el) el.addEventListener(type, () => runAction(action));
    else console.warn('[Ruvo] element not found:', id);
  }
  for (const [id, type, action] of FIELD_VALUE_ACTIONS) {
    const el = document.getElementById(id);
    if (el) el.addEventListener(type, () => runAction(action, el.value));
    else console.warn('[Ruvo] element not found:', id);
  }
}

// Push and pull keys are the platform's select-to-paragraph keys inside text: there they never start a network operation.
function isTextEditingTarget(target) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable || target.closest('[contenteditable="true"], .cm-editor')) return true;
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(target.type);
  }
  return target instanceof HTMLSelectElement;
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

// The conflict editor's side buttons.
const CONFLICT_SIDE_BUTTONS = {
  'btn-accept-ours': 'ours',
  'btn-accept-base': 'base',
  'btn-accept-theirs': 'theirs',
  'btn-accept-both': 'both',
};

/*
 * The page's one keyboard handler. It runs everywhere, also while typing in a field, so the
 * shortcuts work the same whatever has the focus; push and pull are the exception.
 */
function handleShortcutKey(event) {
  const mod = event.ctrlKey || event.metaKey;
  if (event.key === 'Escape') {
    closeModals();
    return;
  }
  if (event.key === 'F5') {
    event.preventDefault();
    runAction('loadCommits');
    return;
  }
  if (!mod || event.altKey) return;
  let run = null;
  if (event.shiftKey) {
    if (event.key === 'F' || event.key === 'f') run = () => runAction('openFileSearch');
    else if (event.key === 'ArrowUp' && !isTextEditingTarget(event.target)) run = () => runAction('gitPush');
    else if (event.key === 'ArrowDown' && !isTextEditingTarget(event.target)) run = () => runAction('gitPull');
  } else if (event.key === 'b') {
    run = () => runAction('showBranchModal');
  } else if (event.key === 't') {
    run = () => runAction('openNewRepoTab');
  } else if (event.key === 'o') {
    run = () => openRepoViaPicker();
  }
  if (!run) return;
  event.preventDefault();
  run();
}

// ---------------------------------------------------------------------------
// Sidebar panels

function sidebarIconFor(panelId) {
  return document.querySelector('.sidebar-icon[data-panel="' + CSS.escape(panelId) + '"]');
}

// The sections below the branch list, most recently opened last.
const openedSections = [];

function noteSectionOpened(panel) {
  const at = openedSections.indexOf(panel.id);
  if (at >= 0) openedSections.splice(at, 1);
  if (panel.id !== 'panel-local') openedSections.push(panel.id);
}

function foldSection(panel) {
  panel.classList.add('collapsed');
  const icon = sidebarIconFor(panel.id);
  if (icon) icon.classList.remove('active');
}

// In a short window the open sections below the branch list would push it out of view: while they do not all fit,
// the one opened earliest folds, until only the one just opened (`keep`) is left open below the branches.
function foldSectionsToFit(keep) {
  const container = document.querySelector('.sidebar-panels');
  if (!container || container.clientHeight === 0) return;
  const overflows = () => container.scrollHeight > container.clientHeight + 1;
  const open = (id) => {
    const panel = document.getElementById(id);
    return panel && !panel.classList.contains('collapsed') ? panel : null;
  };
  // Sections open from the start (or in an order not seen) count as opened before any the user opened.
  const order = [...container.querySelectorAll('.sidebar-panel:not(.collapsed)')]
    .filter((panel) => panel.id !== 'panel-local' && !openedSections.includes(panel.id))
    .map((panel) => panel.id)
    .concat(openedSections);
  for (const id of order) {
    if (!overflows()) return;
    const panel = open(id);
    if (panel && panel !== keep) foldSection(panel);
  }
}

function bindPanelHeaders() {
  for (const header of document.querySelectorAll('.panel-hdr[data-panel]')) {
    header.addEventListener('click', (event) => {
      if (event.target instanceof Element && event.target.closest('.panel-actions')) return;
      const panel = document.getElementById(header.dataset.panel);
      if (!panel) return;
      const collapsed = panel.classList.toggle('collapsed');
      const icon = sidebarIconFor(panel.id);
      if (icon) icon.classList.toggle('active', !collapsed);
      if (!collapsed) {
        noteSectionOpened(panel);
        foldSectionsToFit(panel);
      }
    });
  }
  let resizeFrame = 0;
  window.addEventListener('resize', () => {
    if (resizeFrame) return;
    resizeFrame = requestAnimationFrame(() => {
      resizeFrame = 0;
      const last = openedSections.length ? document.getElementById(openedSections[openedSections.length - 1]) : null;
      foldSectionsToFit(last);
    });
  });
}

function bindSidebarIcons() {
  const icons = [...document.querySelectorAll('.sidebar-icon[data-panel]')];
  for (const icon of icons) {
    icon.addEventListener('click', () => {
      const sidebar = document.getElementById('left-sidebar');
      if (sidebar && sidebar.classList.contains('collapsed')) toggleSidebar();
      const panel = document.getElementById(icon.dataset.panel);
      if (panel) {
        panel.classList.remove('collapsed');
        noteSectionOpened(panel);
        foldSectionsToFit(panel);
        panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
      }
      for (const other of icons) other.classList.toggle('active', other === icon);
    });
  }
}

// ---------------------------------------------------------------------------
// Changes panel

function setChangesViewMode(mode) {
  setRepoData({ changesViewMode: mode });
  for (const tab of document.querySelectorAll('#changes-view-tabs .view-tab[data-view-mode]')) {
    tab.classList.toggle('active', tab.dataset.viewMode === mode);
  }
  if (S.selectedCommit) {
    renderChangesContent();
  } else if (S.selectedChangesFile && (S.staged.length > 0 || S.unstaged.length > 0)) {
    runAction('showUncommittedChanges');
  }
}

function setDiffDisplayMode(mode) {
  setRepoData({ diffDisplayMode: mode });
  for (const button of document.querySelectorAll('.diff-mode-btn[data-diff-mode]')) {
    button.classList.toggle('active', button.dataset.diffMode === mode);
  }
  if (S.changesViewMode === 'diff') renderChangesContent();
}

function renderChangesContent() {
  const commit = S.selectedCommit;
  if (!commit) return;
  if (S.changesViewMode === 'file') runAction('renderCommitFiles', commit);
  else if (S.changesViewMode === 'blame') runAction('renderCommitBlame', commit);
  else runAction('renderCommitDiff', commit);
}

function setupChangesPanel() {
  for (const tab of document.querySelectorAll('#changes-view-tabs .view-tab[data-view-mode]')) {
    tab.addEventListener('click', () => setChangesViewMode(tab.dataset.viewMode));
  }
  for (const button of document.querySelectorAll('.diff-mode-btn[data-diff-mode]')) {
    button.addEventListener('click', () => setDiffDisplayMode(button.dataset.diffMode));
  }
  const dropdown = document.getElementById('diff-options-dropdown');
  on('btn-diff-options', (event) => {
    event.stopPropagation();
    if (dropdown) dropdown.classList.toggle('show');
  });
  document.addEventListener('click', (event) => {
    if (dropdown && !(event.target instanceof Node && dropdown.contains(event.target))) dropdown.classList.remove('show');
  });
}

// ---------------------------------------------------------------------------
// Selected commit buttons

async function copySelectedCommitSha() {
  const commit = S.selectedCommit;
  if (!commit) return;
  await copyText(commit.hash, 'SHA copied to clipboard');
}

function checkoutSelectedCommit() {
  if (S.selectedCommit) runAction('checkoutCommit', S.selectedCommit.hash);
}

// Binds the page's controls once at start-up.
function setupEventListeners() {
  try {
    bindPanelHeaders();
    on('btn-toggle-sidebar', () => toggleSidebar());
    for (const [id, action] of Object.entries(TOOLBAR_ACTIONS)) on(id, () => runAction(action));
    for (const [id, action, args] of TOOLBAR_ACTIONS_WITH_ARGS) on(id, () => runAction(action, ...args));
    runAction('setupToolbarDropdowns');
    on('btn-terminal', () => toggleTerminal());
    on('btn-browse-init', () => runAction('browseFolder', 'init-path'));
    on('btn-browse-clone', () => runAction('browseFolder', 'clone-path'));
    on('nt-btn-open', () => openRepoViaPicker());
    on('nt-btn-clone', () => showModal('modal-clone'));
    on('nt-btn-create', () => showModal('modal-init'));
    on('btn-settings', () => showModal('modal-settings'));
    on('tb-user-display', () => {
      showModal('modal-profile');
      runAction('showProfileRepositorySettings');
      runAction('loadGitConfigViewer');
    });
    setupSettingsControls();
    on('btn-oauth-login', () => Auth.showSignIn());
    on('btn-oauth-logout', () => Auth.logout());
    on('btn-oauth-sign-in-again', () => Auth.signInAgain());
    on('btn-profile-ruvo-account', () => {
      closeModals();
      showAccountPlan();
    });
    on('btn-profile-ruvo-sign-out', () => {
      closeModals();
      signOutCustomer();
    });
    for (const button of document.querySelectorAll('#modal-overlay .modal-close, #modal-overlay [data-dismiss]')) {
      button.addEventListener('click', () => closeModals());
    }
    setupMenubar();
    setupNewTabPage();
    runAction('setupFileChangeListener');
    on('btn-toggle-ai', () => toggleAI());
    on('btn-copy-sha', () => copySelectedCommitSha());
    on('btn-copy-sha-diff', () => copySelectedCommitSha());
    on('btn-checkout-commit', () => checkoutSelectedCommit());
    on('btn-checkout-commit-diff', () => checkoutSelectedCommit());
    for (const [id, side] of Object.entries(CONFLICT_SIDE_BUTTONS)) on(id, () => runAction('conflictAccept', side));
    bindSidebarIcons();
    // Any click elsewhere closes the context menu (its items close it themselves).
    document.addEventListener('click', () => hideContextMenu());
    runAction('loadSettings');
    runAction('updateGitConfigControls');
    document.addEventListener('keydown', handleShortcutKey);
    bindFieldActions();
    runAction('refreshAmendAvailability');
    restorePanelVisibility();
  } catch (err) {
    console.error('Error in setupEventListeners:', err);
  }
}

registerAction('setupChangesPanel', setupChangesPanel);
registerAction('renderChangesContent', renderChangesContent);
