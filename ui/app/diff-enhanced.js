/*
 * diff-enhanced.js: working-tree diffs with file, hunk and line actions.
 *
 * One file view per drawn file diff. It remembers the repository, the side ("staged" or
 * "unstaged") and the diff it was drawn from, so every action sends the hunk exactly as
 * the backend gave it, for the side and the repository on screen. After each action the
 * status and the shown diff are reloaded, so line indices always match the screen.
 */
/* exported renderDiffWithHunks, renderDiff, renderHistoryDiff, refreshCurrentDiffView, stageHunk, discardHunk,
   toggleLineStage, discardDiffLine, stripLineEnd, newFilePreviewHunks */
'use strict';

const DIFF_VIEW_ID = 'diff-view-content';
const NEW_FILE_STATUSES = ['added', 'untracked'];
// Patches for these would have to carry a rename, a copy or a mode change: whole files only.
const WHOLE_FILE_STATUSES = ['renamed', 'copied', 'typechanged'];
const DISCARD_LINE_PREVIEW = 100;

// A line's text without its terminator (CR LF, LF or CR): the backend keeps the line end in `content`.
function stripLineEnd(content) {
  const text = typeof content === 'string' ? content : '';
  if (text.endsWith('\r\n')) return text.slice(0, -2);
  if (text.endsWith('\n') || text.endsWith('\r')) return text.slice(0, -1);
  return text;
}

function baseName(path) {
  const text = String(path);
  return text.slice(text.lastIndexOf('/') + 1);
}

function resolveContainer(container) {
  if (container instanceof Element) return container;
  return document.getElementById(hasValue(container) ? String(container) : DIFF_VIEW_ID);
}

function selectedSide() {
  return S.selectedFile && S.selectedFile.section === 'staged' ? 'staged' : 'unstaged';
}

// ---------------------------------------------------------------------------
// New-file preview

/*
 * An added or untracked file whose diff came without hunks is shown from its content:
 * one hunk of added lines. Each line keeps its "\n" (a last line without one has none),
 * as a real diff line would, so staging it writes the same bytes.
 */
function newFilePreviewHunks(content) {
  const text = String(content);
  const parts = text.split('\n');
  if (parts[parts.length - 1] === '') parts.pop();
  const lines = parts.map((line, i) => ({
    line_type: 'add',
    content: i < parts.length - 1 || text.endsWith('\n') ? line + '\n' : line,
    old_line_number: null,
    new_line_number: i + 1,
  }));
  return [{
    old_start: 0,
    old_lines: 0,
    new_start: 1,
    new_lines: lines.length,
    header: '@@ -0,0 +1,' + lines.length + ' @@',
    lines,
  }];
}

// { hunks, truncated } for a new file; a failed, binary or cut read gives no hunks.
async function loadNewFilePreview(path, repo) {
  try {
    const file = await invoke('read_file', { path, expectedRepo: repo });
    if (!file || typeof file !== 'object' || file.is_binary === true || typeof file.content !== 'string') {
      return { hunks: [], truncated: false };
    }
    if (file.truncated === true) return { hunks: [], truncated: true };
    return { hunks: newFilePreviewHunks(file.content), truncated: false };
  } catch (err) {
    console.warn('[Ruvo] new file preview could not be read:', errorText(err));
    return { hunks: [], truncated: false };
  }
}

// ---------------------------------------------------------------------------
// Drawing

/*
 * Draws one file diff or a list of them. `containerId` may be an id or the element;
 * the third argument may be the options object itself ({ clear, expectedRepo,
 * isCurrentRequest }). Drawing stops once the repository changed or the caller's
 * request is no longer current.
 */
