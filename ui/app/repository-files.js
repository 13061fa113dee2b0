/*
 * repository-files.js: the Files panel's folder tree and the file preview dialog.
 *
 * The tree loads one folder per `list_files` call, only while the panel is open and
 * a folder is expanded. Every load carries the number of the tree load it belongs to
 * (the page's request counter of kind 'file-tree'): a reload or a reset takes a new
 * number, and a reply for an older one (or for a repository the page has left) is
 * dropped. Folder lists stay cached, also for collapsed folders,
 * until the next reload; a reload keeps the expanded folders open.
 */
/* exported loadRepositoryFileTree, resetRepositoryFileTree, renderRepositoryFileTree, appendRepositoryFileEntries,
   loadRepositoryFileDirectory, toggleRepositoryFileDirectory, previewRepositoryFile */
'use strict';

const REPOSITORY_FILE_ROOT = '.';
const REPOSITORY_FILE_PREVIEW_LINES = 1000;
const UNSUPPORTED_FILE_PATH_TITLE = 'This path contains non-UTF-8 characters and cannot be opened safely';

// The repository the tree belongs to.
let repositoryFileTreeRepo = null;
// Folder path ("." for the root) -> the entries listed for it.
const repositoryFileTreeEntries = new Map();
const repositoryFileTreeExpanded = new Set([REPOSITORY_FILE_ROOT]);
// Running loads, keyed "{epoch}:{folder}".
const repositoryFileTreeLoading = new Set();

function repositoryFileLoadKey(epoch, folder) {
  return epoch + ':' + folder;
}

function repositoryFileLoadRunning(folder) {
  return repositoryFileTreeLoading.has(repositoryFileLoadKey(latestRequestNumber('file-tree'), folder));
}

function resetRepositoryFileExpansion() {
  repositoryFileTreeExpanded.clear();
  repositoryFileTreeExpanded.add(REPOSITORY_FILE_ROOT);
}

// Forgets the tree (the active repository's state was reset).
function resetRepositoryFileTree() {
  repositoryFileTreeRepo = null;
  nextRequestNumber('file-tree');
  repositoryFileTreeEntries.clear();
  repositoryFileTreeLoading.clear();
  resetRepositoryFileExpansion();
}

// ---------------------------------------------------------------------------
// Drawing

function repositoryFileNote(text, className) {
  const note = document.createElement('div');
  note.className = className || 'empty-state';
  note.textContent = text;
  return note;
}

function repositoryFileIcon(isDirectory) {
  return makeIcon(isDirectory ? 'icons/actions/folder.svg' : 'icons/actions/file.svg', 'file-tree-icon');
}

function repositoryFileIndent(depth) {
  return 10 + 14 * depth + 'px';
}

function appendRepositoryFileEntry(container, entry, depth) {
  const path = typeof entry.path === 'string' ? entry.path : '';
  const name = typeof entry.name === 'string' ? entry.name : path;
  const isDirectory = entry.is_directory === true;
  const supported = entry.path_is_utf8 !== false;
  const expanded = isDirectory && supported && repositoryFileTreeExpanded.has(path);

  const row = document.createElement('div');
  row.className = 'file-tree-row';
  row.setAttribute('role', 'treeitem');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = isDirectory ? 'file-tree-item file-tree-folder' : 'file-tree-item file-tree-file';
  button.style.paddingLeft = repositoryFileIndent(depth);
  button.dataset.path = path;
  button.dataset.directory = isDirectory ? 'true' : 'false';
  const label = document.createElement('span');
  label.className = 'file-tree-name';
  button.append(repositoryFileIcon(isDirectory), label);

  if (!supported) {
    label.textContent = name + ' (unsupported path)';
    button.disabled = true;
    button.title = UNSUPPORTED_FILE_PATH_TITLE;
    button.classList.add('file-tree-unsupported');
  } else if (isDirectory) {
    label.textContent = name;
    button.setAttribute('aria-label', (expanded ? 'Collapse folder ' : 'Expand folder ') + name);
    button.setAttribute('aria-expanded', expanded ? 'true' : 'false');
    row.setAttribute('aria-expanded', expanded ? 'true' : 'false');
  } else {
    label.textContent = name;
    button.setAttribute('aria-label', 'Preview file ' + name);
  }
  if (!isDirectory && supported && typeof entry.language === 'string' && entry.language !== '') {
    const language = document.createElement('span');
    language.className = 'file-tree-language';
    language.textContent = entry.language;
    button.append(language);
  }
  row.append(button);

  if (expanded) {
    const group = document.createElement('div');
    group.className = 'file-tree-group';
    group.setAttribute('role', 'group');
    const children = repositoryFileTreeEntries.get(path);
    if (children && children.length > 0) {
      appendRepositoryFileEntries(group, path, children, depth + 1);
    } else if (children) {
      group.append(repositoryFileChildNote('Empty folder', depth + 1));
    } else if (repositoryFileLoadRunning(path)) {
      group.append(repositoryFileChildNote('Loading…', depth + 1));
    } else {
      const retry = document.createElement('button');
      retry.type = 'button';
      retry.className = 'file-tree-retry';
      retry.style.paddingLeft = repositoryFileIndent(depth + 1);
      retry.dataset.path = path;
      retry.textContent = 'Load folder contents';
      group.append(retry);
    }
    row.append(group);
  }
  container.append(row);
}

