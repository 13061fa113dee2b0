// The commit form, the branch label, the working directory row, auto-fetch and worktrees as a new user meets them.
// Clicked through the page that ruvo-testhost serves, against repositories made with the real git.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { noticeShown } from './lib/harness.mjs';
import { GitRepo, openRepositoryFromMenu } from './lib/testhost.mjs';
import {
  keepScreenshot, notice, answerDialogs, commitFile, divergedRepo, conflicting, graphView, scrollGraphToEnd, graphNode,
  longHistory, firstUseSuite, graphLoads, graphReloaded,
} from './lib/first-use.mjs';

firstUseSuite('what a new user meets first: commit', ({ sandbox, run, saved, openSaved }) => {
  test('a first commit without a Git identity opens the identity form and then commits the same message', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'nobody'), sandbox().env);
    repo.git('config', '--unset', 'user.name');
    repo.git('config', '--unset', 'user.email');
    repo.write('hello.txt', 'hello\n');
    repo.git('add', 'hello.txt');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'nobody');
      await page.locator('#commit-summary').fill('My first commit');
      await page.locator('#btn-do-commit').click();

      await page.locator('#modal-settings').waitFor({ state: 'visible' });
      await page.locator('#settings-git').waitFor({ state: 'visible' });
      const said = await notice(page);
      assert.ok(said.error);
      assert.match(said.text, /^Commit failed: Git does not know who you are yet: 'user\.name' was not found/);
      assert.doesNotMatch(said.text, /class=|code=/);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'setting-git-name');

      await page.locator('#setting-git-name').fill('Ann Example');
      await page.locator('#setting-git-email').fill('ann@example.org');
      await page.locator('#git-config-scope').selectOption('local');
      await page.locator('#btn-apply-git-identity').click();
      await page.getByText('Repository Git identity updated').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('#modal-settings').waitFor({ state: 'hidden' });

      // The message is still there: committing again is one click.
      assert.equal(await page.locator('#commit-summary').inputValue(), 'My first commit');
      await page.locator('#btn-do-commit').click();
      await page.getByText(/^Committed: [0-9a-f]{7}$/).waitFor();
      assert.equal(repo.git('log', '-1', '--format=%an <%ae>|%s'), 'Ann Example <ann@example.org>|My first commit\n');
    });
  });

  test('"Checkout commit" labels the breadcrumb and status bar "detached @ <short id>", also after F5', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'detach'), sandbox().env);
    for (let i = 1; i <= 4; i++) commitFile(repo, 'f.txt', `${i}\n`, `Step ${i}`);
    const target = repo.git('rev-parse', 'HEAD~2').trim();
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'detach');
      await page.waitForFunction(() => S.commits.length === 4);
      assert.equal(await page.locator('#crumb-branch').textContent(), 'main');
      const p = await graphNode(page, 'Step 2');
      await page.mouse.click(p.x + 200, p.y, { button: 'right' });
      answerDialogs(page, [true]);
      await page.getByRole('menuitem', { name: 'Checkout commit' }).click();
      const label = `detached @ ${target.slice(0, 7)}`;
      await page.waitForFunction((l) => document.getElementById('crumb-branch').textContent === l
        && document.getElementById('sb-branch-name').textContent === l, label);
      assert.equal(repo.git('rev-parse', 'HEAD').trim(), target);
      const loads = await graphLoads(page);
      await page.keyboard.press('F5');
      await graphReloaded(page, loads);
      assert.equal(await page.locator('#crumb-branch').textContent(), label);
      assert.equal(await page.locator('#sb-branch-name').textContent(), label);
    });
  });

  test('the whole UNCOMMITTED row goes back to the working directory, whose counts follow the status', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'working'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    commitFile(repo, 'b.txt', 'b\n', 'Second');
    repo.write('a.txt', 'a changed\n');
    repo.git('add', 'a.txt');
    repo.write('b.txt', 'b changed\n');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'working');
      await page.waitForFunction(() => S.commits.length === 2 && S.staged.length === 1 && S.unstaged.length === 1);
      const p = await graphNode(page, 'First');
      await page.mouse.click(p.x, p.y);
      await page.locator('#main-content[data-view="diff"]').waitFor();
      assert.equal(await page.locator('#changes-hdr-title').innerText(), 'First');

      // The row's label, well right of its circle.
      await page.locator('#btn-back-to-graph').click();
      await page.locator('#main-content[data-view="graph"]').waitFor();
      const label = await page.evaluate(() => {
        const container = document.querySelector('.graph-container');
        const rect = container.getBoundingClientRect();
        const msgX = messageX(getGraphLayout());
        return { x: rect.left + msgX + 40 - container.scrollLeft, y: rect.top + GRAPH.OY + GRAPH.UNCOMMITTED_SPACING / 2 - container.scrollTop };
      });
      await page.mouse.click(label.x, label.y);
      await page.waitForFunction(() => document.getElementById('changes-hdr-title').textContent === 'Working Directory');
      assert.equal(await page.locator('#changes-stats').textContent(), '1 staged • 1 unstaged');

      await page.locator('#btn-stage-all').click();
      await page.waitForFunction(() => S.staged.length === 2);
      await page.waitForFunction(() => document.getElementById('changes-stats').textContent === '2 staged • 0 unstaged');
    });
  });

  test('the working directory view follows a stage and a commit made beside it', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'following'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    repo.write('a.txt', 'a changed\n');
    repo.write('new.txt', 'new\n');
    // What the view shows, top down: section headings and "section:path" per file.
    const shown = () => page.evaluate(() => [...document.querySelectorAll('#diff-view-content > *')]
      .map((el) => (el.dataset.section ? el.dataset.section + ':' + el.dataset.path : el.textContent)));
    let page;
    await run({ pickFolder: repo.dir }, async (app) => {
      page = app.page;
      await openRepositoryFromMenu(page, 'following');
      await page.waitForFunction(() => S.unstaged.length === 2);
      const label = await page.evaluate(() => {
        const container = document.querySelector('.graph-container');
        const rect = container.getBoundingClientRect();
        return { x: rect.left + messageX(getGraphLayout()) + 40, y: rect.top + GRAPH.OY + GRAPH.UNCOMMITTED_SPACING / 2 };
      });
      await page.mouse.click(label.x, label.y);
      await page.locator('#diff-view-content .diff-file[data-path="new.txt"]').waitFor();
      assert.deepEqual(await shown(), ['UNSTAGED', 'unstaged:a.txt', 'unstaged:new.txt']);

      const row = page.locator('#unstaged-list .file-item', { hasText: 'a.txt' });
      await row.hover();
      await row.getByRole('button', { name: 'Stage' }).click();
      await page.getByText('Staged: a.txt').waitFor();
      await page.waitForFunction(() => document.querySelector('#diff-view-content .diff-file[data-section="staged"]'));
      assert.deepEqual(await shown(), ['STAGED', 'staged:a.txt', 'UNSTAGED', 'unstaged:new.txt']);

      await page.locator('#commit-summary').fill('Change a');
      await page.getByRole('button', { name: 'Commit', exact: true }).click();
      await noticeShown(page, /^Committed: [0-9a-f]{7}$/);
      await page.waitForFunction(() => !document.querySelector('#diff-view-content .diff-file[data-path="a.txt"]'));
      assert.deepEqual(await shown(), ['UNSTAGED', 'unstaged:new.txt']);
      assert.equal(await page.locator('#diff-view-subtitle').textContent(), '0 staged • 1 unstaged');
      await keepScreenshot(page, 'first-use-working-view-after-commit');
    });
  });

  test('auto-fetch runs after an open as Settings shows it, before any settings were saved', async () => {
    const origin = new GitRepo(path.join(sandbox().root, 'upstream'), sandbox().env);
    commitFile(origin, 'a.txt', 'a\n', 'Upstream first');
    const repo = new GitRepo(path.join(sandbox().root, 'fetching'), sandbox().env);
    repo.git('remote', 'add', 'origin', origin.dir);
    repo.git('fetch', '-q', 'origin');
    repo.git('reset', '-q', '--hard', 'origin/main');
    commitFile(origin, 'b.txt', 'b\n', 'Upstream second');
    const tip = origin.git('rev-parse', 'HEAD').trim();
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      // The auto-fetch's notice can replace "Loaded fetching" before a busy test sees it; it comes only after the load.
      await openRepositoryFromMenu(page, 'fetching', { loaded: 'Auto-fetch complete' });
      assert.equal(repo.git('rev-parse', 'origin/main').trim(), tip);
      await page.locator('#btn-settings').click();
      assert.equal(await page.locator('#setting-auto-fetch').isChecked(), true);
    });
  });

  test("a linked worktree's tab lists the main worktree, which opens as its own tab", async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'mainline'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    const linked = path.join(sandbox().root, 'mainline-side');
    repo.git('worktree', 'add', '-q', '-b', 'side', linked);
    await run({ storage: saved([['mainline-side', { dir: linked }]]) }, async ({ page }) => {
      await openSaved(page, 'mainline-side');
      await page.locator('.panel-hdr[data-panel="panel-worktrees"] .panel-title').click();
      const main = page.locator('#worktree-list .worktree-item', { hasText: 'mainline (main)' });
      await main.waitFor();
      assert.equal(await main.getByRole('button', { name: 'Remove' }).count(), 0);
      assert.equal(await main.getByRole('button', { name: 'Lock' }).count(), 0);
      await main.click();
      await noticeShown(page, 'Loaded mainline');
      await page.waitForFunction(() => S.branch === 'main');
    });
  });
});
