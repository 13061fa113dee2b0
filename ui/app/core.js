/*
 * core.js: the page's shared state `S` and the only code that writes it (its
 * setters), the registry of views and actions through which scripts reach each
 * other, and the one place that writes markup as text (the loading skeletons).
 * Every page script is a classic script sharing one global scope, and none calls
 * another script's function while loading (except registerView and registerAction).
 */
/* exported S, debugLog, currentDiff, currentHunks, registerView, resetViews, renderViews, registerAction, hasAction,
   runAction, callAction, setRepo, beginRepoRequest, isCurrentRepoRequest, setBranch, setAiAvailable, setAiBackend,
   setCustomerSession, setAiTyping, setGraphCanvas, setRepoData, setCurrentDiff, resetActiveRepositoryState,
   showSkeletonRows, renderGraphSkeleton */
'use strict';

const DEBUG = false;

// The page's shared state. Every script reads it; writes go through the setters
// below (setRepo, setBranch, setRepoData, ...), never `S.x = ...` from another script.
const S = {
  repo: null,
  branch: null,
  commits: [],
  commitLimit: 100,
  commitsExhausted: false,
  branches: [],
  staged: [],
  unstaged: [],
  conflicts: [],
  expandedUntrackedDirs: new Map(),
  selectedFile: null,
  selectedCommit: null,
  selectedConflictFile: null,
  conflictContents: null,
  canvas: null,
  ctx: null,
  team: [],
  pullRequests: [],
  issues: [],
  tags: [],
  worktrees: [],
  aiTyping: false,
  aiAvailable: false,
  // Which backend chat goes to: 'local', 'account' (the RUVO account's gateway) or null when none can be made.
  aiBackend: null,
  customerSession: { state: 'signed_out' },
  changesViewMode: 'diff',
  diffDisplayMode: 'unified',
  selectedChangesFile: null,
  currentCommitFiles: [],
  currentCommitDiffs: [],
  currentBlameData: null,
  submodules: [],
  commitsVersion: 0,
};

// The diff being staged line by line.
let currentDiff = null;
let currentHunks = [];

function debugLog(...args) {
  if (DEBUG) console.log('[Ruvo]', ...args);
}

// ---------------------------------------------------------------------------
// Views and actions
//
// Scripts never call each other by name through `window`. A view registers the
// functions that forget and redraw its repository data; a control whose handler a
// later script provides runs a named action, which does nothing while nobody has
// registered it.

const views = new Map();
const actions = new Map();

function registerView(name, hooks) {
  const h = hooks && typeof hooks === 'object' ? hooks : {};
  views.set(String(name), {
    reset: typeof h.reset === 'function' ? h.reset : null,
    render: typeof h.render === 'function' ? h.render : null,
  });
}

function runViewHook(name, hook) {
  try {
    hook();
  } catch (err) {
    console.error('[Ruvo] view ' + name + ' failed:', err);
  }
}

// Every registered view forgets its repository data, in registration order.
function resetViews() {
  for (const [name, view] of views) if (view.reset) runViewHook(name, view.reset);
}

// Every registered view redraws from the shared state, in registration order.
function renderViews() {
  for (const [name, view] of views) if (view.render) runViewHook(name, view.render);
}

function registerAction(name, fn) {
  if (typeof fn !== 'function') throw new TypeError('Action ' + name + ' needs a function');
  actions.set(String(name), fn);
}

function hasAction(name) {
  return actions.has(String(name));
}

/*
 * Runs a registered action and returns its result. An action nobody registered yet
 * does nothing and returns undefined. A throwing or rejecting action is logged: the
 * caller (usually a menu item) has nothing better to do with it.
 */
function runAction(name, ...args) {
  const fn = actions.get(String(name));
  if (!fn) {
    debugLog('no action registered:', name);
    return undefined;
  }
  try {
    const result = fn(...args);
    if (result && typeof result.then === 'function') {
      return result.then(undefined, (err) => {
        console.error('[Ruvo] action ' + name + ' failed:', err);
        return undefined;
      });
    }
    return result;
  } catch (err) {
    console.error('[Ruvo] action ' + name + ' failed:', err);
    return undefined;
  }
}

/*
 * Runs a registered action for a caller that waits on it (a loader of a full reload):
 * resolves or rejects as the action does. An action nobody registered yet resolves
 * with undefined, so a view not built yet counts as loaded.
 */