async function renderDiffWithHunks(diff, containerId = DIFF_VIEW_ID, clearContainer = true, options = {}) {
  let opts = options && typeof options === 'object' ? options : {};
  let clear = clearContainer;
  if (clearContainer && typeof clearContainer === 'object') {
    opts = clearContainer;
    clear = clearContainer.clear !== false;
  }
  const container = resolveContainer(containerId);
  if (!container) return;
  const repo = hasValue(opts.expectedRepo) ? opts.expectedRepo : S.repo;
  const current = typeof opts.isCurrentRequest === 'function' ? opts.isCurrentRequest
    : typeof opts.current === 'function' ? opts.current : () => true;
  const live = () => S.repo === repo && current() !== false;
  const side = opts.side === 'staged' || opts.side === 'unstaged' ? opts.side : selectedSide();
  const files = (Array.isArray(diff) ? diff : diff ? [diff] : []).filter((d) => d && typeof d === 'object');
  if (files.length === 0) {
    if (clear !== false) container.replaceChildren(opsEmptyState('No changes to display'));
    return;
  }
  if (clear !== false) container.replaceChildren();
  for (const file of files) {
    if (!live()) return;
    const view = await buildFileView(file, repo, side, live);
    if (!view || !live()) return;
    container.appendChild(view);
  }
}

function renderDiff(diff) {
  return renderDiffWithHunks(diff, DIFF_VIEW_ID, true);
}

// Appends to the diff view (the combined view of all uncommitted changes draws file by file).
function renderHistoryDiff(diff, clearContainer = false, options) {
  if (clearContainer instanceof Element || typeof clearContainer === 'string') {
    const opts = options && typeof options === 'object' ? options : {};
    return renderDiffWithHunks(diff, clearContainer, opts.clear === true, opts);
  }
  return renderDiffWithHunks(diff, DIFF_VIEW_ID, clearContainer === true, options);
}

function partialActionsAllowed(file) {
  return file.preview_truncated !== true && !hasValue(file.old_path) && !WHOLE_FILE_STATUSES.includes(file.status);
}

function fileHeader(file, status) {
  const header = makeElement('div', 'diff-file-hdr');
  const badge = makeElement('span', 'status-badge wide ' + statusClass(status), status);
  const path = makeElement('span', 'path', file.path);
  path.title = hasValue(file.old_path) ? file.old_path + ' → ' + file.path : file.path;
  header.append(badge, path);
  return header;
}

// Builds the element of one file diff; null when the repository changed while its preview loaded.
async function buildFileView(diff, repo, side, live) {
  const status = hasValue(diff.status) ? String(diff.status) : 'modified';
  let file = Object.assign({}, diff, { status, hunks: Array.isArray(diff.hunks) ? diff.hunks : [] });
  const box = makeElement('div', 'diff-file');
  box.dataset.path = String(file.path);
  box.dataset.section = side;
  if (file.is_binary === true) {
    const header = fileHeader(file, status);
    header.append(makeElement('span', 'diff-binary', 'Binary file'));
    box.append(header);
    return box;
  }
  const isNew = NEW_FILE_STATUSES.includes(status);
  if (file.hunks.length === 0 && isNew && repo) {
    const preview = await loadNewFilePreview(file.path, repo);
    if (!live()) return null;
    file = Object.assign(file, { hunks: preview.hunks, preview_truncated: file.preview_truncated === true || preview.truncated });
  }
  const partial = partialActionsAllowed(file);
  const view = { file, repo, side, isNew, partial };

  const header = fileHeader(file, status);
  if (Number(file.additions) > 0) header.append(makeElement('span', 'diff-stat-add', '+' + file.additions));
  if (Number(file.deletions) > 0) header.append(makeElement('span', 'diff-stat-del', '-' + file.deletions));
  header.append(fileActions(view));
  box.append(header);

  if (!partial) {
    box.append(makeElement('div', 'diff-note', file.preview_truncated === true
      ? 'Diff preview is truncated; line and hunk actions are disabled. Use the file actions above to operate on the complete file.'
      : 'Partial actions are unavailable for this ' + status + ' change. Use the file actions above or the Changes list.'));
  }
  if (file.hunks.length === 0) {
    box.append(makeElement('div', 'diff-note', file.preview_truncated === true
      ? 'File preview is truncated; use Stage File to stage the complete file.' : 'No diff available for this file'));
    return box;
  }
  file.hunks.forEach((hunk, index) => box.append(hunkView(view, hunk, index)));
  return box;
}

