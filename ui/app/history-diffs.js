/*
 * history-diffs.js: the diffs the history shows (unified or side by side, per file or for a
 * whole commit) and a changed file's diff in the main view.
 */
/* exported renderUnifiedDiff, renderSingleFileDiff, renderSplitDiff, showFileDiffInMain, renderCommitDiff,
   fileCountText */
'use strict';

function statusWord(d) {
  return d.status ? String(d.status) : 'modified';
}

function diffFileHeader(d) {
  const header = makeElement('div', 'diff-file-hdr');
  const word = statusWord(d);
  header.appendChild(makeElement('span', 'status-badge ' + statusClass(word), word));
  header.appendChild(makeElement('span', 'path', d.path || ''));
  if (d.additions) header.appendChild(makeElement('span', 'diff-stat-add', '+' + d.additions));
  if (d.deletions) header.appendChild(makeElement('span', 'diff-stat-del', '-' + d.deletions));
  return header;
}

function lineClass(type) {
  if (type === 'add') return 'add';
  if (type === 'del') return 'del';
  return 'context';
}

function renderUnifiedDiff(d, container) {
  if (!d || !container) return;
  const file = makeElement('div', 'diff-file');
  file.appendChild(diffFileHeader(d));
  const hunks = Array.isArray(d.hunks) ? d.hunks : [];
  if (d.is_binary) {
    file.appendChild(makeElement('div', 'empty-state', 'Binary file'));
  } else if (hunks.length === 0) {
    file.appendChild(makeElement('div', 'empty-state', 'No diff available'));
  } else {
    for (const h of hunks) {
      const hunk = makeElement('div', 'diff-hunk');
      const hdr = makeElement('div', 'hunk-hdr');
      hdr.appendChild(makeElement('span', 'hunk-range', h.header ? diffLineText(h.header) : '@@'));
      hunk.appendChild(hdr);
      for (const line of Array.isArray(h.lines) ? h.lines : []) {
        const type = lineClass(line.line_type);
        const row = makeElement('div', 'diff-line ' + type);
        const number = hasValue(line.old_line_number) ? line.old_line_number
          : hasValue(line.new_line_number) ? line.new_line_number : '';
        row.appendChild(makeElement('span', 'ln', String(number)));
        row.appendChild(makeElement('span', 'sign', type === 'add' ? '+' : type === 'del' ? '-' : ' '));
        row.appendChild(makeElement('span', 'code', diffLineText(line.content)));
        hunk.appendChild(row);
      }
      file.appendChild(hunk);
    }
  }
  container.appendChild(file);
}

function renderSingleFileDiff(d, container) {
  if (!container) return;
  container.replaceChildren();
  renderUnifiedDiff(d, container);
}

function splitRow(type, number, text) {
  const row = makeElement('div', 'split-row ' + type);
  row.appendChild(makeElement('span', 'ln', number === null ? '' : String(number)));
  row.appendChild(makeElement('span', 'code', text));
  return row;
}

function renderSplitDiff(d, container) {
  if (!d || !container) return;
  const wrap = makeElement('div', 'split-diff');
  const oldPane = makeElement('div', 'split-pane');
  const newPane = makeElement('div', 'split-pane');
  oldPane.appendChild(makeElement('div', 'split-pane-hdr', 'Old (' + (d.old_path || d.path || '') + ')'));
  newPane.appendChild(makeElement('div', 'split-pane-hdr', 'New (' + (d.path || '') + ')'));
  for (const h of Array.isArray(d.hunks) ? d.hunks : []) {
    let oldNo = Number(h.old_start) || 0;
    let newNo = Number(h.new_start) || 0;
    for (const line of Array.isArray(h.lines) ? h.lines : []) {
      const text = diffLineText(line.content);
      if (line.line_type === 'context' || line.line_type === 'ctx') {
        oldPane.appendChild(splitRow('context', oldNo++, text));
        newPane.appendChild(splitRow('context', newNo++, text));
      } else if (line.line_type === 'del') {
        oldPane.appendChild(splitRow('del', oldNo++, text));
        newPane.appendChild(splitRow('empty', null, ''));
      } else if (line.line_type === 'add') {
        oldPane.appendChild(splitRow('empty', null, ''));
        newPane.appendChild(splitRow('add', newNo++, text));
      }
    }
  }
  wrap.append(oldPane, newPane);
  container.appendChild(wrap);
}

