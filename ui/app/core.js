/*
 * core.js: the first page script. Command calls, the shared state `S`, stale-reply
 * helpers, the external link opener, context-menu helpers, avatars, icon inlining
 * and loading skeletons.
 *
 * Bridge contract. Before any page script runs, the native shell (or a test host)
 * defines one object, window.__RUVO__:
 *
 *   invoke(cmd, args) -> Promise   `args` is one JSON object. Resolves with the
 *                                  command's JSON result; rejects with an Error whose
 *                                  message is the backend's plain sentence.
 *   listen(eventName, handler) -> unlisten()
 *                                  handler(payload) runs for every event of that name;
 *                                  the returned function stops it.
 *   openUrl(url) -> Promise        opens the URL in the system browser.
 *   closeWindow()                  closes the page's own window.
 *
 * Page scripts never use the bridge directly: they call `invoke` (which names the
 * repository for repository-bound commands), `listen` and `openExternalUrl`.
 * Every page script is a classic script sharing one global scope, and none calls
 * another script's function while loading.
 */
/* exported S, DROPPED, REPOSITORY_BOUND_COMMANDS, CommandError, errorText, rawInvoke, invoke, invokeCurrent,
   nextRequestNumber, isLatestRequest, latestRequestNumber, listen, shellOpen, shellShowSavedDownload, closeShellWindow, openExternalUrl, hasValue, debugLog,
   currentDiff, currentHunks, AvatarCache, confirmDiscardAction, appendContextMenuItem, appendContextMenuSeparator,
   positionContextMenu, hideContextMenu, registerView, resetViews, renderViews, registerAction, hasAction, runAction, callAction,
   setRepo, beginRepoRequest, isCurrentRepoRequest, setBranch, setAiAvailable, setAiBackend, setCustomerSession, setAiTyping, setGraphCanvas, setRepoData, setCurrentDiff,
   resetActiveRepositoryState, getAvatarUrl, md5Hex, initInlineIcons, inlineIcon, showSkeletonRows, renderGraphSkeleton */
'use strict';

const DEBUG = false;

const BRIDGE_MISSING_MESSAGE = 'The Ruvo backend is not available in this window';

// Commands that act on the open repository: the backend refuses them unless
// `expectedRepo` names the repository it has open.
const REPOSITORY_BOUND_COMMANDS = new Set([
  'get_branches', 'get_commit_graph', 'get_reflog', 'bisect_status', 'get_rebase_todo',
  'get_diff', 'get_ref_diff', 'get_working_diff', 'get_conflict_contents', 'get_git_config',
  'show_commit', 'verify_commit_signature', 'read_file_at_commit', 'get_blame', 'get_status',
  'has_pending_rebase_recovery', 'get_operation_state', 'get_untracked_files', 'list_submodules', 'submodule_add',
  'submodule_remove', 'list_worktrees', 'stash_list', 'list_git_config', 'list_remotes',
  'list_tags', 'checkout_branch', 'create_branch', 'create_branch_at', 'rename_branch',
  'set_branch_upstream', 'delete_branch', 'merge_branch', 'bisect_start', 'bisect_mark',
  'bisect_skip', 'bisect_reset', 'cherry_pick_commit', 'revert_commit', 'interactive_rebase',
  'checkout_commit', 'stage_files', 'ignore_untracked_path', 'unstage_files', 'discard_changes',
  'stage_hunk', 'discard_hunk', 'stage_lines', 'discard_lines', 'commit', 'resolve_conflict_side',
  'abort_conflict_operation', 'continue_conflict_operation', 'create_worktree', 'remove_worktree',
  'set_worktree_lock', 'unset_git_config', 'stash_push', 'stash_pop', 'stash_apply', 'stash_drop',
  'stash_branch', 'reset', 'reset_to_parent', 'submodule_update', 'fetch', 'pull', 'push',
  'delete_remote_branch', 'push_tags', 'push_tag', 'delete_remote_tag', 'create_lightweight_tag',
  'create_annotated_tag', 'delete_tag', 'set_git_config', 'add_remote', 'remove_remote',
  'rename_remote', 'set_remote_url', 'set_remote_push_url', 'get_pull_requests', 'get_issues',
  'create_pull_request', 'create_issue', 'merge_pull_request', 'get_repo_info', 'get_team_metrics',
  'run_in_terminal', 'open_external_terminal', 'list_files', 'read_file', 'write_file',
  'search_files', 'analyze_project',
]);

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

// Author key (e-mail) -> loaded <img>, or "failed".
const AvatarCache = new Map();

// Icon path -> promise of its SVG text.
const inlineIconCache = new Map();

function debugLog(...args) {
  if (DEBUG) console.log('[Ruvo]', ...args);
}

