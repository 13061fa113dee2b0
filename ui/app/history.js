/*
 * history.js: history paging, commit details, diffs, the Files and Blame tabs and the commit menu.
 *
 * Every request notes the repository (and a request number) before its first call
 * and drops its reply when either changed meanwhile, so a late reply never paints
 * another repository's data.
 */
/* exported historyEl, shortHash, loadCommits, loadMoreCommits, updateLoadMoreButton, preloadCommitAvatars,
   showCommitChanges, renderChangesFileList, selectChangesFile, selectHistoryFile, renderUnifiedDiff,
   renderSingleFileDiff, renderSplitDiff, showFileDiffInMain, renderCommitDiff, renderCommitFiles, renderCommitBlame,
   verifySelectedCommitSignature, showUncommittedChanges, checkoutCommit, showCommitContextMenu */
'use strict';

let commitGraphRepoPath = null;
const loadMoreCommitsPromises = new Map();

const RESET_PROMPT = 'Reset modes: soft keeps changes staged, mixed keeps them unstaged, hard resets tracked files. ' +
  'Every mode moves HEAD to the selected commit. Untracked files are usually preserved, but files blocking the ' +
  'target tree may be overwritten or removed.';
const HARD_RESET_CONFIRM = 'Hard reset moves HEAD and discards staged and tracked working-tree changes. Untracked ' +
  'files are usually preserved, but files blocking the target tree may be overwritten or removed. Continue?';

function historyEl(id) {
  return document.getElementById(id);
}

function setHistoryText(id, text) {
  const el = historyEl(id);
  if (el) el.textContent = text;
}

// The full text of a line that may end in an ellipsis, shown on hover.
function setHistoryTitle(id, text) {
  const el = historyEl(id);
  if (el) el.title = text;
}

function showHistoryEl(id, shown) {
  const el = historyEl(id);
  if (el) el.classList.toggle('hidden', !shown);
}

function commitTitle(commit) {
  return String((commit && commit.message) || '').split('\n')[0];
}

function shortHash(hash) {
  return String(hash || '').slice(0, 7);
}

function historySearchText() {
  const field = historyEl('history-search');
  return field ? field.value : '';
}

// A diff line's text without its line end.
function diffLineText(content) {
  return String(content === undefined || content === null ? '' : content).replace(/\r?\n$/, '');
}

// ---------------------------------------------------------------------------
// Paging

function forgetHistory(repo) {
  commitGraphRepoPath = repo;
  setRepoData({ commits: [], commitsExhausted: true, commitsVersion: S.commitsVersion + 1 });
  runAction('renderGraph');
  runAction('renderCommitSearchResults', '');
}

function setGraphSkeletonShown(shown) {
  const box = historyEl('graph-skeleton');
  if (!box) return;
  if (shown) renderGraphSkeleton();
  box.classList.toggle('hidden', !shown);
}

async function loadCommits() {
  const n = nextRequestNumber('commit-graph');
  const repo = S.repo;
  if (!repo) {
    forgetHistory(null);
    updateLoadMoreButton();
    return;
  }
  const switched = repo !== commitGraphRepoPath;
  if (switched) {
    runAction('keepGraphPlace');
    forgetHistory(repo);
  }
  updateLoadMoreButton();
  if (S.commits.length === 0) setGraphSkeletonShown(true);
  const limit = S.commitLimit;
  try {
    const page = await invoke('get_commit_graph', { offset: 0, limit, expectedRepo: repo });
    if (!isLatestRequest('commit-graph', n) || S.repo !== repo) return;
    const commits = Array.isArray(page) ? page : [];
    setRepoData({ commits, commitsExhausted: commits.length < limit, commitsVersion: S.commitsVersion + 1 });
    preloadCommitAvatars(commits);
    runAction('renderGraph');
    runAction('placeGraphAfterReload', switched);
    if (hasAction('showHeadLabel')) runAction('showHeadLabel');
    runAction('renderCommitSearchResults', historySearchText());
    updateLoadMoreButton();
    runAction('refreshAmendAvailability');
  } catch (err) {
    console.warn('[Ruvo] the commit graph could not be loaded:', errorText(err));
  } finally {
    if (isLatestRequest('commit-graph', n) && S.repo === repo) setGraphSkeletonShown(false);
  }
}

