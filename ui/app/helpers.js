/*
 * helpers.js: the shared page services every view uses (text helpers, status-bar
 * notices and progress, clone progress, dialogs, panel visibility, the elements of
 * the sidebar lists). Loaded first; nothing here runs before DOMContentLoaded.
 */
/* exported esc, escAttr, countText, set, val, statusLetter, statusClass, relTime, toast, stickyNotice, dismissNotice, copyText, progress, hideProgress,
   showCloneProgress, setupCloneProgressListener, showModal, closeModals, confirmDiscardAction, toggleAI, toggleSidebar,
   restorePanelVisibility, opsEl, makeElement, makeIcon, makeButton, opsEmptyState, showCount, showPlaceholders,
   logListFailure, loadRepoList, failWith */
'use strict';

// ---------------------------------------------------------------------------
// Text helpers

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Escapes a value for use inside HTML markup. Quotes are escaped too, so the
// result is also safe inside a quoted attribute.
function esc(value) {
  return String(value === null || value === undefined ? '' : value).replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
}

function escAttr(value) {
  return esc(value);
}

function set(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = String(value === null || value === undefined ? '' : value);
}

function val(id) {
  const el = document.getElementById(id);
  if (!el || el.value === null || el.value === undefined) return '';
  return String(el.value).trim();
}

function statusLetter(type) {
  const t = String(type === null || type === undefined ? '' : type);
  if (t.includes('modified')) return 'M';
  if (t.includes('added') || t === 'untracked') return 'A';
  if (t.includes('deleted')) return 'D';
  if (t.includes('renamed')) return 'R';
  if (t.includes('typechanged')) return 'T';
  if (t === 'conflict') return 'C';
  return 'U';
}

function statusClass(type) {
  return statusLetter(type);
}

// "1 line", "2 lines": a count with its noun, plural unless it is one.
function countText(count, noun) {
  return count + ' ' + noun + (count === 1 ? '' : 's');
}

function relTime(ts) {
  const seconds = Number(ts);
  if (!Number.isFinite(seconds)) return '';
  const d = Math.floor(Date.now() / 1000) - seconds;
  const ago = (n, one, unit) => (n === 1 ? one : n + ' ' + unit + ' ago');
  if (d < 60) return 'just now';
  if (d < 3600) return ago(Math.floor(d / 60), 'a minute ago', 'minutes');
  if (d < 86400) return ago(Math.floor(d / 3600), 'an hour ago', 'hours');
  if (d < 604800) {
    const days = Math.floor(d / 86400);
    return days === 1 ? 'yesterday' : days + ' days ago';
  }
  if (d < 2592000) return ago(Math.floor(d / 604800), 'a week ago', 'weeks');
  if (d < 31536000) return ago(Math.floor(d / 2592000), 'a month ago', 'months');
  return new Date(seconds * 1000).toLocaleDateString();
}

// ---------------------------------------------------------------------------
// Status-bar notice and progress strip

const TOAST_MS = 3500;
let toastTimer = null;

function toast(message, isError) {
  const el = document.getElementById('sb-message');
  if (!el) return;
  el.textContent = String(message === null || message === undefined ? '' : message);
  el.classList.toggle('sb-err', Boolean(isError));
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.textContent = 'Ready';
    el.classList.remove('sb-err');
  }, TOAST_MS);
}

// A notice the user must act on or read at leisure: it stays above the status bar, whole and with its actions
// ([label, function], plus { stays: true } for an action after which it is still needed), until dismissed or
// replaced by the next one. It reads as a problem unless `{ success: true }` says it reports one. `{ about }` names
// what an offer is about, so that it can be withdrawn once done another way (dismissNotice(about)).
function stickyNotice(message, actions = [], { success = false, about = '' } = {}) {
  const bar = document.getElementById('notice-bar');
  if (!bar) return;
  bar.classList.toggle('notice-success', success);
  bar.dataset.about = about;
  bar.setAttribute('role', success ? 'status' : 'alert');
  const text = document.createElement('span');
  text.className = 'notice-text';
  text.textContent = String(message);
  const buttons = actions.map(([label, run, { stays = false } = {}]) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-sm';
    button.textContent = label;
    button.addEventListener('click', () => {
      if (!stays) dismissNotice();
      run();
    });
    return button;
  });
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'notice-close';
  close.textContent = '×';
  close.setAttribute('aria-label', 'Dismiss');
  close.addEventListener('click', () => dismissNotice());
  bar.replaceChildren(text, ...buttons, close);
  bar.classList.remove('hidden');
}