function repositoryFileChildNote(text, depth) {
  const note = repositoryFileNote(text, 'file-tree-note');
  note.style.paddingLeft = repositoryFileIndent(depth);
  return note;
}

// Appends one row per entry (in the order the backend listed them) to `container`.
function appendRepositoryFileEntries(container, folder, entries, depth) {
  for (const entry of entries) {
    if (entry && typeof entry === 'object') appendRepositoryFileEntry(container, entry, depth);
  }
}

function renderRepositoryFileTree() {
  const tree = document.getElementById('repository-file-tree');
  if (!tree) return;
  tree.replaceChildren();
  if (!S.repo) {
    tree.append(repositoryFileNote('Open a repository to browse files'));
    return;
  }
  const root = repositoryFileTreeEntries.get(REPOSITORY_FILE_ROOT);
  if (!root) {
    tree.append(repositoryFileNote(repositoryFileLoadRunning(REPOSITORY_FILE_ROOT)
      ? 'Loading repository files…' : 'Could not load repository files'));
    return;
  }
  if (root.length === 0) {
    tree.append(repositoryFileNote('This repository has no visible files'));
    return;
  }
  appendRepositoryFileEntries(tree, REPOSITORY_FILE_ROOT, root, 0);
}

// ---------------------------------------------------------------------------
// Loading

// Loads one folder's entries in `epoch`; a reply for an older epoch or another repository is dropped.
async function loadRepositoryFileDirectory(folder, repository, epoch) {
  const key = repositoryFileLoadKey(epoch, folder);
  if (repositoryFileTreeLoading.has(key)) return;
  repositoryFileTreeLoading.add(key);
  renderRepositoryFileTree();
  const current = () => isLatestRequest('file-tree', epoch) && repository === S.repo && repository === repositoryFileTreeRepo;
  try {
    const entries = await invoke('list_files', { directory: folder, expectedRepo: repository });
    if (current()) repositoryFileTreeEntries.set(folder, Array.isArray(entries) ? entries : []);
  } catch (err) {
    if (current()) {
      console.warn('[Ruvo] folder ' + folder + ' could not be listed:', errorText(err));
      repositoryFileTreeEntries.delete(folder);
      if (folder === REPOSITORY_FILE_ROOT) toast('Could not browse repository files: ' + errorText(err), true);
    }
  } finally {
    repositoryFileTreeLoading.delete(key);
    if (current()) renderRepositoryFileTree();
  }
}

/*
 * Loads the tree of the open repository. Without `force` it does nothing when that
 * tree is loaded (or its root is loading) already. A reload forgets every cached
 * list and reads the root and the expanded folders again. Never rejects.
 */
async function loadRepositoryFileTree(force) {
  const repository = S.repo;
  if (!repository) {
    repositoryFileTreeRepo = null;
    repositoryFileTreeEntries.clear();
    resetRepositoryFileExpansion();
    renderRepositoryFileTree();
    return;
  }
  if (repositoryFileTreeRepo !== repository) {
    repositoryFileTreeRepo = repository;
    resetRepositoryFileExpansion();
  } else if (!force && (repositoryFileTreeEntries.has(REPOSITORY_FILE_ROOT) || repositoryFileLoadRunning(REPOSITORY_FILE_ROOT))) {
    return;
  }
  const expanded = [...repositoryFileTreeExpanded].filter((folder) => folder !== REPOSITORY_FILE_ROOT);
  const epoch = nextRequestNumber('file-tree');
  repositoryFileTreeLoading.clear();
  repositoryFileTreeEntries.clear();
  renderRepositoryFileTree();
  await loadRepositoryFileDirectory(REPOSITORY_FILE_ROOT, repository, epoch);
  if (!isLatestRequest('file-tree', epoch) || S.repo !== repository) return;
  await Promise.all(expanded.map((folder) => loadRepositoryFileDirectory(folder, repository, epoch)));
}

