// The page frame in Chromium: menus and dialogs in front of the frame, the sign-in
// overlay's fade, and the responsive placement of the changes panel.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserSession, browserSkip, appReady, screenshot, waitOverlayHidden, LOCAL_MODE, noticeShown,
} from './lib/harness.mjs';
import { withFakeBridge, withOpenedRepository, SAVED_REPO } from './lib/fixtures.mjs';

describe('page frame', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const local = { ...withFakeBridge(), storage: LOCAL_MODE };

  test('an open menu lies in front of the panels and resize handles it covers', async () => {
    await session.run(local, async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'File', exact: true }).click();
      await screenshot(page, 'frame-file-menu');
      const front = await page.evaluate(() => {
        const handle = document.getElementById('sidebar-resizer').getBoundingClientRect();
        const item = document.getElementById('menu-settings').getBoundingClientRect();
        const x = handle.left + handle.width / 2;
        const y = item.top + item.height / 2;
        return document.elementFromPoint(x, y)?.closest('.menu-item')?.id ?? null;
      });
      assert.equal(front, 'menu-settings');
    });
  });

  // Dialogs that have a control today, opened and closed as a user does.
  const DIALOGS = [
    ['modal-clone', async (page) => { await page.getByRole('button', { name: 'File', exact: true }).click(); await page.getByRole('menuitem', { name: 'Clone Repository…' }).click(); }],
    ['modal-init', async (page) => { await page.getByRole('button', { name: 'File', exact: true }).click(); await page.getByRole('menuitem', { name: 'Initialize Repository…' }).click(); }],
    ['modal-settings', (page) => page.locator('#btn-settings').click()],
    ['modal-profile', (page) => page.locator('#tb-user-display').click()],
  ];

  test('each dialog opens alone from its control and closes with its close button', async () => {
    await session.run(local, async ({ page }) => {
      await appReady(page);
      for (const [id, open] of DIALOGS) {
        await open(page);
        assert.deepEqual(await page.$$eval('.modal.open', (els) => els.map((e) => e.id)), [id]);
        assert.ok(await page.locator(`#${id}`).isVisible(), `${id} is visible`);
        await screenshot(page, `dialog-${id}`);
        await page.locator(`#${id} .modal-close`).click();
        assert.equal(await page.locator(`#${id}`).isVisible(), false);
        assert.equal(await page.locator('#modal-overlay').isVisible(), false);
      }
    });
  });

  test('the sign-in overlay covers the frame, and after "Continue with local Git" it fades out', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await appReady(page);
      const covered = await page.evaluate(() => Boolean(document.elementFromPoint(700, 450)?.closest('#auth-overlay')));
      assert.ok(covered, 'the overlay is in front at start');
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      const style = await page.evaluate(() => {
        const cs = getComputedStyle(document.getElementById('auth-overlay'));
        return { transition: cs.transitionDuration, pointerEvents: cs.pointerEvents };
      });
      assert.deepEqual(style, { transition: '0.3s, 0s', pointerEvents: 'none' });
      await waitOverlayHidden(page);
      const reachable = await page.evaluate(() => document.elementFromPoint(700, 450)?.closest('#auth-overlay') === null);
      assert.ok(reachable, 'the frame takes clicks once the overlay is hidden');
    });
  });
});

describe('responsive layout', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  async function measure(page) {
    return page.evaluate(() => {
      const rect = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
      return {
        wrapper: rect('main-content-wrapper'),
        views: rect('main-content'),
        changes: rect('unified-changes-panel'),
        ai: rect('ai-panel'),
        sidebar: rect('left-sidebar'),
        resizerShown: getComputedStyle(document.getElementById('changes-resizer')).display !== 'none',
      };
    });
  }

  const near = (a, b, tolerance = 2) => Math.abs(a - b) <= tolerance;

  // With a repository open: without one the views have the whole area (see the last case).
  const opened = (viewport, storage = {}) => ({
    ...withOpenedRepository(), storage: { ...LOCAL_MODE, ...SAVED_REPO, ...storage }, viewport,
  });
  async function openSaved(page) {
    await appReady(page);
    await page.locator('.tb-repo-item').click();
    await noticeShown(page, 'Loaded ruvo-demo');
  }

  test('at 1400 px the changes panel stands right of the views', async () => {
    await session.run(opened({ width: 1400, height: 900 }), async ({ page }) => {
      await openSaved(page);
      await screenshot(page, 'frame-1400');
      const m = await measure(page);
      assert.ok(near(m.sidebar.width, 200), `sidebar ${m.sidebar.width}`);
      assert.ok(near(m.ai.width, 322), `AI panel ${m.ai.width}`);
      assert.ok(near(m.wrapper.width, 878), `main area ${m.wrapper.width}`);
      assert.ok(near(m.changes.width, 320), `changes panel ${m.changes.width}`);
      assert.ok(m.changes.left >= m.views.right - 1, 'panel right of the views');
      assert.ok(near(m.changes.height, m.wrapper.height), 'panel spans the full height');
      assert.ok(m.resizerShown);
    });
  });

  test('at 1000 px with the AI panel open the changes panel moves below the views', async () => {
    // The user opened the AI panel once: a narrow window otherwise starts with it collapsed.
    await session.run(opened({ width: 1000, height: 700 }, { 'ai-panel-collapsed': 'false' }), async ({ page }) => {
      await openSaved(page);
      const m = await measure(page);
      assert.ok(near(m.ai.width, 280), `AI panel ${m.ai.width}`);
      assert.ok(near(m.wrapper.width, 520), `main area ${m.wrapper.width}`);
      assert.ok(m.changes.top >= m.views.bottom - 1, 'panel below the views');
      assert.ok(near(m.changes.width, m.wrapper.width), 'panel spans the main area');
      assert.ok(near(m.changes.height, m.wrapper.height * 0.42), `panel height ${m.changes.height}`);
      assert.ok(near(m.changes.bottom, m.wrapper.bottom), 'panel at the bottom');
      assert.equal(m.resizerShown, false, 'no resize handle across the bottom');
      assert.ok(await page.locator('#btn-do-commit').isVisible(), 'the commit button stays reachable');
      await screenshot(page, 'frame-1000');

      // With the AI panel hidden there is room again at the right.
      await page.locator('#btn-toggle-ai').click();
      await page.waitForFunction(() => document.getElementById('ai-panel').getBoundingClientRect().width === 0);
      const wide = await measure(page);
      assert.ok(near(wide.wrapper.width, 800), `main area ${wide.wrapper.width}`);
      assert.ok(wide.changes.left >= wide.views.right - 1, 'panel back at the right');
      await screenshot(page, 'frame-1000-ai-hidden');
    });
  });

  test('with no repository open the views have the whole area, at 1400 px and at 1000 px', async () => {
    const storage = { ...LOCAL_MODE, 'ai-panel-collapsed': 'false' };
    for (const viewport of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
      await session.run({ ...withFakeBridge(), storage, viewport }, async ({ page }) => {
        await appReady(page);
        const m = await measure(page);
        assert.deepEqual([m.changes.width, m.changes.height], [0, 0], 'no changes panel');
        assert.ok(near(m.views.width, m.wrapper.width) && near(m.views.height, m.wrapper.height),
          `views ${m.views.width}×${m.views.height} in ${m.wrapper.width}×${m.wrapper.height}`);
        await page.getByText('No repositories', { exact: true }).waitFor();
        await screenshot(page, `frame-no-repository-${viewport.width}`);
      });
    }
  });
});