function callAction(name, ...args) {
  const fn = actions.get(String(name));
  if (!fn) return Promise.resolve(undefined);
  try {
    return Promise.resolve(fn(...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// ---------------------------------------------------------------------------
// Shared state changes
//
// Every script reads `S`; only these functions write it, so a change of the open
// repository or its data always goes through one place.

// The repository-data members of S a view may replace with setRepoData.
const REPO_DATA_KEYS = new Set([
  'commits', 'commitLimit', 'commitsExhausted', 'branches', 'staged', 'unstaged', 'conflicts',
  'selectedFile', 'selectedCommit', 'selectedConflictFile', 'conflictContents', 'team', 'pullRequests',
  'issues', 'tags', 'submodules', 'worktrees', 'changesViewMode', 'diffDisplayMode', 'selectedChangesFile',
  'currentCommitFiles', 'currentCommitDiffs', 'currentBlameData', 'commitsVersion',
]);

// Makes `path` (or null) the open repository.
function setRepo(path) {
  S.repo = hasValue(path) ? String(path) : null;
}

// Opening, switching and closing a repository are one kind of request: each takes
// the next number and acts on its reply only while it is still the newest.
function beginRepoRequest() {
  return nextRequestNumber('repository');
}

function isCurrentRepoRequest(n) {
  return isLatestRequest('repository', n);
}

function setBranch(name) {
  S.branch = hasValue(name) ? String(name) : null;
}

function setAiAvailable(available) {
  S.aiAvailable = Boolean(available);
}

function setAiBackend(kind) {
  S.aiBackend = kind === 'local' || kind === 'account' ? kind : null;
}

// The account-service session record ({ state, ... }) the last AI status check found.
function setCustomerSession(session) {
  S.customerSession = session && typeof session === 'object' ? session : { state: 'signed_out' };
}

function setAiTyping(typing) {
  S.aiTyping = Boolean(typing);
}

function setGraphCanvas(canvas, ctx) {
  S.canvas = canvas || null;
  S.ctx = ctx || null;
}

// Replaces some repository-data members at once, e.g. setRepoData({ staged, unstaged }).
function setRepoData(changes) {
  for (const [key, value] of Object.entries(changes || {})) {
    if (!REPO_DATA_KEYS.has(key)) throw new TypeError('Unknown repository state: ' + key);
    S[key] = value;
  }
}

function setCurrentDiff(diff, hunks) {
  currentDiff = diff === undefined ? null : diff;
  currentHunks = Array.isArray(hunks) ? hunks : [];
}

// Forgets everything that belongs to the repository the page showed; views redraw empty.
function resetActiveRepositoryState() {
  S.branch = null;
  S.commits = [];
  S.branches = [];
  S.staged = [];
  S.unstaged = [];
  S.conflicts = [];
  S.team = [];
  S.pullRequests = [];
  S.issues = [];
  S.tags = [];
  S.submodules = [];
  S.worktrees = [];
  S.currentCommitFiles = [];
  S.currentCommitDiffs = [];
  S.selectedFile = null;
  S.selectedCommit = null;
  S.selectedConflictFile = null;
  S.conflictContents = null;
  S.selectedChangesFile = null;
  S.currentBlameData = null;
  S.commitLimit = 100;
  S.commitsExhausted = false;
  S.commitsVersion = (S.commitsVersion || 0) + 1;
  currentDiff = null;
  currentHunks = [];
  resetViews();
  renderViews();
}

// ---------------------------------------------------------------------------
// Loading skeletons

// The one place the page writes markup as text (the lint check allows it nowhere else): rows of constant
// skeleton markup, `{width}` replaced by the row's bar width, in place of the container's children.
function setSkeletonMarkup(container, rowMarkup, widths, count) {
  let html = '';
  for (let i = 0; i < count; i++) html += rowMarkup.replace('{width}', widths[i % widths.length]);
  container.innerHTML = html;
}

// Placeholder rows while a list loads.
function showSkeletonRows(container, n) {
  const count = Number.isInteger(n) && n > 0 ? n : 4;
  setSkeletonMarkup(container, '<div class="skel-row"><div class="skel-bar" style="width:{width}"></div></div>',
    ['80%', '60%', '80%', '40%'], count);
}

function renderGraphSkeleton() {
  const box = document.getElementById('graph-skeleton');
  if (!box || box.childElementCount > 0) return;
  setSkeletonMarkup(box, '<div class="graph-skel-row"><div class="skel-dot"></div><div class="skel-bar" style="width:{width}"></div></div>',
    ['62%', '45%', '70%', '38%', '55%', '66%', '42%', '58%'], 8);
}
