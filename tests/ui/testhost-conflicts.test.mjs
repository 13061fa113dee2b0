// Resolving, continuing and aborting against the real backend: the page served by
// ruvo-testhost, conflicts made with the real git, and an editor in the host's
// environment that never returns (continue and abort must not start it).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSkip, screenshot, noticeShown, noticeMark } from './lib/harness.mjs';
import {
  testhostSkip, GitRepo, withTestHostPage, openRepositoryFromMenu, testHostSuite,
} from './lib/testhost.mjs';

const BINARY = (fill) => Buffer.from([0, 1, 2, 3, fill, fill, 0, 255]);

// Two branches that change the same lines; `files` maps a path to [base, ours, theirs].
function divergedRepo(dir, env, files) {
  const repo = new GitRepo(dir, env);
  for (const [file, [base]] of Object.entries(files)) repo.write(file, base);
  repo.git('add', '.');
  repo.git('commit', '-q', '-m', 'Base');
  repo.git('checkout', '-q', '-b', 'topic');
  for (const [file, [, , theirs]] of Object.entries(files)) repo.write(file, theirs);
  repo.git('commit', '-q', '-am', 'Topic change');
  repo.git('checkout', '-q', 'main');
  for (const [file, [, ours]] of Object.entries(files)) repo.write(file, ours);
  repo.git('commit', '-q', '-am', 'Main change');
  return repo;
}

// Runs a git command that is expected to stop at a conflict.
function conflicting(repo, ...args) {
  assert.throws(() => repo.git(...args), undefined, `git ${args[0]} stops at a conflict`);
}

describe('conflicts against the real backend', { skip: browserSkip || testhostSkip }, () => {
  const suite = testHostSuite(before, after);
  let hostEnv;
  before(() => {
    const editor = path.join(suite.sandbox.root, 'never-returning-editor');
    fs.writeFileSync(editor, '#!/bin/sh\nexec sleep 100000\n', { mode: 0o755 });
    hostEnv = { ...suite.sandbox.env, GIT_EDITOR: editor, GIT_SEQUENCE_EDITOR: editor };
  });

  // Opens the page on `repo` and runs fn(page).
  async function withPage(repo, fn) {
    await withTestHostPage(suite.browser, { env: hostEnv, pickFolder: repo.dir, storage: { 'ruvo-local-mode': 'yes' }, pool: suite.pool },
      async ({ page }) => {
        await openRepositoryFromMenu(page, path.basename(repo.dir));
        await fn(page);
      });
  }

  const conflictRows = (page) => page.locator('#conflicts-list .file-item .file-name').allTextContents();

  test('a cherry-pick: edit and mark a text file, take theirs of a binary, continue to the new commit', async () => {
    const repo = divergedRepo(path.join(suite.sandbox.root, 'pick'), suite.sandbox.env, {
      'notes.txt': ['one\n', 'one from main\n', 'one from topic\n'],
      'logo.bin': [BINARY(1), BINARY(2), BINARY(3)],
      'later.txt': ['x\n', 'x main\n', 'x topic\n'],
    });
    conflicting(repo, 'cherry-pick', 'topic');
    const before = repo.git('rev-parse', 'HEAD').trim();
    await withPage(repo, async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#conflicts-list .file-item').length === 3);
      assert.deepEqual((await conflictRows(page)).sort(), ['later.txt', 'logo.bin', 'notes.txt']);

      await page.locator('#conflicts-list .file-item', { hasText: 'notes.txt' }).click();
      const editor = page.locator('#conflict-result');
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      assert.match(await editor.inputValue(), /^<<<<<<< [^\n]*\none from main\n=======\none from topic\n>>>>>>> /);
      await screenshot(page, 'testhost-conflict-text');
      await editor.fill('one from both\n');
      await page.locator('#btn-mark-resolved').click();
      await page.getByText('Resolved: notes.txt').waitFor();
      assert.equal(repo.git('show', ':0:notes.txt'), 'one from both\n');
      await page.waitForFunction(() => document.getElementById('main-content').dataset.view === 'graph');

      page.on('dialog', (dialog) => dialog.accept());
      await page.locator('#conflicts-list .file-item', { hasText: 'logo.bin' }).click();
      await page.waitForFunction(() => document.getElementById('conflict-ours').textContent === 'Binary content is not rendered as text.');
      await page.locator('#btn-accept-theirs').click();
      await page.getByText('Resolved: logo.bin (theirs)').waitFor();
      assert.deepEqual(fs.readFileSync(path.join(repo.dir, 'logo.bin')), BINARY(3));
      // The next conflict opens by itself.
      await page.waitForFunction(() => document.getElementById('conflict-file-name').textContent === 'later.txt');

      // The last file is settled in a terminal; the view is still open on it.
      repo.write('later.txt', 'x both\n');
      repo.git('add', 'later.txt');
      const continued = await noticeMark(page);
      await page.locator('#btn-continue-conflict-operation').click();
      await page.waitForFunction(() => document.getElementById('main-content').dataset.view === 'graph');
      // The first notice after the click that is neither an error nor the idle "Ready".
      let summary = await noticeShown(page, /^(?!Ready$)/, { since: continued });
      while (summary.error) summary = await noticeShown(page, /^(?!Ready$)/);
      // The summary is git's own report of the commit it made, in the page's words.
      assert.match(summary.text, /^Committed [0-9a-f]{7,} on main: Topic change$/);
      assert.equal(repo.git('rev-parse', 'HEAD^').trim(), before);
      assert.equal(repo.git('log', '-1', '--format=%s'), 'Topic change\n');
      assert.equal(repo.git('status', '--porcelain'), '');
      await page.waitForFunction((subject) => S.commits.some((c) => c.message === subject || c.summary === subject
        || String(c.message || '').startsWith(subject)), 'Topic change');
      await screenshot(page, 'testhost-conflict-continued');
    });
  });

  // [what, how the operation is started, the summary, what the branch is back at]
  const ABORTS = [
    ['a merge', ['merge', 'topic'], 'Aborted merge and restored the pre-operation state'],
    ['a git rebase', ['rebase', 'topic'], 'Aborted rebase and restored the original branch'],
  ];
  for (const [what, command, summary] of ABORTS) {
    test(`${what} stopped at a conflict is aborted from the editor`, async () => {
      const repo = divergedRepo(path.join(suite.sandbox.root, command[0]), suite.sandbox.env, { 'a.txt': ['a\n', 'a main\n', 'a topic\n'] });
      const tip = repo.git('rev-parse', 'main').trim();
      conflicting(repo, ...command);
      await withPage(repo, async (page) => {
        await page.locator('#conflicts-list .file-item', { hasText: 'a.txt' }).click();
        await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
        const asked = [];
        page.on('dialog', (dialog) => {
          asked.push(dialog.message());
          dialog.accept();
        });
        await page.locator('#btn-abort-conflict-operation').click();
        await page.getByText(summary).waitFor();
        assert.match(asked[0], /^Abort the in-progress Git operation\?/);
        assert.equal(await page.locator('#main-content').getAttribute('data-view'), 'graph');
        assert.equal(repo.git('rev-parse', 'HEAD').trim(), tip);
        assert.equal(repo.git('symbolic-ref', '--short', 'HEAD'), 'main\n');
        assert.equal(repo.git('status', '--porcelain'), '');
        await page.locator('#conflicts-section').waitFor({ state: 'hidden' });
      });
    });
  }
});
