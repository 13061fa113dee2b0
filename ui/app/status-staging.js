/*
 * status-staging.js: the working-tree status and the staging lists.
 *
 * The changes panel shows three sections (Unstaged, Staged, Conflicts), grouped by
 * folder. Untracked folders come from the status as one "x/" entry; a click expands
 * one into its files, fetched a page of 1000 at a time. Only the newest status load
 * whose repository is still open draws anything.
 */
/* exported loadStatus, renderFileLists, renderConflictList, refreshSelectedFile, highlightSelectedFile,
   selectFile, stageAll, unstageAll, discardAll, toggleFile, toggleFilesInGroup, toggleUntrackedDirectory,
   ignoreUntrackedPath */
'use strict';

const UNSUPPORTED_ROW_TITLE = 'This filename is not valid UTF-8 and cannot be changed by the UI. Use a terminal.';
const UNSUPPORTED_CONFLICT_TITLE = 'This filename is not valid UTF-8; resolve it in a terminal';
const UNSUPPORTED_CONFLICT_ROW_TITLE = 'This filename is not valid UTF-8 and cannot be opened by the UI. Resolve it in a terminal.';
const UNSUPPORTED_GROUP_MESSAGE = 'These filenames cannot be operated on in the UI; use a terminal instead.';
// An unreadable rebase record makes the recovery check fail with this text; the user
// still needs the notice's Abort button, which sets such a record aside.
const REBASE_RECORD_FAILURE = 'Ruvo rebase continuation state';

// The promise of the newest loadStatus call.
let newestStatusLoad = null;

// The backend's answer to a call for a project it no longer has open.
const REPO_CHANGED_SENTENCE = 'the active repository changed';

// Paging of expanded untracked folders, keyed by repository, NUL and folder.
const untrackedRequestedOffsets = new Map();
const untrackedNextOffsets = new Map();
// The expanded folders whose last page had more files, for the repository that was drawn.
let untrackedLoadMore = { repo: null, folders: [] };

function untrackedKey(repo, folder) {
  return repo + '\0' + folder;
}

function expandedFolders(repo) {
  return S.expandedUntrackedDirs.get(repo) || null;
}

function isUnsupported(record) {
  return record.kind === 'unsupported_path';
}

