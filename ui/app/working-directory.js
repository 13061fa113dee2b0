/*
 * working-directory.js: the working directory in the main view (its staged and unstaged files
 * with their diffs, drawn again at the same place after each status change) and its counts.
 */
/* exported showUncommittedChanges */
'use strict';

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

registerAction('showWorkingStats', showWorkingStats);
registerAction('showUncommittedChanges', showUncommittedChanges);
registerAction('refreshWorkingOverview', refreshWorkingOverview);
registerAction('workingOverviewShown', workingOverviewShown);
