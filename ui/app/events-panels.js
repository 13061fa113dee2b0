/*
 * events-panels.js: control bindings, keyboard shortcuts, sidebar panels, the changes panel tabs and the conflict editor.
 */
/* exported on, setupEventListeners, setupChangesPanel, setChangesViewMode, setDiffDisplayMode, renderChangesContent,
   openFirstConflict, handleShortcutKey, renderConflictBase, conflictAccept, resolveConflictSide, markConflictResolved,
   abortConflictOperation, continueConflictOperation */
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

function bindPanelHeaders() {
  for (const header of document.querySelectorAll('.panel-hdr[data-panel]')) {
    header.addEventListener('click', (event) => {
      if (event.target instanceof Element && event.target.closest('.panel-actions')) return;
      const panel = document.getElementById(header.dataset.panel);
      if (!panel) return;
      const collapsed = panel.classList.toggle('collapsed');
      const icon = sidebarIconFor(panel.id);
      if (icon) icon.classList.toggle('active', !collapsed);
    });
  }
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
  try {
    await navigator.clipboard.writeText(commit.hash);
    toast('SHA copied to clipboard');
  } catch (err) {
    console.warn('[Ruvo] the commit hash could not be copied:', err);
  }
}

function checkoutSelectedCommit() {
  if (S.selectedCommit) runAction('checkoutCommit', S.selectedCommit.hash);
}

// ===========================================================================
// Conflict editor
//
// One conflicted file at a time: the sides are loaded by showConflictView, this
// section completes the editor, resolves the file and continues or aborts the
// operation in progress. Every action captures the repository first and drops
// whatever comes back after the user switched to another one.

const CONFLICT_TEXT = {
  noRecord: 'Conflict data could not be loaded. Return to the file list and retry.',
  binaryBase: 'Binary conflict: use the side buttons to preserve the selected blob exactly.',
  noBase: '(no common ancestor version)',
  binaryPane: 'Binary content is not rendered as text.',
  binaryEditor: 'Choose Accept Ours, Accept Base, or Accept Theirs to resolve this binary conflict.',
  truncatedBase: 'This text conflict exceeds the safe preview limit. The panes show previews only; '
    + 'choose a side to preserve its complete file contents.',
  truncatedEditor: 'Choose Accept Ours, Accept Base, or Accept Theirs to resolve this large conflict without '
    + 'truncating its contents.',
  fileTooLong: 'This conflict file exceeds the safe editor preview limit. Choose Accept Ours, Accept Base, or '
    + 'Accept Theirs to resolve it without truncating its contents.',
  readFailed: 'Could not load the current worktree contents. Choose a side, or enter the complete resolved content '
    + 'to enable Mark Resolved.',
  deletes: 'The selected side deletes this file. Choose Mark Resolved to remove it.',
  deleteBaseLabel: 'Delete (Empty Base)',
  deleteBaseTitle: 'The common ancestor has no version of this file; choosing Base deletes it',
  baseLabel: 'Accept Base',
  baseTitle: 'Use the common ancestor version of this file',
  abortQuestion: 'Abort the in-progress Git operation? This discards conflict resolutions. Git attempts to restore '
    + 'the recorded pre-operation state for merge, rebase, cherry-pick, and revert, but may not reconstruct local '
    + 'changes that existed before the operation. For conflicts without Git operation metadata (such as stash-apply '
    + 'conflicts), RUVO Vevudo must hard-reset tracked files to HEAD, which discards all tracked staged and '
    + 'unstaged changes and may remove untracked files that block the reset.',
};

const CONFLICT_SIDE_BUTTON_IDS = ['btn-accept-ours', 'btn-accept-base', 'btn-accept-theirs'];

// The side whose missing version the user chose: Mark Resolved then deletes the file through it.
let pendingConflictDeletion = null;
let conflictReadSequence = 0;
// The text last put into the editor by the page, so its line endings can be given back on save.
let conflictEditorSource = '';

function setConflictEnabled(id, enabled) {
  const el = document.getElementById(id);
  if (el) el.disabled = !enabled;
}