function lastComponent(path) {
  const trimmed = String(path).replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

function toRecord(entry) {
  if (!Array.isArray(entry) || typeof entry[0] !== 'string' || typeof entry[1] !== 'string') return null;
  return { path: entry[0], type: entry[1], kind: typeof entry[2] === 'string' ? entry[2] : 'file' };
}

// ---------------------------------------------------------------------------
// Loading

// Fetches every requested page of every expanded folder of `repo`, in parallel.
function fetchUntrackedPages(repo) {
  const expanded = expandedFolders(repo);
  const folders = expanded ? [...expanded] : [];
  return Promise.all(folders.map(async (folder) => {
    const key = untrackedKey(repo, folder);
    const offsets = untrackedRequestedOffsets.get(key) || [0];
    try {
      const pages = await Promise.all(offsets.map((offset) =>
        invoke('get_untracked_files', { directory: folder, offset, expectedRepo: repo })));
      return { folder, key, pages };
    } catch (err) {
      // The backend already serves another project while the page still shows this one: not the folder's fault.
      return { folder, key, error: err, repoChanged: errorText(err).includes(REPO_CHANGED_SENTENCE) };
    }
  }));
}

// Applies the fetched pages: failed folders collapse, the others replace their "x/" entry.
function mergeUntrackedPages(repo, entries, results) {
  const expanded = expandedFolders(repo);
  const gained = new Map();
  const loadMore = [];
  for (const result of results) {
    if (result.error) {
      const offsets = untrackedRequestedOffsets.get(result.key);
      if (offsets && offsets.length > 1) offsets.pop();
      if (expanded) expanded.delete(result.folder);
      console.warn('[Ruvo] untracked files of ' + result.folder + ' could not be loaded:', errorText(result.error));
      continue;
    }
    const pages = result.pages.map((page) => (page && typeof page === 'object' ? page : {}));
    const last = pages[pages.length - 1] || {};
    if (last.has_more === true && Number.isSafeInteger(last.next_offset)) {
      loadMore.push(result.folder);
      untrackedNextOffsets.set(result.key, last.next_offset);
    } else {
      untrackedNextOffsets.delete(result.key);
    }
    gained.set(result.folder + '/', pages.flatMap((page) => (Array.isArray(page.entries) ? page.entries : [])));
  }
  const merged = [];
  const seen = new Set();
  const add = (entry) => {
    const record = toRecord(entry);
    if (!record) return;
    const id = record.path + '\0' + record.type;
    if (seen.has(id)) return;
    seen.add(id);
    merged.push(record);
  };
  for (const entry of entries) {
    if (Array.isArray(entry) && entry[1] === 'untracked' && gained.has(entry[0])) {
      gained.get(entry[0]).forEach(add);
      gained.delete(entry[0]);
    } else {
      add(entry);
    }
  }
  for (const rest of gained.values()) rest.forEach(add);
  return { records: merged, loadMore };
}

function statusCounts(records) {
  const counts = { M: 0, A: 0, D: 0 };
  for (const { type } of records) {
    if (type.includes('modified') || type.includes('renamed') || type.includes('typechanged')) counts.M += 1;
    else if (type.includes('added') || type.includes('untracked')) counts.A += 1;
    else if (type.includes('deleted')) counts.D += 1;
  }
  return counts;
}

/*
 * Reloads the status and redraws the panel. Never rejects; a reply that arrives after
 * a newer load started or the repository changed draws nothing. A load overtaken by a
 * newer one settles only when that one has, so whoever waits for it (Continue looks for
 * the next conflict right after) never reads the lists from before its own request.
 */
function loadStatus() {
  const load = loadStatusOnce();
  newestStatusLoad = load;
  return load;
}

async function loadStatusOnce() {
  const request = nextRequestNumber('status');
  const repo = S.repo;
  if (!repo) return;
  const current = () => isLatestRequest('status', request) && S.repo === repo;
  // Called only when this load is no longer current: the newer load of the same project, if any.
  const newer = () => (S.repo === repo ? newestStatusLoad : undefined);

  let entries;
  try {
    entries = await invoke('get_status', { expectedRepo: repo });
  } catch (err) {
    if (!current()) return newer();
    const text = errorText(err);
    if (!text.includes('No repository loaded')) console.warn('[Ruvo] status could not be loaded:', text);
    return;
  }
  if (!current()) return newer();

  let recovery = false;
  let recoveryKnown = false;
  try {
    recovery = (await invoke('has_pending_rebase_recovery', { expectedRepo: repo })) === true;
    recoveryKnown = true;
  } catch (err) {
    const text = errorText(err);
    recovery = text.includes(REBASE_RECORD_FAILURE);
    if (current()) console.warn('[Ruvo] rebase recovery check failed:', text);
  }
  if (!current()) return newer();

  let operation = null;
  let operationKnown = false;
  try {
    operation = await invoke('get_operation_state', { expectedRepo: repo });
    operationKnown = true;
  } catch (err) {
    if (current()) console.warn('[Ruvo] the operation in progress could not be read:', errorText(err));
  }
  if (!current()) return newer();

  const pages = await fetchUntrackedPages(repo);
  if (!current()) return newer();
  // A switch to another project cut this load short; drawing it would collapse folders that did not fail.
  if (pages.some((result) => result.repoChanged)) return undefined;
  const { records, loadMore } = mergeUntrackedPages(repo, Array.isArray(entries) ? entries : [], pages);
  untrackedLoadMore = { repo, folders: loadMore };

  const conflicts = records.filter((r) => r.type === 'conflict');
  const staged = records.filter((r) => r.type.startsWith('index_'));
  const unstaged = records.filter((r) => r.type !== 'conflict' && !r.type.startsWith('index_'));
  setRepoData({ staged, unstaged, conflicts });

  const counts = statusCounts([...staged, ...unstaged]);
  set('sb-modified', 'M:' + counts.M);
  set('sb-added', 'A:' + counts.A);
  set('sb-deleted', 'D:' + counts.D);
  showOperationNotice(recovery, operation, conflicts.length === 0);
  if (operationKnown) runAction('syncCommitFormWithOperation', repo, operation);
  if (recoveryKnown) runAction('followOwnRebase', repo, recovery);
  drawSections();
  runAction('showWorkingStats');
  runAction('refreshWorkingOverview');
  runAction('updateCommitBtn');
  refreshSelectedFile();
  runAction('renderGraph');
}

const OPERATION_TITLES = { merge: 'Merge', revert: 'Revert', 'cherry-pick': 'Cherry-pick', rebase: 'Rebase' };

/*
 * Once no conflict is left, says which operation is still in progress (a merge, revert, cherry-pick or rebase,
 * whoever started it), with Continue and Abort; a pending recovery of the program's own rebase says so instead.
 */
function showOperationNotice(recovery, operation, resolved) {
  const notice = document.getElementById('rebase-recovery-notice');
  const text = document.getElementById('recovery-notice-text');
  const title = operation && typeof operation === 'object' ? OPERATION_TITLES[operation.operation] : undefined;
  if (text) {
    text.textContent = recovery ? 'Interactive rebase recovery is pending.'
      : title ? title + ' in progress: every conflict is resolved. Continue to finish it, or abort it.' : '';
  }
  if (notice) notice.classList.toggle('hidden', !(resolved && (recovery || Boolean(title))));
}

function drawSections() {
  // Without a repository there is nothing to stage, discard or commit: the panel gives its room to the views.
  document.getElementById('unified-changes-panel')?.classList.toggle('no-repository', !S.repo);
  set('unstaged-count', S.unstaged.length);
  set('staged-count', S.staged.length);
  set('conflicts-count', S.conflicts.length);
  const section = document.getElementById('conflicts-section');
  if (section) section.classList.toggle('hidden', S.conflicts.length === 0);
  renderConflictList();
  renderFileLists();
}

// ---------------------------------------------------------------------------
// Drawing

function emptyState(iconSrc, text) {
  const box = document.createElement('div');
  box.className = 'empty-state';
  box.append(makeIcon(iconSrc), document.createTextNode(text));
  return box;
}

function groupByFolder(records) {
  const groups = new Map();
  for (const record of records) {
    const trimmed = record.path.endsWith('/') ? record.path.replace(/\/+$/, '') : record.path;
    const cut = trimmed.lastIndexOf('/');
    const folder = cut > 0 ? trimmed.slice(0, cut) : '.';
    if (!groups.has(folder)) groups.set(folder, []);
    groups.get(folder).push({ ...record, filename: trimmed.slice(cut + 1) });
  }
  return [...groups.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
}

function renderFileLists() {
  renderFileList('unstaged-list', S.unstaged, false);
  renderFileList('staged-list', S.staged, true);
  highlightSelectedFile();
}

function renderFileList(listId, records, isStaged) {
  const list = document.getElementById(listId);
  if (!list) return;
  list.replaceChildren();
  const repo = S.repo;
  if (records.length === 0) {
    list.append(isStaged
      ? emptyState('icons/status/staged.svg', 'No staged changes')
      : emptyState('icons/status/unstaged.svg', 'No unstaged changes'));
  }
  for (const [folder, files] of groupByFolder(records)) {
    list.append(createGroupEl(folder, files, isStaged, repo));
  }
  if (!isStaged && untrackedLoadMore.repo === repo) {
    for (const folder of untrackedLoadMore.folders) list.append(createLoadMoreButton(folder, repo));
  }
}

function createGroupEl(folder, files, isStaged, repo) {
  const group = document.createElement('div');
  group.className = 'file-group';
  const header = document.createElement('div');
  header.className = 'folder-row file-group-hdr';
  header.title = folder === '.' ? 'Root' : folder;
  const chevron = makeIcon('icons/actions/chevron-down.svg', 'group-chevron');
  const action = makeButton(isStaged ? 'Unstage All' : 'Stage All', 'btn btn-xs group-action',
    () => toggleFilesInGroup(files, isStaged, repo));
  header.append(makeIcon('icons/actions/folder.svg'),
    makeElement('span', 'group-name', folder === '.' ? 'Root' : folder),
    makeElement('span', 'section-count', String(files.length)), chevron, action);
  header.addEventListener('click', () => group.classList.toggle('collapsed'));
  const rows = document.createElement('div');
  rows.className = 'file-group-rows';
  for (const file of files) rows.append(createFileEl(file, isStaged, repo));
  group.append(header, rows);
  return group;
}

function createFileEl(file, isStaged, repo) {
  const row = document.createElement('div');
  row.className = 'file-item';
  row.dataset.path = file.path;
  row.dataset.section = isStaged ? 'staged' : 'unstaged';
  const unsupported = isUnsupported(file);
  const letter = statusLetter(file.type);
  const badge = makeElement('span', 'status-badge ' + statusClass(file.type), letter);
  row.append(badge);
  const isFolder = file.path.endsWith('/');
  if (isFolder) {
    row.append(makeIcon('icons/actions/folder.svg'));
    if (file.type === 'untracked') {
      const expanded = Boolean(expandedFolders(repo) && expandedFolders(repo).has(file.path.replace(/\/+$/, '')));
      const arrow = makeElement('span', 'folder-arrow', expanded ? '▾' : '▸');
      arrow.title = expanded ? 'Click to collapse untracked files' : 'Click to expand untracked files';
      row.append(arrow);
    }
  }
  const name = makeElement('span', 'file-name', file.filename || file.path);
  name.title = file.path;
  row.append(name);
  if (file.kind === 'submodule') row.append(makeElement('span', 'badge kind-badge', 'SUBMODULE'));
  if (unsupported) {
    row.append(makeElement('span', 'badge kind-badge', 'UNSUPPORTED PATH'));
    row.title = UNSUPPORTED_ROW_TITLE;
    row.classList.add('disabled');
  }
  const actions = document.createElement('div');
  actions.className = 'file-actions';
  actions.append(makeButton(isStaged ? 'Unstage' : 'Stage', isStaged ? 'btn btn-xs btn-danger-ghost' : 'btn btn-xs', () => {
    if (!unsupported && S.repo === repo) toggleFile(file.path, !isStaged, repo);
  }, { title: unsupported ? 'Use a terminal to operate on this path' : '', disabled: unsupported }));
  row.append(actions);

  row.addEventListener('click', () => {
    if (unsupported || S.repo !== repo) return;
    if (isFolder && file.type === 'untracked') toggleUntrackedDirectory(file.path);
    else if (isFolder) toggleFile(file.path, !isStaged, repo);
    else selectFile(file, isStaged ? 'staged' : 'unstaged');
  });
  if (!isStaged && file.type === 'untracked' && !unsupported && file.kind !== 'submodule') {
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      if (S.repo !== repo) return;
      showIgnoreMenu(event, file.path, isFolder, repo);
    });
  }
  return row;
}

