/*
 * panels-resize.js: drag-resizable panels and their stored sizes.
 *
 * The style sheets keep their own limits on top of these ranges (the sidebar at most
 * a quarter of the window, the changes panel at most 55% of the main area).
 */
/* exported RESIZE_KEYS, setupPanelResizers, attachResizer, restorePanelSizes */
'use strict';

const RESIZE_KEYS = Object.freeze({
  sidebar: 'ruvo-sidebar-width',
  changes: 'ruvo-changes-width',
  terminal: 'ruvo-terminal-height',
});

// The terminal may take at most 70% of the window height (measured when asked).
function terminalMaxHeight() {
  return Math.floor(window.innerHeight * 0.7);
}

const PANEL_RESIZERS = [
  { handle: 'sidebar-resizer', panel: 'left-sidebar', key: RESIZE_KEYS.sidebar, vertical: false, inverted: false,
    min: 160, max: () => 480, sidebarToken: true },
  { handle: 'changes-resizer', panel: 'unified-changes-panel', key: RESIZE_KEYS.changes, vertical: false, inverted: true,
    min: 260, max: () => 600 },
  { handle: 'terminal-resizer', panel: 'terminal-panel', key: RESIZE_KEYS.terminal, vertical: true, inverted: true,
    min: 120, max: terminalMaxHeight },
];

function applyPanelSize(panel, options, size) {
  if (options.vertical) {
    panel.style.height = size + 'px';
    return;
  }
  panel.style.width = size + 'px';
  panel.style.flexBasis = size + 'px';
  if (options.sidebarToken) document.documentElement.style.setProperty('--sidebar-w', size + 'px');
}

function attachResizer(handle, options) {
  const panel = document.getElementById(options.panel);
  if (!handle || !panel) return;
  // The range while dragging: the terminal's limit is fixed when the page starts.
  const max = options.max();
  handle.addEventListener('mousedown', (down) => {
    down.preventDefault();
    const start = options.vertical ? down.clientY : down.clientX;
    const rect = panel.getBoundingClientRect();
    const startSize = options.vertical ? rect.height : rect.width;
    const sizeAt = (event) => {
      const travel = (options.vertical ? event.clientY : event.clientX) - start;
      const change = options.inverted ? -travel : travel;
      return Math.min(max, Math.max(options.min, startSize + change));
    };
    handle.classList.add('resizing');
    document.body.classList.add('resizing');
    document.body.style.cursor = options.vertical ? 'row-resize' : 'col-resize';
    const move = (event) => applyPanelSize(panel, options, sizeAt(event));
    const up = (event) => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      handle.classList.remove('resizing');
      document.body.classList.remove('resizing');
      document.body.style.cursor = '';
      const size = sizeAt(event);
      applyPanelSize(panel, options, size);
      try {
        localStorage.setItem(options.key, String(Math.round(size)));
      } catch (err) {
        console.warn('Failed to persist panel size:', err);
      }
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}

function readStoredSize(key) {
  try {
    const raw = localStorage.getItem(key);
    const size = raw === null ? NaN : parseInt(raw, 10);
    return Number.isNaN(size) ? null : size;
  } catch (_) {
    return null;
  }
}

function restorePanelSizes() {
  for (const options of PANEL_RESIZERS) {
    const panel = document.getElementById(options.panel);
    const size = readStoredSize(options.key);
    if (!panel || size === null || size < options.min || size > options.max()) continue;
    applyPanelSize(panel, options, size);
  }
}

function setupPanelResizers() {
  for (const options of PANEL_RESIZERS) {
    const handle = document.getElementById(options.handle);
    if (!handle) {
      console.warn('[Ruvo] element not found:', options.handle);
      continue;
    }
    attachResizer(handle, options);
  }
  restorePanelSizes();
}

document.addEventListener('DOMContentLoaded', setupPanelResizers);
