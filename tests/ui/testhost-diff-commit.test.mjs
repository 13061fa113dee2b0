// Partial staging and committing against the real backend: the embedded page served
// by ruvo-testhost, a repository made with the real git, a file with two hunks.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browserSkip, screenshot, noticeShown } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, openRepositoryFromMenu, testHostSuite } from './lib/testhost.mjs';

const ORIGINAL = Array.from({ length: 20 }, (_, i) => `line ${i + 1}\n`);

describe('diff actions and commit against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let repo;

  const suite = testHostSuite(before, after, {
    setUp: () => {
      repo = new GitRepo(path.join(suite.sandbox.root, 'project'), suite.sandbox.env);
      repo.write('code.txt', ORIGINAL.join(''));
      repo.git('add', '.');
      repo.git('commit', '-q', '-m', 'Initial lines');
      const edited = [...ORIGINAL];
      edited[1] = 'line 2 changed\n';
      edited[17] = 'line 18 changed\n';
      repo.write('code.txt', edited.join(''));
      repo.write('fresh.txt', 'a\nb');
    },
  });

  test('stage a hunk, then one line of the other, and commit with the settings\' author', async () => {
    const settings = { gitName: ' Page Author ', gitEmail: 'page@example.com' };
    await withTestHostPage(suite.browser, { env: suite.sandbox.env, pickFolder: repo.dir, storage: { 'ruvo-local-mode': 'yes', 'ruvo-settings': JSON.stringify(settings) } }, async (app) => {
      const { page } = app;
      const view = page.locator('#diff-view-content');
      const cached = () => repo.git('diff', '--cached', '--unified=0', '--', 'code.txt').split('\n').filter((l) => /^[+-](?![+-])/.test(l));
      await openRepositoryFromMenu(page, 'project');

      await page.locator('#unstaged-list .file-item', { hasText: 'code.txt' }).click();
      await view.locator('.diff-hunk').nth(1).waitFor();
      assert.deepEqual(await view.locator('.hunk-range').allTextContents(), ['@@ -1,5 +1,5 @@', '@@ -15,6 +15,6 @@']);
      await screenshot(page, 'testhost-diff-two-hunks');

      await view.locator('.diff-hunk').nth(0).getByRole('button', { name: 'Stage Hunk' }).click();
      await page.getByText('Hunk staged').waitFor();
      await page.waitForFunction(() => document.querySelectorAll('#diff-view-content .diff-hunk').length === 1);
      assert.deepEqual(cached(), ['-line 2', '+line 2 changed']);

      await view.locator('.diff-line.add', { hasText: 'line 18 changed' }).click();
      await page.getByText('Line staged').waitFor();
      await page.waitForFunction(() => !document.querySelector('#diff-view-content .diff-line.add'));
      assert.deepEqual(cached(), ['-line 2', '+line 2 changed', '+line 18 changed']);
      assert.ok(await page.locator('#btn-generate-msg').isHidden(), 'no AI backend: Generate stays hidden');

      // One line of a new file: staged with its line end.
      await page.locator('#unstaged-list .file-item', { hasText: 'fresh.txt' }).click();
      await view.locator('.diff-line.add', { hasText: 'a' }).first().waitFor();
      await view.locator('.diff-line.add').nth(0).click();
      await page.getByText('Line staged').waitFor();
      await page.waitForFunction(() => document.querySelectorAll('#staged-list .file-item').length === 2);
      assert.equal(repo.git('show', ':fresh.txt'), 'a\n');

      await page.locator('#commit-summary').fill('Stage parts from the page');
      await page.locator('#btn-do-commit').click();
      const hash = () => repo.git('rev-parse', 'HEAD').trim();
      assert.equal((await noticeShown(page, /^Committed: [0-9a-f]{7}$/)).text, 'Committed: ' + hash().slice(0, 7));
      assert.equal(repo.git('log', '-1', '--format=%s|%an|%ae'), 'Stage parts from the page|Page Author|page@example.com\n');
      assert.deepEqual(cached(), []);
      assert.equal(repo.git('show', 'HEAD:fresh.txt'), 'a\n');
      await screenshot(page, 'testhost-diff-committed');
    });
  });
});
