// Shared page services in Chromium: status-bar notices and progress, clone
// progress, dialogs, panel visibility, text helpers, and hostile text.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, dismissAuthOverlay, screenshot, CLOCK_START } from './lib/harness.mjs';
import { withFakeBridge, REPO, HOSTILE_BRANCH } from './lib/fixtures.mjs';

async function statusBar(page) {
  return page.evaluate(() => {
    const message = document.getElementById('sb-message');
    const strip = document.getElementById('sb-progress');
    return {
      message: message.classList.contains('hidden') ? null : message.textContent,
      error: message.classList.contains('sb-err'),
      progress: strip.classList.contains('hidden') ? null : document.getElementById('sb-progress-text').textContent,
      determinate: strip.classList.contains('determinate'),
      fill: strip.querySelector('.sb-progress-fill').style.width,
    };
  });
}

const idle = { message: 'Ready', error: false, progress: null, determinate: false, fill: '' };

describe('status bar', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('a notice shows for 3.5 s after the last one, then the bar reads Ready', async () => {
    await session.run({ ...withFakeBridge(), clock: true }, async ({ page }) => {
      assert.deepEqual(await statusBar(page), idle);
      await page.evaluate(() => toast('Fetched origin'));
      assert.deepEqual(await statusBar(page), { ...idle, message: 'Fetched origin' });
      await page.clock.runFor(3499);
      assert.equal((await statusBar(page)).message, 'Fetched origin');
      await page.clock.runFor(1);
      assert.deepEqual(await statusBar(page), idle);

      await page.evaluate(() => toast('Pull failed: Remote rejected', 1));
      assert.deepEqual(await statusBar(page), { ...idle, message: 'Pull failed: Remote rejected', error: true });
      await page.clock.runFor(2000);
      await page.evaluate(() => toast('Pushed main'));
      assert.deepEqual(await statusBar(page), { ...idle, message: 'Pushed main' }, 'a plain notice clears the error style');
      await page.clock.runFor(3000);
      assert.equal((await statusBar(page)).message, 'Pushed main', 'the second notice restarted the timer');
      await page.clock.runFor(500);
      assert.deepEqual(await statusBar(page), idle);

      await page.evaluate(() => toast('Commit failed: nothing to commit', true));
      await page.clock.runFor(3500);
      assert.deepEqual(await statusBar(page), idle, 'an error notice clears back to Ready too');
    });
  });

  test('progress replaces the notice until it is hidden', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await page.evaluate(() => progress('Pushing to origin…'));
      assert.deepEqual(await statusBar(page), { ...idle, message: null, progress: 'Pushing to origin…' });
      await page.evaluate(() => hideProgress());
      assert.deepEqual(await statusBar(page), idle);
    });
  });

  test('clone progress events drive the progress strip', async () => {
    const CASES = [
      [{ received: 42, total: 100, error: null }, 'Cloning… 42% (42/100)', true, '42%'],
      [{ received: 7, total: 0, error: null }, 'Cloning… 7 objects', false, ''],
      [{ received: 7 }, 'Cloning… 7 objects', false, ''],
      [{ received: 150, total: 100, error: null }, 'Cloning… 100% (150/100)', true, '100%'],
      [{ received: 1, total: 3, error: null }, 'Cloning… 33% (1/3)', true, '33%'],
      [{ received: 2, total: 3, error: null }, 'Cloning… 67% (2/3)', true, '67%'],
      [{ received: 0, total: 0, error: 'failed to resolve address for ***@github.com: Name or service not known' },
        'Clone failed: failed to resolve address for ***@github.com: Name or service not known', false, ''],
      [{ received: 12, total: 40, error: HOSTILE_BRANCH }, `Clone failed: ${HOSTILE_BRANCH}`, false, ''],
    ];
    await session.run(withFakeBridge(), async ({ page }) => {
      await dismissAuthOverlay(page);
      assert.equal(await page.evaluate(() => __fake.listenerCount('clone-progress')), 1, 'listening since load');
      await page.evaluate(() => setupCloneProgressListener());
      assert.equal(await page.evaluate(() => __fake.listenerCount('clone-progress')), 1, 'installed once');
      for (const [payload, text, determinate, fill] of CASES) {
        await page.evaluate((p) => __fake.emit('clone-progress', p), payload);
        assert.deepEqual(await statusBar(page), { ...idle, message: null, progress: text, determinate, fill }, text);
        if (fill === '42%') await screenshot(page, 'status-clone-progress');
      }
      assert.equal(await page.locator('#sb-progress img').count(), 0, 'error text is never markup');
      await page.evaluate(() => hideProgress());
      assert.deepEqual(await statusBar(page), idle);
    });
  });
});

