// The commit graph and the commit menu against the real backend: ruvo-testhost
// serves the page and carries its calls to the dispatcher; the history is made with
// the real git (150 commits with a merge and a tag).
import { describe, test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { browserSkip, screenshot, LOCAL_MODE } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, testHostSuite, openRepositoryFromMenu } from './lib/testhost.mjs';

describe('the commit graph against the real backend', { skip: browserSkip || testhostSkip }, () => {
  const suite = testHostSuite(before, after);
  let repo;

  // Each case gets its own repository, in a folder of its own so that its name stays "history". One git fast-import
  // writes its 150 commits, where adding and committing each file took some 450 git runs and 5 s per case.
  let caseNumber = 0;
  beforeEach(() => {
    caseNumber += 1;
    repo = new GitRepo(path.join(suite.sandbox.root, `case-${caseNumber}`, 'history'), suite.sandbox.env);
    const commit = (ref, mark, message, from, changes, merge = null) => [
      `commit ${ref}`, `mark :${mark}`, 'author Test User <test@example.com> 1704164645 +0000',
      'committer Test User <test@example.com> 1704164645 +0000', `data ${Buffer.byteLength(message) + 1}`, message,
      ...(from ? [`from :${from}`] : []), ...(merge ? [`merge :${merge}`] : []),
      ...changes.map(([file, content]) => `M 644 inline ${file}\ndata ${Buffer.byteLength(content)}\n${content}`), '',
    ].join('\n');
    // 146 commits on main (v0.1 at the 10th), a side branch from the 140th with two commits, their merge and one more.
    const stream = [];
    for (let i = 1; i <= 146; i++) stream.push(commit('refs/heads/main', i, `Commit ${i}`, i > 1 ? i - 1 : null, [[`files/f${i}.txt`, `file ${i}\n`]]));
    stream.push('reset refs/tags/v0.1\nfrom :10\n');
    const side = [['side/s1.txt', 's1\n'], ['side/s2.txt', 's2\n']];
    stream.push(commit('refs/heads/side', 201, 'Side s1', 140, [side[0]]));
    stream.push(commit('refs/heads/side', 202, 'Side s2', 201, [side[1]]));
    stream.push(commit('refs/heads/main', 147, 'Merge side', 146, side, 202));
    stream.push(commit('refs/heads/main', 148, 'Last commit', 147, [['files/last.txt', 'last\n']]));
    execFileSync('git', ['-C', repo.dir, 'fast-import', '--quiet'], { input: stream.join('\n'), env: suite.sandbox.env });
    repo.git('reset', '-q', '--hard', 'main');
    assert.equal(repo.git('rev-list', '--count', 'HEAD').trim(), '150');
  });

  const run = (fn) => withTestHostPage(suite.browser, { env: suite.sandbox.env, pickFolder: repo.dir, storage: LOCAL_MODE, pool: suite.pool }, fn);

  async function openRepository(page) {
    await openRepositoryFromMenu(page, 'history');
    await page.waitForFunction(() => S.commits.length > 0);
  }

  // The node of the loaded commit whose message starts with `message`, in page coordinates.
  async function node(page, message) {
    const at = await page.evaluate((m) => {
      const row = S.commits.findIndex((c) => c.message.startsWith(m));
      const container = document.querySelector('.graph-container');
      const y = GRAPH.OY + row * GRAPH.ROW_H;
      container.scrollTop = Math.max(0, y - 100);
      const lane = getGraphLayout().lanes[row];
      const rect = container.getBoundingClientRect();
      return { x: rect.left + GRAPH.OX + lane * GRAPH.LANE_W, y: rect.top + y - container.scrollTop };
    }, message);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    return at;
  }

  function answerDialogs(page, answers) {
    page.removeAllListeners('dialog');
    page.on('dialog', async (dialog) => {
      const a = answers.shift();
      if (a === undefined || a === false) await dialog.dismiss();
      else await dialog.accept(a === true ? undefined : a);
    });
  }

  test('100 rows, then 150; a commit opens with its diff', async () => {
    await run(async ({ page }) => {
      await openRepository(page);
      assert.equal(await page.evaluate(() => S.commits.length), 100);
      await screenshot(page, 'testhost-graph-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'testhost-graph-1000');
      await page.setViewportSize({ width: 1400, height: 900 });
      await page.getByRole('button', { name: 'Load more commits' }).click();
      await page.waitForFunction(() => S.commits.length === 150);
      assert.ok(await page.locator('#btn-load-more-commits').isHidden());

      const p = await node(page, 'Side s1');
      await page.mouse.click(p.x, p.y);
      await page.locator('#main-content[data-view="diff"]').waitFor();
      assert.equal(await page.locator('#changes-hdr-title').innerText(), 'Side s1');
      await page.locator('#diff-view-content .diff-line.add').first().waitFor();
      assert.deepEqual(await page.locator('#diff-view-content .diff-line .code').allInnerTexts(), ['s1']);
      assert.deepEqual(await page.locator('#changes-files .changes-file-item').allInnerTexts(), ['A\ns1.txt\n+1']);
      await screenshot(page, 'testhost-commit-1400');
    });
  });

  test('"Create tag here" adds a pill; "Revert" adds a commit on top', async () => {
    await run(async ({ page }) => {
      await openRepository(page);
      const target = repo.git('rev-parse', 'HEAD~1').trim();
      let p = await node(page, 'Merge side');
      await page.mouse.click(p.x + 200, p.y, { button: 'right' });
      answerDialogs(page, ['ui-tag']);
      await page.getByRole('menuitem', { name: 'Create tag here' }).click();
      await page.getByText('Created tag ui-tag').waitFor();
      await page.waitForFunction(() => S.commits[1].tags.includes('ui-tag'));
      assert.equal(repo.git('rev-parse', 'ui-tag').trim(), target);

      p = await node(page, 'Last commit');
      await page.mouse.click(p.x + 200, p.y, { button: 'right' });
      answerDialogs(page, [true]);
      await page.getByRole('menuitem', { name: 'Revert' }).click();
      await page.getByText(/^Reverted [0-9a-f]{7}$/).waitFor();
      await page.waitForFunction(() => S.commits[0].message.startsWith('Revert "Last commit"'));
      assert.equal(repo.git('rev-list', '--count', 'HEAD').trim(), '151');
      assert.match(repo.git('log', '-1', '--format=%s'), /^Revert "Last commit"/);
      await screenshot(page, 'testhost-reverted-1400');
    });
  });
});