// Editor states whose text is one of the page's own sentences (wrapped, unlike file text).
const CONFLICT_EDITOR_MESSAGES = new Set([CONFLICT_TEXT.binaryEditor, CONFLICT_TEXT.truncatedEditor,
  CONFLICT_TEXT.fileTooLong, CONFLICT_TEXT.readFailed, CONFLICT_TEXT.deletes]);

function setConflictEditor(text, enabled) {
  const editor = document.getElementById('conflict-result');
  if (!editor) return;
  conflictEditorSource = text;
  editor.value = text;
  editor.disabled = !enabled;
  editor.classList.toggle('conflict-message', CONFLICT_EDITOR_MESSAGES.has(text));
}

// A pane showing one of the page's sentences instead of file text.
function setConflictMessage(id, text) {
  setConflictPane(id, text);
  const el = document.getElementById(id);
  if (el) el.classList.add('conflict-message');
}

function conflictRecord() {
  const r = S.conflictContents;
  return r && typeof r === 'object' ? r : null;
}

function conflictSideText(record, side) {
  return typeof record[side] === 'string' ? record[side] : '';
}

/*
 * The editor's text as the user left it. A text area reports every line break as LF,
 * so a file the page loaded with CR LF line breaks gets them back; untouched text is
 * sent exactly as it was loaded.
 */
function conflictEditorContent(editor) {
  const value = editor.value;
  const source = conflictEditorSource;
  if (value === source.replace(/\r\n?/g, '\n')) return source;
  if (source.includes('\r\n') && !value.includes('\r')) return value.replace(/\n/g, '\r\n');
  return value;
}

// Completes the conflict view once showConflictView loaded (or failed to load) the record.
async function renderConflictBase() {
  pendingConflictDeletion = null;
  const r = conflictRecord();
  const file = S.selectedConflictFile;
  const repo = S.repo;
  for (const id of ['conflict-base', 'conflict-ours', 'conflict-theirs']) {
    const pane = document.getElementById(id);
    if (pane) pane.classList.remove('conflict-message');
  }
  for (const id of CONFLICT_SIDE_BUTTON_IDS) setConflictEnabled(id, Boolean(r));
  const baseButton = document.getElementById('btn-accept-base');
  if (baseButton) {
    const noBase = Boolean(r) && r.has_base === false;
    baseButton.textContent = noBase ? CONFLICT_TEXT.deleteBaseLabel : CONFLICT_TEXT.baseLabel;
    baseButton.title = noBase ? CONFLICT_TEXT.deleteBaseTitle : CONFLICT_TEXT.baseTitle;
  }
  setConflictEnabled('btn-accept-both', Boolean(r) && !r.is_binary && !r.truncated
    && r.has_ours !== false && r.has_theirs !== false);
  setConflictEnabled('btn-mark-resolved', false);
  if (!r) {
    setConflictMessage('conflict-base', CONFLICT_TEXT.noRecord);
    setConflictEditor('', false);
    return;
  }
  if (r.is_binary) setConflictMessage('conflict-base', CONFLICT_TEXT.binaryBase);
  else if (r.has_base !== false) setConflictPane('conflict-base', conflictSideText(r, 'base'));
  else setConflictMessage('conflict-base', CONFLICT_TEXT.noBase);
  if (r.is_binary) {
    setConflictMessage('conflict-ours', CONFLICT_TEXT.binaryPane);
    setConflictMessage('conflict-theirs', CONFLICT_TEXT.binaryPane);
    setConflictEditor(CONFLICT_TEXT.binaryEditor, false);
    return;
  }
  if (r.truncated) {
    setConflictMessage('conflict-base', CONFLICT_TEXT.truncatedBase);
    setConflictEditor(CONFLICT_TEXT.truncatedEditor, false);
    return;
  }
  if (!file || !repo) return;
  setConflictEditor('', false);
  const sequence = ++conflictReadSequence;
  const current = () => S.repo === repo && S.conflictContents === r && S.selectedConflictFile === file
    && sequence === conflictReadSequence;
  try {
    const reply = await invoke('read_file', { path: file.path, expectedRepo: repo });
    if (!current()) return;
    if (reply && reply.truncated) {
      setConflictEditor(CONFLICT_TEXT.fileTooLong, false);
      return;
    }
    setConflictEditor(reply && typeof reply.content === 'string' ? reply.content : '', true);
    setConflictEnabled('btn-mark-resolved', true);
  } catch (err) {
    if (!current()) return;
    console.warn('[Ruvo] the conflicted file could not be read:', errorText(err));
    setConflictEditor(CONFLICT_TEXT.readFailed, true);
  }
}