function fileActions(view) {
  const { side, isNew } = view;
  const actions = makeElement('div', 'file-actions-inline');
  const run = (kind) => () => runFileAction(view, kind);
  if (side === 'staged') {
    if (isNew) actions.append(makeButton('Unstage File', 'btn btn-xs', run('unstage')));
    else {
      actions.append(makeButton('Stage All', 'btn btn-xs', run('stage'), { title: 'Stage all changes in this file' }));
      actions.append(makeButton('Unstage All', 'btn btn-xs', run('unstage'), { title: 'Unstage all changes in this file' }));
    }
  } else if (isNew) {
    actions.append(makeButton('Stage File', 'btn btn-xs', run('stage')));
    actions.append(makeButton('Discard', 'btn btn-xs btn-danger-ghost', run('discard')));
  } else {
    actions.append(makeButton('Stage All', 'btn btn-xs', run('stage'), { title: 'Stage all changes in this file' }));
    actions.append(makeButton('Discard All', 'btn btn-xs btn-danger-ghost', run('discard'), { title: 'Discard all changes in this file' }));
  }
  return actions;
}

function isChangedLine(line) {
  return Boolean(line) && (line.line_type === 'add' || line.line_type === 'del');
}

function hunkView(view, hunk, index) {
  const { file, repo, side, isNew, partial } = view;
  const staged = side === 'staged';
  const box = makeElement('div', 'diff-hunk');
  const header = makeElement('div', 'hunk-hdr');
  header.append(makeElement('span', 'badge side-badge ' + side, side),
    makeElement('span', 'hunk-range', hasValue(hunk && hunk.header) ? String(hunk.header) : '@@'));
  const lines = hunk && Array.isArray(hunk.lines) ? hunk.lines : [];
  if (partial && !isNew && lines.some(isChangedLine)) {
    const actions = makeElement('div', 'hunk-actions');
    actions.append(makeButton(staged ? 'Unstage Hunk' : 'Stage Hunk', 'btn btn-xs', () => stageHunk(index, file, side, repo)));
    if (!staged) {
      actions.append(makeButton('Discard Hunk', 'btn btn-xs btn-danger-ghost', () => discardHunk(index, file, repo)));
    }
    header.append(actions);
  }
  box.append(header);
  lines.forEach((line, lineIndex) => box.append(lineView(view, hunk, line, lineIndex)));
  return box;
}

function lineView(view, hunk, line, lineIndex) {
  const { file, repo, side, partial } = view;
  const type = line && (line.line_type === 'add' || line.line_type === 'del') ? line.line_type : 'context';
  const row = makeElement('div', 'diff-line ' + type);
  const number = line && line.old_line_number !== null && line.old_line_number !== undefined ? line.old_line_number
    : line && line.new_line_number !== null && line.new_line_number !== undefined ? line.new_line_number : '';
  const sign = type === 'add' ? '+' : type === 'del' ? '−' : ' ';
  const code = makeElement('span', 'code', stripLineEnd(line && line.content));
  if (partial && type !== 'context') {
    const staged = side === 'staged';
    row.classList.add('line-selectable');
    if (staged) row.classList.add('staged');
    row.title = staged ? 'Click to unstage this line' : 'Click to stage this line';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'line-cb';
    box.checked = staged;
    box.setAttribute('aria-label', row.title);
    box.addEventListener('click', (event) => {
      event.stopPropagation();
      event.preventDefault();
      toggleLineStage(file.path, hunk, lineIndex, staged, repo);
    });
    row.append(box);
    row.addEventListener('click', () => toggleLineStage(file.path, hunk, lineIndex, staged, repo));
    if (!staged) {
      row.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        showLineMenu(event, file.path, hunk, lineIndex, repo);
      });
    }
  } else if (partial) {
    // Context lines keep the selection boxes' column so the numbers line up.
    row.append(makeElement('span', 'line-cb-space'));
  }
  row.append(makeElement('span', 'ln', String(number)), makeElement('span', 'sign', sign), code);
  return row;
}

