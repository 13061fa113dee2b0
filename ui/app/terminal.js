/*
 * terminal.js: the terminal panel.
 */
/* exported toggleTerminal, resetTerminalCwd */
'use strict';

const TERMINAL_OPEN_KEY = 'terminal-open';

// The folder commands run in: the open project, or none.
let terminalCwd = null;

function refreshTerminalLabels() {
  set('terminal-cwd-label', terminalCwd || 'no repository');
  set('terminal-prompt-label', (terminalCwd || '~') + ' >');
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

function resetTerminalCwd() {
  terminalCwd = S.repo;
  refreshTerminalLabels();
}

document.addEventListener('DOMContentLoaded', () => {
  refreshTerminalLabels();
  let open = null;
  try {
    open = localStorage.getItem(TERMINAL_OPEN_KEY);
  } catch (_) {
    open = null;
  }
  if (open === 'true') toggleTerminal(true);
});
