// Checks of the page's files that need no browser: element ids, load order of
// scripts and style sheets, the embedded asset set, the two security policies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { UI_ROOT, shellPolicy } from './lib/harness.mjs';

const html = fs.readFileSync(path.join(UI_ROOT, 'index.html'), 'utf8');

// Every id the scripts rely on; each must exist exactly once.
const FRAME_IDS = [
  'app', 'modal-overlay', 'ctx-menu', 'auth-overlay', 'menubar', 'repo-tabs', 'main-toolbar', 'terminal-panel',
  'auth-login-panel', 'auth-ruvo-btn', 'auth-providers', 'auth-loading-panel', 'auth-cancel-btn',
  'auth-success-panel', 'auth-success-message', 'auth-continue-btn', 'auth-error-panel', 'auth-error-message',
  'auth-retry-btn', 'auth-diagnostics-btn', 'auth-local-btn', 'btn-settings', 'btn-toggle-ai', 'tb-user-display',
  'tb-user-avatar', 'tb-user-name', 'menu-new-tab', 'menu-open-repo', 'menu-clone-repo', 'menu-init-repo',
  'menu-settings', 'menu-quit', 'menu-new-branch', 'menu-new-tag', 'menu-stash', 'menu-pop', 'menu-toggle-sidebar',
  'menu-toggle-terminal', 'menu-toggle-ai', 'menu-refresh', 'menu-docs', 'menu-ruvo-sign-in', 'menu-ruvo-sign-out',
  'menu-ruvo-account', 'menu-auto-updates', 'menu-updates', 'menu-download-update', 'menu-update-heartbeat',
  'menu-about', 'repo-tabs-list', 'btn-add-repo-tab', 'crumb', 'crumb-repo', 'crumb-branch', 'pull-dropdown',
  'btn-pull', 'btn-pull-default', 'btn-pull-rebase', 'btn-pull-ff-only', 'push-dropdown', 'btn-push',
  'btn-push-default', 'btn-push-force', 'btn-push-force-lease', 'push-remote-actions', 'fetch-dropdown', 'btn-fetch',
  'btn-fetch-all', 'btn-fetch-prune-all', 'fetch-remote-actions', 'btn-new-branch', 'btn-tag', 'btn-stash',
  'btn-pop', 'btn-terminal', 'actions-dropdown', 'btn-actions', 'act-new-branch', 'act-new-tag', 'act-stash',
  'act-pop', 'act-refresh', 'act-repo-details', 'btn-search', 'btn-search-files', 'btn-toggle-sidebar',
  'left-sidebar', 'main-content-wrapper', 'ai-panel', 'sidebar-resizer', 'panel-local', 'badge-local',
  'sidebar-branch-count', 'btn-new-branch-sidebar', 'branch-filter', 'local-branches', 'panel-files',
  'btn-refresh-file-tree', 'repository-file-tree', 'panel-remote', 'badge-remote', 'sidebar-remote-count',
  'remote-branches', 'panel-stashes', 'badge-stashes', 'sidebar-stash-count', 'btn-new-stash-sidebar', 'stash-list',
  'panel-pull-requests', 'badge-prs', 'sidebar-pr-count', 'btn-new-pull-request-sidebar', 'pull-request-list',
  'panel-issues', 'badge-issues', 'sidebar-issue-count', 'btn-new-issue-sidebar', 'issue-list', 'panel-tags',
  'badge-tags', 'sidebar-tag-count', 'btn-push-tags', 'btn-new-tag-sidebar', 'tag-list', 'panel-team',
  'btn-refresh-team', 'team-list', 'team-empty', 'panel-submodules', 'badge-submodules', 'sidebar-submodule-count',
  'btn-add-submodule', 'btn-update-all-submodules', 'submodule-list', 'panel-worktrees', 'badge-worktrees',
  'sidebar-worktree-count', 'btn-new-worktree-sidebar', 'worktree-list', 'main-content', 'unified-changes-panel',
  'view-graph', 'history-search', 'btn-refresh-history', 'btn-show-reflog', 'btn-bisect', 'graph-cols',
  'graph-cols-track', 'graph-spacer', 'graph-canvas', 'graph-empty', 'graph-skeleton', 'btn-load-more-commits',
  'view-diff', 'btn-back-to-graph', 'diff-view-title', 'diff-view-subtitle', 'btn-copy-sha-diff',
  'btn-checkout-commit-diff', 'diff-view-content', 'view-conflict', 'btn-back-from-conflict', 'conflict-file-name',
  'btn-abort-conflict-operation', 'btn-continue-conflict-operation', 'btn-accept-ours', 'btn-accept-base',
  'btn-accept-theirs', 'btn-accept-both', 'btn-mark-resolved', 'conflict-base', 'conflict-theirs', 'conflict-ours',
  'conflict-result', 'view-newtab', 'nt-btn-open', 'nt-btn-clone', 'nt-btn-create', 'nt-search', 'nt-refresh',
  'repo-dropdown-list', 'changes-resizer', 'changes-view-tabs', 'btn-diff-options', 'rebase-recovery-notice',
  'btn-recovery-continue', 'btn-recovery-abort', 'diff-options-dropdown', 'opt-ignore-whitespace', 'opt-ignore-case',
  'opt-show-full-file', 'changes-sidebar', 'changes-avatar', 'changes-hdr-title', 'changes-stats', 'btn-copy-sha',
  'btn-checkout-commit', 'changes-sections', 'commit-files-section', 'changes-file-count', 'changes-files',
  'history-conflicts-section', 'history-conflicts-count', 'history-conflicts-list', 'unstaged-section',
  'unstaged-count', 'btn-stage-all', 'btn-discard-all', 'unstaged-list', 'staged-section', 'staged-count',
  'btn-unstage-all', 'staged-list', 'conflicts-section', 'conflicts-count', 'conflicts-list', 'commit-form',
  'commit-summary', 'btn-generate-msg', 'char-count', 'commit-desc', 'amend-cb', 'commit-signing-mode',
  'commit-signoff', 'btn-do-commit', 'commit-info', 'commit-info-author', 'btn-verify-commit-signature',
  'commit-signature-status', 'commit-info-date', 'commit-info-sha', 'commit-info-parent', 'commit-info-files',
  'btn-new-chat', 'btn-clear-ai', 'ai-history', 'btn-toggle-history', 'ai-history-list', 'ai-msgs', 'ai-mode',
  'ai-input', 'btn-ai-send', 'ai-ruvo-session', 'terminal-resizer', 'terminal-cwd-label', 'btn-terminal-external',
  'btn-terminal-clear', 'btn-terminal-close', 'terminal-scroll', 'terminal-prompt-label', 'terminal-input',
  'sb-branch', 'sb-branch-name', 'sb-ahead-behind', 'sb-ahead', 'sb-behind', 'sb-modified', 'sb-added', 'sb-deleted',
  'sb-message', 'sb-progress', 'sb-progress-text', 'sb-stats', 'modal-init', 'init-path', 'btn-browse-init',
  'btn-do-init', 'modal-clone', 'clone-url', 'clone-path', 'btn-browse-clone', 'btn-do-clone', 'modal-branch',
  'branch-name-input', 'checkout-after-create', 'btn-do-create-branch', 'modal-stash', 'stash-message-input',
  'stash-include-untracked', 'stash-include-ignored', 'btn-close-stash', 'btn-cancel-stash', 'btn-do-stash',
  'modal-rebase-todo', 'rebase-todo-help', 'rebase-todo-list', 'btn-apply-rebase', 'modal-branch-compare',
  'branch-compare-title', 'branch-compare-subtitle', 'branch-compare-content', 'modal-settings', 'settings-general',
  'setting-font-size', 'setting-auto-fetch', 'setting-confirm-discard', 'settings-git', 'setting-git-name',
  'setting-git-email', 'git-config-scope', 'btn-apply-git-identity', 'btn-remove-git-identity',
  'btn-refresh-remotes', 'remote-settings-list', 'remote-name-input', 'remote-url-input', 'btn-add-remote',
  'settings-ai', 'setting-ai-enabled', 'setting-ai-model', 'btn-reset-settings', 'btn-save-settings',
  'modal-profile', 'oauth-profile-section', 'oauth-avatar', 'oauth-display-fullname', 'oauth-display-username',
  'oauth-display-email', 'oauth-provider', 'btn-oauth-logout', 'profile-name-input', 'profile-email-input',
  'btn-refresh-git-config', 'git-config-filter', 'git-config-viewer-status', 'git-config-viewer-list',
  'btn-save-profile', 'modal-file-search', 'file-search-query', 'file-search-pattern', 'btn-run-file-search',
  'file-search-case-sensitive', 'file-search-include-ignored', 'file-search-status', 'file-search-results',
  'file-search-selection', 'modal-repo-details', 'repo-details-status', 'repo-details-content', 'repo-details-name',
  'repo-details-link', 'repo-details-visibility', 'repo-details-description', 'repo-details-owner',
  'repo-details-flags', 'repo-details-topics', 'modal-repo-file-preview', 'repo-file-preview-title',
  'repo-file-preview-status', 'repo-file-preview-content', 'ctx-items', 'repo-details-branch',
  'repo-details-language', 'repo-details-stars', 'repo-details-forks', 'repo-details-issues', 'repo-details-created',
  'repo-details-updated',
];