// ---------------------------------------------------------------------------
// Bridge access

function bridge() {
  const b = window.__RUVO__;
  return b && typeof b === 'object' ? b : null;
}

/*
 * A rejected command. Its text is the backend's sentence, so both
 * `"Pull failed: " + err` and `err.message` read naturally.
 */
class CommandError extends Error {
  constructor(message) {
    super(message);
    this.name = 'CommandError';
  }
  toString() {
    return this.message;
  }
}

function toCommandError(reason) {
  if (reason instanceof CommandError) return reason;
  return new CommandError(errorText(reason));
}

// The plain sentence of any rejection value (Error, string or other).
function errorText(reason) {
  if (reason === null || reason === undefined) return 'Unknown error';
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason.message === 'string') return reason.message;
  try {
    return JSON.stringify(reason);
  } catch (_) {
    return String(reason);
  }
}

// Calls a backend command as is, without adding the repository.
function rawInvoke(command, args, options) {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') {
    return Promise.reject(new CommandError(BRIDGE_MISSING_MESSAGE));
  }
  let pending;
  try {
    pending = options === undefined ? b.invoke(command, args) : b.invoke(command, args, options);
  } catch (err) {
    return Promise.reject(toCommandError(err));
  }
  return Promise.resolve(pending).catch((err) => {
    throw toCommandError(err);
  });
}

// Calls one of the shell's own operations (not a command); failures reject with a CommandError.
function callShell(operation, ...args) {
  const b = bridge();
  if (!b || typeof b[operation] !== 'function') {
    return Promise.reject(new CommandError(BRIDGE_MISSING_MESSAGE));
  }
  try {
    return Promise.resolve(b[operation](...args)).catch((err) => {
      throw toCommandError(err);
    });
  } catch (err) {
    return Promise.reject(toCommandError(err));
  }
}

// Opens a URL in the system browser. Prefer openExternalUrl, which allows HTTPS only.
function shellOpen(url) {
  return callShell('openUrl', url);
}

// Opens the folder of the update the program saved last; the shell knows which, the page names no path.
function shellShowSavedDownload() {
  return callShell('showSavedDownload');
}

// Subscribes to a backend event; returns the function that unsubscribes.
function listen(eventName, handler) {
  const b = bridge();
  if (!b || typeof b.listen !== 'function') {
    console.warn('[Ruvo] backend events are not available:', eventName);
    return () => {};
  }
  const unlisten = b.listen(eventName, (payload) => {
    try {
      handler(payload);
    } catch (err) {
      console.error('[Ruvo] handler for event failed:', eventName, err);
    }
  });
  return typeof unlisten === 'function' ? unlisten : () => {};
}

function closeShellWindow() {
  const b = bridge();
  if (b && typeof b.closeWindow === 'function') {
    b.closeWindow();
  } else {
    window.close();
  }
}

// ---------------------------------------------------------------------------
// Command calls

function hasValue(value) {
  return value !== undefined && value !== null && value !== '';
}

/*
 * Calls a backend command. Repository-bound commands carry `expectedRepo`: the
 * caller's own value when given, else the repository open now. Resolves with the
 * command's JSON result; rejects with a CommandError holding the backend's sentence.
 */
function invoke(command, args, options) {
  const given = args === null || args === undefined ? {} : args;
  let sent = given;
  if (REPOSITORY_BOUND_COMMANDS.has(command) && S.repo && typeof given === 'object' && !Array.isArray(given)) {
    sent = Object.assign({}, given);
    sent.expectedRepo = hasValue(given.expectedRepo) ? given.expectedRepo : S.repo;
  }
  return rawInvoke(command, sent, options);
}

// Settled value of invokeCurrent for a reply that no longer matters.
const DROPPED = Object.freeze({ dropped: true });

// One counter per kind of request: a newer request makes older replies stale.
const requestCounters = new Map();

function nextRequestNumber(kind) {
  const n = (requestCounters.get(kind) || 0) + 1;
  requestCounters.set(kind, n);
  return n;
}

// The number of the newest request of a kind (0 before the first), for work that follows it without sending one.
function latestRequestNumber(kind) {
  return requestCounters.get(kind) || 0;
}

function isLatestRequest(kind, n) {
  return latestRequestNumber(kind) === n;
}

/*
 * Calls a command for the repository open now and settles with its result, or
 * with DROPPED when by the time the reply arrives the page shows another
 * repository, or (with a `kind`) a newer request of that kind was sent. A failure
 * of a still-current request rejects as usual; a stale failure is dropped too,
 * so no notice is shown for a repository the user has left.
 */