// Typing in the result editor.
function onConflictResultInput() {
  pendingConflictDeletion = null;
  const r = conflictRecord();
  if (r && !r.is_binary) setConflictEnabled('btn-mark-resolved', true);
}

function withoutTrailingNewlines(text) {
  return text.replace(/[\r\n]+$/, '');
}

// Accept Ours, Base, Theirs or Both.
function conflictAccept(side) {
  const r = conflictRecord();
  const editor = document.getElementById('conflict-result');
  if (!r || !editor) return undefined;
  if (r.is_binary || r.truncated) {
    if (side === 'both') {
      toast(r.is_binary ? 'Both versions cannot be combined for a binary conflict'
        : 'This conflict is too large to combine in the editor; choose one complete side', true);
      return undefined;
    }
    return resolveConflictSide(side);
  }
  if (side !== 'both' && r['has_' + side] === false) {
    pendingConflictDeletion = side;
    setConflictEditor(CONFLICT_TEXT.deletes, true);
    setConflictEnabled('btn-mark-resolved', true);
    return undefined;
  }
  pendingConflictDeletion = null;
  const text = side === 'both'
    ? withoutTrailingNewlines(conflictSideText(r, 'ours')) + '\n' + withoutTrailingNewlines(conflictSideText(r, 'theirs')) + '\n'
    : conflictSideText(r, side);
  setConflictEditor(text, true);
  setConflictEnabled('btn-mark-resolved', true);
  return undefined;
}

// After a file was resolved: the next conflicted file, or the graph when none is left.
async function openNextConflictOrGraph(repo) {
  try {
    await callAction('loadStatus');
  } catch (err) {
    console.warn('[Ruvo] the status could not be reloaded:', errorText(err));
  }
  if (S.repo !== repo) return;
  const next = S.conflicts.find((c) => c && hasValue(c.path));
  if (!next) {
    backToGraphView();
    return;
  }
  await callAction('showConflictView', next);
  if (S.repo === repo) await renderConflictBase();
}

function resolveSideQuestion(record, path, side) {
  if (side === 'base' && record.has_base === false) {
    return 'The common ancestor did not contain ' + path + '. Accepting Base will delete this file. Continue?';
  }
  if (record.is_binary) return 'Resolve binary conflict ' + path + ' by taking the ' + side + ' version?';
  return 'Resolve large conflict ' + path + ' by taking the complete ' + side
    + ' version? The preview is truncated, but Git will preserve the full file from its index stage.';
}

