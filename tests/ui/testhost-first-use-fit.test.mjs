// What a new user reads in a small window: whole placeholders, and a commit id that ends in an ellipsis when cut.
// Clicked through the page that ruvo-testhost serves, against repositories made with the real git.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { GitRepo, openRepositoryFromMenu } from './lib/testhost.mjs';
import { keepScreenshot, commitFile, graphNode, firstUseSuite, assertPlaceholderWhole } from './lib/first-use.mjs';

const SIZES = [[1400, 900], [1000, 700]];

// Scrolls the control into view as a user would and tells whether a click at its middle lands on it.
const reachable = async (locator) => {
  await locator.scrollIntoViewIfNeeded();
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return box.height > 0 && Boolean(hit) && el.contains(hit);
  });
};

firstUseSuite('what a new user meets first: a small window', ({ sandbox, run }) => {
  test('the commit search, summary and file-suffix fields show their whole placeholder, chat shown or hidden', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'fields'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    repo.write('a.txt', 'a changed\n');
    for (const [width, height] of SIZES) {
      await run({ pickFolder: repo.dir, viewport: { width, height } }, async ({ page }) => {
        await openRepositoryFromMenu(page, 'fields');
        for (const round of [1, 2]) {
          const chat = await page.locator('#ai-panel').evaluate((el) => !el.classList.contains('collapsed'));
          const where = `${width}×${height}, chat ${chat ? 'shown' : 'hidden'}`;
          await assertPlaceholderWhole(page, '#history-search', where);
          await assertPlaceholderWhole(page, '#commit-summary', where);
          await keepScreenshot(page, `fields-${width}x${height}-chat-${chat ? 'shown' : 'hidden'}`);

          await page.getByRole('button', { name: 'Files', exact: true }).click();
          await page.locator('#modal-file-search').waitFor({ state: 'visible' });
          await assertPlaceholderWhole(page, '#file-search-query', where);
          await assertPlaceholderWhole(page, '#file-search-pattern', where);
          if (round === 1) await keepScreenshot(page, `file-search-${width}x${height}`);
          await page.keyboard.press('Escape');
          await page.locator('#modal-file-search').waitFor({ state: 'hidden' });

          await page.getByRole('button', { name: 'Toggle AI Assistant' }).click();
        }
      });
    }
  });

  test('a cut commit id ends in an ellipsis, shows whole on hover and copies whole', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'details'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    commitFile(repo, 'b.txt', 'b\n', 'Second');
    const hash = repo.git('rev-parse', 'HEAD').trim();
    const parent = repo.git('rev-parse', 'HEAD~1').trim();
    await run({ pickFolder: repo.dir, viewport: { width: 1000, height: 700 } }, async ({ page, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await openRepositoryFromMenu(page, 'details');
      // With the chat shown the details share the bottom of the graph with the file list: the id does not fit.
      await page.getByRole('button', { name: 'Toggle AI Assistant' }).click();
      await page.waitForFunction(() => S.commits.length === 2);
      const p = await graphNode(page, 'Second');
      await page.mouse.click(p.x + 200, p.y);
      const sha = page.locator('#commit-info-sha');
      await sha.waitFor({ state: 'visible' });
      assert.equal(await sha.textContent(), hash);
      const line = await sha.evaluate((el) => {
        const style = getComputedStyle(el);
        return { cut: el.scrollWidth > el.clientWidth, display: style.display, overflow: style.overflowX, end: style.textOverflow };
      });
      assert.ok(line.cut, 'the whole id does not fit at 1000×700 with the chat shown');
      // An ellipsis is drawn only where the text is laid out in a block that hides its overflow.
      assert.deepEqual({ ...line, cut: undefined }, { cut: undefined, display: 'block', overflow: 'hidden', end: 'ellipsis' });
      await keepScreenshot(page, 'commit-details-1000x700-chat-shown');

      await sha.hover();
      assert.equal(await sha.getAttribute('title'), hash);
      assert.equal(await page.locator('#commit-info-parent').getAttribute('title'), parent);
      await page.locator('#btn-copy-sha').click();
      await page.getByText('SHA copied to clipboard').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), hash);
    });
  });

  test('with the terminal open at 1000×700 the changed files and the Commit button can still be reached', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'short'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    repo.write('a.txt', 'a changed\n');
    repo.write('b.txt', 'b\n');
    await run({ pickFolder: repo.dir, viewport: { width: 1000, height: 700 } }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'short');
      await page.getByRole('button', { name: 'Terminal' }).click();
      await page.locator('#terminal-input').waitFor({ state: 'visible' });
      const row = page.locator('#unstaged-list .file-item', { hasText: 'b.txt' });
      assert.ok(await reachable(row), 'the new file b.txt can be scrolled to and clicked');
      await keepScreenshot(page, 'changes-with-terminal-1000x700');
      await row.click();
      await page.locator('#diff-view-title', { hasText: 'b.txt' }).waitFor();

      assert.ok(await reachable(page.locator('#btn-stage-all')), 'Stage All can be reached');
      await page.locator('#btn-stage-all').click();
      await page.locator('#staged-count', { hasText: '2' }).waitFor();
      assert.ok(await reachable(page.locator('#commit-summary')), 'the summary can be reached');
      await page.locator('#commit-summary').fill('Both files');
      assert.ok(await reachable(page.locator('#btn-do-commit')), 'Commit can be reached');
      await page.locator('#btn-do-commit').click();
      await page.getByText(/^Committed: [0-9a-f]{7}$/).waitFor();
      assert.equal(repo.git('log', '-1', '--format=%s', '--name-only'), 'Both files\n\na.txt\nb.txt\n');
    });
  });
});