function showIgnoreMenu(event, path, isDirectory, repo) {
  const menu = document.getElementById('ctx-menu');
  if (!menu) return;
  const items = menu.querySelector('.ctx-items') || menu;
  items.replaceChildren();
  appendContextMenuItem(items, 'Add to .gitignore', () => ignoreUntrackedPath(path, isDirectory, repo));
  positionContextMenu(menu, event);
}

function createLoadMoreButton(folder, repo) {
  const button = makeButton('Load more files in ' + folder, 'btn btn-sm load-more-files',
    () => loadMoreUntracked(folder, repo, button), { bubbles: true });
  return button;
}

async function loadMoreUntracked(folder, repo, button) {
  const expanded = expandedFolders(repo);
  if (S.repo !== repo || !expanded || !expanded.has(folder)) return;
  const key = untrackedKey(repo, folder);
  const next = untrackedNextOffsets.get(key);
  const previous = untrackedRequestedOffsets.get(key) || [0];
  if (!Number.isSafeInteger(next) || previous.includes(next)) return;
  button.disabled = true;
  untrackedRequestedOffsets.set(key, [...previous, next]);
  await loadStatus();
  // Still drawn: the load failed or was overtaken, so the same page may be asked for again.
  if (button.isConnected) {
    untrackedRequestedOffsets.set(key, previous);
    button.disabled = false;
  }
}

