// The static check of the page's scripts: the page passes it, and it fails on
// the faults it is there for (each shown on a small set of scripts of its own).
// Run by CTest as ui.lint: node --test tests/ui/lint-check.mjs
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { REPO_ROOT } from './lib/harness.mjs';

const ESLINT = path.join(REPO_ROOT, 'node_modules/eslint/bin/eslint.js');
const CONFIG = path.join(REPO_ROOT, 'eslint.config.mjs');

// Runs ESLint in a child process; the cases run side by side (each is a cold ESLint start).
function eslint(cwd, target) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [ESLINT, '--max-warnings', '0', target], { cwd });
    let output = '';
    child.stdout.setEncoding('utf8').on('data', (text) => { output += text; });
    child.stderr.setEncoding('utf8').on('data', (text) => { output += text; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, output }));
  });
}

// A scratch copy of the page's layout: app/*.js with the given sources and a
// config that applies the project's own rules to them.
function scratch(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ruvo-lint-'));
  fs.mkdirSync(path.join(dir, 'app'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, 'app', name), text);
  fs.writeFileSync(path.join(dir, 'eslint.config.mjs'),
    `import { pageConfig } from ${JSON.stringify(pathToFileURL(CONFIG).href)};\n` +
    `export default pageConfig('app', ${JSON.stringify(dir)});\n`);
  return dir;
}

const CORE = `/* exported S, setRepo, toast, registerAction, runAction, setSkeletonMarkup */
'use strict';
const S = { repo: null };
const actions = new Map();
function setRepo(path) { S.repo = path; }
function toast(message) { document.title = String(message); }
function registerAction(name, fn) { actions.set(name, fn); }
function runAction(name) { return actions.get(name)(); }
function setSkeletonMarkup(box) { box.innerHTML = '<div class="skel-row"></div>'; }
registerAction('refresh', () => setRepo(S.repo));
`;

const FAULTS = [
  ['a name no script declares', {
    'view.js': "'use strict';\ndocument.addEventListener('click', () => toastt('x'));\n",
  }, /'toastt' is not defined\s+no-undef/],
  ['a name declared by two scripts', {
    'view.js': "/* exported toast */\n'use strict';\nfunction toast() {}\n",
  }, /'toast' is already defined as a built-in global variable\s+no-redeclare/, ['core.js', 'view.js']],
  ['a top-level name nobody uses and the script does not export', {
    'view.js': "'use strict';\nfunction renderNothing() { setRepo(null); }\n",
  }, /'renderNothing' is defined but never used\s+no-unused-vars/],
  ['another script writing the shared state', {
    'view.js': "'use strict';\ndocument.addEventListener('click', () => { S.repo = '/tmp'; });\n",
  }, /Shared state is changed through the setters of core\.js/],
  ['another script replacing a variable of core.js', {
    'view.js': "'use strict';\ndocument.addEventListener('click', () => { toast = null; });\n",
  }, /Read-only global 'toast' should not be modified\s+no-global-assign/],
  ['running an action no script registers', {
    'view.js': "'use strict';\ndocument.addEventListener('click', () => runAction('showNothing'));\n",
  }, /No script registers the action 'showNothing'.*ruvo\/known-action/],
  ['a control table naming an action no script registers', {
    'view.js': "'use strict';\nconst TOOLBAR_ACTIONS = { 'btn-a': 'refresh', 'btn-b': 'showNothing' };\n" +
      "for (const [id, a] of Object.entries(TOOLBAR_ACTIONS)) document.getElementById(id).onclick = () => runAction(a);\n",
  }, /No script registers the action 'showNothing'.*ruvo\/known-action/],
  ['markup written as text outside the skeleton helper', {
    'view.js': "'use strict';\ndocument.addEventListener('click', () => { document.body.insertAdjacentHTML('beforeend', S.repo); });\n",
  }, /'insertAdjacentHTML' parses markup.*ruvo\/no-html-sinks/],
  ['a fault of the recommended rules', {
    'view.js': "'use strict';\ndocument.addEventListener('click', () => { if (S.repo) { /* nothing */ } else {} });\n",
  }, /Empty block statement\s+no-empty/],
];

describe('the static check', { concurrency: 4 }, () => {
  test('the page scripts pass the check', async () => {
    const run = await eslint(REPO_ROOT, 'ui/app');
    assert.equal(run.status, 0, run.output);
  });

  for (const [what, files, expected, reported = ['view.js']] of FAULTS) {
    test(`the check fails on ${what}`, async () => {
      const dir = scratch({ 'core.js': CORE, ...files });
      try {
        const run = await eslint(dir, 'app');
        assert.equal(run.status, 1, run.output);
        assert.match(run.output, expected);
        const named = [...run.output.matchAll(/app[\\/](\S+\.js)\n/g)].map((m) => m[1]);
        assert.deepEqual(named, reported, 'the faulty scripts are the ones reported');
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  test('a correct second script passes', async () => {
    const dir = scratch({
      'core.js': CORE,
      'view.js': "'use strict';\ndocument.addEventListener('click', () => { setRepo('/tmp'); toast(S.repo); runAction('refresh'); });\n" +
        "registerAction('clear', () => setSkeletonMarkup(document.body));\ndocument.addEventListener('keyup', () => runAction('clear'));\n",
    });
    try {
      const run = await eslint(dir, 'app');
      assert.equal(run.status, 0, run.output);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