// Takes one side's complete version from Git (binary and too-large conflicts).
async function resolveConflictSide(side) {
  const repo = S.repo;
  const file = S.selectedConflictFile;
  const r = conflictRecord();
  if (!repo || !file || !r) return;
  const path = file.path;
  if (!window.confirm(resolveSideQuestion(r, path, side)) || S.repo !== repo) return;
  progress('Resolving conflict side...');
  try {
    await invoke('resolve_conflict_side', { path, side, expectedRepo: repo });
    if (S.repo !== repo) return;
    toast('Resolved: ' + path + ' (' + side + ')');
    await openNextConflictOrGraph(repo);
  } catch (err) {
    if (S.repo === repo) toast('Failed to resolve conflict side: ' + errorText(err), true);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

// Writes the editor's text and stages the file, or deletes it through the chosen side.
async function markConflictResolved() {
  const repo = S.repo;
  const file = S.selectedConflictFile;
  if (!repo || !file) return;
  const path = file.path;
  const r = conflictRecord();
  if (r && r.is_binary) {
    toast('Choose a side to resolve this binary conflict', true);
    return;
  }
  if (r && r.truncated) {
    toast('Choose a side to resolve this large conflict without truncating it', true);
    return;
  }
  const editor = document.getElementById('conflict-result');
  progress('Marking resolved…');
  try {
    if (pendingConflictDeletion) {
      await invoke('resolve_conflict_side', { path, side: pendingConflictDeletion, expectedRepo: repo });
      pendingConflictDeletion = null;
    } else {
      const content = editor ? conflictEditorContent(editor) : '';
      await invoke('write_file', { path, content, expectedRepo: repo });
      if (S.repo !== repo) return;
      await invoke('stage_files', { paths: [path], expectedRepo: repo });
    }
    if (S.repo !== repo) return;
    toast('Resolved: ' + path);
    backToGraphView();
    try {
      await callAction('loadStatus');
    } catch (err) {
      console.warn('[Ruvo] the status could not be reloaded:', errorText(err));
    }
  } catch (err) {
    if (S.repo === repo) toast('Failed to mark resolved: ' + errorText(err), true);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

function conflictSummaryText(result) {
  if (typeof result === 'string') return result;
  if (result && typeof result === 'object' && typeof result.summary === 'string') return result.summary;
  return '';
}

async function abortConflictOperation() {
  const repo = S.repo;
  if (!repo) return;
  if (!window.confirm(CONFLICT_TEXT.abortQuestion) || S.repo !== repo) return;
  progress('Aborting Git operation...');
  try {
    const summary = conflictSummaryText(await invoke('abort_conflict_operation', { expectedRepo: repo }));
    if (S.repo !== repo) return;
    pendingConflictDeletion = null;
    backToGraphView();
    toast(summary);
    await refreshAfterGitMutation(repo, 'Aborting Git operation');
  } catch (err) {
    if (S.repo === repo) toast('Could not abort Git operation: ' + errorText(err), true);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

async function continueConflictOperation() {
  const repo = S.repo;
  if (!repo) return;
  progress('Continuing Git operation...');
  try {
    const summary = conflictSummaryText(await invoke('continue_conflict_operation', { expectedRepo: repo }));
    if (S.repo !== repo) return;
    pendingConflictDeletion = null;
    if (!(await refreshAfterGitMutation(repo, 'Continuing Git operation'))) return;
    const next = S.conflicts.find((c) => c && hasValue(c.path));
    if (next) {
      await callAction('showConflictView', next);
      if (S.repo !== repo) return;
      await renderConflictBase();
    } else {
      backToGraphView();
    }
    if (S.repo === repo) toast(summary);
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Could not continue Git operation: ' + errorText(err), true);
    try {
      await callAction('loadStatus');
    } catch (loadErr) {
      console.warn('[Ruvo] the status could not be reloaded:', errorText(loadErr));
    }
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

// Reloads the status and opens the first conflicted file, unless the repository changed.
async function openFirstConflict(expectedRepo) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || repo !== S.repo) return;
  try {
    await callAction('loadStatus');
  } catch (err) {
    console.warn('[Ruvo] the status could not be reloaded:', errorText(err));
  }
  if (S.repo !== repo) return;
  const first = S.conflicts.find((c) => c && hasValue(c.path));
  if (!first) return;
  await callAction('showConflictView', first);
  if (S.repo === repo) await renderConflictBase();
}

registerAction('renderConflictBase', renderConflictBase);
registerAction('onConflictResultInput', onConflictResultInput);
registerAction('conflictAccept', conflictAccept);
registerAction('resolveConflictSide', resolveConflictSide);
registerAction('markConflictResolved', markConflictResolved);
registerAction('abortConflictOperation', abortConflictOperation);
registerAction('continueConflictOperation', continueConflictOperation);

// ===========================================================================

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
registerAction('openFirstConflict', openFirstConflict);
