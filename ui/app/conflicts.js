/*
 * conflicts.js: the conflict editor. showConflictView loads the sides of one
 * conflicted file; renderConflictBase completes the editor; the buttons resolve the
 * file and continue or abort the operation in progress.
 */
/* exported conflictOpenings, showConflictView, renderConflictBase, conflictAccept, resolveConflictSide,
   markConflictResolved, abortConflictOperation, continueConflictOperation, openFirstConflict */
'use strict';

function setConflictPane(id, text) {
  const el = document.getElementById(id);
  if (el) el.textContent = text;
}

function sidePaneText(record, side) {
  if (record.is_binary) return 'Binary content is not rendered as text.';
  const text = record[side];
  if (record['has_' + side] === false || typeof text !== 'string' || text === '') return '(no ' + side + ' version)';
  return text;
}

/*
 * How many times a conflict was opened so far. Whatever opens one by itself once a command and the refresh after it
 * are done (the first conflict after a merge stopped, the next one after Continue) counts first and gives way when the
 * count grew meanwhile: the user opened a conflict from the list while the page was refreshing and may be typing in it.
 */
function conflictOpenings() {
  return latestRequestNumber('conflict-load');
}

/*
 * Loads the sides of one conflicted file; the editor itself is completed by renderConflictBase. Resolves true when
 * this is still the conflict on show, so the caller completes it; false when another opening (or repository) took
 * its place, which completes the editor itself: completing it for this one too would clear what the user typed.
 */
async function showConflictView(fileOrPath) {
  const repo = S.repo;
  if (!repo) return false;
  const file = typeof fileOrPath === 'string' ? { path: fileOrPath } : fileOrPath;
  if (!file || !hasValue(file.path)) return false;
  const sequence = nextRequestNumber('conflict-load');
  setRepoData({ selectedConflictFile: file, conflictContents: null });
  setMainView('conflict');
  setConflictPane('conflict-file-name', file.path);
  setConflictPane('conflict-ours', 'Loading…');
  setConflictPane('conflict-theirs', 'Loading…');
  const editor = document.getElementById('conflict-result');
  if (editor) {
    editor.value = '';
    editor.disabled = true;
  }
  for (const id of ['btn-accept-ours', 'btn-accept-base', 'btn-accept-theirs', 'btn-accept-both', 'btn-mark-resolved']) {
    const button = document.getElementById(id);
    if (button) button.disabled = true;
  }
  const current = () => S.repo === repo && S.selectedConflictFile === file && isLatestRequest('conflict-load', sequence);
  try {
    const record = await invoke('get_conflict_contents', { path: file.path, expectedRepo: repo });
    if (!current()) return false;
    const r = record && typeof record === 'object' ? record : {};
    setRepoData({ conflictContents: r });
    setConflictPane('conflict-ours', sidePaneText(r, 'ours'));
    setConflictPane('conflict-theirs', sidePaneText(r, 'theirs'));
  } catch (err) {
    if (!current()) return false;
    setRepoData({ conflictContents: null });
    setConflictPane('conflict-ours', 'Failed to load conflict: ' + errorText(err));
    setConflictPane('conflict-theirs', '');
    toast('Failed to load conflict contents: ' + errorText(err), true);
  }
  return true;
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
// The panes back to file text and the side buttons as record `r` allows (Mark Resolved waits for the editor).
function resetConflictControls(r) {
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
}

async function renderConflictBase() {
  pendingConflictDeletion = null;
  const r = conflictRecord();
  const file = S.selectedConflictFile;
  const repo = S.repo;
  resetConflictControls(r);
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
  const sequence = nextRequestNumber('conflict-read');
  const current = () => S.repo === repo && S.conflictContents === r && S.selectedConflictFile === file
    && isLatestRequest('conflict-read', sequence);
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

// After a file was resolved: the next conflicted file, or the graph when none is left, unless a conflict was
// opened since `opened` (a conflictOpenings count).
async function openNextConflictOrGraph(repo, opened) {
  try {
    await callAction('loadStatus');
  } catch (err) {
    console.warn('[Ruvo] the status could not be reloaded:', errorText(err));
  }
  if (S.repo !== repo || conflictOpenings() !== opened) return;
  const next = S.conflicts.find((c) => c && hasValue(c.path));
  if (!next) {
    backToGraphView();
    return;
  }
  if (await callAction('showConflictView', next) && S.repo === repo) await renderConflictBase();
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
  const opened = conflictOpenings();
  progress('Resolving conflict side...');
  try {
    await invoke('resolve_conflict_side', { path, side, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Resolved: ' + path + ' (' + side + ')');
    await openNextConflictOrGraph(repo, opened);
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
    hideProgress();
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
  const text = typeof result === 'string' ? result
    : result && typeof result === 'object' && typeof result.summary === 'string' ? result.summary : '';
  // git's report of the commit it made opens with "[<branch> (root-commit) <id>] <subject>"; its date and file
  // counts after that line are left out.
  const made = /^\[(.+?)(?: \(root-commit\))? ([0-9a-f]{7,40})\] (.*)$/.exec(text.trim().split('\n')[0]);
  return made ? 'Committed ' + made[2] + ' on ' + made[1] + ': ' + made[3] : text;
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
    hideProgress();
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
  const opened = conflictOpenings();
  // A prepared message the user edited in the commit form is what git commits, as an edited MERGE_MSG would be.
  const message = runAction('editedOperationMessage', repo);
  const args = typeof message === 'string' ? { message, expectedRepo: repo } : { expectedRepo: repo };
  progress('Continuing Git operation...');
  try {
    const summary = conflictSummaryText(await invoke('continue_conflict_operation', args));
    if (S.repo !== repo) return;
    pendingConflictDeletion = null;
    if (typeof message === 'string') runAction('clearCommittedOperationMessage', repo, message);
    if (!(await refreshAfterGitMutation(repo, 'Continuing Git operation'))) return;
    // A conflict the user opened while the page refreshed stays on screen.
    if (conflictOpenings() === opened) {
      const next = S.conflicts.find((c) => c && hasValue(c.path));
      if (!next) backToGraphView();
      else if (await callAction('showConflictView', next) && S.repo === repo) await renderConflictBase();
    }
    if (S.repo === repo) toast(summary);
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Could not continue Git operation: ' + errorText(err));
    try {
      await callAction('loadStatus');
    } catch (loadErr) {
      console.warn('[Ruvo] the status could not be reloaded:', errorText(loadErr));
    }
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

/*
 * Reloads the status and opens the first conflicted file, unless the repository changed or a conflict was opened
 * since `opened`: the conflictOpenings count the caller took before its command (by default, now).
 */
async function openFirstConflict(expectedRepo, opened = conflictOpenings()) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || repo !== S.repo) return;
  try {
    await callAction('loadStatus');
  } catch (err) {
    console.warn('[Ruvo] the status could not be reloaded:', errorText(err));
  }
  if (S.repo !== repo || conflictOpenings() !== opened) return;
  const first = S.conflicts.find((c) => c && hasValue(c.path));
  if (!first) return;
  if (await callAction('showConflictView', first) && S.repo === repo) await renderConflictBase();
}

registerAction('showConflictView', showConflictView);
registerAction('renderConflictBase', renderConflictBase);
registerAction('onConflictResultInput', onConflictResultInput);
registerAction('conflictAccept', conflictAccept);
registerAction('resolveConflictSide', resolveConflictSide);
registerAction('markConflictResolved', markConflictResolved);
registerAction('abortConflictOperation', abortConflictOperation);
registerAction('continueConflictOperation', continueConflictOperation);
registerAction('openFirstConflict', openFirstConflict);