function loadMoreCommits() {
  const repo = S.repo;
  if (!repo) return Promise.resolve();
  const running = loadMoreCommitsPromises.get(repo);
  if (running) return running;
  const firstPage = latestRequestNumber('commit-graph');
  const limit = S.commitLimit;
  const task = (async () => {
    const button = historyEl('btn-load-more-commits');
    if (button) {
      button.disabled = true;
      button.textContent = 'Loading…';
    }
    progress('Loading older commits...');
    try {
      const last = S.commits[S.commits.length - 1];
      const args = { limit, expectedRepo: repo };
      if (last && last.hash) args.afterHash = last.hash;
      const page = await invoke('get_commit_graph', args);
      if (S.repo !== repo || !isLatestRequest('commit-graph', firstPage)) return;
      const older = Array.isArray(page) ? page : [];
      setRepoData({
        commits: S.commits.concat(older),
        commitsExhausted: older.length < limit,
        commitsVersion: S.commitsVersion + 1,
      });
      preloadCommitAvatars(older);
      runAction('renderGraph');
      runAction('renderCommitSearchResults', historySearchText());
      updateLoadMoreButton();
    } catch (err) {
      if (S.repo === repo) toast('Could not load older history: ' + errorText(err), true);
    } finally {
      if (S.repo === repo) hideProgress();
    }
  })();
  loadMoreCommitsPromises.set(repo, task);
  updateLoadMoreButton();
  return task.finally(() => {
    if (loadMoreCommitsPromises.get(repo) === task) loadMoreCommitsPromises.delete(repo);
    updateLoadMoreButton();
  });
}

function updateLoadMoreButton() {
  const button = historyEl('btn-load-more-commits');
  if (!button) return;
  button.classList.toggle('hidden', !(S.commits.length > 0 && !S.commitsExhausted));
  const loading = Boolean(S.repo) && loadMoreCommitsPromises.has(S.repo);
  button.disabled = loading;
  button.textContent = loading ? 'Loading…' : 'Load more commits';
}

function preloadCommitAvatars(commits) {
  const seen = new Map();
  for (const c of Array.isArray(commits) ? commits : []) {
    if (c && c.email && !seen.has(c.email)) seen.set(c.email, c.author);
  }
  for (const [email, author] of seen) {
    const url = getAvatarUrl(email, author);
    if (!url || AvatarCache.has(email)) continue;
    const img = new Image();
    img.crossOrigin = 'anonymous';
    AvatarCache.set(email, img);
    img.onload = () => {
      AvatarCache.set(email, img);
      runAction('scheduleGraphRender');
    };
    img.onerror = () => AvatarCache.set(email, 'failed');
    img.src = url;
  }
}

// ---------------------------------------------------------------------------
// Opening a commit

function setChangesPanelMode(committed) {
  const panel = historyEl('unified-changes-panel');
  if (panel) panel.dataset.mode = committed ? 'committed' : 'uncommitted';
  showHistoryEl('changes-view-tabs', true);
  showHistoryEl('commit-files-section', committed);
  for (const id of ['unstaged-section', 'staged-section', 'conflicts-section', 'commit-form']) showHistoryEl(id, !committed);
  showHistoryEl('btn-copy-sha', committed);
  showHistoryEl('btn-checkout-commit', committed);
}

// The working directory's counts, wherever it is shown: the changes panel in its uncommitted mode, and the main
// diff view while it shows the working directory. Called again after every status load.
function showWorkingStats() {
  const panel = historyEl('unified-changes-panel');
  if (panel && panel.dataset.mode === 'committed') return;
  const stats = S.staged.length + ' staged • ' + S.unstaged.length + ' unstaged';
  setHistoryText('changes-stats', stats);
  const title = historyEl('diff-view-title');
  if (!S.selectedCommit && title && title.textContent === 'Working Directory') setHistoryText('diff-view-subtitle', stats);
}

function showAuthorAvatar(commit) {
  const box = historyEl('changes-avatar');
  if (!box) return;
  const url = getAvatarUrl(commit.email, commit.author);
  const cached = commit.email ? AvatarCache.get(commit.email) : undefined;
  if (url && cached && cached !== 'failed' && cached.complete && cached.naturalWidth > 0) {
    const img = document.createElement('img');
    img.src = cached.src;
    img.alt = '';
    box.replaceChildren(img);
    box.style.background = '';
    return;
  }
  const initials = makeElement('span', 'avatar-initials', getInitials(commit.author));
  initials.style.fontSize = '12px';
  initials.style.fontWeight = '600';
  initials.style.color = 'var(--text-inv)';
  box.replaceChildren(initials);
  box.style.background = stringToColor(commit.author);
}

