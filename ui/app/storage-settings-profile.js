/*
 * storage-settings-profile.js: saved repositories, settings and profile dialogs, and the file-change listener.
 */
/* exported normalizePath */
'use strict';

// One spelling per folder: forward slashes, no trailing slash ("/" stays "/").
function normalizePath(p) {
  if (typeof p !== 'string') return p;
  const path = p.replace(/\\/g, '/').replace(/\/+$/, '');
  return path === '' ? '/' : path;
}
