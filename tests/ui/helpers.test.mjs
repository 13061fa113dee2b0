// Shared page services in Chromium: status-bar notices and progress, clone
// progress, dialogs, panel visibility, text helpers, and hostile text.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, stopClock, CLOCK_START, LOAD_START, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, HOSTILE_BRANCH } from './lib/fixtures.mjs';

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

  test('the page clock stops at CLOCK_START however long the load took, firing and skipping nothing', async () => {
    await session.run({ ...withFakeBridge(), storage: LOCAL_MODE }, async ({ page }) => {
      await page.clock.install({ time: LOAD_START });
      const setAt = await page.evaluate(() => {
        window.__due = false;
        setTimeout(() => { window.__due = true; }, 90_000);
        return Date.now();
      });
      // A load that took longer than LOAD_START leaves before CLOCK_START.
      await page.clock.fastForward(61_000);
      const stoppedAt = await stopClock(page, CLOCK_START);
      assert.ok(stoppedAt >= setAt + 61_000, `the page's own time at the stop (${stoppedAt - setAt} ms after the timer)`);
      assert.equal(await page.evaluate(() => Date.now()), CLOCK_START);
      assert.equal(await page.evaluate(() => window.__due), false, 'a pending timer is neither fired nor skipped');
      assert.equal(await page.evaluate(() => Date.now()), CLOCK_START, 'time stands still');
      // What is left of its 90 s once the clock is run.
      const left = setAt + 90_000 - stoppedAt;
      await page.clock.runFor(left);
      assert.equal(await page.evaluate(() => window.__due), true, 'it fires when its time is run');
      assert.equal(await page.evaluate(() => Date.now()), CLOCK_START + left);
    });
  });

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
    await session.run({ ...withFakeBridge(), storage: LOCAL_MODE }, async ({ page }) => {
      await appReady(page);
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

  test('a dialog focuses its first field 50 ms after it opens', async () => {
    await session.run({ ...withFakeBridge(), storage: LOCAL_MODE, clock: true }, async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'File', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Initialize Repository…' }).click();
      assert.deepEqual(await page.$$eval('.modal.open', (els) => els.map((e) => e.id)), ['modal-init']);
      assert.notEqual(await page.evaluate(() => document.activeElement.id), 'init-path');
      await page.clock.runFor(50);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'init-path');
      await screenshot(page, 'dialog-modal-init');
    });
  });

  test('a field the user went into before those 50 ms keeps the focus and what is typed', async () => {
    await session.run({ ...withFakeBridge(), storage: LOCAL_MODE, clock: true }, async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'File', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Clone Repository…' }).click();
      await page.locator('#clone-path').click();
      await page.clock.runFor(50);
      await page.keyboard.type('/home/dev/src');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'clone-path');
      assert.equal(await page.locator('#clone-path').inputValue(), '/home/dev/src');
      assert.equal(await page.locator('#clone-url').inputValue(), '');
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

  // The sidebar's toggle shows (and takes clicks) while the pointer is over the workspace.
  async function toggleSidebar(page) {
    await page.locator('#main-content').hover();
    await page.locator('#btn-toggle-sidebar').click();
  }

  const panels = (page) => page.evaluate(() => ({
    ai: document.getElementById('ai-panel').classList.contains('collapsed'),
    aiButton: document.getElementById('btn-toggle-ai').classList.contains('active'),
    sidebar: document.getElementById('left-sidebar').classList.contains('collapsed'),
    stored: [localStorage.getItem('ai-panel-collapsed'), localStorage.getItem('sidebar-collapsed')],
  }));

  test('the AI panel and the sidebar toggle with their buttons and remember their state', async () => {
    await session.run({ ...withFakeBridge(), storage: LOCAL_MODE }, async ({ page }) => {
      await appReady(page);
      assert.deepEqual(await panels(page), { ai: false, aiButton: true, sidebar: false, stored: [null, null] });
      await page.locator('#btn-toggle-ai').click();
      await toggleSidebar(page);
      assert.deepEqual(await panels(page), { ai: true, aiButton: false, sidebar: true, stored: ['true', 'true'] });
      await page.waitForFunction(() => document.getElementById('ai-panel').getBoundingClientRect().width === 0);
      assert.ok(await page.locator('.sidebar-icons').isVisible(), 'the icon strip shows while collapsed');
      assert.equal(await page.locator('#left-sidebar').evaluate((el) => el.getBoundingClientRect().width), 48);
      await screenshot(page, 'frame-collapsed-panels');
      await page.locator('#btn-toggle-ai').click();
      await toggleSidebar(page);
      assert.deepEqual(await panels(page), { ai: false, aiButton: true, sidebar: false, stored: ['false', 'false'] });
    });
  });

  const STORED = [
    [{ 'ai-panel-collapsed': 'true', 'sidebar-collapsed': 'true' }, { ai: true, aiButton: false, sidebar: true }],
    [{ 'ai-panel-collapsed': 'false', 'sidebar-collapsed': 'yes' }, { ai: false, aiButton: true, sidebar: false }],
  ];
  for (const [storage, expected] of STORED) {
    test(`stored panel states are applied at start-up: ${JSON.stringify(storage)}`, async () => {
      await session.run({ ...withFakeBridge(), storage: { ...LOCAL_MODE, ...storage } }, async ({ page }) => {
        await appReady(page);
        const { stored, ...shown } = await panels(page);
        assert.deepEqual(shown, expected);
        assert.deepEqual(await page.$$eval('.sidebar-icon.active', (els) => els.map((i) => i.dataset.panel)), ['panel-local']);
      });
    });
  }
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
      // The graph keeps its texts (dated ones per day); asked twice, in any order, it says what relTime says.
      const stamps = [...CASES.map((c) => now - c[0]), ...Array.from({ length: 80 }, (_, k) => now - 31536000 - k * 3541)];
      const graph = await page.evaluate((list) => {
        const texts = (order) => order.map((t) => [t, graphTimeText(t)]);
        return [...texts(list), ...texts([...list].reverse())].filter(([t, text]) => text !== relTime(t));
      }, stamps);
      assert.deepEqual(graph, []);
    });
  });

  test('hostile error sentences from the backend render as text', async () => {
    const sentence = `Distributor returned HTTP 500: ${HOSTILE_BRANCH}`;
    const fixtures = {
      check_release_update: { error: sentence },
      start_oauth_login: { error: `Invalid provider: ${HOSTILE_BRANCH}` },
    };
    await session.run({ ...withFakeBridge({ fixtures }) }, async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await page.getByText(`Invalid provider: ${HOSTILE_BRANCH}`).waitFor();
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await page.getByRole('button', { name: 'Help', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Check updates' }).click();
      await noticeShown(page, sentence);
      assert.equal(await page.locator('img:not([src^="icons/"])').count(), 0, 'no image element was made from text');
      await screenshot(page, 'hostile-text');
    });
  });
});
