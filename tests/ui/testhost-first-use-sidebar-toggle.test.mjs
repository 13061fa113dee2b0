// The round sidebar toggle shows while the pointer is over the workspace; a new user pointing at the left edge of a
// row beside the sidebar must reach the row, not the toggle. Clicked through the page that ruvo-testhost serves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { GitRepo, openRepositoryFromMenu } from './lib/testhost.mjs';
import { keepScreenshot, commitFile, firstUseSuite } from './lib/first-use.mjs';

const SIZES = [[1000, 700], [1400, 900]];
const CONTROL = 'button, a, input, textarea, select, canvas, [role="separator"], [tabindex], .file-item, .panel-hdr';

// A repository with a dozen new files, so the changed-file lists reach the foot of the window.
function manyChanges(root, env, name) {
  const repo = new GitRepo(path.join(root, name), env);
  commitFile(repo, 'a.txt', 'a\n', 'First');
  for (let i = 0; i < 12; i++) repo.write(`file-${String(i).padStart(2, '0')}.txt`, `${i}\n`);
  return repo;
}

// Puts the pointer over the graph, which shows the toggle, and waits until it is drawn.
async function hoverWorkspace(page) {
  const box = await page.locator('.graph-container').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 20);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('btn-toggle-sidebar')).opacity === '1');
}

// What the toggle lies over: for a grid of points on it, the topmost element beneath it that takes a click.
const coveredControls = (page) => page.evaluate((selector) => {
  const toggle = document.getElementById('btn-toggle-sidebar');
  const box = toggle.getBoundingClientRect();
  const covered = new Set();
  for (let x = box.left + 1; x < box.right; x += 3) {
    for (let y = box.top + 1; y < box.bottom; y += 3) {
      const beneath = document.elementsFromPoint(x, y).find((el) => !toggle.contains(el));
      if (!beneath) continue;
      const control = beneath.closest(selector)
        || (['pointer', 'col-resize', 'row-resize'].includes(getComputedStyle(beneath).cursor) ? beneath : null);
      if (control) covered.add(control.id ? `#${control.id}` : `${control.tagName.toLowerCase()}.${control.className}`);
    }
  }
  return [...covered];
}, CONTROL);

firstUseSuite('what a new user meets first: the sidebar toggle', ({ sandbox, run }) => {
  test('the toggle covers no row or control beside it, chat shown or hidden, sidebar open or folded', async () => {
    const repo = manyChanges(sandbox().root, sandbox().env, 'beside');
    for (const [width, height] of SIZES) {
      await run({ pickFolder: repo.dir, viewport: { width, height } }, async ({ page }) => {
        await openRepositoryFromMenu(page, 'beside');
        for (const toggled of [false, true]) {
          if (toggled) await page.getByRole('button', { name: 'Toggle AI Assistant' }).click();
          // The window opens with the chat shown or hidden by its width; the label says what is on screen.
          const chat = await page.locator('#ai-panel').evaluate((panel) => !panel.classList.contains('collapsed'));
          for (const folded of [false, true]) {
            await hoverWorkspace(page);
            const where = `${width}×${height}, chat ${chat ? 'shown' : 'hidden'}, sidebar ${folded ? 'folded' : 'open'}`;
            await keepScreenshot(page, `sidebar-toggle-${width}x${height}-chat-${chat ? 'shown' : 'hidden'}-${folded ? 'folded' : 'open'}`);
            assert.deepEqual(await coveredControls(page), [], `${where}: the toggle covers nothing that takes a click`);
            await page.getByRole('button', { name: 'Toggle Sidebar' }).click();
            await page.locator(folded ? '#left-sidebar:not(.collapsed)' : '#left-sidebar.collapsed').waitFor();
          }
        }
      });
    }
  });

  test('at 1000×700 with the chat shown the left edge of a changed file opens it, and the toggle still folds', async () => {
    const repo = manyChanges(sandbox().root, sandbox().env, 'edge');
    await run({ pickFolder: repo.dir, viewport: { width: 1000, height: 700 } }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'edge');
      await page.getByRole('button', { name: 'Toggle AI Assistant' }).click();
      await page.locator('#ai-panel:not(.collapsed)').waitFor();
      await hoverWorkspace(page);

      // Every row the list shows whole, down to the foot of the window where the toggle is.
      const rows = await page.evaluate(() => {
        const list = document.querySelector('#unstaged-list').closest('.changes-sections').getBoundingClientRect();
        return [...document.querySelectorAll('#unstaged-list .file-item')]
          .map((el) => ({ name: el.textContent.trim(), box: el.getBoundingClientRect() }))
          .filter(({ box }) => box.height > 0 && box.top >= list.top && box.bottom <= list.bottom)
          .map(({ name, box }) => ({ name, x: box.left + 2, y: box.top + box.height / 2 }));
      });
      assert.ok(rows.length >= 3, `a few rows show whole: ${rows.map((r) => r.name)}`);
      for (const row of rows) {
        const file = row.name.match(/file-\d\d\.txt/)[0];
        await page.mouse.move(row.x, row.y);
        const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.file-item')?.textContent.trim() ?? null, row);
        if (hit !== row.name) await keepScreenshot(page, 'sidebar-toggle-row-edge-1000x700-chat-shown');
        assert.equal(hit, row.name, `the pointer at the left edge of ${file} is over its row`);
        await page.mouse.click(row.x, row.y);
        await page.locator('#diff-view-title', { hasText: file }).waitFor();
        assert.equal(await page.locator('#left-sidebar.collapsed').count(), 0, `clicking ${file} leaves the sidebar open`);
      }

      const toggle = page.getByRole('button', { name: 'Toggle Sidebar' });
      await toggle.click();
      await page.locator('#left-sidebar.collapsed').waitFor();
      await toggle.click();
      await page.locator('#left-sidebar:not(.collapsed)').waitFor();
    });
  });
});