// Collapses an expanded folder (its list stays cached) or expands a collapsed one, loading it when needed.
function toggleRepositoryFileDirectory(folder) {
  if (repositoryFileTreeExpanded.has(folder)) {
    repositoryFileTreeExpanded.delete(folder);
    renderRepositoryFileTree();
    return;
  }
  repositoryFileTreeExpanded.add(folder);
  renderRepositoryFileTree();
  if (!repositoryFileTreeEntries.has(folder) && S.repo && S.repo === repositoryFileTreeRepo) {
    loadRepositoryFileDirectory(folder, S.repo, latestRequestNumber('file-tree'));
  }
}

// ---------------------------------------------------------------------------
// Preview

function repositoryFilePreviewStatus(result, startLine) {
  const start = startLine === null || startLine === undefined ? 1 : startLine;
  if (result.truncated === true) {
    return 'Starting at line ' + start + '; showing a partial preview (' + result.line_count +
      '+ lines observed, limited to 1,000 lines or 4 MiB).';
  }
  const language = typeof result.language === 'string' && result.language !== '' ? result.language : 'Text';
  return 'Starting at line ' + start + ' · ' + language + ' · ' + countText(Number(result.line_count) || 0, 'line');
}

// Opens the preview dialog on `path` from `startLine` (null: the file's start).
async function previewRepositoryFile(path, startLine) {
  const sequence = nextRequestNumber('file-preview');
  const repository = S.repo;
  const start = startLine === undefined ? null : startLine;
  const content = document.getElementById('repo-file-preview-content');
  set('repo-file-preview-title', path);
  set('repo-file-preview-status', 'Loading file preview…');
  if (content) {
    content.textContent = '';
    content.classList.add('hidden');
  }
  showModal('modal-repo-file-preview');
  const current = () => isLatestRequest('file-preview', sequence) && S.repo === repository;
  let result;
  try {
    result = await invoke('read_file', { path, maxLines: REPOSITORY_FILE_PREVIEW_LINES, startLine: start, expectedRepo: repository });
  } catch (err) {
    if (current()) set('repo-file-preview-status', 'Could not preview ' + path + ': ' + errorText(err));
    return;
  }
  if (!current()) return;
  const file = result && typeof result === 'object' ? result : {};
  if (file.is_binary === true) {
    set('repo-file-preview-status', 'Binary file; text preview is unavailable.');
    return;
  }
  if (content) {
    content.textContent = typeof file.content === 'string' ? file.content : '';
    content.classList.remove('hidden');
    content.scrollTop = 0;
  }
  set('repo-file-preview-status', repositoryFilePreviewStatus(file, start));
}

// ---------------------------------------------------------------------------
// Wiring

function filesPanelExpanded() {
  const panel = document.getElementById('panel-files');
  return Boolean(panel) && !panel.classList.contains('collapsed');
}

function setupRepositoryFiles() {
  const tree = document.getElementById('repository-file-tree');
  if (tree) {
    tree.addEventListener('click', (event) => {
      const target = event.target instanceof Element ? event.target : null;
      const retry = target && target.closest('.file-tree-retry');
      if (retry) {
        if (S.repo && S.repo === repositoryFileTreeRepo) {
          loadRepositoryFileDirectory(retry.dataset.path, S.repo, latestRequestNumber('file-tree'));
        }
        return;
      }
      const item = target && target.closest('.file-tree-item');
      if (!item || item.disabled) return;
      if (item.dataset.directory === 'true') toggleRepositoryFileDirectory(item.dataset.path);
      else previewRepositoryFile(item.dataset.path, null);
    });
  }
  const refresh = document.getElementById('btn-refresh-file-tree');
  if (refresh) {
    refresh.addEventListener('click', (event) => {
      event.stopPropagation();
      loadRepositoryFileTree(true);
    });
  }
  // Opening the panel (its header or its sidebar icon) loads the tree the first time.
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !target.closest('[data-panel="panel-files"]') || target.closest('.panel-actions')) return;
    setTimeout(() => {
      if (filesPanelExpanded()) loadRepositoryFileTree(false);
    }, 0);
  });
}

registerView('repositoryFiles', { reset: resetRepositoryFileTree, render: renderRepositoryFileTree });
registerAction('loadRepositoryFileTree', loadRepositoryFileTree);
document.addEventListener('DOMContentLoaded', () => setupRepositoryFiles());