async function copyText(text, done) {
  try {
    await navigator.clipboard.writeText(text);
    toast(done);
  } catch (err) {
    toast('Could not copy to the clipboard', true);
    console.warn('[Ruvo] copy failed:', err);
  }
}

// Hides the notice; with `about`, only a notice about that.
function dismissNotice(about) {
  const bar = document.getElementById('notice-bar');
  if (!bar || (about !== undefined && bar.dataset.about !== about)) return;
  bar.classList.add('hidden');
  bar.replaceChildren();
}

function showProgressStrip(text, percent) {
  const message = document.getElementById('sb-message');
  const strip = document.getElementById('sb-progress');
  if (message) message.classList.add('hidden');
  if (!strip) return;
  strip.classList.remove('hidden');
  const fill = strip.querySelector('.sb-progress-fill');
  if (percent === undefined) {
    strip.classList.remove('determinate');
    strip.removeAttribute('aria-valuenow');
    if (fill) fill.style.width = '';
  } else {
    strip.classList.add('determinate');
    strip.setAttribute('aria-valuenow', String(percent));
    if (fill) fill.style.width = percent + '%';
  }
  set('sb-progress-text', text);
}

function progress(text) {
  showProgressStrip(text);
}

function hideProgress() {
  const message = document.getElementById('sb-message');
  const strip = document.getElementById('sb-progress');
  if (message) message.classList.remove('hidden');
  if (strip) {
    strip.classList.add('hidden');
    strip.classList.remove('determinate');
  }
}

// The end of an operation that failed: its progress strip goes and the error notice takes its place. Not part of
// toast() itself, which must leave the strip of an operation still running.
function failWith(message) {
  hideProgress();
  toast(message, true);
}

// Clone transfer progress from the backend's "clone-progress" event.
function showCloneProgress(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  if (p.error !== undefined && p.error !== null && p.error !== '') {
    showProgressStrip('Clone failed: ' + p.error);
    return;
  }
  const received = Number(p.received) || 0;
  const total = Number(p.total) || 0;
  if (total > 0) {
    const pct = Math.min(100, Math.round((received / total) * 100));
    showProgressStrip('Cloning… ' + pct + '% (' + received + '/' + total + ')', pct);
  } else {
    showProgressStrip('Cloning… ' + received + ' objects');
  }
}

let cloneProgressUnlisten = null;

function setupCloneProgressListener() {
  if (cloneProgressUnlisten) return;
  cloneProgressUnlisten = listen('clone-progress', showCloneProgress);
}

// ---------------------------------------------------------------------------
// Dialogs

function showModal(id) {
  const overlay = document.getElementById('modal-overlay');
  const modal = document.getElementById(id);
  if (!overlay || !modal) return;
  overlay.classList.add('show');
  for (const m of overlay.querySelectorAll('.modal')) m.classList.remove('open');
  modal.classList.add('open');
  // The first field takes the focus unless the user already went into the dialog: typing that started in another
  // field must stay there.
  setTimeout(() => {
    const first = modal.querySelector('input, textarea, select');
    if (first && modal.classList.contains('open') && !modal.contains(document.activeElement)) first.focus();
  }, 50);
}

function closeModals() {
  const overlay = document.getElementById('modal-overlay');
  const stash = document.getElementById('modal-stash');
  // The stash dialog answers a waiting prompt (its script registers the action).
  if (stash && stash.classList.contains('open')) runAction('settleStashPrompt', null);
  if (!overlay) return;
  overlay.classList.remove('show');
  for (const m of overlay.querySelectorAll('.modal')) m.classList.remove('open');
}

// Asks before discarding changes, unless the settings turned the question off.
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
// Sidebar and AI panel visibility

function storePanelState(key, collapsed) {
  try {
    localStorage.setItem(key, collapsed ? 'true' : 'false');
  } catch (err) {
    console.warn('[Ruvo] could not store panel state:', key, err);
  }
}