function showAssistantAvatar() {
  const box = historyEl('changes-avatar');
  if (!box) return;
  box.replaceChildren(makeIcon('icons/status/ai.svg'));
  box.style.background = 'var(--accent-dim)';
}

function formatCommitDate(timestamp) {
  const t = Number(timestamp);
  return Number.isFinite(t) ? new Date(t * 1000).toLocaleString() : '';
}

async function showCommitChanges(commit) {
  if (!commit || !commit.hash) return;
  const n = nextRequestNumber('commit-changes');
  const repo = S.repo;
  const current = () => isLatestRequest('commit-changes', n) && S.repo === repo &&
    Boolean(S.selectedCommit) && S.selectedCommit.hash === commit.hash;
  setRepoData({ selectedCommit: commit, selectedChangesFile: null });
  runAction('setMainView', 'diff');
  const title = commitTitle(commit);
  setHistoryText('diff-view-title', title);
  setHistoryText('changes-hdr-title', title);
  const subtitle = (commit.short_hash || shortHash(commit.hash)) + ' • ' + (commit.author || '') + ' • ' + relTime(commit.timestamp);
  setHistoryText('diff-view-subtitle', subtitle);
  setHistoryText('changes-stats', subtitle);
  setChangesPanelMode(true);

  const signature = historyEl('commit-signature-status');
  if (signature) {
    signature.textContent = '';
    signature.classList.add('hidden');
    signature.classList.remove('signature-valid', 'signature-invalid');
  }
  setHistoryText('commit-info-author', (commit.author || '') + ' <' + (commit.email || '') + '>');
  setHistoryText('commit-info-date', formatCommitDate(commit.timestamp));
  setHistoryText('commit-info-sha', commit.hash);
  setHistoryTitle('commit-info-sha', commit.hash);
  const parents = Array.isArray(commit.parents) ? commit.parents : [];
  setHistoryText('commit-info-parent', parents.length > 0 ? parents.map(shortHash).join(', ') : '(root commit)');
  setHistoryTitle('commit-info-parent', parents.join('\n'));
  setHistoryText('commit-info-files', '-');
  showAuthorAvatar(commit);

  await loadCommitFiles(commit, current);
  if (!current()) return;
  if (!S.selectedChangesFile && S.currentCommitFiles.length > 0) setRepoData({ selectedChangesFile: S.currentCommitFiles[0] });
  setTimeout(markActiveChangesFile, 0);
  if (S.selectedChangesFile) showFileDiffInMain(S.selectedChangesFile);
  else runAction('renderChangesContent');
}

function commitDiffArgs(commit, repo) {
  const parents = Array.isArray(commit.parents) ? commit.parents : [];
  return { from: parents.length > 0 ? parents[0] : '', to: commit.hash, expectedRepo: repo };
}

async function loadCommitFiles(commit, current) {
  try {
    const diffs = await invoke('get_diff', commitDiffArgs(commit, S.repo));
    if (!current()) return;
    const list = Array.isArray(diffs) ? diffs : [];
    const files = list.map((d) => ({
      path: d.path,
      filename: String(d.path || '').split('/').pop(),
      status: d.status || 'M',
      additions: d.additions || 0,
      deletions: d.deletions || 0,
      isBinary: Boolean(d.is_binary),
      oldPath: d.old_path || null,
    }));
    setRepoData({ currentCommitDiffs: list, currentCommitFiles: files });
    const additions = files.reduce((sum, f) => sum + f.additions, 0);
    const deletions = files.reduce((sum, f) => sum + f.deletions, 0);
    const count = historyEl('changes-file-count');
    if (count) {
      const add = makeElement('span', 'diff-stat-add', '+' + additions);
      const del = makeElement('span', 'diff-stat-del', '-' + deletions);
      count.replaceChildren(document.createTextNode(fileCountText(files.length) + ' '), add, document.createTextNode(' '), del);
    }
    setHistoryText('commit-info-files', String(files.length));
    renderChangesFileList();
  } catch (err) {
    console.warn('[Ruvo] the commit\'s files could not be loaded:', errorText(err));
  }
}