describe('dialogs and panels', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('a dialog opens alone and focuses its first field 50 ms later', async () => {
    await session.run({ ...withFakeBridge(), clock: true }, async ({ page }) => {
      await dismissAuthOverlay(page);
      await page.evaluate(() => { showModal('modal-clone'); showModal('modal-branch'); showModal('no-such-modal'); });
      assert.deepEqual(await page.$$eval('.modal.open', (els) => els.map((e) => e.id)), ['modal-branch']);
      assert.notEqual(await page.evaluate(() => document.activeElement.id), 'branch-name-input');
      await page.clock.runFor(50);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'branch-name-input');
      await screenshot(page, 'dialog-modal-branch');
    });
  });

  test('closing the dialogs cancels a waiting stash prompt only while the stash dialog is open', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const settled = await page.evaluate(() => {
        const answers = [];
        registerAction('settleStashPrompt', (value) => answers.push(value));
        showModal('modal-branch');
        closeModals();
        showModal('modal-stash');
        closeModals();
        closeModals();
        return { answers, open: document.querySelectorAll('.modal.open').length,
          overlay: document.getElementById('modal-overlay').classList.contains('show') };
      });
      assert.deepEqual(settled, { answers: [null], open: 0, overlay: false });
    });
  });

  test('the AI panel and the sidebar toggle and remember their state', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await dismissAuthOverlay(page);
      const state = () => page.evaluate(() => ({
        ai: document.getElementById('ai-panel').classList.contains('collapsed'),
        aiButton: document.getElementById('btn-toggle-ai').classList.contains('active'),
        sidebar: document.getElementById('left-sidebar').classList.contains('collapsed'),
        stored: [localStorage.getItem('ai-panel-collapsed'), localStorage.getItem('sidebar-collapsed')],
      }));
      assert.deepEqual(await state(), { ai: false, aiButton: true, sidebar: false, stored: [null, null] });
      await page.evaluate(() => { toggleAI(); toggleSidebar(); });
      assert.deepEqual(await state(), { ai: true, aiButton: false, sidebar: true, stored: ['true', 'true'] });
      await page.evaluate(() => initInlineIcons());
      await page.waitForFunction(() => document.getElementById('ai-panel').getBoundingClientRect().width === 0);
      assert.ok(await page.locator('.sidebar-icons').isVisible(), 'the icon strip shows while collapsed');
      assert.equal(await page.locator('#left-sidebar').evaluate((el) => el.getBoundingClientRect().width), 48);
      await screenshot(page, 'frame-collapsed-panels');
      await page.evaluate(() => { toggleAI(); toggleSidebar(); });
      assert.deepEqual(await state(), { ai: false, aiButton: true, sidebar: false, stored: ['false', 'false'] });
    });
  });

  test('stored panel states are applied at start-up', async () => {
    const CASES = [
      [{}, { ai: false, aiButton: true, sidebar: false }],
      [{ 'ai-panel-collapsed': 'true', 'sidebar-collapsed': 'true' }, { ai: true, aiButton: false, sidebar: true }],
      [{ 'ai-panel-collapsed': 'false', 'sidebar-collapsed': 'yes' }, { ai: false, aiButton: true, sidebar: false }],
    ];
    await session.run(withFakeBridge(), async ({ page }) => {
      for (const [storage, expected] of CASES) {
        const out = await page.evaluate((entries) => {
          localStorage.clear();
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
          document.getElementById('panel-tags').classList.remove('collapsed');
          restorePanelVisibility();
          return {
            ai: document.getElementById('ai-panel').classList.contains('collapsed'),
            aiButton: document.getElementById('btn-toggle-ai').classList.contains('active'),
            sidebar: document.getElementById('left-sidebar').classList.contains('collapsed'),
            icons: [...document.querySelectorAll('.sidebar-icon.active')].map((i) => i.dataset.panel),
          };
        }, storage);
        assert.deepEqual(out, { ...expected, icons: ['panel-local', 'panel-tags'] }, JSON.stringify(storage));
      }
    });
  });
});

