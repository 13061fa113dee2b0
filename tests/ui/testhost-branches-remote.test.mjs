// Fetch, pull, push, and a branch made, merged and deleted, against the real backend: the
// page served by ruvo-testhost, a bare "origin" and a second clone that pushes to it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { browserSkip, screenshot, noticeShown } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, testHostSuite } from './lib/testhost.mjs';

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

describe('branches, fetch, pull and push against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let repo;
  let other;
  let bare;

  const suite = testHostSuite(before, after, {
    setUp: () => {
      bare = path.join(suite.sandbox.root, 'origin.git');
      execFileSync('git', ['init', '-q', '--bare', '-b', 'main', bare], { env: suite.sandbox.env });
      repo = new GitRepo(path.join(suite.sandbox.root, 'project'), suite.sandbox.env);
      repo.write('a.txt', 'one\n');
      repo.git('add', '.');
      repo.git('commit', '-q', '-m', 'First');
      repo.git('remote', 'add', 'origin', bare);
      repo.git('push', '-q', '-u', 'origin', 'main');
      execFileSync('git', ['clone', '-q', bare, path.join(suite.sandbox.root, 'other')], { env: suite.sandbox.env });
      other = Object.assign(Object.create(GitRepo.prototype), { dir: path.join(suite.sandbox.root, 'other'), env: suite.sandbox.env });
      other.git('config', 'user.name', 'Other User');
      other.git('config', 'user.email', 'other@example.com');
      other.write('b.txt', 'from the other clone\n');
      other.git('add', '.');
      other.git('commit', '-q', '-m', 'Other work');
      other.git('push', '-q', 'origin', 'main');
    },
  });

  test('fetch, pull, push, then a feature branch merged and deleted', async () => {
    // This user turned auto-fetch off: its notice would replace the messages of the fetches counted here.
    const storage = { 'ruvo-local-mode': 'yes', 'ruvo-settings': JSON.stringify({ autoFetch: false }) };
    await withTestHostPage(suite.browser, { env: suite.sandbox.env, pickFolder: repo.dir, storage }, async (app) => {
      const { page } = app;
      // The next notice that contains `text`.
      const message = (text) => noticeShown(page, new RegExp(escapeRe(text)));
      const row = (name) => page.locator('#local-branches .branch-item').filter({
        has: page.locator('.branch-name', { hasText: new RegExp(`^${name}$`) }),
      });
      const answer = (value) => page.once('dialog', (d) => d.accept(value));
      const commitFile = async (file, summary) => {
        repo.write(file, summary + '\n');
        // Fetching reloads every view, the changes list included.
        await page.locator('#btn-fetch').click();
        await message('Fetched from origin');
        await page.locator('#unstaged-list .file-item', { hasText: file }).waitFor();
        await page.locator('#btn-stage-all').click();
        await page.locator('#staged-list .file-item', { hasText: file }).waitFor();
        await page.locator('#commit-summary').fill(summary);
        await page.locator('#btn-do-commit').click();
        await noticeShown(page, new RegExp(`${escapeRe(summary)}|^Commit`));
      };
      try {
        await page.keyboard.press('Control+o');
        await noticeShown(page, 'Loaded project');
        await row('main').waitFor();

        await page.locator('#btn-fetch').click();
        await message('Fetched from origin');
        await page.waitForFunction(() => document.querySelector('#local-branches .branch-item.current .branch-tracking')?.textContent === '↓1');
        assert.equal(await page.locator('#sb-behind').textContent(), '↓1');
        await screenshot(page, 'testhost-branches-behind-1400');

        await page.locator('#btn-pull').click();
        await message('Pull complete');
        assert.equal(repo.git('rev-parse', 'HEAD'), other.git('rev-parse', 'HEAD'));

        await commitFile('c.txt', 'Local work');
        await page.waitForFunction(() => document.querySelector('#local-branches .branch-item.current .branch-tracking')?.textContent === '↑1');
        await page.locator('#btn-push').click();
        await message('Push complete');
        assert.equal(execFileSync('git', ['-C', bare, 'rev-parse', 'main'], { encoding: 'utf8' }), repo.git('rev-parse', 'HEAD'));

        await page.keyboard.press('Control+b');
        await page.locator('#branch-name-input').fill('feature');
        await page.locator('#btn-do-create-branch').click();
        await message('Created branch feature');
        await page.locator('#local-branches .branch-item.current', { hasText: 'feature' }).waitFor();
        await commitFile('d.txt', 'Feature work');
        await row('main').click();
        await message('Switched to main');
        await page.locator('#local-branches .branch-item.current', { hasText: 'main' }).waitFor();

        answer('ff');
        await row('feature').click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'Merge into current' }).click();
        await message('Merged feature');
        assert.equal(repo.git('rev-parse', 'main'), repo.git('rev-parse', 'feature'));

        answer(undefined);
        await row('feature').click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'Delete', exact: true }).click();
        await message('Deleted feature');
        assert.equal(repo.git('branch', '--list', 'feature'), '');
        await row('feature').waitFor({ state: 'detached' });
        await screenshot(page, 'testhost-branches-done-1400');
      } catch (err) {
        await screenshot(page, 'testhost-branches-failure').catch(() => {});
        throw err;
      }
    });
  });
});
