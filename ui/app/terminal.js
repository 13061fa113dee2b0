/*
 * terminal.js: the terminal panel, and the system's own terminal in the open repository
 * (`openTerminal`).
 *
 * Every line runs as its own `run_in_terminal` call (`sh -c` in the working folder);
 * the backend keeps no shell between calls, so the panel keeps the working folder
 * itself and handles `cd` and `chdir` here. One command runs at a time. Output is
 * written as plain text, escape sequences included.
 */
/* exported toggleTerminal, resetTerminalCwd, setupTerminal, runTerminalCommand, resolveCd, openTerminal */
'use strict';

const TERMINAL_OPEN_KEY = 'terminal-open';
const TERM_SCROLLBACK_LIMIT = 5000;

// The panel's state: the working folder (null: the open project), the lines entered
// (oldest first) with the browsing position, and whether a command runs.
const TERM = { cwd: null, history: [], histIdx: -1, busy: false };

// The folder commands run in: the panel's own, else the open project, else none.
function terminalFolder() {
  return TERM.cwd || S.repo || null;
}

function refreshTerminalLabels() {
  const folder = terminalFolder();
  set('terminal-cwd-label', folder || 'no repository');
  set('terminal-prompt-label', (folder || '~') + ' >');
}

// Shows the panel (true), hides it (false) or toggles it (no argument).
function toggleTerminal(force) {
  const panel = document.getElementById('terminal-panel');
  if (!panel) return;
  const show = typeof force === 'boolean' ? force : panel.classList.contains('hidden');
  panel.classList.toggle('hidden', !show);
  const button = document.getElementById('btn-terminal');
  if (button) button.classList.toggle('active', show);
  try {
    localStorage.setItem(TERMINAL_OPEN_KEY, show ? 'true' : 'false');
  } catch (err) {
    console.warn('[Ruvo] could not store the terminal state:', err);
  }
  if (show) {
    refreshTerminalLabels();
    const input = document.getElementById('terminal-input');
    if (input) input.focus();
  }
}

// The working folder follows the open project (called on every open and tab switch).
function resetTerminalCwd() {
  TERM.cwd = S.repo || null;
  refreshTerminalLabels();
}

// ---------------------------------------------------------------------------
// Output

/*
 * Writes text as output lines of `className` (besides "term-line"): CR LF becomes LF,
 * line feeds at the end are dropped, an empty line inside stays as a blank row. The
 * scroll area keeps the last TERM_SCROLLBACK_LIMIT lines.
 */
function termOut(text, className) {
  if (text === null || text === undefined || text === '') return;
  const scroll = document.getElementById('terminal-scroll');
  if (!scroll) return;
  let lines = String(text).replace(/\r\n/g, '\n').replace(/\n+$/, '').split('\n');
  const rows = document.createDocumentFragment();
  if (lines.length >= TERM_SCROLLBACK_LIMIT) {
    lines = lines.slice(lines.length - (TERM_SCROLLBACK_LIMIT - 1));
    rows.append(termLine('[earlier output omitted; showing the last ' + lines.length + ' lines]', 'term-truncated'));
  }
  for (const line of lines) rows.append(termLine(line, className));
  scroll.append(rows);
  let excess = scroll.childElementCount - TERM_SCROLLBACK_LIMIT;
  while (excess > 0 && scroll.firstElementChild) {
    scroll.firstElementChild.remove();
    excess -= 1;
  }
  scroll.scrollTop = scroll.scrollHeight;
}

function termLine(text, className) {
  const line = document.createElement('div');
  line.className = className ? 'term-line ' + className : 'term-line';
  // A blank keeps an empty row's height.
  line.textContent = text === '' ? ' ' : text;
  return line;
}

function termEcho(folder, command) {
  termOut(folder + ' > ' + command, 'term-cmd');
}

// ---------------------------------------------------------------------------
// cd on the page

const TERM_DRIVE = /^[A-Za-z]:(?:[\\/]|$)/;

function isWindowsFolder(folder) {
  return /^[A-Za-z]:[\\/]/.test(folder) || folder.startsWith('\\\\') || folder.startsWith('//');
}