function readPanelState(key) {
  try {
    return localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

const NARROW_WINDOW_PX = 1200;

function toggleAI() {
  const panel = document.getElementById('ai-panel');
  if (!panel) return;
  const collapsed = panel.classList.toggle('collapsed');
  const button = document.getElementById('btn-toggle-ai');
  if (button) button.classList.toggle('active', !collapsed);
  storePanelState('ai-panel-collapsed', collapsed);
}

function toggleSidebar() {
  const sidebar = document.getElementById('left-sidebar');
  if (!sidebar) return;
  const collapsed = sidebar.classList.toggle('collapsed');
  storePanelState('sidebar-collapsed', collapsed);
}

// Applies the stored sidebar and AI panel states (run once at start-up).
function restorePanelVisibility() {
  const sidebar = document.getElementById('left-sidebar');
  if (sidebar) {
    sidebar.classList.toggle('collapsed', readPanelState('sidebar-collapsed') === 'true');
    for (const icon of sidebar.querySelectorAll('.sidebar-icon[data-panel]')) {
      const panel = document.getElementById(icon.dataset.panel);
      icon.classList.toggle('active', Boolean(panel) && !panel.classList.contains('collapsed'));
    }
  }
  const ai = document.getElementById('ai-panel');
  if (ai) {
    // Until the user chooses, a window narrower than NARROW_WINDOW_PX starts with the assistant folded away, so the
    // graph and the changes panel keep their room; the choice, once made, is kept whatever the width.
    const stored = readPanelState('ai-panel-collapsed');
    const collapsed = stored === null ? window.innerWidth < NARROW_WINDOW_PX : stored === 'true';
    ai.classList.toggle('collapsed', collapsed);
    const button = document.getElementById('btn-toggle-ai');
    if (button) button.classList.toggle('active', !collapsed);
  }
}

// ---------------------------------------------------------------------------
// Sidebar lists

function opsEl(id) {
  return document.getElementById(id);
}

// A new element with an optional class and text (undefined or null leaves it empty).
function makeElement(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

// An icon (class "ic" and an optional extra class), drawn inline so that it takes the theme's colours.
function makeIcon(src, extraClass) {
  const img = document.createElement('img');
  img.className = extraClass ? 'ic ' + extraClass : 'ic';
  img.alt = '';
  img.dataset.inline = src;
  inlineIcon(img);
  return img;
}

/*
 * A button with a label and a class; a click runs onClick(event). The click goes no further unless `bubbles`: a button
 * in a row must not also act as a click on its row. `title` is the tooltip; `disabled` leaves the button inert.
 */
function makeButton(label, className, onClick, { title = '', disabled = false, bubbles = false } = {}) {
  const button = makeElement('button', className, label);
  button.type = 'button';
  if (title) button.title = title;
  if (disabled) button.disabled = true;
  button.addEventListener('click', (event) => {
    if (!bubbles) event.stopPropagation();
    onClick(event);
  });
  return button;
}

function opsEmptyState(text) {
  return makeElement('div', 'empty-state', text);
}

// A count on each badge of `ids` (a sidebar icon's, a panel header's), hidden unless above 0.
function showCount(ids, count) {
  for (const id of ids) {
    const badge = opsEl(id);
    if (!badge) continue;
    badge.textContent = String(count);
    badge.classList.toggle('hidden', !(count > 0));
  }
}

function showPlaceholders(list, rows) {
  if (list && !list.querySelector('.list-item')) showSkeletonRows(list, rows);
}

function logListFailure(what, err) {
  const text = errorText(err);
  if (!text.includes('No repository loaded')) console.warn('[Ruvo] the ' + what + ' could not be loaded:', text);
}

// Loads a sidebar list of the open repository (`command` answers an array) into the repository data under `key`, then
// draws it with `show(message)`: message is null for the rows, or the sentence the list shows instead (`failure`).
// Only the newest request of its kind (`request`) for the repository still open draws; "No repository loaded" is an
// empty list, not a failure.
async function loadRepoList({ request, command, key, what, failure, show }) {
  const repo = S.repo;
  const n = nextRequestNumber(request);
  const current = () => isLatestRequest(request, n) && S.repo === repo;
  let message = null;
  if (!repo) {
    setRepoData({ [key]: [] });
  } else {
    try {
      const list = await invoke(command, { expectedRepo: repo });
      if (!current()) return;
      setRepoData({ [key]: Array.isArray(list) ? list : [] });
    } catch (err) {
      if (!current()) return;
      setRepoData({ [key]: [] });
      if (!errorText(err).includes('No repository loaded')) {
        console.warn('[Ruvo] ' + what + ' could not be loaded:', errorText(err));
        message = failure;
      }
    }
  }
  show(message);
}

document.addEventListener('DOMContentLoaded', () => {
  setupCloneProgressListener();
});
