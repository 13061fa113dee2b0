// Wiring in Chromium against the fake bridge: the one keyboard handler, the sidebar
// panels and icons, the resizable panels and their stored sizes, and a page whose
// controls answer before its icons have loaded.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, waitOverlayHidden, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withOpenedRepository, SAVED_REPO } from './lib/fixtures.mjs';
import { linear } from './lib/history.mjs';

function app({ storage = {}, fixtures = {} } = {}) {
  return {
    ...withOpenedRepository({
      get_status: { result: [['src/app.cpp', 'wt_modified', 'file']] },
      get_commit_graph: { result: linear(5) },
      unwatch_project: { result: true },
      ...fixtures,
    }),
    storage: { ...LOCAL_MODE, ...SAVED_REPO, ...storage },
  };
}

async function openTab(page) {
  await appReady(page);
  await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
  await noticeShown(page, 'Loaded ruvo-demo');
}

const graphLoads = (page) => page.evaluate(() => __fake.calls('get_commit_graph').length);
const width = (page, id) => page.locator('#' + id).evaluate((el) => Math.round(el.getBoundingClientRect().width));

describe('keyboard shortcuts', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('one handler, also while typing in a field', async () => {
    await session.run({ ...app(), fixtures: undefined }, async ({ page }) => {
      await openTab(page);
      await page.evaluate(() => { window.__notReloaded = true; });
      await page.locator('#commit-summary').click();
      const before = await graphLoads(page);
      await page.keyboard.press('F5');
      await page.waitForFunction((n) => __fake.calls('get_commit_graph').length === n + 1, before);
      assert.equal(await page.evaluate(() => window.__notReloaded), true, 'F5 does not reload the page');

      // Escape closes the dialogs, also from one of their fields.
      await page.locator('#btn-settings').click();
      await page.locator('#modal-settings.open').waitFor();
      await page.locator('#modal-settings input').first().click();
      await page.keyboard.press('Escape');
      await page.locator('#modal-settings.open').waitFor({ state: 'detached' });

      // Ctrl+O asks for a folder; with Shift it does nothing.
      await page.locator('#commit-summary').click();
      await page.evaluate(() => __fake.clearCalls());
      await page.keyboard.press('Control+Shift+O');
      await page.keyboard.press('Control+o');
      await page.waitForFunction(() => __fake.calls('pick_folder').length === 1);
      await noticeShown(page, 'Loaded ruvo-demo');

      // Ctrl+T opens the New Tab page from the commit field; Ctrl+Shift+T does not.
      await page.locator('#commit-summary').click();
      await page.keyboard.press('Control+Shift+T');
      assert.equal(await page.locator('#main-content').getAttribute('data-view'), 'graph');
      await page.keyboard.press('Control+t');
      await page.locator('#main-content[data-view="newtab"]').waitFor();
    });
  });
});

describe('panels', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('headers collapse panels; a sidebar icon expands its panel and is the only active one', async () => {
    await session.run(app(), async ({ page }) => {
      await appReady(page);
      const icon = page.locator('.sidebar-icon[data-panel="panel-local"]');
      await page.locator('.panel-hdr[data-panel="panel-local"] .panel-title').click();
      assert.ok(await page.locator('#panel-local.collapsed').isVisible());
      assert.equal(await icon.evaluate((el) => el.classList.contains('active')), false);
      // A click in the header's action area leaves the panel as it is.
      await page.locator('#panel-tags .panel-hdr .panel-actions').locator('button').first().click();
      assert.ok(await page.locator('#panel-tags.collapsed').count() === 1);

      await page.locator('#btn-toggle-sidebar').click();
      await page.locator('#left-sidebar.collapsed').waitFor();
      await screenshot(page, 'panels-icons-1400');
      await icon.click();
      await page.locator('#left-sidebar:not(.collapsed)').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('sidebar-collapsed')), 'false');
      assert.equal(await page.locator('#panel-local.collapsed').count(), 0);
      assert.deepEqual(await page.$$eval('.sidebar-icon.active', (els) => els.map((e) => e.dataset.panel)), ['panel-local']);
    });
  });

  test('stored sizes inside their range are restored; others are ignored', async () => {
    for (const [stored, sidebar, changes] of [
      [{ 'ruvo-sidebar-width': '500', 'ruvo-changes-width': '100' }, 200, null],
      [{ 'ruvo-sidebar-width': '300', 'ruvo-changes-width': '420' }, 300, 420],
    ]) {
      await session.run(app({ storage: stored }), async ({ page }) => {
        await openTab(page);
        assert.equal(await width(page, 'left-sidebar'), sidebar);
        if (changes !== null) assert.equal(await width(page, 'unified-changes-panel'), changes);
      });
    }
  });

  test('the changes handle dragged left widens the panel, up to 600 px, and stores it', async () => {
    await session.run(app(), async ({ page }) => {
      // Wide enough that the style sheet's own limit (55% of the main area) lies above 600 px.
      await page.setViewportSize({ width: 1900, height: 900 });
      await openTab(page);
      // The wider window slides the panels into place; grab the handle once they stand still.
      await page.waitForFunction(() => document.getAnimations().length === 0);
      const start = await width(page, 'unified-changes-panel');
      const handle = await page.locator('#changes-resizer').boundingBox();
      const x = handle.x + handle.width / 2;
      const y = handle.y + 200;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x - 50, y);
      assert.ok(await page.locator('body.resizing').count() === 1);
      await page.mouse.move(x - 100, y);
      await page.mouse.up();
      assert.equal(await width(page, 'unified-changes-panel'), start + 100);
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-changes-width')), String(start + 100));
      assert.equal(await page.locator('body.resizing').count(), 0);

      const again = await page.locator('#changes-resizer').boundingBox();
      await page.mouse.move(again.x + 2, y);
      await page.mouse.down();
      await page.mouse.move(again.x - 600, y);
      await page.mouse.up();
      assert.equal(await width(page, 'unified-changes-panel'), 600);
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-changes-width')), '600');
      await screenshot(page, 'panels-wide-changes-1400');
    });
  });
});

describe('start-up', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('every control is bound (no missing element) and the menu bar answers while the icons still load', async () => {
    const noLocalMode = { ...app(), storage: {}, waitForLoad: false };
    await session.run(noLocalMode, async ({ page }) => {
      const warnings = [];
      page.on('console', (msg) => { if (msg.type() === 'warning') warnings.push(msg.text()); });
      // Every icon the page fetches for inlining waits until the test lets it through.
      const held = [];
      await page.route('**/icons/**', (route) => {
        if (route.request().resourceType() === 'fetch') held.push(route);
        else route.continue();
      });
      await page.goto(session.server.url);
      await page.getByRole('button', { name: 'Continue with local Git' }).waitFor();
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await waitOverlayHidden(page);
      await page.getByRole('button', { name: 'File', exact: true }).click();
      await page.locator('#menubar .menu.open').waitFor();
      assert.ok(held.length > 0, 'icons are still loading');
      assert.equal(await page.locator('body[data-ready]').count(), 0, 'the start has not finished');
      await page.keyboard.press('Escape');
      for (const route of held.splice(0)) await route.continue();
      await page.unroute('**/icons/**');
      await appReady(page);
      assert.equal(await page.locator('#btn-refresh-history svg[data-inlined]').count(), 1, 'icons are inlined');
      assert.deepEqual(warnings.filter((w) => w.includes('element not found')), []);
    });
  });
});