const SCRIPTS = [
  'helpers', 'core', 'auth-init', 'events-panels', 'graph', 'conflicts', 'repository', 'branches', 'history',
  'rebase-editor', 'bisect', 'reflog', 'history-search', 'status-staging', 'submodules', 'worktrees', 'diff-enhanced',
  'commit', 'sync', 'team', 'stashes', 'tags', 'repo-details', 'repository-files', 'file-search',
  'storage-settings-profile', 'repo-tabs', 'menubar', 'terminal', 'panels-resize',
].map((name) => `app/${name}.js`);

const IMPORTED_SHEETS = [
  'base', 'shell-panels', 'sidebar-views', 'filelists-diff', 'changes-panel', 'status-modals', 'auth-profile',
  'unified-diff', 'repo-tabs', 'terminal', 'panels-resize',
].map((name) => `styles/${name}.css`);

const ICONS = {
  'icons': ['icon.png', 'icon.ico', 'ruvo.svg'],
  'icons/actions': [
    'ai-assistant', 'back', 'checkout', 'chevron-down', 'chevron-right', 'clone', 'close', 'commit', 'copy', 'diff',
    'download', 'edit', 'external', 'file', 'filter', 'folder', 'init', 'logout', 'more', 'open', 'plus', 'pop-stash',
    'refresh', 'search', 'send', 'settings', 'sidebar-toggle', 'stash', 'terminal', 'trash', 'upload',
  ].map((n) => n + '.svg'),
  'icons/providers': ['bitbucket', 'github', 'gitlab', 'local'].map((n) => n + '.svg'),
  'icons/sidebar': ['branches', 'issues', 'pull-requests', 'stashes', 'tags', 'team'].map((n) => n + '.svg'),
  'icons/status': ['ai.ico', ...[
    'ai', 'ai2', 'alert', 'avatar', 'check', 'close', 'conflict', 'graph', 'logo', 'message', 'repo', 'settings',
    'staged', 'unstaged',
  ].map((n) => n + '.svg')],
};

