/*
 * context-menu.js: the one context menu element (#ctx-menu) the lists fill: items,
 * separators, placement inside the window, hiding.
 */
/* exported appendContextMenuItem, appendContextMenuSeparator, positionContextMenu, hideContextMenu */
'use strict';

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