async function invokeCurrent(command, args, kind) {
  const repo = S.repo;
  const n = kind ? nextRequestNumber(kind) : 0;
  const current = () => S.repo === repo && (!kind || isLatestRequest(kind, n));
  const sent = Object.assign({}, args || {});
  if (REPOSITORY_BOUND_COMMANDS.has(command) && repo && !hasValue(sent.expectedRepo)) {
    sent.expectedRepo = repo;
  }
  try {
    const value = await invoke(command, sent);
    return current() ? value : DROPPED;
  } catch (err) {
    if (!current()) return DROPPED;
    throw err;
  }
}

// ---------------------------------------------------------------------------
// External links

async function openExternalUrl(value) {
  try {
    let url;
    try {
      url = new URL(String(value));
    } catch (_) {
      throw new Error('Link is not a valid web address');
    }
    if (url.protocol !== 'https:') throw new Error('Only HTTPS links can be opened externally');
    if (url.username || url.password) throw new Error('External links cannot contain embedded credentials');
    await shellOpen(url.href);
    return true;
  } catch (err) {
    console.warn('Rejected or failed to open external URL:', err);
    toast('Could not open link: ' + errorText(err), true);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Discard confirmation

function confirmDiscardAction(message) {
  try {
    const raw = localStorage.getItem('ruvo-settings');
    if (raw) {
      const settings = JSON.parse(raw);
      if (settings && settings.confirmDiscard === false) return true;
    }
  } catch (err) {
    console.warn('Could not read discard confirmation preference:', err);
  }
  return window.confirm(message);
}

// ---------------------------------------------------------------------------
// Context menu

function hideContextMenu() {
  const menu = document.getElementById('ctx-menu');
  if (menu) menu.style.display = 'none';
}

function appendContextMenuItem(container, label, onSelect, options) {
  const item = document.createElement('button');
  item.type = 'button';
  item.className = options && options.danger === true ? 'ctx-item danger' : 'ctx-item';
  item.setAttribute('role', 'menuitem');
  item.textContent = label;
  item.addEventListener('click', (event) => {
    event.stopPropagation();
    hideContextMenu();
    if (typeof onSelect === 'function') onSelect(event);
  });
  container.appendChild(item);
  return item;
}

function appendContextMenuSeparator(container) {
  const sep = document.createElement('div');
  sep.className = 'ctx-sep';
  sep.setAttribute('role', 'separator');
  container.appendChild(sep);
  return sep;
}

function clampToWindow(pos, size, limit) {
  return Math.max(8, Math.min(pos, limit - size - 8));
}

function positionContextMenu(menu, event) {
  menu.style.display = 'block';
  const rect = menu.getBoundingClientRect();
  menu.style.left = clampToWindow(event.clientX, rect.width, window.innerWidth) + 'px';
  menu.style.top = clampToWindow(event.clientY, rect.height, window.innerHeight) + 'px';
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
// Avatars

// MD5 (RFC 1321) of a text's UTF-8 bytes, as 32 lower-case hex digits.
function md5Hex(text) {
  const bytes = new TextEncoder().encode(text);
  const words = new Uint32Array((((bytes.length + 8) >>> 6) + 1) * 16);
  for (let i = 0; i < bytes.length; i++) words[i >>> 2] |= bytes[i] << ((i % 4) * 8);
  words[bytes.length >>> 2] |= 0x80 << ((bytes.length % 4) * 8);
  const bitLength = bytes.length * 8;
  words[words.length - 2] = bitLength >>> 0;
  words[words.length - 1] = Math.floor(bitLength / 0x100000000);

  const shifts = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
  const K = new Uint32Array(64);
  for (let i = 0; i < 64; i++) K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 0x100000000);

  let a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
  for (let chunk = 0; chunk < words.length; chunk += 16) {
    let a = a0, b = b0, c = c0, d = d0;
    for (let i = 0; i < 64; i++) {
      let f, g;
      if (i < 16) { f = (b & c) | (~b & d); g = i; }
      else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
      else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
      else { f = c ^ (b | ~d); g = (7 * i) % 16; }
      const s = shifts[(i >>> 4) * 4 + (i % 4)];
      const sum = (a + f + K[i] + words[chunk + g]) >>> 0;
      a = d; d = c; c = b;
      b = (b + ((sum << s) | (sum >>> (32 - s)))) >>> 0;
    }
    a0 = (a0 + a) >>> 0; b0 = (b0 + b) >>> 0; c0 = (c0 + c) >>> 0; d0 = (d0 + d) >>> 0;
  }
  let hex = '';
  for (const word of [a0, b0, c0, d0]) {
    for (let i = 0; i < 4; i++) hex += ((word >>> (i * 8)) & 0xff).toString(16).padStart(2, '0');
  }
  return hex;
}

const AVATAR_SERVICE = 'https://www.gravatar.com';

function normalizedIdentity(value) {
  return typeof value === 'string' ? value.trim().toLowerCase() : '';
}

// The graph asks for every visible row on every frame; an MD5 per row would make garbage the collector then has to
// stop a frame for. Answers are kept per signed-in user (the user's own avatar wins) and identity.
// By email, then name: a lookup builds no key.
const avatarUrls = { user: undefined, urls: new Map(), size: 0 };

function getAvatarUrl(email, name) {
  const user = Auth.user;
  if (avatarUrls.user !== user || avatarUrls.size > 10000) {
    avatarUrls.user = user;
    avatarUrls.urls = new Map();
    avatarUrls.size = 0;
  }
  const emailKey = typeof email === 'string' ? email : String(email || '');
  const nameKey = typeof name === 'string' ? name : String(name || '');
  let byName = avatarUrls.urls.get(emailKey);
  if (byName === undefined) {
    byName = new Map();
    avatarUrls.urls.set(emailKey, byName);
  }
  let url = byName.get(nameKey);
  if (url === undefined) {
    url = avatarUrlFor(user, email, name);
    byName.set(nameKey, url);
    avatarUrls.size++;
  }
  return url;
}

function avatarUrlFor(user, email, name) {
  if (user && user.avatar_url) {
    const authorEmail = normalizedIdentity(email);
    if (authorEmail && authorEmail === normalizedIdentity(user.email)) return user.avatar_url;
    const authorName = normalizedIdentity(name);
    if (authorName && (authorName === normalizedIdentity(user.name) || authorName === normalizedIdentity(user.username))) {
      return user.avatar_url;
    }
  }
  if (email) {
    return AVATAR_SERVICE + '/avatar/' + md5Hex(normalizedIdentity(email)) + '?d=identicon&s=64';
  }
  return null;
}

// ---------------------------------------------------------------------------
// Inline SVG icons

const SVG_NS = 'http://www.w3.org/2000/svg';

function fetchIconText(path) {
  if (!inlineIconCache.has(path)) {
    const pending = fetch(path).then((response) => {
      if (!response.ok) {
        inlineIconCache.delete(path);
        console.warn('[Ruvo] icon could not be loaded:', path, response.status);
        return null;
      }
      return response.text();
    }, (err) => {
      inlineIconCache.delete(path);
      console.warn('[Ruvo] icon could not be loaded:', path, err);
      return null;
    });
    inlineIconCache.set(path, pending);
  }
  return inlineIconCache.get(path);
}

// Our icons are plain drawings; strip anything that could run or load on its own.
function sanitizeSvg(svg) {
  for (const el of svg.querySelectorAll('script, foreignObject, iframe, image, use')) el.remove();
  for (const el of [svg, ...svg.querySelectorAll('*')]) {
    for (const attr of [...el.attributes]) {
      const name = attr.name.toLowerCase();
      if (name.startsWith('on') || name === 'href' || name === 'xlink:href') el.removeAttribute(attr.name);
    }
  }
}

/*
 * Replaces an icon's <img data-inline="icons/….svg"> by the drawing's markup. The image names its file in data-inline
 * and has no src, so the browser does not load the file as an image as well: each icon file is fetched once, here.
 * An icon whose markup cannot be had is shown as a plain image.
 */
async function inlineIcon(img) {
  const src = img.dataset.inline;
  if (!src) {
    console.warn('[Ruvo] icon without a source was not inlined');
    return;
  }
  if (img.dataset.inlineProcessed === 'true') return;
  img.dataset.inlineProcessed = 'true';
  const text = await fetchIconText(src);
  if (!img.isConnected) return;
  if (!text) {
    img.src = src;
    return;
  }
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const svg = doc.documentElement;
  if (!svg || svg.namespaceURI !== SVG_NS || svg.localName !== 'svg' || doc.querySelector('parsererror')) {
    console.warn('[Ruvo] icon is not an SVG image:', src);
    img.src = src;
    return;
  }
  sanitizeSvg(svg);
  const node = document.importNode(svg, true);
  for (const cls of img.classList) node.classList.add(cls);
  if (img.id) node.id = img.id;
  const alt = img.getAttribute('alt');
  if (alt) node.setAttribute('title', alt);
  else node.setAttribute('aria-hidden', 'true');
  node.setAttribute('data-inlined', '');
  node.setAttribute('focusable', 'false');
  img.replaceWith(node);
}

// Inlines every marked SVG icon; the icons load side by side, not one after another.
async function initInlineIcons(container) {
  const root = container || document;
  const pending = [];
  for (const img of root.querySelectorAll('img[data-inline]')) {
    if (img.dataset.inline.toLowerCase().endsWith('.svg')) pending.push(inlineIcon(img));
  }
  await Promise.all(pending);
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
