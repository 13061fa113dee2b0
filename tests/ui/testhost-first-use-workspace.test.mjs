// The terminal and submodules as a new user meets them.
// Clicked through the page that ruvo-testhost serves, against repositories made with the real git.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { GitRepo, openRepositoryFromMenu } from './lib/testhost.mjs';
import {
  keepScreenshot, notice, answerDialogs, commitFile, divergedRepo, conflicting, graphView, scrollGraphToEnd, graphNode,
  longHistory, firstUseSuite,
} from './lib/first-use.mjs';

firstUseSuite('what a new user meets first: workspace', ({ sandbox, run, saved, openSaved }) => {
  test('the terminal says "no repository" once the last tab is closed, and runs nothing there', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'closing'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'closing');
      await page.locator('#btn-terminal').click();
      assert.equal(await page.locator('#terminal-cwd-label').textContent(), repo.dir);
      await page.getByRole('tab', { name: 'closing', exact: true }).hover();
      await page.getByRole('tab', { name: 'closing', exact: true }).getByRole('button', { name: 'Close tab' }).click();
      await page.waitForFunction(() => S.repo === null);
      await page.waitForFunction(() => document.getElementById('terminal-cwd-label').textContent === 'no repository');
      await page.locator('#terminal-input').fill('pwd');
      await page.locator('#terminal-input').press('Enter');
      await page.getByText('No repository loaded — open a repository first.').waitFor();
      assert.equal(await page.locator('#terminal-scroll').getByText(repo.dir).count(), 0);
    });
  });

  test('submodules: a nested path is made, a never-committed one removed, a local URL refused with the way out', async () => {
    const library = new GitRepo(path.join(sandbox().root, 'library'), sandbox().env);
    commitFile(library, 'README', 'library\n', 'Library');
    const repo = new GitRepo(path.join(sandbox().root, 'nesting'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'nesting');
      await page.locator('.panel-hdr[data-panel="panel-submodules"] .panel-title').click();
      await page.locator('#submodule-list', { hasText: 'No submodules' }).waitFor();

      answerDialogs(page, [library.dir, 'libs/sub']);
      await page.locator('#btn-add-submodule').click();
      await page.getByText('for this repository only, run: git config protocol.file.allow always').waitFor();
      assert.equal(fs.existsSync(path.join(repo.dir, 'libs')), false);

      repo.git('config', 'protocol.file.allow', 'always');
      answerDialogs(page, [library.dir, 'libs/sub']);
      await page.locator('#btn-add-submodule').click();
      await page.getByText('Added submodule libs/sub; stage and commit .gitmodules and the gitlink').waitFor();
      assert.equal(fs.readFileSync(path.join(repo.dir, 'libs/sub/README'), 'utf8'), 'library\n');

      // Never committed: removing it undoes the addition.
      const row = page.locator('#submodule-list .submodule-item[data-path="libs/sub"]');
      answerDialogs(page, [true]);
      await row.hover();
      await row.getByRole('button', { name: 'Remove' }).click();
      await page.getByText('Removed and staged submodule libs/sub').waitFor();
      assert.equal(fs.existsSync(path.join(repo.dir, 'libs/sub')), false);
      assert.equal(repo.git('ls-files', '--stage', 'libs'), '');
    });
  });
});
