/*
 * commit-details.js: the changes panel for one commit: its header and author, its changed files
 * (a list or a folder tree), the Files and Blame tabs and the signature check.
 */
/* exported showCommitChanges, renderChangesFileList, selectChangesFile, selectHistoryFile, renderCommitFiles,
   renderCommitBlame, verifySelectedCommitSignature, showAssistantAvatar */
'use strict';

function setChangesPanelMode(committed) {
  const panel = historyEl('unified-changes-panel');
  if (panel) panel.dataset.mode = committed ? 'committed' : 'uncommitted';
  showHistoryEl('changes-view-tabs', true);
  showHistoryEl('commit-files-section', committed);
  for (const id of ['unstaged-section', 'staged-section', 'conflicts-section', 'commit-form']) showHistoryEl(id, !committed);
  showHistoryEl('btn-copy-sha', committed);
  showHistoryEl('btn-checkout-commit', committed);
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
// Files and Blame tabs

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

registerAction('showCommitChanges', showCommitChanges);
registerAction('selectHistoryFile', selectHistoryFile);
registerAction('renderCommitFiles', renderCommitFiles);
registerAction('renderCommitBlame', renderCommitBlame);
registerAction('verifySelectedCommitSignature', verifySelectedCommitSignature);
