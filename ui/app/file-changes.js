/*
 * file-changes.js: the "file-changes" listener. Events of the open repository are
 * gathered for 500 ms after the last one and then reload only the views their paths
 * concern.
 */
/* exported setupFileChangeListener */
'use strict';

// Path components whose changes are not working-tree changes (compared in lower case).
const IGNORED_FILE_CHANGE_COMPONENTS = new Set([
  '.git', 'node_modules', '__pycache__', '.venv', 'venv', 'target', 'dist', 'build', '.idea', '.vscode',
]);
// Names below .git/ that move history or branches.
const GIT_METADATA_NAMES = new Set(['HEAD', 'packed-refs', 'MERGE_HEAD', 'ORIG_HEAD', 'COMMIT_EDITMSG']);
const FILE_CHANGE_BATCH_MS = 500;

let pendingFileChanges = [];
let pendingFileChangeRepo = null;
let fileChangeTimer = null;

function setupFileChangeListener() {
  listen('file-changes', onFileChanges);
}

function onFileChanges(payload) {
  const root = payload && typeof payload.project_path === 'string' && payload.project_path !== ''
    ? normalizePath(payload.project_path) : null;
  if (!root || !S.repo || root !== normalizePath(S.repo)) return;
  // Batches of two repositories are never merged: another repository's batch is dropped.
  if (pendingFileChangeRepo !== root) {
    pendingFileChanges = [];
    pendingFileChangeRepo = root;
  }
  if (Array.isArray(payload.events)) pendingFileChanges.push(...payload.events);
  if (fileChangeTimer !== null) clearTimeout(fileChangeTimer);
  fileChangeTimer = setTimeout(() => {
    fileChangeTimer = null;
    handleFileChanges(root);
  }, FILE_CHANGE_BATCH_MS);
}

// The part of `path` below the repository root, or the whole path when it lies elsewhere: a repository
// kept inside a folder named "build" or "dist" must still see its own files change.
function pathBelowRoot(path, root) {
  const prefix = root.endsWith('/') ? root : root + '/';
  return path.startsWith(prefix) ? path.slice(prefix.length) : path;
}

// What a batch of change entries of the repository at `root` asks to reload.
function classifyFileChanges(entries, root) {
  const kinds = { rescan: false, gitMetadata: false, index: false, relevant: false };
  for (const entry of entries) {
    if (!entry || typeof entry !== 'object') continue;
    const path = typeof entry.path === 'string' ? entry.path.replace(/\\/g, '/') : '';
    const at = path.lastIndexOf('/.git/');
    if (at >= 0) {
      const inside = path.slice(at + '/.git/'.length);
      if (GIT_METADATA_NAMES.has(inside) || inside.startsWith('refs/')) kinds.gitMetadata = true;
      const lower = inside.toLowerCase();
      if (lower === 'index' || lower === 'index.lock') kinds.index = true;
    }
    const rescan = Boolean(entry.metadata) && typeof entry.metadata === 'object' && entry.metadata.rescan === 'true';
    if (rescan) {
      kinds.rescan = true;
    } else if (!pathBelowRoot(path, root).split('/').some((part) => IGNORED_FILE_CHANGE_COMPONENTS.has(part.toLowerCase()))) {
      kinds.relevant = true;
    }
  }
  return kinds;
}

function handleFileChanges(batchRepo) {
  if (pendingFileChanges.length === 0) return;
  const entries = pendingFileChanges;
  const owner = pendingFileChangeRepo;
  pendingFileChanges = [];
  if (!batchRepo || !S.repo || batchRepo !== normalizePath(S.repo) || batchRepo !== owner) return;
  const kinds = classifyFileChanges(entries, batchRepo);
  // Each view reloads at most once per batch, whatever mix of entries asked for it.
  const reloads = new Set();
  if (kinds.rescan) ['status', 'history', 'branches', 'tree'].forEach((r) => reloads.add(r));
  else if (kinds.gitMetadata) ['history', 'branches'].forEach((r) => reloads.add(r));
  if (kinds.index && !kinds.rescan) reloads.add('status');
  if (kinds.relevant) ['status', 'tree'].forEach((r) => reloads.add(r));
  const loaders = { status: ['loadStatus'], history: ['loadCommits'], branches: ['loadBranches'], tree: ['loadRepositoryFileTree', true] };
  for (const reload of reloads) {
    if (reload === 'tree' && !filesPanelExpanded()) continue;
    const [name, ...args] = loaders[reload];
    callAction(name, ...args).catch((err) => console.warn('[Ruvo] reload after file changes failed:', name, errorText(err)));
  }
}

registerAction('setupFileChangeListener', setupFileChangeListener);