// The folder `cd arg` leads to from `cwd`, for POSIX, drive and network folders alike.
function resolveCd(cwd, arg) {
  const current = String(cwd === null || cwd === undefined ? '' : cwd);
  const windows = isWindowsFolder(current);
  let target = String(arg === null || arg === undefined ? '' : arg).trim();
  if (windows) target = target.replace(/^\/d(?:\s+|$)/i, '');
  if (target.length >= 2 && (target[0] === '"' || target[0] === "'") && target[target.length - 1] === target[0]) {
    target = target.slice(1, -1);
  }
  if (target === '' || target === '~') return S.repo || current;

  const absolute = TERM_DRIVE.test(target) || target.startsWith('\\\\') || target.startsWith('/');
  let path = target;
  if (!absolute) {
    const base = current.replace(/[\\/]+$/, '');
    const separator = current.includes('\\') && !current.includes('/') ? '\\' : '/';
    path = base + separator + target;
  }

  const network = path.startsWith('\\\\') || (windows && path.startsWith('//'));
  const depth = network ? 2 : TERM_DRIVE.test(path) ? 1 : 0;
  const parts = [];
  const nonEmpty = () => parts.filter((p) => p !== '').length;
  path.split(/[\\/]+/).forEach((part, index) => {
    if (part === '' || part === '.') {
      if (part === '' && index === 0) parts.push('');
      return;
    }
    if (part === '..') {
      if (nonEmpty() > depth) parts.pop();
      return;
    }
    parts.push(part);
  });

  if (network) return '\\\\' + parts.filter((p) => p !== '').join('\\');
  const joined = parts.join('/');
  if (joined === '') return '/';
  return /^[A-Za-z]:$/.test(joined) ? joined + '/' : joined;
}

// ---------------------------------------------------------------------------
// Running a line

const TERM_CD = /^(?:cd|chdir)(?:\s+([\s\S]*))?$/i;

async function runTerminalCommand(line) {
  const typed = String(line === null || line === undefined ? '' : line);
  const command = typed.trim();
  if (!command || TERM.busy) return;
  TERM.history.push(typed);
  TERM.histIdx = TERM.history.length;

  const folder = terminalFolder();
  if (!folder) {
    termEcho('~', command);
    termOut('No repository loaded — open a repository first.', 'term-stderr');
    return;
  }
  termEcho(folder, command);

  const cd = TERM_CD.exec(command);
  if (cd) {
    TERM.cwd = resolveCd(folder, cd[1] || '');
    refreshTerminalLabels();
    return;
  }

  TERM.busy = true;
  try {
    const args = { command, cwd: folder };
    if (S.repo) args.expectedRepo = S.repo;
    const result = await invoke('run_in_terminal', args);
    const output = result && typeof result === 'object' ? result : {};
    termOut(typeof output.stdout === 'string' ? output.stdout : '');
    termOut(typeof output.stderr === 'string' ? output.stderr : '', 'term-stderr');
    if (typeof output.code === 'number' && output.code !== 0) {
      termOut('[process exited with code ' + output.code + ']', 'term-exit');
    }
  } catch (err) {
    termOut(errorText(err), 'term-stderr');
  } finally {
    TERM.busy = false;
  }
}

function onTerminalKey(event) {
  const input = event.currentTarget;
  if (event.key === 'Enter') {
    if (event.isComposing) return;
    event.preventDefault();
    const line = input.value;
    input.value = '';
    runTerminalCommand(line);
  } else if (event.key === 'ArrowUp') {
    event.preventDefault();
    if (TERM.histIdx > 0) {
      TERM.histIdx -= 1;
      input.value = TERM.history[TERM.histIdx];
    }
  } else if (event.key === 'ArrowDown') {
    event.preventDefault();
    if (TERM.histIdx < TERM.history.length - 1) {
      TERM.histIdx += 1;
      input.value = TERM.history[TERM.histIdx];
    } else {
      TERM.histIdx = TERM.history.length;
      input.value = '';
    }
  }
}

// Binds the panel's keys and buttons and reopens it when it was open last time.
function setupTerminal() {
  const panel = document.getElementById('terminal-panel');
  const input = document.getElementById('terminal-input');
  if (!panel || !input) return;
  resetTerminalCwd();
  input.addEventListener('keydown', onTerminalKey);
  const bind = (id, handler) => {
    const button = document.getElementById(id);
    if (button) button.addEventListener('click', handler);
  };
  bind('btn-terminal-close', () => toggleTerminal(false));
  // The user's own terminal on the project (provided with the settings' shell actions).
  bind('btn-terminal-external', () => runAction('openTerminal'));
  bind('btn-terminal-clear', () => {
    const scroll = document.getElementById('terminal-scroll');
    if (scroll) scroll.replaceChildren();
  });
  let open = null;
  try {
    open = localStorage.getItem(TERMINAL_OPEN_KEY);
  } catch (_) {
    open = null;
  }
  if (open === 'true') toggleTerminal(true);
}

document.addEventListener('DOMContentLoaded', () => setupTerminal());

// ---------------------------------------------------------------------------
// External terminal

async function openTerminal() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  try {
    await invoke('open_external_terminal', { expectedRepo: repo });
    if (S.repo === repo) toast('Terminal opened');
  } catch (err) {
    console.warn('[Ruvo] external terminal:', errorText(err));
    if (S.repo === repo) toast('Failed to open terminal. Install the app for full access.', true);
  }
}

registerAction('openTerminal', openTerminal);
