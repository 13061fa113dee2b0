// Operations stopped at a conflict as a new user meets them: merge, revert, git's own rebase and a pull.
// Clicked through the page that ruvo-testhost serves, against repositories made with the real git.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { noticeShown, noticeMark } from './lib/harness.mjs';
import { GitRepo, openRepositoryFromMenu } from './lib/testhost.mjs';
import {
  keepScreenshot, notice, answerDialogs, commitFile, divergedRepo, conflicting, graphView, scrollGraphToEnd, graphNode,
  longHistory, firstUseSuite,
} from './lib/first-use.mjs';

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

firstUseSuite('what a new user meets first: conflicts', ({ sandbox, run, saved, openSaved }) => {
  test('a merge stopped at a conflict is resolved, shown in progress with its message, and continued to the commit', async () => {
    const repo = divergedRepo(path.join(sandbox().root, 'merging'), sandbox().env);
    conflicting(repo, 'merge', 'topic');
    for (const [width, height] of [[1400, 900], [1000, 700]]) {
      if (width === 1000) {
        repo.git('merge', '--abort');
        conflicting(repo, 'merge', 'topic');
      }
      await run({ pickFolder: repo.dir, viewport: { width, height } }, async ({ page }) => {
        await openRepositoryFromMenu(page, 'merging');
        await page.locator('#conflicts-list .file-item', { hasText: 'f.txt' }).click();
        await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
        await page.locator('#conflict-result').fill('main and topic\n');
        await page.locator('#btn-mark-resolved').click();
        await page.getByText('Resolved: f.txt').waitFor();

        // Nothing is left to resolve, and the window says what is still in progress.
        const banner = page.locator('#rebase-recovery-notice');
        await banner.waitFor({ state: 'visible' });
        assert.match(await banner.innerText(), /Merge in progress/);
        await banner.getByRole('button', { name: 'Continue' }).waitFor();
        await banner.getByRole('button', { name: 'Abort' }).waitFor();
        await page.waitForFunction(() => document.getElementById('commit-summary').value === "Merge branch 'topic'");
        await keepScreenshot(page, `first-use-merge-resolved-${width}`);
        if (width === 1400) return;

        await banner.getByRole('button', { name: 'Continue' }).click();
        await banner.waitFor({ state: 'hidden' });
        await page.waitForFunction(() => S.commits.length > 0 && S.commits[0].message.startsWith("Merge branch 'topic'"));
        // The commit git made, in the page's words rather than git's "[main 1234567] ..." line.
        const made = repo.git('rev-parse', '--short', 'HEAD').trim();
        await noticeShown(page, new RegExp(escapeRe(`Committed ${made} on main: Merge branch 'topic'`)));
        assert.equal(repo.git('log', '-1', '--format=%s|%p').split('|')[1].trim().split(' ').length, 2);
        assert.equal(repo.git('show', 'HEAD:f.txt'), 'main and topic\n');
        assert.equal(repo.git('status', '--porcelain'), '');
        await keepScreenshot(page, `first-use-merge-committed-${width}`);
      });
    }
  });

  test("a merge's prepared message leaves the form once the merge ends; a title typed over it is what Continue commits", async () => {
    const repo = divergedRepo(path.join(sandbox().root, 'prepared'), sandbox().env);
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'prepared');
      const banner = page.locator('#rebase-recovery-notice');
      const form = () => page.evaluate(() => [document.getElementById('commit-summary').value,
        document.getElementById('commit-desc').value]);
      const mergeTopic = async () => {
        answerDialogs(page, ['ff']);
        await page.locator('#local-branches .branch-item', { hasText: 'topic' }).click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'Merge into current' }).click();
        // Stopped, not failed: the notice says what comes next, in the plain style.
        const stopped = await noticeShown(page, /Merging topic stopped at conflicts: resolve them, then continue the merge/);
        assert.equal(stopped.error, false);
        await page.locator('#conflicts-list .file-item', { hasText: 'f.txt' }).click();
        await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
        await page.locator('#conflict-result').fill('main and topic\n');
        await page.locator('#btn-mark-resolved').click();
        await banner.waitFor({ state: 'visible' });
        await page.waitForFunction(() => document.getElementById('commit-summary').value === "Merge branch 'topic'");
      };

      // Aborted: the message git prepared for the merge goes with it.
      await mergeTopic();
      answerDialogs(page, [true]);
      await banner.getByRole('button', { name: 'Abort' }).click();
      await banner.waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.getElementById('commit-summary').value === '');
      assert.deepEqual(await form(), ['', '']);
      assert.ok(!fs.existsSync(path.join(repo.dir, '.git', 'MERGE_HEAD')), 'the merge was aborted');

      // Prepared again, then retitled by the user before Continue: the merge is committed with what the form shows,
      // as git commits an edited MERGE_MSG, and the form is cleared as after a commit.
      await mergeTopic();
      await page.locator('#commit-summary').fill('#12 Combine topic into main');
      await page.locator('#commit-desc').fill('Both lines of f.txt are kept.');
      await banner.getByRole('button', { name: 'Continue' }).click();
      await banner.waitFor({ state: 'hidden' });
      await page.waitForFunction(() => S.commits.length > 0 && S.commits[0].message.startsWith('#12 Combine topic'));
      assert.equal(repo.git('log', '-1', '--format=%B'), '#12 Combine topic into main\n\nBoth lines of f.txt are kept.\n\n');
      assert.equal(repo.git('log', '-1', '--format=%p').trim().split(' ').length, 2, 'a merge commit');
      assert.deepEqual(await form(), ['', '']);
      await keepScreenshot(page, 'first-use-merge-retitled-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await keepScreenshot(page, 'first-use-merge-retitled-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      // Prepared a third time and continued untouched: the finished merge leaves nothing to title the next commit.
      repo.git('reset', '-q', '--hard', 'HEAD~1');
      await page.locator('#local-branches .branch-item', { hasText: 'topic' }).waitFor();
      await mergeTopic();
      await banner.getByRole('button', { name: 'Continue' }).click();
      await banner.waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.getElementById('commit-summary').value === '');
      assert.deepEqual(await form(), ['', '']);
      assert.equal(repo.git('log', '-1', '--format=%s'), "Merge branch 'topic'\n");
      await keepScreenshot(page, 'first-use-merge-message-cleared-1400');
    });
  });

  test('a revert stopped at a conflict is committed from the form with the message git prepared', async () => {
    const repo = divergedRepo(path.join(sandbox().root, 'reverting'), sandbox().env);
    commitFile(repo, 'f.txt', 'later\n', 'Later change');
    conflicting(repo, 'revert', '--no-edit', 'HEAD~1');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'reverting');
      await page.locator('#conflicts-list .file-item', { hasText: 'f.txt' }).click();
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.locator('#conflict-result').fill('reverted\n');
      await page.locator('#btn-mark-resolved').click();
      const banner = page.locator('#rebase-recovery-notice');
      await banner.waitFor({ state: 'visible' });
      assert.match(await banner.innerText(), /Revert in progress/);
      await page.waitForFunction(() => document.getElementById('commit-summary').value === 'Revert "Main change"');
      assert.match(await page.locator('#commit-desc').inputValue(), /^This reverts commit [0-9a-f]{40}\.$/);
      await page.locator('#btn-do-commit').click();
      await page.getByText(/^Committed: [0-9a-f]{7}$/).waitFor();
      await banner.waitFor({ state: 'hidden' });
      assert.equal(repo.git('log', '-1', '--format=%s'), 'Revert "Main change"\n');
      assert.equal(repo.git('status', '--porcelain'), '');
    });
  });

  test("git's own rebase stopped at a conflict is continued from the page once it is resolved there", async () => {
    const repo = divergedRepo(path.join(sandbox().root, 'rebasing'), sandbox().env);
    repo.git('checkout', '-q', 'topic');
    conflicting(repo, 'rebase', 'main');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'rebasing');
      await page.locator('#conflicts-list .file-item', { hasText: 'f.txt' }).click();
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.locator('#conflict-result').fill('rebased\n');
      await page.locator('#btn-mark-resolved').click();
      const banner = page.locator('#rebase-recovery-notice');
      await banner.waitFor({ state: 'visible' });
      assert.match(await banner.innerText(), /Rebase in progress/);
      await banner.getByRole('button', { name: 'Continue' }).click();
      await banner.waitFor({ state: 'hidden' });
      assert.equal(repo.git('symbolic-ref', '--short', 'HEAD'), 'topic\n');
      assert.equal(repo.git('log', '--format=%s', '-2'), 'Topic change\nMain change\n');
      assert.equal(repo.git('show', 'HEAD:f.txt'), 'rebased\n');
    });
  });

  test("git's own rebase stopped again at its next step: that conflict opens, as a pause, with the form cleared", async () => {
    const repo = divergedRepo(path.join(sandbox().root, 'two-steps'), sandbox().env);
    repo.git('checkout', '-q', 'topic');
    commitFile(repo, 'f.txt', 'topic again\n', 'Topic again');
    conflicting(repo, 'rebase', 'main');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'two-steps');
      const summary = page.locator('#commit-summary');
      const banner = page.locator('#rebase-recovery-notice');
      const resolve = async (text) => {
        await page.locator('#conflicts-list .file-item', { hasText: 'f.txt' }).click();
        await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
        await page.locator('#conflict-result').fill(text);
        await page.locator('#btn-mark-resolved').click();
        await banner.waitFor({ state: 'visible' });
      };
      await resolve('rebased\n');
      await page.waitForFunction(() => document.getElementById('commit-summary').value === 'Topic change');
      await summary.fill('Topic change, rebased');
      const mark = await noticeMark(page);
      await banner.getByRole('button', { name: 'Continue' }).click();
      // Step 1 is committed with the typed title; git stopped at step 2's conflict, which opens, said as a pause.
      const said = await noticeShown(page, /paused at another conflict|Could not continue/, { since: mark });
      assert.deepEqual(said, { text: 'Rebase paused at another conflict; resolve it and continue', error: false });
      await page.waitForFunction(() => document.getElementById('main-content').dataset.view === 'conflict'
        && document.getElementById('conflict-file-name').textContent === 'f.txt');
      assert.match(await page.locator('#conflict-theirs').innerText(), /topic again/);
      assert.equal(repo.git('log', '-1', '--format=%s', 'HEAD'), 'Topic change, rebased\n');
      assert.match(repo.git('status'), /rebase in progress/);
      // The form now holds step 2's own message, not step 1's title.
      await page.waitForFunction(() => document.getElementById('commit-summary').value === 'Topic again');
      await keepScreenshot(page, 'first-use-rebase-next-step-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await keepScreenshot(page, 'first-use-rebase-next-step-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      await resolve('rebased again\n');
      await banner.getByRole('button', { name: 'Continue' }).click();
      await banner.waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.getElementById('commit-summary').value === '');
      assert.equal(repo.git('log', '--format=%s', '-3'), 'Topic again\nTopic change, rebased\nMain change\n');
      assert.equal(repo.git('symbolic-ref', '--short', 'HEAD'), 'topic\n');
      assert.equal(repo.git('status', '--porcelain'), '');
    });
  });

  test('a pull stopped by a conflict: the next pull names the paused rebase, the page continues it', async () => {
    const upstream = new GitRepo(path.join(sandbox().root, 'pull-upstream'), sandbox().env);
    commitFile(upstream, 'shared.txt', 'base\n', 'Base');
    const repo = new GitRepo(path.join(sandbox().root, 'pulling'), sandbox().env);
    repo.git('remote', 'add', 'origin', upstream.dir);
    repo.git('fetch', '-q', 'origin');
    repo.git('reset', '-q', '--hard', 'origin/main');
    repo.git('branch', '-q', '--set-upstream-to', 'origin/main');
    commitFile(repo, 'shared.txt', 'local\n', 'Local edit');
    commitFile(upstream, 'shared.txt', 'upstream\n', 'Upstream edit');
    const settings = { 'ruvo-local-mode': 'yes', 'ruvo-settings': JSON.stringify({ autoFetch: false }) };
    await run({ pickFolder: repo.dir, storage: settings }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'pulling');
      await page.locator('#btn-pull').hover();
      await page.getByRole('menuitem', { name: 'Pull (Rebase)' }).click();
      await page.locator('#conflicts-list .file-item', { hasText: 'shared.txt' }).waitFor();
      await page.locator('#conflicts-list .file-item', { hasText: 'shared.txt' }).click();
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.locator('#conflict-result').fill('both\n');
      await page.locator('#btn-mark-resolved').click();
      const banner = page.locator('#rebase-recovery-notice');
      await banner.waitFor({ state: 'visible' });
      // A title typed while the rebase waits: the form says it is not used, and it goes when the rebase ends.
      const note = page.getByRole('note').filter({ hasText: 'each commit keeps its own message' });
      await note.waitFor();
      assert.equal(await note.innerText(),
        'While this rebase waits, each commit keeps its own message: what is typed here is not used.');
      await page.locator('#commit-summary').fill('Typed while rebasing');
      await keepScreenshot(page, 'first-use-own-rebase-note-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await keepScreenshot(page, 'first-use-own-rebase-note-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      await page.locator('#btn-pull').click();
      await page.getByText('Pull failed: Cannot pull while a Ruvo interactive rebase is awaiting recovery. '
        + 'Continue or abort the rebase first.').waitFor();
      await banner.getByRole('button', { name: 'Continue' }).click();
      await page.getByText('Rebase complete; restored the original branch').waitFor();
      assert.equal(repo.git('log', '--format=%s', '-2'), 'Local edit\nUpstream edit\n');
      assert.equal(repo.git('status', '--porcelain'), '');
      assert.doesNotMatch(repo.git('status'), /cherry-pick/);
      await note.waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.getElementById('commit-summary').value === '');
    });
  });
});