function renderConflictList() {
  const list = document.getElementById('conflicts-list');
  if (!list) return;
  list.replaceChildren();
  if (S.conflicts.length === 0) {
    list.append(makeElement('span', 'empty-state', 'No conflicts'));
    return;
  }
  const repo = S.repo;
  for (const conflict of S.conflicts) {
    const row = document.createElement('div');
    row.className = 'file-item';
    row.dataset.path = conflict.path;
    row.append(makeElement('span', 'status-badge C', 'C'), makeElement('span', 'file-name', conflict.path));
    if (isUnsupported(conflict)) {
      const badge = makeElement('span', 'badge kind-badge', 'UNSUPPORTED PATH');
      badge.title = UNSUPPORTED_CONFLICT_TITLE;
      row.append(badge);
      row.title = UNSUPPORTED_CONFLICT_ROW_TITLE;
      row.classList.add('disabled');
    } else {
      row.addEventListener('click', async () => {
        if (S.repo !== repo) return;
        // Only while this is still the conflict on show: a newer opening completes the editor itself.
        if (await runAction('showConflictView', conflict.path) && S.repo === repo) runAction('renderConflictBase');
      });
    }
    list.append(row);
  }
}

// ---------------------------------------------------------------------------
// Selection

function refreshSelectedFile() {
  const selected = S.selectedFile;
  if (!selected) return;
  const inStaged = S.staged.some((f) => f.path === selected.path);
  const inUnstaged = S.unstaged.some((f) => f.path === selected.path);
  if (!inStaged && !inUnstaged) {
    setRepoData({ selectedFile: null });
    runAction('renderDiff', null);
  } else {
    const stays = selected.section === 'staged' ? inStaged : inUnstaged;
    if (!stays) setRepoData({ selectedFile: { ...selected, section: inStaged ? 'staged' : 'unstaged' } });
  }
  highlightSelectedFile();
}