function renderCommitFileDiff(d, container) {
  if (S.diffDisplayMode === 'split' && !d.is_binary) renderSplitDiff(d, container);
  else renderUnifiedDiff(d, container);
}

// "1 file", "2 files".
function fileCountText(n) {
  return n + (n === 1 ? ' file' : ' files');
}

function diffContent() {
  return historyEl('diff-view-content');
}

function matchDiff(list, path) {
  const entries = Array.isArray(list) ? list : list && typeof list === 'object' ? [list] : [];
  return entries.find((d) => d && (d.path === path || d.old_path === path)) || null;
}

async function showFileDiffInMain(file) {
  if (!file || !hasValue(file.path)) return;
  const n = nextRequestNumber('history-file-diff');
  const repo = S.repo;
  const commit = S.selectedCommit;
  const commitHash = commit ? commit.hash : null;
  const main = historyEl('main-content');
  const current = () => isLatestRequest('history-file-diff', n) && S.repo === repo &&
    (S.selectedCommit ? S.selectedCommit.hash : null) === commitHash && (!main || main.dataset.view === 'diff');
  runAction('setMainView', 'diff');
  setHistoryText('diff-view-title', file.filename || String(file.path).split('/').pop());
  setHistoryText('diff-view-subtitle', file.path);
  const content = diffContent();
  if (content) showSkeletonRows(content, 8);
  try {
    if (commit) {
      const diffs = await invoke('get_diff', commitDiffArgs(commit, repo));
      if (!current() || !content) return;
      const d = matchDiff(diffs, file.path);
      content.replaceChildren();
      if (d) renderCommitFileDiff(d, content);
      else content.appendChild(makeElement('div', 'empty-state', 'No diff available'));
      return;
    }
    const section = file.status === 'staged' ? 'staged' : 'unstaged';
    setRepoData({ selectedFile: { path: file.path, section } });
    const staged = section === 'staged';
    let d = matchDiff(await invoke('get_working_diff', { staged, path: file.path, expectedRepo: repo }), file.path);
    if (!current()) return;
    if (!d) {
      d = matchDiff(await invoke('get_working_diff', { staged, expectedRepo: repo }), file.path);
      if (!current()) return;
    }
    if (!content) return;
    if (!d) {
      content.replaceChildren(makeElement('div', 'empty-state', 'No diff available'));
      return;
    }
    if (d.old_path === file.path && d.path && d.path !== file.path) {
      setRepoData({ selectedFile: { path: d.path, section } });
    }
    if (hasAction('renderDiffWithHunks')) {
      runAction('renderDiffWithHunks', d, content, { clear: true, current });
    } else {
      renderSingleFileDiff(d, content);
    }
  } catch (err) {
    if (!current() || !content) return;
    content.replaceChildren(makeElement('div', 'empty-state', 'Failed to load diff: ' + errorText(err)));
  }
}

function renderCommitDiff(commit) {
  const content = diffContent();
  if (!content || !commit) return;
  content.replaceChildren();
  const diffs = Array.isArray(S.currentCommitDiffs) ? S.currentCommitDiffs : [];
  if (diffs.length === 0) {
    content.appendChild(makeElement('div', 'empty-state', 'No changes in this commit'));
    return;
  }
  const selected = S.selectedChangesFile;
  const shown = selected ? diffs.filter((d) => d.path === selected.path || d.old_path === selected.path) : diffs;
  for (const d of shown) renderCommitFileDiff(d, content);
}

registerAction('showFileDiffInMain', showFileDiffInMain);
registerAction('renderCommitDiff', renderCommitDiff);