describe('text helpers', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('escaping, element text, status letters', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const out = await page.evaluate(() => ({
        esc: [esc('<a href="x">Tom & \'Jerry\'</a>'), esc(null), esc(undefined), esc(42)],
        escAttr: escAttr('" onmouseover="alert(1)'),
        letters: ['modified', 'wt_modified', 'index_added', 'untracked', 'wt_deleted', 'index_renamed',
          'wt_typechanged', 'conflict', 'conflicted', 'ignored', '', null].map(statusLetter),
        same: ['index_modified', 'conflict', 'x'].every((t) => statusClass(t) === statusLetter(t)),
        setVal: (() => {
          set('sb-stats', 12);
          set('no-such-element', 'x');
          document.getElementById('commit-summary').value = '  Fix the graph  ';
          return [document.getElementById('sb-stats').textContent, val('commit-summary'), val('no-such-element'), val('sb-stats')];
        })(),
      }));
      assert.deepEqual(out.esc, ['&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;', '', '', '42']);
      assert.equal(out.escAttr, '&quot; onmouseover=&quot;alert(1)');
      assert.deepEqual(out.letters, ['M', 'M', 'A', 'A', 'D', 'R', 'T', 'C', 'U', 'U', 'U', 'U']);
      assert.ok(out.same);
      assert.deepEqual(out.setVal, ['12', 'Fix the graph', '', '']);
    });
  });

  test('relative times', async () => {
    const now = CLOCK_START / 1000;
    const CASES = [
      [0, 'just now'], [59, 'just now'], [-3600, 'just now'], [60, 'a minute ago'], [119, 'a minute ago'],
      [120, '2 minutes ago'], [3599, '59 minutes ago'], [3600, 'an hour ago'], [5400, 'an hour ago'],
      [7200, '2 hours ago'], [86399, '23 hours ago'], [86400, 'yesterday'], [172800, '2 days ago'],
      [604799, '6 days ago'], [604800, 'a week ago'], [1209600, '2 weeks ago'], [2592000, 'a month ago'],
      [5184000, '2 months ago'], [31535999, '12 months ago'],
    ];
    await session.run({ ...withFakeBridge(), clock: true }, async ({ page }) => {
      const out = await page.evaluate(({ now, ages }) => ages.map((d) => relTime(now - d)), { now, ages: CASES.map((c) => c[0]) });
      assert.deepEqual(out, CASES.map((c) => c[1]));
      const old = await page.evaluate((t) => [relTime(t), new Date(t * 1000).toLocaleDateString()], now - 31536000);
      assert.equal(old[0], old[1], 'a year or more shows the date');
    });
  });

  test('hostile branch names and error sentences render as text', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await dismissAuthOverlay(page);
      const out = await page.evaluate(async (repo) => {
        S.repo = repo;
        const branches = await invoke('get_branches');
        const hostile = branches.find((b) => !b.is_remote && !b.is_head);
        set('sb-branch-name', hostile.name);
        set('crumb-branch', hostile.name);
        const list = document.getElementById('local-branches');
        list.innerHTML = branches.filter((b) => !b.is_remote).map((b) =>
          `<div class="list-item" title="${escAttr(b.last_commit)}" data-name="${escAttr(b.name)}">` +
          `<span class="title">${esc(b.name)}</span><span class="meta">${esc(b.last_commit)}</span></div>`).join('');
        const items = document.getElementById('ctx-items');
        appendContextMenuItem(items, 'Checkout ' + hostile.name, () => {});
        try {
          await invoke('checkout_branch', { name: hostile.name });
        } catch (err) {
          toast('Checkout failed: ' + err, true);
        }
        showCloneProgress({ received: 0, total: 0, error: hostile.name });
        const row = list.children[1];
        return {
          name: hostile.name,
          images: document.querySelectorAll('#app img:not([src^="icons/"]), #ctx-menu img, #modal-overlay img:not([src^="icons/"])').length,
          bold: list.querySelectorAll('b').length,
          statusBranch: document.getElementById('sb-branch-name').textContent,
          crumb: document.getElementById('crumb-branch').textContent,
          rowText: row.querySelector('.title').textContent,
          rowData: row.dataset.name,
          rowTitle: row.title,
          menu: items.lastChild.textContent,
          notice: document.getElementById('sb-message').textContent,
          progress: document.getElementById('sb-progress-text').textContent,
        };
      }, REPO);
      assert.equal(out.name, HOSTILE_BRANCH);
      assert.equal(out.images, 0, 'no image element was created from text');
      assert.equal(out.bold, 0);
      assert.equal(out.statusBranch, HOSTILE_BRANCH);
      assert.equal(out.crumb, HOSTILE_BRANCH);
      assert.equal(out.rowText, HOSTILE_BRANCH);
      assert.equal(out.rowData, HOSTILE_BRANCH);
      assert.equal(out.rowTitle, '<b>bold</b> "quoted" & \'single\'');
      assert.equal(out.menu, `Checkout ${HOSTILE_BRANCH}`);
      assert.equal(out.notice,
        `Checkout failed: Cannot check out branch '${HOSTILE_BRANCH}': it is already checked out in another worktree`);
      assert.equal(out.progress, `Clone failed: ${HOSTILE_BRANCH}`);
      await page.evaluate(() => hideProgress());
      await screenshot(page, 'hostile-text');
    });
  });
});
