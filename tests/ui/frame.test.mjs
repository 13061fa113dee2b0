// The page frame in Chromium: fixed labels, dialogs, sign-in overlay and the
// responsive placement of the changes panel.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, dismissAuthOverlay, screenshot } from './lib/harness.mjs';
import { withFakeBridge } from './lib/fixtures.mjs';

const DIALOGS = [
  ['modal-init', 'Initialize Repository'],
  ['modal-clone', 'Clone Repository'],
  ['modal-branch', 'Create Branch'],
  ['modal-stash', 'Stash Changes'],
  ['modal-rebase-todo', 'Interactive Rebase'],
  ['modal-branch-compare', 'Branch comparison'],
  ['modal-settings', 'Settings'],
  ['modal-profile', 'Profile'],
  ['modal-file-search', 'Search in Files'],
  ['modal-repo-details', 'Repository Details'],
  ['modal-repo-file-preview', 'File Preview'],
];

const text = (page, selector) => page.locator(selector).innerText();
const texts = (page, selector) => page.locator(selector).allInnerTexts();

describe('page frame', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('shows the frame with its fixed labels', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      assert.equal(await page.title(), 'Ruvo — Git Client');
      await screenshot(page, 'frame-sign-in');
      await dismissAuthOverlay(page);

      assert.deepEqual(await texts(page, '#menubar .menu-title'), ['File', 'Edit', 'View', 'Help']);
      const toolbar = {
        'btn-pull': 'Pull ▾', 'btn-push': 'Push ▾', 'btn-fetch': 'Fetch ▾', 'btn-new-branch': 'Branch',
        'btn-tag': 'Tag', 'btn-stash': 'Stash', 'btn-pop': 'Pop', 'btn-terminal': 'Terminal',
        'btn-actions': 'Actions', 'btn-search': 'Commits', 'btn-search-files': 'Files',
      };
      for (const [id, label] of Object.entries(toolbar)) {
        assert.equal(await text(page, `#${id}`), label, id);
        assert.ok(await page.locator(`#${id}`).isVisible(), `${id} is visible`);
      }
      assert.equal(await page.getAttribute('#btn-new-branch', 'title'), 'New Branch (Ctrl+B)');
      assert.equal(await page.getAttribute('#btn-search', 'title'), 'Search commits');
      assert.equal(await page.getAttribute('#btn-search-files', 'title'), 'Search text in repository files');
      assert.deepEqual(await texts(page, '#crumb > span'), ['—', '›', '—']);

      assert.deepEqual(await texts(page, '.sidebar-panel .panel-title'), [
        'LOCAL', 'FILES', 'REMOTE', 'STASHES', 'PULL REQUESTS', 'ISSUES', 'TAGS', 'TEAM', 'SUBMODULES', 'WORKTREES',
      ]);
      const expanded = await page.$$eval('.sidebar-panel:not(.collapsed)', (els) => els.map((e) => e.id));
      assert.deepEqual(expanded, ['panel-local']);
      const badges = await page.$$eval('.panel-badge, .icon-badge', (els) =>
        els.filter((e) => !e.classList.contains('hidden')).map((e) => e.id));
      assert.deepEqual(badges, ['sidebar-branch-count']);
      assert.equal(await page.getAttribute('#branch-filter', 'placeholder'), 'Filter branches…');

      assert.equal(await text(page, '#sb-branch-name'), 'No branch');
      assert.deepEqual(
        [await text(page, '#sb-modified'), await text(page, '#sb-added'), await text(page, '#sb-deleted')],
        ['M:0', 'A:0', 'D:0']);
      assert.equal(await text(page, '#sb-message'), 'Ready');
      assert.equal(await page.locator('#sb-progress').isVisible(), false);
      assert.equal(await page.locator('#sb-ahead-behind').isVisible(), false);

      assert.ok(await page.getByText('Ruvo Assistant', { exact: true }).isVisible());
      assert.ok(await page.getByText('How can I help you today?', { exact: true }).isVisible());
      assert.deepEqual(await page.$$eval('.ai-suggestion', (els) => els.map((e) => [e.dataset.prompt, e.textContent])), [
        ['Explain this codebase', 'Explain this codebase'], ['Suggest commit message', 'Suggest commit message'],
        ['Review my changes', 'Review my changes'], ['Find bugs in', 'Find bugs in...'],
      ]);

      assert.equal(await text(page, '#btn-stage-all'), 'Stage All');
      assert.equal(await text(page, '#btn-unstage-all'), 'Unstage All');
      assert.equal(await text(page, '#btn-do-commit'), 'Commit');
      assert.ok(await page.locator('#btn-do-commit').isDisabled());
      assert.ok(await page.locator('#btn-do-commit').isVisible());
      assert.equal(await page.locator('#commit-info').isVisible(), false);
      assert.equal(await text(page, '#char-count'), '0/72');

      assert.equal(await page.getAttribute('#main-content', 'data-view'), 'graph');
      assert.ok(await page.getByText('Open a repository to see the commit graph').isVisible());
      assert.equal(await page.locator('#terminal-panel').isVisible(), false);

      const duplicated = await page.evaluate(() => {
        const seen = new Map();
        for (const el of document.querySelectorAll('[id]')) seen.set(el.id, (seen.get(el.id) || 0) + 1);
        return [...seen].filter(([, n]) => n > 1);
      });
      assert.deepEqual(duplicated, []);
      await page.evaluate(() => initInlineIcons());
      await screenshot(page, 'frame-1400');
    });
  });

  test('menus and drop-downs open over the frame', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await dismissAuthOverlay(page);
      await page.evaluate(() => initInlineIcons());
      await page.evaluate(() => document.querySelector('#menubar .menu[data-menu="file"]').classList.add('open'));
      assert.deepEqual(await texts(page, '#menubar .menu.open .menu-item'), [
        'New Tab\tCtrl+T', 'Open Repository…\tCtrl+O', 'Clone Repository…', 'Initialize Repository…', 'Settings…', 'Quit',
      ].map((t) => t.replace('\t', '\n')));
      await screenshot(page, 'frame-file-menu');
      // The open list lies in front of the panels and resize handles it covers.
      const front = await page.evaluate(() => {
        const handle = document.getElementById('sidebar-resizer').getBoundingClientRect();
        const item = document.getElementById('menu-settings').getBoundingClientRect();
        const x = handle.left + handle.width / 2;
        const y = item.top + item.height / 2;
        return document.elementFromPoint(x, y)?.closest('.menu-item')?.id ?? null;
      });
      assert.equal(front, 'menu-settings');
      await page.evaluate(() => {
        document.querySelector('#menubar .menu.open').classList.remove('open');
        document.getElementById('push-dropdown').classList.add('open');
      });
      assert.deepEqual(await texts(page, '#push-dropdown .tb-menu-item'), ['Push', 'Force Push', 'Force Push with Lease']);
      assert.ok(await page.getByText('Push to remote').isVisible());
      const gap = await page.evaluate(() => {
        const button = document.getElementById('btn-push').getBoundingClientRect();
        const menu = document.querySelector('#push-dropdown .tb-menu').getBoundingClientRect();
        return { gap: menu.top - button.bottom, width: menu.width };
      });
      assert.equal(gap.gap, 4);
      assert.ok(gap.width >= 180);
      await screenshot(page, 'frame-push-menu');
    });
  });

  test('every dialog opens alone with its title and closes again', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await dismissAuthOverlay(page);
      for (const [id, title] of DIALOGS) {
        await page.evaluate((modalId) => showModal(modalId), id);
        assert.ok(await page.locator('#modal-overlay').evaluate((el) => el.classList.contains('show')));
        assert.deepEqual(await page.$$eval('.modal.open', (els) => els.map((e) => e.id)), [id]);
        assert.equal(await text(page, `#${id} .modal-title`), title);
        assert.ok(await page.locator(`#${id}`).isVisible(), `${id} is visible`);
        assert.equal(await page.locator(`#${id} .modal-close`).getAttribute('data-modal'), id);
        if (id === 'modal-settings' || id === 'modal-clone') await screenshot(page, `dialog-${id}`);
        await page.evaluate(() => closeModals());
        assert.equal(await page.locator(`#${id}`).isVisible(), false);
      }
      assert.equal(await page.locator('#modal-overlay').isVisible(), false);
      assert.equal(await page.locator('#modal-overlay .modal').count(), DIALOGS.length);

      // A context menu opened while a dialog is shown stays behind the overlay.
      const behind = await page.evaluate(() => {
        showModal('modal-branch');
        appendContextMenuItem(document.getElementById('ctx-items'), 'Copy branch name', () => {});
        positionContextMenu(document.getElementById('ctx-menu'), { clientX: 20, clientY: 300 });
        const hit = document.elementFromPoint(30, 310);
        closeModals();
        hideContextMenu();
        return hit.id;
      });
      assert.equal(behind, 'modal-overlay');
    });
  });

  test('the sign-in overlay covers the frame and fades out when hidden', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const covered = await page.evaluate(() => {
        const el = document.elementFromPoint(700, 450);
        return Boolean(el && el.closest('#auth-overlay'));
      });
      assert.ok(covered, 'the overlay is in front at start');
      assert.ok(await page.locator('#auth-login-panel').isVisible());
      for (const id of ['auth-loading-panel', 'auth-success-panel', 'auth-error-panel']) {
        assert.equal(await page.locator(`#${id}`).isVisible(), false, id);
      }
      const style = await page.evaluate(() => {
        const overlay = document.getElementById('auth-overlay');
        overlay.classList.add('hidden');
        const cs = getComputedStyle(overlay);
        return { display: cs.display, transition: cs.transitionDuration, pointerEvents: cs.pointerEvents, zIndex: cs.zIndex };
      });
      assert.deepEqual(style, { display: 'flex', transition: '0.3s, 0s', pointerEvents: 'none', zIndex: '10000' });
      await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-overlay')).visibility === 'hidden');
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

  test('at 1400 px the changes panel stands right of the views', async () => {
    await session.run({ ...withFakeBridge(), viewport: { width: 1400, height: 900 } }, async ({ page }) => {
      await dismissAuthOverlay(page);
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
    await session.run({ ...withFakeBridge(), viewport: { width: 1000, height: 700 } }, async ({ page }) => {
      await dismissAuthOverlay(page);
      await page.evaluate(() => initInlineIcons());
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
      await page.evaluate(() => toggleAI());
      await page.waitForFunction(() => document.getElementById('ai-panel').getBoundingClientRect().width === 0);
      const wide = await measure(page);
      assert.ok(near(wide.wrapper.width, 800), `main area ${wide.wrapper.width}`);
      assert.ok(wide.changes.left >= wide.views.right - 1, 'panel back at the right');
      await screenshot(page, 'frame-1000-ai-hidden');
    });
  });
});