function highlightSelectedFile() {
  const selected = S.selectedFile;
  for (const [listId, section] of [['unstaged-list', 'unstaged'], ['staged-list', 'staged']]) {
    const list = document.getElementById(listId);
    if (!list) continue;
    for (const row of list.querySelectorAll('.file-item')) {
      row.classList.toggle('selected', Boolean(selected) && selected.section === section && row.dataset.path === selected.path);
    }
  }
}

function selectFile(file, section) {
  setRepoData({ selectedFile: { path: file.path, type: file.type, kind: file.kind, section } });
  highlightSelectedFile();
  runAction('showFileDiffInMain', { path: file.path, filename: lastComponent(file.path), status: section });
}

// ---------------------------------------------------------------------------
// Actions

function toggleUntrackedDirectory(path) {
  const repo = S.repo;
  if (!repo) return Promise.resolve();
  const folder = String(path).replace(/\/+$/, '');
  if (!S.expandedUntrackedDirs.has(repo)) S.expandedUntrackedDirs.set(repo, new Set());
  const expanded = S.expandedUntrackedDirs.get(repo);
  const key = untrackedKey(repo, folder);
  if (expanded.has(folder)) {
    expanded.delete(folder);
    untrackedRequestedOffsets.delete(key);
    untrackedNextOffsets.delete(key);
  } else {
    expanded.add(folder);
  }
  return loadStatus();
}

async function toggleFile(path, stage, expectedRepo) {
  const repo = expectedRepo || S.repo;
  if (!repo || S.repo !== repo) return;
  try {
    await invoke(stage ? 'stage_files' : 'unstage_files', { paths: [path], expectedRepo: repo });
    if (S.repo !== repo) return;
    toast((stage ? 'Staged: ' : 'Unstaged: ') + lastComponent(path));
    await loadStatus();
  } catch (err) {
    if (S.repo === repo) toast('Failed: ' + errorText(err), true);
  }
}

function skippedSuffix(skipped) {
  return skipped > 0 ? '; skipped ' + skipped + ' unsupported path(s)' : '';
}

async function toggleFilesInGroup(files, isStaged, expectedRepo) {
  const repo = expectedRepo || S.repo;
  if (!repo || S.repo !== repo) return;
  const paths = files.filter((f) => !isUnsupported(f)).map((f) => f.path);
  const skipped = files.length - paths.length;
  if (paths.length === 0) {
    toast(UNSUPPORTED_GROUP_MESSAGE, true);
    return;
  }
  try {
    await invoke(isStaged ? 'unstage_files' : 'stage_files', { paths, expectedRepo: repo });
    if (S.repo !== repo) return;
    toast((isStaged ? 'Unstaged ' : 'Staged ') + paths.length + ' file(s)' + skippedSuffix(skipped), skipped > 0);
    await loadStatus();
  } catch (err) {
    if (S.repo === repo) toast('Failed: ' + errorText(err), true);
  }
}

// Stage All / Unstage All of a whole section.
async function stageOrUnstageSection(stage) {
  const repo = S.repo;
  if (!repo) return;
  const records = stage ? S.unstaged : S.staged;
  const paths = records.filter((f) => !isUnsupported(f)).map((f) => f.path);
  const skipped = records.length - paths.length;
  if (paths.length === 0) {
    if (skipped > 0) {
      toast(stage ? 'No stageable files; unsupported filenames must be handled in a terminal'
        : 'No unstageable files; unsupported filenames must be handled in a terminal', true);
    } else {
      toast(stage ? 'No unstaged changes' : 'No staged changes');
    }
    return;
  }
  try {
    await invoke(stage ? 'stage_files' : 'unstage_files', { paths, expectedRepo: repo });
    if (S.repo !== repo) return;
    await loadStatus();
    if (S.repo !== repo) return;
    toast((stage ? 'Staged ' : 'Unstaged ') + paths.length + ' file(s)' + skippedSuffix(skipped), skipped > 0);
  } catch (err) {
    if (S.repo === repo) toast((stage ? 'Stage failed: ' : 'Unstage failed: ') + errorText(err), true);
  }
}