function showLineMenu(event, path, hunk, lineIndex, repo) {
  const menu = document.getElementById('ctx-menu');
  if (!menu || S.repo !== repo) return;
  const items = menu.querySelector('.ctx-items') || menu;
  items.replaceChildren();
  appendContextMenuItem(items, 'Discard this line', () => discardDiffLine(path, hunk, lineIndex, repo), { danger: true });
  positionContextMenu(menu, event);
}

// ---------------------------------------------------------------------------
// Actions

// Reloads the status, then (still the same repository) the shown diff.
// The whole working-directory view is redrawn by the status load itself.
async function reloadAfterAction(repo) {
  const overview = runAction('workingOverviewShown') === true;
  try {
    await callAction('loadStatus');
  } catch (err) {
    console.warn('[Ruvo] status reload failed:', errorText(err));
  }
  if (S.repo === repo && !overview) await refreshCurrentDiffView();
}

async function runFileAction(view, kind) {
  const { file, repo } = view;
  const paths = [...new Set([file.old_path, file.path].filter((p) => hasValue(p)))];
  if (kind === 'discard' && !confirmDiscardAction('Discard all changes in "' + file.path + '"? This cannot be undone.')) return;
  const command = kind === 'stage' ? 'stage_files' : kind === 'unstage' ? 'unstage_files' : 'discard_changes';
  try {
    await invoke(command, { paths, expectedRepo: repo });
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Failed: ' + errorText(err), true);
    if (kind === 'discard') await reloadAfterAction(repo);
    return;
  }
  if (S.repo !== repo) return;
  if (kind === 'stage') toast(view.isNew ? 'Staged: ' + baseName(file.path) : 'All changes staged');
  else if (kind === 'unstage') toast('All changes unstaged');
  else toast('Discarded: ' + baseName(file.path));
  await reloadAfterAction(repo);
}

async function stageHunk(hunkIndex, diff, side, expectedRepo) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || S.repo !== repo) return;
  const hunk = diff && Array.isArray(diff.hunks) ? diff.hunks[hunkIndex] : undefined;
  if (!hunk) {
    toast('No hunk to stage', true);
    return;
  }
  const isStaged = side === 'staged' || selectedSide() === 'staged';
  try {
    await invoke('stage_hunk', { path: diff.path, hunk, isStaged, expectedRepo: repo });
    if (S.repo !== repo) return;
    toast(isStaged ? 'Hunk unstaged' : 'Hunk staged');
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Failed to stage hunk: ' + errorText(err), true);
  }
  // Also after a refusal: the file changed under the view, and the reload brings it back in line.
  await reloadAfterAction(repo);
}

async function discardHunk(hunkIndex, diff, expectedRepo) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || S.repo !== repo) return;
  const hunk = diff && Array.isArray(diff.hunks) ? diff.hunks[hunkIndex] : undefined;
  if (!hunk) {
    toast('No hunk to discard', true);
    return;
  }
  if (!confirmDiscardAction('Discard changes in this hunk? This cannot be undone.')) return;
  if (S.repo !== repo) return;
  try {
    await invoke('discard_hunk', { path: diff.path, hunk, expectedRepo: repo });
    if (S.repo !== repo) return;
    toast('Hunk discarded');
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Failed to discard hunk: ' + errorText(err), true);
  }
  await reloadAfterAction(repo);
}

