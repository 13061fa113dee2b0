// Checks of the page's files that need no browser: element ids, load order of
// scripts and style sheets, the embedded asset set, the two security policies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { UI_ROOT, shellPolicy } from './lib/harness.mjs';
import { scriptIds } from './lib/page-ids.mjs';

const html = fs.readFileSync(path.join(UI_ROOT, 'index.html'), 'utf8');

// Every id the scripts look up (read from their own getElementById calls and helpers); each must exist exactly once.
const SCRIPT_IDS = scriptIds(path.join(UI_ROOT, 'app'));

const SCRIPTS = [
  'helpers', 'core', 'commands', 'icons', 'avatars', 'context-menu', 'auth-init', 'events-panels', 'graph',
  'conflicts', 'repository', 'branches', 'history', 'commit-details', 'history-diffs', 'working-directory',
  'commit-menu', 'rebase-editor', 'bisect', 'reflog', 'history-search', 'status-staging', 'submodules', 'worktrees',
  'diff-enhanced', 'commit', 'sync', 'team', 'pull-requests-issues', 'stashes', 'tags', 'repo-details',
  'repository-files', 'file-search', 'chat', 'saved-repos', 'file-changes', 'settings', 'profile', 'repo-tabs',
  'menubar', 'terminal', 'panels-resize',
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

// The fonts the page carries, with their licence.
const FONTS = ['Inter-Regular', 'Inter-Medium', 'Inter-SemiBold', 'Inter-Bold', 'JetBrainsMono-Regular', 'JetBrainsMono-Bold']
  .map((n) => `fonts/${n}.woff2`);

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

test('every element id the scripts look up exists exactly once', () => {
  const counts = new Map();
  for (const m of html.matchAll(/\sid="([^"]+)"/g)) counts.set(m[1], (counts.get(m[1]) || 0) + 1);
  const duplicated = [...counts].filter(([, n]) => n > 1).map(([id]) => id);
  assert.deepEqual(duplicated, [], 'duplicated ids');
  // The reading of the scripts still finds their lookups (helpers such as on, set, val and the control tables).
  assert.ok(SCRIPT_IDS.ids.length > 250, `only ${SCRIPT_IDS.ids.length} ids found in the scripts`);
  for (const helper of ['on', 'set', 'val', 'showModal', 'opsEl', 'historyEl']) assert.ok(SCRIPT_IDS.lookups.includes(helper), helper);
  for (const id of ['btn-do-commit', 'menu-quit', 'btn-fetch-all', 'commit-summary', 'btn-accept-both', 'setting-auto-fetch']) {
    assert.ok(SCRIPT_IDS.ids.includes(id), `${id} is found through its table or helper`);
  }
  const missing = SCRIPT_IDS.ids.filter((id) => !counts.has(id));
  assert.deepEqual(missing, [], 'ids the scripts look up but the page lacks');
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
  assert.deepEqual(links.filter((href) => /^https:/.test(href)), [], 'no style sheet from outside');
  assert.doesNotMatch(html, /fonts\.g(oogleapis|static)\.com/, 'no font service');

  // The fonts come with the page: each face names one of its own files.
  const base = fs.readFileSync(path.join(UI_ROOT, 'styles/base.css'), 'utf8');
  const faces = [...base.matchAll(/@font-face\s*{[^}]*url\("\.\.\/([^"]+)"\)/g)].map((m) => m[1]);
  assert.deepEqual(faces, FONTS);
  for (const face of faces) {
    const bytes = fs.readFileSync(path.join(UI_ROOT, face));
    assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2', `${face} is WOFF2`);
  }

  const css = fs.readFileSync(path.join(UI_ROOT, 'style.css'), 'utf8');
  const imports = [...css.matchAll(/@import\s+url\("([^"]+)"\)/g)].map((m) => m[1]);
  assert.deepEqual(imports, IMPORTED_SHEETS);
});

test('the embedded asset set is complete and nothing else is in ui/', () => {
  const expected = [
    'index.html', 'style.css', ...IMPORTED_SHEETS, 'styles/submodules.css', ...SCRIPTS,
    ...Object.entries(ICONS).flatMap(([dir, names]) => names.map((n) => `${dir}/${n}`)), ...FONTS, 'fonts/OFL.txt',
  ].sort();
  assert.equal(expected.length, 123);
  const actual = listFiles(UI_ROOT).filter((f) => !NOT_ASSETS.has(f)).sort();
  assert.deepEqual(actual, expected);
});

test('every local file the page references exists', () => {
  const refs = [...html.matchAll(/\s(?:src|href|data-inline)="([^"]+)"/g)].map((m) => m[1]).filter((r) => !/^https:/.test(r));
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
  // Style sheets and fonts come from the page's own origin only; images may be avatars from outside.
  assert.deepEqual(shellMap.get('style-src'), ["'self'", "'unsafe-inline'"]);
  assert.deepEqual(shellMap.get('font-src'), ["'self'"]);
});

test('page title and document head', () => {
  assert.match(html, /^<!DOCTYPE html>\n<html lang="en">/);
  assert.match(html, /<meta charset="UTF-8">/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0">/);
  assert.match(html, /<title>Ruvo — Git Client<\/title>/);
});