function stageAll() {
  return stageOrUnstageSection(true);
}

function unstageAll() {
  return stageOrUnstageSection(false);
}

// Lists every file of an untracked folder; nested repositories and unusable names are skipped.
async function untrackedFilesOf(folder, repo) {
  const files = [];
  let skipped = 0;
  let offset = 0;
  for (;;) {
    const page = await invoke('get_untracked_files', { directory: folder, offset, expectedRepo: repo });
    const entries = page && Array.isArray(page.entries) ? page.entries : [];
    if (page && page.has_more === true && entries.length === 0) {
      throw new Error('Git returned an empty page with more untracked files');
    }
    for (const entry of entries) {
      const record = toRecord(entry);
      if (!record) continue;
      if (record.kind === 'unsupported_path' || record.kind === 'submodule' || record.path.endsWith('/')) skipped += 1;
      else files.push(record.path);
    }
    if (!page || page.has_more !== true) break;
    offset += entries.length;
  }
  return { files, skipped };
}

async function discardAll() {
  const repo = S.repo;
  if (!repo) return;
  const candidates = S.unstaged.slice();
  let skipped = 0;
  const paths = [];
  for (const record of candidates) {
    if (isUnsupported(record)) {
      skipped += 1;
    } else if (record.type === 'untracked' && record.kind === 'submodule') {
      skipped += 1;
    } else if (record.type === 'untracked' && record.path.endsWith('/')) {
      const folder = record.path.replace(/\/+$/, '');
      try {
        const listed = await untrackedFilesOf(folder, repo);
        if (S.repo !== repo) return;
        paths.push(...listed.files);
        skipped += listed.skipped;
      } catch (err) {
        if (S.repo === repo) toast('Could not enumerate untracked folder ' + folder + ': ' + errorText(err), true);
        return;
      }
    } else {
      paths.push(record.path);
    }
  }
  const unique = [...new Set(paths)];
  if (unique.length === 0) {
    if (skipped > 0) {
      toast('No safely discardable files; unsupported paths and nested repositories must be handled separately', true);
    } else {
      toast('No unstaged changes');
    }
    return;
  }
  let question = 'Discard changes in ' + unique.length + ' file(s)?';
  if (skipped > 0) question += ' ' + skipped + ' unsupported path(s) or untracked nested repositories will be left untouched.';
  if (!confirmDiscardAction(question)) return;
  if (S.repo !== repo) return;
  try {
    await invoke('discard_changes', { paths: unique, expectedRepo: repo });
    if (S.repo !== repo) return;
    await loadStatus();
    if (S.repo !== repo) return;
    if (skipped > 0) {
      toast('Discarded changes in ' + unique.length + ' file(s); left ' + skipped +
        ' unsupported path(s) or untracked nested repositories untouched', true);
    } else {
      toast('Discarded changes in ' + unique.length + ' file(s)');
    }
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Discard failed: ' + errorText(err), true);
    // Some paths may have been restored before the failure.
    await loadStatus();
    if (S.repo === repo) runAction('refreshCurrentDiffView');
  }
}

async function ignoreUntrackedPath(path, isDirectory, expectedRepo) {
  const repo = expectedRepo || S.repo;
  if (!repo || S.repo !== repo) return;
  try {
    await invoke('ignore_untracked_path', { path, isDirectory: Boolean(isDirectory), expectedRepo: repo });
    if (S.repo !== repo) return;
    await loadStatus();
    if (S.repo !== repo) return;
    toast('Added ' + path + ' to .gitignore');
  } catch (err) {
    if (S.repo === repo) toast('Could not update .gitignore: ' + errorText(err), true);
  }
}

registerAction('loadStatus', loadStatus);
registerAction('stageAll', stageAll);
registerAction('unstageAll', unstageAll);
registerAction('discardAll', discardAll);
registerView('status', {
  render: () => {
    const counts = statusCounts([...S.staged, ...S.unstaged]);
    set('sb-modified', 'M:' + counts.M);
    set('sb-added', 'A:' + counts.A);
    set('sb-deleted', 'D:' + counts.D);
    showOperationNotice(false, null, false);
    drawSections();
  },
});