async function toggleLineStage(path, hunk, lineIndex, isViewingStaged, expectedRepo) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || S.repo !== repo || !hunk) return;
  const isStaged = isViewingStaged === true;
  try {
    await invoke('stage_lines', { path, hunk, lineIndices: [lineIndex], isStaged, expectedRepo: repo });
    if (S.repo !== repo) return;
    toast(isStaged ? 'Line unstaged' : 'Line staged');
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Failed to toggle line: ' + errorText(err), true);
  }
  await reloadAfterAction(repo);
}

async function discardDiffLine(path, hunk, lineIndex, expectedRepo) {
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || S.repo !== repo || !hunk) return;
  const line = Array.isArray(hunk.lines) ? hunk.lines[lineIndex] : null;
  const text = stripLineEnd(line && line.content).trim();
  let question = 'Discard this line from the working tree?';
  if (text !== '') question += '\n\n' + text.slice(0, DISCARD_LINE_PREVIEW);
  if (!confirmDiscardAction(question)) return;
  if (S.repo !== repo) return;
  try {
    await invoke('discard_lines', { path, hunk, lineIndices: [lineIndex], expectedRepo: repo });
    if (S.repo !== repo) return;
    toast('Line discarded');
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Failed to discard line: ' + errorText(err), true);
  }
  await reloadAfterAction(repo);
}

// ---------------------------------------------------------------------------
// Reloading the shown diff

function matchingDiff(list, path) {
  const files = Array.isArray(list) ? list : [];
  return files.find((d) => d && (d.path === path || d.old_path === path)) || null;
}

async function refreshCurrentDiffView() {
  const selected = S.selectedFile;
  if (!selected || !hasValue(selected.path)) return;
  const repo = S.repo;
  const path = selected.path;
  const section = selected.section === 'staged' ? 'staged' : 'unstaged';
  const same = () => S.repo === repo && Boolean(S.selectedFile) && S.selectedFile.path === path &&
    (S.selectedFile.section === 'staged' ? 'staged' : 'unstaged') === section;
  let list;
  try {
    list = await invoke('get_working_diff', { staged: section === 'staged', path, expectedRepo: repo });
  } catch (err) {
    if (same()) console.warn('[Ruvo] the diff could not be reloaded:', errorText(err));
    return;
  }
  if (!same()) return;
  const file = matchingDiff(list, path);
  await renderDiffWithHunks(file, DIFF_VIEW_ID, true, { expectedRepo: repo, isCurrentRequest: same, side: section });
}

// ---------------------------------------------------------------------------
// Showing a file of the changes list (until the history view provides its own)

async function showWorkingFileDiff(file) {
  if (!file || !hasValue(file.path)) return;
  const n = nextRequestNumber('file-diff');
  const repo = S.repo;
  const section = file.status === 'staged' ? 'staged' : 'unstaged';
  const current = () => isLatestRequest('file-diff', n) && S.repo === repo;
  runAction('setMainView', 'diff');
  set('diff-view-title', hasValue(file.filename) ? file.filename : baseName(file.path));
  set('diff-view-subtitle', file.path);
  setRepoData({ selectedFile: Object.assign({}, S.selectedFile, { path: file.path, section }) });
  try {
    const list = await invoke('get_working_diff', { staged: section === 'staged', path: file.path, expectedRepo: repo });
    if (!current()) return;
    await renderDiffWithHunks(matchingDiff(list, file.path), DIFF_VIEW_ID, true,
      { expectedRepo: repo, isCurrentRequest: current, side: section });
  } catch (err) {
    if (!current()) return;
    const box = document.getElementById(DIFF_VIEW_ID);
    if (box) box.replaceChildren(opsEmptyState('Failed to load diff: ' + errorText(err)));
  }
}

if (!hasAction('showFileDiffInMain')) registerAction('showFileDiffInMain', showWorkingFileDiff);
registerAction('renderDiffWithHunks', renderDiffWithHunks);
registerAction('renderDiff', renderDiff);
registerAction('renderHistoryDiff', renderHistoryDiff);
registerAction('refreshCurrentDiffView', refreshCurrentDiffView);