function markActiveChangesFile() {
  const selected = S.selectedChangesFile;
  for (const item of document.querySelectorAll('#changes-files .changes-file-item')) {
    const on = Boolean(selected) && item.dataset.path === selected.path;
    item.classList.toggle('active', on);
    item.classList.toggle('selected', on);
  }
}

// ---------------------------------------------------------------------------
// File list

function fileStatusMark(status) {
  const s = String(status || '').toLowerCase();
  if (s === 'added' || s === 'a' || s === 'staged') return { cls: 'A', text: 'A' };
  if (s === 'deleted' || s === 'd' || s === 'removed') return { cls: 'D', text: 'D' };
  if (s === 'renamed' || s === 'r') return { cls: 'R', text: 'R' };
  return { cls: 'M', text: 'M' };
}

function folderOf(path) {
  const at = String(path || '').lastIndexOf('/');
  return at <= 0 ? '.' : path.slice(0, at);
}

function changesFileItem(file) {
  const item = makeElement('div', 'changes-file-item');
  item.dataset.path = file.path;
  if (S.selectedChangesFile && S.selectedChangesFile.path === file.path) item.classList.add('selected');
  const mark = fileStatusMark(file.status);
  item.appendChild(makeElement('span', 'status-badge ' + mark.cls, mark.text));
  const name = makeElement('span', 'file-name', file.filename || file.path);
  name.title = file.path;
  item.appendChild(name);
  const counts = makeElement('span', 'file-counts');
  if (file.isBinary) {
    counts.textContent = 'Binary';
  } else {
    if (file.additions > 0) counts.appendChild(makeElement('span', 'diff-stat-add', '+' + file.additions));
    if (file.deletions > 0) counts.appendChild(makeElement('span', 'diff-stat-del', '-' + file.deletions));
  }
  item.appendChild(counts);
  item.addEventListener('click', () => selectChangesFile(file));
  return item;
}