// Files under ui/ that are documentation or build input, not page assets.
const NOT_ASSETS = new Set(['README.md', 'csp.txt']);

function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? listFiles(full, base) : [path.relative(base, full).split(path.sep).join('/')];
  });
}

function directives(policy) {
  return policy.split(';').map((d) => d.trim()).filter(Boolean).map((d) => {
    const [name, ...sources] = d.split(/\s+/);
    return [name, sources];
  });
}

test('every frame element id exists exactly once', () => {
  const counts = new Map();
  for (const m of html.matchAll(/\sid="([^"]+)"/g)) counts.set(m[1], (counts.get(m[1]) || 0) + 1);
  const duplicated = [...counts].filter(([, n]) => n > 1).map(([id]) => id);
  assert.deepEqual(duplicated, [], 'duplicated ids');
  const missing = FRAME_IDS.filter((id) => !counts.has(id));
  assert.deepEqual(missing, [], 'missing ids');
  assert.equal(new Set(FRAME_IDS).size, FRAME_IDS.length, 'the list itself has no duplicates');
});

test('scripts load from app/ in their fixed order, none inline, no inline handlers', () => {
  const tags = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.deepEqual(tags.map((m) => (m[1].match(/\ssrc="([^"]+)"/) || [])[1]), SCRIPTS);
  for (const m of tags) assert.equal(m[2].trim(), '', 'script elements have no inline code');
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'no inline event handler attributes');
  assert.doesNotMatch(html, /javascript:/i);
  for (const file of SCRIPTS) assert.ok(fs.existsSync(path.join(UI_ROOT, file)), file);
});

test('style sheets load in their fixed order', () => {
  const links = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  const local = links.filter((href) => !/^https:/.test(href));
  assert.deepEqual(local, ['style.css', 'styles/submodules.css']);
  const remote = links.filter((href) => /^https:/.test(href));
  assert.equal(remote.length, 1, 'one web-font style sheet');
  const fontUrl = new URL(remote[0].replace(/&amp;/g, '&'));
  assert.deepEqual(fontUrl.searchParams.getAll('family'),
    ['JetBrains Mono:wght@400;500;600', 'Inter:wght@300;400;500;600;700']);
  assert.equal(fontUrl.searchParams.get('display'), 'swap');

  const css = fs.readFileSync(path.join(UI_ROOT, 'style.css'), 'utf8');
  const imports = [...css.matchAll(/@import\s+url\("([^"]+)"\)/g)].map((m) => m[1]);
  assert.deepEqual(imports, IMPORTED_SHEETS);
});

test('the embedded asset set is complete and nothing else is in ui/', () => {
  const expected = [
    'index.html', 'style.css', ...IMPORTED_SHEETS, 'styles/submodules.css', ...SCRIPTS,
    ...Object.entries(ICONS).flatMap(([dir, names]) => names.map((n) => `${dir}/${n}`)),
  ].sort();
  assert.equal(expected.length, 103);
  const actual = listFiles(UI_ROOT).filter((f) => !NOT_ASSETS.has(f)).sort();
  assert.deepEqual(actual, expected);
});

test('every local file the page references exists', () => {
  const refs = [...html.matchAll(/\s(?:src|href)="([^"]+)"/g)].map((m) => m[1]).filter((r) => !/^https:/.test(r));
  assert.ok(refs.length > 50);
  for (const ref of refs) assert.ok(fs.existsSync(path.join(UI_ROOT, ref)), `missing ${ref}`);
});

test('icons are well-formed, self-contained SVG documents', () => {
  for (const file of listFiles(UI_ROOT).filter((f) => f.endsWith('.svg'))) {
    const text = fs.readFileSync(path.join(UI_ROOT, file), 'utf8');
    assert.match(text, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]* viewBox="[^"]+"/, file);
    assert.doesNotMatch(text, /<script|\son[a-z]+=|href=|<image|<foreignObject/i, file);
  }
  const png = fs.readFileSync(path.join(UI_ROOT, 'icons/icon.png'));
  assert.equal(png.readUInt32BE(16), 16, 'icon.png is 16 px wide');
  assert.equal(png.readUInt32BE(20), 16, 'icon.png is 16 px high');
  const aiIco = fs.readFileSync(path.join(UI_ROOT, 'icons/status/ai.ico'));
  assert.equal(aiIco.readUInt16LE(4), 1, 'one image');
  assert.equal(aiIco.readUInt8(6), 0, '256 px (written as 0)');
  assert.equal(aiIco.subarray(22, 26).toString('latin1'), '\x89PNG', 'a PNG image inside');
});

test('the page declares a stricter copy of the shell policy', () => {
  const shell = directives(shellPolicy());
  assert.deepEqual(shell.map(([name]) => name),
    ['default-src', 'connect-src', 'img-src', 'style-src', 'font-src', 'script-src']);
  const shellMap = new Map(shell);
  assert.deepEqual(shellMap.get('connect-src'),
    ["'self'", 'ipc:', 'http://localhost:9846', 'http://127.0.0.1:9846']);
  assert.deepEqual(shellMap.get('script-src'), ["'self'"]);

  const meta = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]+)">/);
  assert.ok(meta, 'the page carries its own policy');
  const page = directives(meta[1]);
  const expected = shell.map(([name, sources]) => [name, name === 'connect-src' ? ["'self'", 'ipc:'] : sources]);
  assert.deepEqual(page, expected);
  // The web-font origins of the policy are the ones the page uses.
  for (const origin of [...shellMap.get('style-src'), ...shellMap.get('font-src')].filter((s) => s.startsWith('https://'))) {
    assert.ok(html.includes(`href="${origin}`), `page uses ${origin}`);
  }
});

test('page title and document head', () => {
  assert.match(html, /^<!DOCTYPE html>\n<html lang="en">/);
  assert.match(html, /<meta charset="UTF-8">/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0">/);
  assert.match(html, /<title>Ruvo — Git Client<\/title>/);
});
