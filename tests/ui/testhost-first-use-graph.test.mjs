// The commit graph as a new user meets it: reloads deep in history, a narrow window, long subjects.
// Clicked through the page that ruvo-testhost serves, against repositories made with the real git.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { GitRepo, openRepositoryFromMenu } from './lib/testhost.mjs';
import {
  keepScreenshot, notice, answerDialogs, commitFile, divergedRepo, conflicting, graphView, scrollGraphToEnd, graphNode,
  longHistory, firstUseSuite, graphLoads, graphReloaded,
} from './lib/first-use.mjs';

firstUseSuite('what a new user meets first: graph', ({ sandbox, run, saved, openSaved }) => {
  test('after F5 deep in history the graph shows commits, keeps the selected one in view, and each tab its place', async () => {
    const deep = longHistory(path.join(sandbox().root, 'deep'), sandbox().env, 260);
    const small = new GitRepo(path.join(sandbox().root, 'small'), sandbox().env);
    for (let i = 1; i <= 3; i++) commitFile(small, `s${i}.txt`, `${i}\n`, `Small ${i}`);

    for (const [width, height] of [[1400, 900], [1000, 700]]) {
      await run({ storage: saved([['deep', deep], ['small', small]]), viewport: { width, height } }, async ({ page }) => {
        await openSaved(page, 'deep');
        await page.waitForFunction(() => S.commits.length === 100);
        await scrollGraphToEnd(page);
        await page.getByRole('button', { name: 'Load more commits' }).click();
        await page.waitForFunction(() => S.commits.length === 200);
        await scrollGraphToEnd(page);
        assert.ok((await graphView(page)).firstRow > 150);

        // Nothing selected: F5 goes back to the top.
        await page.keyboard.press('F5');
        await page.waitForFunction(() => S.commits.length === 100);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
        let view = await graphView(page);
        assert.equal(view.scrollTop, 0, 'a reload without a selection starts at the top');
        await keepScreenshot(page, `first-use-graph-after-f5-${width}`);

        // A commit selected through its menu stays in view through "Create branch at this commit…" and F5.
        await scrollGraphToEnd(page);
        const p = await graphNode(page, 'Commit number 175');
        await page.mouse.click(p.x + 200, p.y, { button: 'right' });
        answerDialogs(page, [`at-175-${width}`]);
        let loads = await graphLoads(page);
        await page.getByRole('menuitem', { name: 'Create branch at this commit…' }).click();
        await page.waitForFunction((b) => S.branches.some((x) => x.name === b), `at-175-${width}`);
        // The reload after the new branch has placed the graph.
        await graphReloaded(page, loads);
        const inView = () => page.evaluate(() => {
          const container = document.querySelector('.graph-container');
          const row = S.commits.findIndex((c) => S.selectedCommit && c.hash === S.selectedCommit.hash);
          const y = GRAPH.OY + graphYOffset() + row * GRAPH.ROW_H;
          return row >= 0 && y >= container.scrollTop && y <= container.scrollTop + container.clientHeight;
        });
        assert.ok(await inView(), 'the selected commit is in view after the branch was made');
        await page.evaluate(() => {
          const c = document.querySelector('.graph-container');
          c.scrollTop = c.scrollHeight;
        });
        loads = await graphLoads(page);
        await page.keyboard.press('F5');
        await graphReloaded(page, loads);
        await page.waitForFunction(() => S.commits.length === 100);
        assert.ok(await inView(), 'the selected commit is in view after F5');
        view = await graphView(page);
        assert.ok(view.firstRow < view.loaded, `the graph shows loaded rows (${JSON.stringify(view)})`);

        // Each tab keeps its own place; a short history is not shown scrolled away.
        const deepPlace = (await graphView(page)).scrollTop;
        await openSaved(page, 'small');
        await page.waitForFunction(() => S.commits.length === 3);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
        view = await graphView(page);
        assert.equal(view.scrollTop, 0);
        assert.ok(view.firstRow <= 0 && view.lastRow >= 2, JSON.stringify(view));
        await page.getByRole('tab', { name: 'deep', exact: true }).click();
        await page.waitForFunction(() => S.commits.length >= 100);
        await page.waitForFunction((place) => Math.abs(document.querySelector('.graph-container').scrollTop - place) <= 1,
          deepPlace);
      });
    }
  });

  test('at 1000×700 the AI panel starts collapsed, the branch list stays in view, and the choice is remembered', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'narrow'), sandbox().env);
    for (let i = 1; i <= 30; i++) commitFile(repo, 'f.txt', `${i}\n`, `Narrow ${i}`);
    for (const name of ['alpha', 'beta', 'gamma']) repo.git('branch', name);
    await run({ pickFolder: repo.dir, viewport: { width: 1000, height: 700 } }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'narrow');
      await page.waitForFunction(() => S.commits.length === 30);
      assert.ok(await page.locator('#ai-panel').evaluate((el) => el.classList.contains('collapsed')), 'the AI panel starts collapsed');
      const rows = await page.evaluate(() => Math.floor(document.querySelector('.graph-container').clientHeight / GRAPH.ROW_H));
      assert.ok(rows >= 12, `the graph shows ${rows} rows`);
      await page.locator('#local-branches .branch-item', { hasText: 'gamma' }).waitFor();
      assert.ok(await page.locator('#local-branches .branch-item', { hasText: 'gamma' }).isVisible());
      const box = await page.locator('#local-branches .branch-item', { hasText: 'gamma' }).boundingBox();
      assert.ok(box && box.y + box.height <= 700, 'the branch list is in view');
      // Sections opened below it do not push the branch list out of view.
      for (const panel of ['panel-stashes', 'panel-tags', 'panel-submodules', 'panel-worktrees']) {
        await page.locator(`.panel-hdr[data-panel="${panel}"] .panel-title`).click();
        await page.locator(`#${panel}:not(.collapsed)`).waitFor();
      }
      const shown = await page.locator('#local-branches .branch-item', { hasText: 'gamma' }).evaluate((el) => {
        const list = document.querySelector('#panel-local .panel-body').getBoundingClientRect();
        const row = el.getBoundingClientRect();
        const panels = document.querySelector('.sidebar-panels').getBoundingClientRect();
        return row.bottom <= Math.min(list.bottom, panels.bottom) + 1 && row.top >= list.top - 1;
      });
      assert.ok(shown, 'the third branch is still in view with four more sections opened');
      // What did not fit folded, earliest opened first; the one just opened stays open and nothing scrolls.
      const sections = () => page.evaluate(() => {
        const panels = document.querySelector('.sidebar-panels');
        const open = [...document.querySelectorAll('.sidebar-panel:not(.collapsed)')].map((p) => p.id);
        return { open, fits: panels.scrollHeight <= panels.clientHeight + 1 };
      });
      let state = await sections();
      assert.ok(state.fits, `the sections fit: ${state.open}`);
      assert.ok(state.open.includes('panel-worktrees') && state.open.includes('panel-local'), `open: ${state.open}`);
      assert.ok(!state.open.includes('panel-stashes'), `the first section opened folded: ${state.open}`);
      await keepScreenshot(page, 'first-use-narrow-1000');
      // In a taller window two fit (each with room for several rows); made shorter again, the window folds the one
      // opened earlier.
      await page.setViewportSize({ width: 1000, height: 1300 });
      await page.locator('.panel-hdr[data-panel="panel-stashes"] .panel-title').click();
      state = await sections();
      assert.ok(state.fits && state.open.includes('panel-worktrees') && state.open.includes('panel-stashes'),
        `two sections fit at 1300 px: ${state.open}`);
      await page.setViewportSize({ width: 1000, height: 700 });
      await page.waitForFunction(() => document.getElementById('panel-worktrees').classList.contains('collapsed'));
      state = await sections();
      assert.ok(state.fits && state.open.includes('panel-stashes'), `the section opened last stays open: ${state.open}`);
      for (const panel of state.open.filter((id) => id !== 'panel-local')) {
        await page.locator(`.panel-hdr[data-panel="${panel}"] .panel-title`).click();
      }

      // The user's choice wins over the width.
      await page.locator('#btn-toggle-ai').click();
      assert.ok(await page.locator('#ai-panel').evaluate((el) => !el.classList.contains('collapsed')));
      await page.reload();
      await page.waitForFunction(() => typeof S === 'object');
      assert.ok(await page.locator('#ai-panel').evaluate((el) => !el.classList.contains('collapsed')), 'the choice is remembered');
    });
  });

  test('at 1400×900 a long subject shows whole on hover, and dragging the column edge gives it more room', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'wide'), sandbox().env);
    const subject = 'Explain in one long subject line why the parser now keeps comments between attributes of tags';
    commitFile(repo, 'f.txt', '1\n', subject);
    commitFile(repo, 'f.txt', '2\n', 'Short one');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'wide');
      await page.waitForFunction(() => S.commits.length === 2);
      const shownText = () => page.evaluate((s) => {
        const ctx = S.ctx;
        const container = document.querySelector('.graph-container');
        const commit = S.commits.find((c) => c.message.startsWith(s));
        const time = graphTimeText(commit.timestamp);
        ctx.font = GRAPH_FONTS.ts;
        const timeX = rowTimeX(ctx, time, container.scrollLeft + container.clientWidth);
        ctx.font = GRAPH_FONTS.msg;
        return rowMessage(ctx, commit, timeX, messageX(getGraphLayout()));
      }, subject);
      const before = await shownText();
      assert.ok(before.endsWith('…') && before.length < subject.length, `cut at first: ${before}`);

      // Hover names the whole subject.
      const p = await graphNode(page, subject);
      await page.mouse.move(p.x + 250, p.y);
      await page.waitForFunction((s) => document.getElementById('graph-canvas').title === s, subject);

      // Dragging the branch column's edge to the left gives the message the room.
      const left = await page.evaluate(() => graphColumnLeft());
      const hb = await page.locator('.graph-col-resizer').boundingBox();
      await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
      await page.mouse.down();
      await page.mouse.move(hb.x + hb.width / 2 - 100, hb.y + hb.height / 2, { steps: 5 });
      await page.mouse.up();
      const narrowed = await page.evaluate(() => graphColumnLeft());
      assert.ok(narrowed <= left - 90, `the column edge moved from ${left} to ${narrowed}`);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      const after = await shownText();
      assert.ok(after.length > before.length, `more of the subject shows: ${after}`);
      assert.equal(await page.evaluate(() => localStorage.getItem('graph-branch-column')), String(narrowed));
      await keepScreenshot(page, 'first-use-wide-1400');
    });
  });

  test('a new branch made and checked out takes the check mark from the branch it started at', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'marked'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    // The ref pills of the last whole drawing within the next frames, as their texts. A busy machine may
    // draw the graph more than once meanwhile; each drawing starts by clearing the canvas.
    const pills = (page) => page.evaluate(() => new Promise((resolve) => {
      const proto = CanvasRenderingContext2D.prototype;
      const original = proto.fillText;
      const originalClear = proto.clearRect;
      let seen = [];
      proto.fillText = function record(text) {
        seen.push(String(text));
        return original.apply(this, arguments);
      };
      proto.clearRect = function restart() {
        seen = [];
        return originalClear.apply(this, arguments);
      };
      window.dispatchEvent(new Event('resize'));
      requestAnimationFrame(() => requestAnimationFrame(() => {
        proto.fillText = original;
        proto.clearRect = originalClear;
        resolve(seen.filter((t) => /^(✓ )?(main|topic)$|^HEAD$/.test(t)).sort());
      }));
    }));
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'marked');
      assert.deepEqual(await pills(page), ['✓ main']);

      await page.getByRole('button', { name: 'Branch', exact: true }).click();
      await page.locator('#branch-name-input').fill('topic');
      await page.getByRole('button', { name: 'Create Branch' }).click();
      await page.getByText('Created branch topic').waitFor();
      assert.equal(repo.git('branch', '--show-current'), 'topic\n');
      await page.waitForFunction(() => S.commits[0].branches.includes('topic'));
      assert.deepEqual(await pills(page), ['main', '✓ topic']);
      await keepScreenshot(page, 'first-use-new-branch-checked');

      await page.locator('#local-branches .branch-item', { hasText: 'main' }).click();
      await page.getByText('Switched to main').waitFor();
      await page.locator('#local-branches .branch-item.current', { hasText: 'main' }).waitFor();
      assert.deepEqual(await pills(page), ['topic', '✓ main']);

      // HEAD detached at the commit both branches are on: neither is checked.
      repo.git('checkout', '-q', '--detach');
      await page.keyboard.press('F5');
      await page.waitForFunction(() => document.getElementById('crumb-branch').textContent.startsWith('detached @ '));
      const detached = await pills(page);
      assert.deepEqual(detached.slice(0, 2), ['HEAD', 'main'], 'the HEAD pill comes first (a later pill may not fit)');
      assert.equal(detached.filter((t) => t.startsWith('✓')).length, 0, 'no branch is checked');
    });
  });

  test('the chat says whole what helps when no AI backend answers, at 1400×900 and 1000×700', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'chatline'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'chatline');
      const line = page.locator('#ai-backend-line');
      await line.waitFor();
      for (const size of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
        await page.setViewportSize(size);
        if (await line.isHidden()) await page.getByRole('button', { name: 'Toggle AI Assistant' }).click();
        await line.waitFor();
        assert.equal(await line.textContent(), 'No AI backend answers. Start one, or sign in to RUVO AI, then send your message.');
        const fits = await line.evaluate((el) => el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().right <= window.innerWidth);
        assert.ok(fits, `the sentence is not cut at ${size.width}×${size.height}`);
        await keepScreenshot(page, `first-use-chat-line-${size.width}`);
      }
    });
  });

  test('at 1000×700 a one-lane history keeps the column titles apart', async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'onelane'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    await run({ pickFolder: repo.dir, viewport: { width: 1000, height: 700 } }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'onelane');
      await page.waitForFunction(() => S.commits.length === 1);
      const box = (selector) => page.locator(selector).evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right };
      });
      const graph = await box('.graph-col-graph');
      const message = await box('.graph-col-msg');
      assert.ok(graph.right <= message.left, `the Graph title (${graph.left}–${graph.right}) ends before the message title (${message.left})`);
      assert.ok(graph.right > graph.left, 'the Graph title keeps some room');
      await keepScreenshot(page, 'first-use-one-lane-1000');
    });
  });

  test("a click on a commit's subject opens that commit, as a click on its node does", async () => {
    const repo = new GitRepo(path.join(sandbox().root, 'subjects'), sandbox().env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    commitFile(repo, 'b.txt', 'b\n', 'Second');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'subjects');
      await page.waitForFunction(() => S.commits.length === 2);
      const node = await graphNode(page, 'First');
      const subjectX = await page.evaluate(() => document.querySelector('.graph-container').getBoundingClientRect().left + messageX(getGraphLayout()) + 20);
      await page.mouse.click(subjectX, node.y);
      await page.locator('#main-content[data-view="diff"]').waitFor();
      await page.waitForFunction(() => document.getElementById('changes-hdr-title').textContent === 'First');
      // The commit's title shows first; its one file opens once the file list has loaded.
      await page.waitForFunction(() => document.getElementById('diff-view-title').textContent === 'a.txt');
      await page.waitForFunction(() => document.getElementById('changes-file-count').textContent.startsWith('1 file '));
    });
  });
});