function renderChangesFileList() {
  const box = historyEl('changes-files');
  if (!box) return;
  const files = Array.isArray(S.currentCommitFiles) ? S.currentCommitFiles : [];
  if (files.length === 0) {
    box.replaceChildren(makeElement('div', 'empty-state', 'No files changed'));
    return;
  }
  const groups = new Map();
  for (const f of files) {
    const folder = folderOf(f.path);
    if (!groups.has(folder)) groups.set(folder, []);
    groups.get(folder).push(f);
  }
  const names = [...groups.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const nodes = [];
  for (const folder of names) {
    const entries = groups.get(folder);
    const group = makeElement('div', 'file-group');
    const header = makeElement('div', 'folder-row file-group-hdr');
    header.appendChild(makeIcon('icons/actions/chevron-down.svg', 'group-chevron'));
    header.appendChild(makeElement('span', 'file-dir', folder === '.' ? 'Root' : folder));
    header.appendChild(makeElement('span', 'section-count', String(entries.length)));
    header.addEventListener('click', () => group.classList.toggle('collapsed'));
    const rows = makeElement('div', 'file-group-rows');
    for (const f of entries) rows.appendChild(changesFileItem(f));
    group.append(header, rows);
    nodes.push(group);
  }
  box.replaceChildren(...nodes);
}

function selectChangesFile(file) {
  setRepoData({ selectedChangesFile: file });
  markActiveChangesFile();
  showFileDiffInMain(file);
}

function selectHistoryFile(file, section) {
  setRepoData({ selectedFile: { path: file.path, section }, selectedChangesFile: file });
  for (const item of document.querySelectorAll('.file-item, .changes-file-item')) {
    item.classList.toggle('selected', item.dataset.path === file.path);
  }
  showFileDiffInMain(Object.assign({}, file, { status: section }));
}

// ---------------------------------------------------------------------------
// Diffs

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

function tabRequest(commit, tab) {
  const n = latestRequestNumber('commit-changes');
  const repo = S.repo;
  const path = S.selectedChangesFile ? S.selectedChangesFile.path : null;
  return () => isLatestRequest('commit-changes', n) && S.repo === repo && S.selectedCommit &&
    S.selectedCommit.hash === commit.hash && (S.selectedChangesFile ? S.selectedChangesFile.path : null) === path &&
    S.changesViewMode === tab;
}

async function renderCommitFiles(commit) {
  const content = diffContent();
  if (!content || !commit) return;
  const file = S.selectedChangesFile;
  if (!file) {
    content.replaceChildren(makeElement('div', 'empty-state', 'Select a file to view its contents'));
    return;
  }
  if (file.isBinary) {
    const box = makeElement('div', 'empty-state');
    box.append(makeIcon('icons/actions/file.svg'), document.createTextNode('Binary file: ' + file.path));
    content.replaceChildren(box);
    return;
  }
  const current = tabRequest(commit, 'file');
  showSkeletonRows(content, 8);
  try {
    const text = await invoke('read_file_at_commit', { path: file.path, commitHash: commit.hash, expectedRepo: S.repo });
    if (!current()) return;
    content.replaceChildren(makeElement('pre', 'file-view', typeof text === 'string' ? text : String(text || '')));
  } catch (err) {
    if (!current()) return;
    content.replaceChildren(makeElement('div', 'empty-state', 'Failed to load file: ' + errorText(err)));
  }
}

function blameLine(line, current) {
  const row = makeElement('div', 'blame-line');
  const dot = makeElement('span', 'blame-author-dot', getInitials(line.author));
  dot.style.background = stringToColor(line.author);
  const author = makeElement('span', 'blame-author', line.author || '');
  author.title = line.author || '';
  const button = makeElement('button', 'blame-hash', shortHash(line.commit_hash));
  button.type = 'button';
  button.title = 'Open this commit';
  button.addEventListener('click', async () => {
    if (!current()) return;
    const repo = S.repo;
    try {
      const commit = await invoke('show_commit', { commitHash: line.commit_hash, expectedRepo: repo });
      if (S.repo !== repo || !commit) return;
      showCommitChanges(commit);
    } catch (err) {
      if (S.repo === repo) toast('Could not open blamed commit: ' + errorText(err), true);
    }
  });
  row.append(dot, author, button, makeElement('span', 'blame-time', relTime(line.timestamp)),
    makeElement('span', 'ln', String(line.line_number === undefined ? '' : line.line_number)),
    makeElement('span', 'code', diffLineText(line.content)));
  return row;
}

async function renderCommitBlame(commit) {
  const content = diffContent();
  if (!content || !commit) return;
  const file = S.selectedChangesFile;
  if (!file) {
    content.replaceChildren(makeElement('div', 'empty-state', 'Select a file to view blame'));
    return;
  }
  const current = tabRequest(commit, 'blame');
  showSkeletonRows(content, 8);
  try {
    const reply = await invoke('get_blame', { path: file.path, commitHash: commit.hash, expectedRepo: S.repo });
    if (!current()) return;
    const lines = Array.isArray(reply) ? reply : reply && Array.isArray(reply.lines) ? reply.lines : [];
    setRepoData({ currentBlameData: lines });
    const view = makeElement('div', 'blame-view');
    for (const line of lines) view.appendChild(blameLine(line, current));
    content.replaceChildren(view);
  } catch (err) {
    if (!current()) return;
    const box = makeElement('div', 'empty-state', 'Could not load blame: ' + errorText(err));
    const small = makeElement('div', 'empty-state-sub', 'File: ' + file.path);
    small.style.fontSize = '11px';
    box.appendChild(small);
    content.replaceChildren(box);
  }
}

// ---------------------------------------------------------------------------
// Signature check

async function verifySelectedCommitSignature() {
  const repo = S.repo;
  const commit = S.selectedCommit;
  if (!repo || !commit) return;
  const current = () => S.repo === repo && S.selectedCommit && S.selectedCommit.hash === commit.hash;
  const button = historyEl('btn-verify-commit-signature');
  const status = historyEl('commit-signature-status');
  if (button) button.disabled = true;
  if (status) {
    status.classList.remove('hidden', 'signature-valid', 'signature-invalid');
    status.textContent = 'Checking signature...';
  }
  try {
    const result = await invoke('verify_commit_signature', { commitHash: commit.hash, expectedRepo: repo });
    if (!current() || !status) return;
    const valid = Boolean(result && result.valid);
    status.replaceChildren(document.createTextNode(valid ? 'Signature verified' : 'Not verified'),
      document.createElement('br'), document.createTextNode(String((result && result.output) || '')));
    status.classList.add(valid ? 'signature-valid' : 'signature-invalid');
  } catch (err) {
    if (!current() || !status) return;
    status.textContent = 'Could not verify signature: ' + errorText(err);
    status.classList.add('signature-invalid');
  } finally {
    if (current() && button) button.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Working directory

function workingEntries() {
  const entries = [];
  const entry = (e, status) => ({
    path: e.path, filename: String(e.path || '').split('/').pop(), status, additions: 0, deletions: 0,
  });
  for (const e of S.staged) entries.push(entry(e, 'staged'));
  for (const e of S.unstaged) {
    const type = String(e.type || '');
    entries.push(entry(e, type.includes('added') ? 'added' : type.includes('deleted') ? 'deleted' : 'modified'));
  }
  return entries;
}

function sectionHeading(text, colour) {
  const h = makeElement('div', 'working-section-hdr', text);
  h.style.color = colour;
  h.style.background = hexA(colour, 0.1);
  h.style.fontSize = '11px';
  h.style.fontWeight = '600';
  h.style.padding = '8px 12px';
  return h;
}

// The diff view's and the changes panel's titles for the working directory.
function showWorkingDirectoryHeader() {
  setHistoryText('diff-view-title', 'Working Directory');
  setHistoryText('changes-hdr-title', 'Working Directory');
  setChangesPanelMode(false);
  showWorkingStats();
  showAssistantAvatar();
}

// The changes panel's file list and its "N files  S staged U unstaged" line.
function showWorkingFileList(files) {
  setRepoData({ currentCommitFiles: files });
  const count = historyEl('changes-file-count');
  if (count) {
    const staged = makeElement('span', 'count-staged', S.staged.length + ' staged');
    staged.style.color = 'var(--accent)';
    const unstaged = makeElement('span', 'count-unstaged', S.unstaged.length + ' unstaged');
    unstaged.style.color = 'var(--yellow)';
    count.replaceChildren(document.createTextNode(fileCountText(files.length) + ' '), staged, document.createTextNode(' '), unstaged);
  }
  if (!S.selectedChangesFile && files.length > 0) setRepoData({ selectedChangesFile: files[0] });
  renderChangesFileList();
}

// The staged, then the unstaged file diffs under their headings; stops when `current()` turns false. Each file is
// drawn before the next heading goes in, so a file never lands under the other section's heading.
async function renderWorkingDiffSections(content, stagedList, unstagedList, current) {
  for (const [list, section, heading, colour] of [[stagedList, 'staged', 'STAGED', '#00cfff'], [unstagedList, 'unstaged', 'UNSTAGED', '#f59e0b']]) {
    if (list.length === 0) continue;
    if (!current()) return;
    content.appendChild(sectionHeading(heading, colour));
    for (const d of list) {
      if (!current()) return;
      setRepoData({ selectedFile: { path: d.path, section } });
      if (hasAction('renderHistoryDiff')) await callAction('renderHistoryDiff', d, content, { current, side: section });
      else renderUnifiedDiff(d, content);
    }
  }
}

// Whether the diff view shows the whole working directory as showUncommittedChanges drew it (not one file of it).
function workingOverviewShown() {
  const content = diffContent();
  const main = historyEl('main-content');
  return Boolean(content && content.querySelector(':scope > .working-section-hdr, :scope > .working-overview-empty')) &&
    !S.selectedCommit && (!main || main.dataset.view === 'diff');
}

// After the status changed (a stage, a commit, an edit): the working-directory view is drawn again from the new
// status at the same scroll place, so it never shows a file under a section it has left.
function refreshWorkingOverview() {
  if (workingOverviewShown()) return showUncommittedChanges({ keepPlace: true });
  return undefined;
}

async function showUncommittedChanges({ keepPlace = false } = {}) {
  const n = nextRequestNumber('commit-changes');
  const repo = S.repo;
  const main = historyEl('main-content');
  const current = () => isLatestRequest('commit-changes', n) && S.repo === repo && !S.selectedCommit &&
    (!main || main.dataset.view === 'diff');
  setRepoData({ selectedCommit: null });
  runAction('setMainView', 'diff');
  runAction('renderGraph');
  showWorkingDirectoryHeader();
  showWorkingFileList(workingEntries());

  const content = diffContent();
  if (!content) return;
  // A redraw keeps the old sections until the new ones are read, and the scroll place after.
  const scroller = content.parentElement;
  const place = keepPlace ? { content: content.scrollTop, outer: scroller ? scroller.scrollTop : 0 } : null;
  if (!keepPlace) content.replaceChildren();
  try {
    const staged = S.staged.length > 0 ? await invoke('get_working_diff', { staged: true, expectedRepo: repo }) : [];
    if (!current()) return;
    const unstaged = S.unstaged.length > 0 ? await invoke('get_working_diff', { staged: false, expectedRepo: repo }) : [];
    if (!current()) return;
    const stagedList = Array.isArray(staged) ? staged : [];
    const unstagedList = Array.isArray(unstaged) ? unstaged : [];
    content.replaceChildren();
    if (stagedList.length === 0 && unstagedList.length === 0) {
      content.appendChild(makeElement('div', 'empty-state working-overview-empty', 'No changes to display'));
      return;
    }
    await renderWorkingDiffSections(content, stagedList, unstagedList, current);
    if (place && current()) {
      content.scrollTop = place.content;
      if (scroller) scroller.scrollTop = place.outer;
    }
  } catch (err) {
    if (!current()) return;
    content.replaceChildren(makeElement('div', 'empty-state', 'Failed to load changes: ' + errorText(err)));
  }
}

// ---------------------------------------------------------------------------
// Commit menu

// The mainline parent for a merge commit: a number, or null when the user stopped.
function askMainline(commit, question) {
  const parents = commit.parents;
  const lines = parents.map((p, i) => (i + 1) + ': ' + String(p).slice(0, 12));
  const answer = window.prompt(question + '\n' + lines.join('\n'), '1');
  if (answer === null) return null;
  const m = /^[+-]?\d+/.exec(answer.trim());
  const n = m ? parseInt(m[0], 10) : NaN;
  if (!Number.isInteger(n) || n < 1 || n > parents.length) {
    toast('Choose a parent number from 1 to ' + parents.length + '.', true);
    return null;
  }
  return n;
}

function isMerge(commit) {
  return Array.isArray(commit.parents) && commit.parents.length > 1;
}

function openFirstConflictIfAny(err, repo) {
  if (/conflict/i.test(errorText(err))) runAction('openFirstConflict', repo);
}

async function pickOrRevert(commit, repo, revert) {
  const short = shortHash(commit.hash);
  let mainline = null;
  if (isMerge(commit)) {
    mainline = askMainline(commit, revert
      ? 'This is a merge commit. Select the mainline parent to keep when reverting:'
      : 'This is a merge commit. Select the mainline parent whose changes should be included:');
    if (mainline === null) return;
  }
  if (S.repo !== repo) return;
  const question = revert ? 'Revert commit ' + short + '? A new revert commit will be created.'
    : mainline === null ? 'Cherry-pick commit ' + short + '?'
      : 'Cherry-pick commit ' + short + ' using mainline parent ' + mainline + '?';
  if (!window.confirm(question) || S.repo !== repo) return;
  progress(revert ? 'Reverting...' : 'Cherry-picking...');
  try {
    await invoke(revert ? 'revert_commit' : 'cherry_pick_commit', { commitHash: commit.hash, mainline, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast((revert ? 'Reverted ' : 'Cherry-picked ') + short);
    await refreshAfterGitMutation(repo, (revert ? 'Revert ' : 'Cherry-pick ') + short);
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast((revert ? 'Revert failed: ' : 'Cherry-pick failed: ') + errorText(err), true);
    await refreshAfterFailedGitOperation(repo, revert ? 'Revert' : 'Cherry-pick');
    if (S.repo === repo) openFirstConflictIfAny(err, repo);
  }
}

async function createBranchAtCommit(commit, repo) {
  const answer = window.prompt('New branch name', '');
  if (answer === null || answer.trim() === '' || S.repo !== repo) return;
  const name = answer.trim();
  progress('Creating branch at commit...');
  try {
    await invoke('create_branch_at', { branchName: name, commitHash: commit.hash, expectedRepo: repo });
    if (S.repo !== repo) return;
    await callAction('loadBranches');
    if (S.repo !== repo) return;
    hideProgress();
    toast('Created branch ' + name + ' at ' + shortHash(commit.hash));
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast('Could not create branch: ' + errorText(err), true);
  }
}

async function resetToCommit(commit, repo) {
  const answer = window.prompt(RESET_PROMPT, 'mixed');
  if (answer === null) return;
  const mode = answer.trim().toLowerCase();
  if (mode === '' || S.repo !== repo) return;
  if (!['soft', 'mixed', 'hard'].includes(mode)) {
    toast('Choose soft, mixed, or hard reset', true);
    return;
  }
  if (mode === 'hard' && (!window.confirm(HARD_RESET_CONFIRM) || S.repo !== repo)) return;
  progress('Resetting current branch (' + mode + ')...');
  try {
    await invoke('reset', { commit: commit.hash, mode, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Reset current branch to ' + shortHash(commit.hash) + ' (' + mode + ')');
    await refreshAfterGitMutation(repo, 'Reset');
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast('Reset failed: ' + errorText(err), true);
    await refreshAfterFailedGitOperation(repo, 'Reset');
  }
}

async function checkoutCommit(hash) {
  const repo = S.repo;
  if (!repo || !hasValue(hash)) return;
  if (!window.confirm('Checkout this commit? This will detach HEAD.') || S.repo !== repo) return;
  progress('Checking out...');
  try {
    await invoke('checkout_commit', { hash, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Checked out ' + shortHash(hash));
    await refreshAfterGitMutation(repo, 'Commit checkout');
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast('Checkout failed: ' + errorText(err), true);
    await refreshAfterFailedGitOperation(repo, 'Commit checkout');
  }
}

async function tagCommit(commit, repo) {
  const name = window.prompt('Tag name (at ' + shortHash(commit.hash) + '):');
  if (name === null || name === '' || S.repo !== repo) return;
  progress('Creating tag...');
  try {
    await invoke('create_lightweight_tag', { name, target: commit.hash, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Created tag ' + name);
    await refreshAfterGitMutation(repo, 'Creating tag ' + name);
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast('Tag failed: ' + errorText(err), true);
  }
}

async function undoLastCommit(repo) {
  if (!window.confirm('Undo the last commit? Changes are kept in the working directory (mixed reset).') || S.repo !== repo) return;
  progress('Undoing last commit...');
  try {
    await invoke('reset_to_parent', { n: 1, mode: 'mixed', expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Last commit undone (changes kept unstaged)');
    await refreshAfterGitMutation(repo, 'Undo last commit');
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    toast('Undo failed: ' + errorText(err), true);
    await refreshAfterFailedGitOperation(repo, 'Undo last commit');
  }
}

function showCommitContextMenu(event, commit) {
  const repo = S.repo;
  const menu = historyEl('ctx-menu');
  const items = historyEl('ctx-items');
  if (!repo || !menu || !items || !commit) return;
  items.replaceChildren();
  appendContextMenuItem(items, 'Cherry-pick', () => pickOrRevert(commit, repo, false));
  appendContextMenuItem(items, 'Revert', () => pickOrRevert(commit, repo, true));
  appendContextMenuItem(items, 'Create branch at this commit…', () => createBranchAtCommit(commit, repo));
  appendContextMenuItem(items, 'Reset current branch to this commit…', () => resetToCommit(commit, repo));
  if (!commit.is_head) {
    appendContextMenuItem(items, 'Interactive rebase onto this commit…', () => {
      if (S.repo === repo) runAction('openInteractiveRebase', commit);
    });
  }
  appendContextMenuItem(items, 'Checkout commit', () => {
    if (S.repo === repo) checkoutCommit(commit.hash);
  });
  appendContextMenuItem(items, 'Create tag here', () => tagCommit(commit, repo));
  if (commit.is_head) {
    appendContextMenuSeparator(items);
    appendContextMenuItem(items, 'Undo last commit', () => undoLastCommit(repo), { danger: true });
  }
  positionContextMenu(menu, event);
}

registerAction('loadCommits', loadCommits);
registerAction('showWorkingStats', showWorkingStats);
registerAction('loadMoreCommits', loadMoreCommits);
registerAction('showCommitChanges', showCommitChanges);
registerAction('showUncommittedChanges', showUncommittedChanges);
registerAction('refreshWorkingOverview', refreshWorkingOverview);
registerAction('workingOverviewShown', workingOverviewShown);
registerAction('showFileDiffInMain', showFileDiffInMain);
registerAction('selectHistoryFile', selectHistoryFile);
registerAction('renderCommitDiff', renderCommitDiff);
registerAction('renderCommitFiles', renderCommitFiles);
registerAction('renderCommitBlame', renderCommitBlame);
registerAction('verifySelectedCommitSignature', verifySelectedCommitSignature);
registerAction('checkoutCommit', checkoutCommit);
registerAction('showCommitContextMenu', showCommitContextMenu);
registerView('history', {
  reset: () => {
    commitGraphRepoPath = null;
    updateLoadMoreButton();
  },
  render: updateLoadMoreButton,
});
