// Rebase editor, stashes, tags, bisect and reflog recovery against the real backend:
// ruvo-testhost serves the page and carries its calls to the dispatcher, on a real
// repository of five commits.
import { describe, test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSkip, screenshot, openSidebarPanel, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, testHostSuite, openRepositoryFromMenu, waitFor } from './lib/testhost.mjs';

describe('history and repository tools against the real backend', { skip: browserSkip || testhostSkip }, () => {
  const suite = testHostSuite(before, after);
  let repo;

  // Each case gets its own repository, in a folder of its own so that its name stays "tools".
  let caseNumber = 0;
  beforeEach(() => {
    caseNumber += 1;
    repo = new GitRepo(path.join(suite.sandbox.root, `case-${caseNumber}`, 'tools'), suite.sandbox.env);
    for (let i = 1; i <= 5; i++) {
      repo.write(`c${i}.txt`, `content ${i}\n`);
      repo.git('add', '.');
      repo.git('commit', '-q', '-m', `C${i}`);
    }
  });

  const run = (fn) => withTestHostPage(suite.browser, { env: suite.sandbox.env, pickFolder: repo.dir, storage: LOCAL_MODE, pool: suite.pool }, fn);

  async function openRepository(page) {
    await openRepositoryFromMenu(page, 'tools');
    await page.waitForFunction(() => S.commits.length > 0);
  }

  // Answers the page's dialogs in order: a string accepts a prompt with it, true accepts
  // (a prompt with its default), null dismisses.
  function answerDialogs(page, answers) {
    page.on('dialog', async (dialog) => {
      if (answers.length === 0) return;
      const a = answers.shift();
      if (a === null) await dialog.dismiss();
      else await dialog.accept(a === true ? dialog.defaultValue() : a);
    });
  }

  async function rightClickCommit(page, message) {
    const row = await page.evaluate((m) => S.commits.findIndex((c) => c.message.startsWith(m)), message);
    const box = await page.locator('.graph-container').boundingBox();
    await page.mouse.click(box.x + 400, box.y + 34 + row * 36, { button: 'right' });
    await page.locator('#ctx-menu').waitFor({ state: 'visible' });
  }

  const subjects = () => repo.git('log', '--format=%s').trim().split('\n');

  test('from the commit menu: reorder and squash, then the rebase completes', async () => {
    await run(async ({ page }) => {
      await openRepository(page);
      // The branch panel's loader fills the branch list; until it runs, the page
      // learns the current branch from the same record.
      await page.evaluate(() => setRepoData({ branches: [{ name: 'main', full_name: 'refs/heads/main', is_remote: false, is_head: true }] }));
      const before = repo.git('rev-parse', 'HEAD~3').trim();
      await rightClickCommit(page, 'C2');
      await page.getByRole('menuitem', { name: 'Interactive rebase onto this commit…' }).click();
      const rows = page.locator('#rebase-todo-list .rebase-todo-row');
      await rows.nth(2).waitFor();
      assert.deepEqual(await rows.locator('.rebase-todo-message').allInnerTexts(), ['C3', 'C4', 'C5']);
      await rows.nth(2).locator('.rebase-order-button').first().click();
      assert.deepEqual(await rows.locator('.rebase-todo-message').allInnerTexts(), ['C3', 'C5', 'C4']);
      await rows.nth(2).locator('.rebase-action').selectOption('squash');
      await screenshot(page, 'testhost-rebase-editor-1400');
      answerDialogs(page, [true]);
      await page.locator('#btn-apply-rebase').click();
      await page.getByText('Interactive rebase complete').waitFor();
      const log = subjects();
      assert.equal(log.length, 4);
      assert.deepEqual(log.slice(1), ['C3', 'C2', 'C1']);
      assert.equal(log[0], 'C5');
      assert.equal(repo.git('rev-parse', 'HEAD~2').trim(), before, 'the base is kept');
      assert.deepEqual(repo.git('show', '--name-only', '--format=', 'HEAD').trim().split('\n').sort(), ['c4.txt', 'c5.txt']);
      await page.waitForFunction(() => S.commits.length === 4);
    });
  });

  test('stash and pop; an annotated tag; bisect between the root and HEAD; a reflog recovery branch', async () => {
    await run(async ({ page }) => {
      await openRepository(page);
      fs.writeFileSync(path.join(repo.dir, 'c1.txt'), 'changed\n');
      await page.locator('#btn-stash').click();
      await page.locator('#stash-message-input').fill('half done');
      await page.locator('#btn-do-stash').click();
      await page.getByText('Changes stashed').waitFor();
      assert.match(repo.git('stash', 'list'), /half done/);
      await openSidebarPanel(page, 'panel-stashes');
      const stashRow = page.locator('#stash-list .stash-item');
      await stashRow.first().waitFor();
      await stashRow.first().getByRole('button', { name: 'Pop', exact: true }).click();
      await page.getByText('Stash popped').waitFor();
      assert.equal(repo.git('stash', 'list').trim(), '');
      assert.equal(fs.readFileSync(path.join(repo.dir, 'c1.txt'), 'utf8'), 'changed\n');
      repo.git('checkout', '--', 'c1.txt');

      answerDialogs(page, ['v-ann', 'annotated', true, 'Release notes']);
      await page.locator('#btn-tag').click();
      await page.getByText('Tag v-ann created').waitFor();
      await openSidebarPanel(page, 'panel-tags');
      const tagRow = page.locator('#tag-list .tag-item', { hasText: 'v-ann' });
      await tagRow.waitFor();
      assert.match(await tagRow.innerText(), /annotated/);
      assert.equal(repo.git('cat-file', '-t', 'v-ann').trim(), 'tag');
      await screenshot(page, 'testhost-stash-tag-1400');

      const root = repo.git('rev-list', '--max-parents=0', 'HEAD').trim();
      const head = repo.git('rev-parse', 'HEAD').trim();
      answerDialogs(page, [true, root]);
      await page.locator('#btn-bisect').click();
      await noticeShown(page, /Bisecting|revision/);
      const bisectStart = repo.git('bisect', 'log');
      assert.ok(bisectStart.includes(`# bad: [${head}]`) && bisectStart.includes(`# good: [${root}]`), bisectStart);
      answerDialogs(page, ['r']);
      await page.locator('#btn-bisect').click();
      const bisectLog = path.join(repo.dir, '.git', 'BISECT_LOG');
      await waitFor(() => !fs.existsSync(bisectLog), 'R resets the bisect');
      await page.locator('#sb-progress').waitFor({ state: 'hidden' });

      const newest = repo.git('reflog', '-1', '--format=%H').trim();
      answerDialogs(page, [true, true]);
      await page.locator('#btn-show-reflog').click();
      const branch = 'recovery/' + newest.slice(0, 8);
      await page.getByText('Recovered ' + newest.slice(0, 8) + ' as ' + branch).waitFor();
      assert.match(repo.git('branch', '--list', branch), new RegExp(branch));
    });
  });
});
