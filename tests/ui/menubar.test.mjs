// The menu bar in Chromium, driven by clicks and keys, against the fake bridge with
// the backend's own sentences.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, CLOCK_START, LOAD_START, noticeShown, noticeMark } from './lib/harness.mjs';
import { withFakeBridge, REPO } from './lib/fixtures.mjs';

const HOUR = 3600000;
const title = (page, name) => page.getByRole('button', { name, exact: true });
const item = (page, name) => page.getByRole('menuitem', { name });
const openMenus = (page) => page.$$eval('#menubar .menu.open', (els) => els.map((e) => e.dataset.menu));
const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const calls = (page, cmd) => page.evaluate((c) => __fake.calls(c).length, cmd);

async function ready(page) {
  await appReady(page);
}

describe('menus', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const local = (extra = {}) => ({ ...withFakeBridge(extra), storage: LOCAL_MODE });

  test('a title click opens, hovering switches, item, outside click and Escape close', async () => {
    await session.run(local(), async ({ page }) => {
      await ready(page);
      await title(page, 'File').click();
      assert.deepEqual(await openMenus(page), ['file']);
      assert.deepEqual(await page.locator('#menubar .menu.open .menu-item').allInnerTexts(), [
        'New Tab\nCtrl+T', 'Open Repository…\nCtrl+O', 'Clone Repository…', 'Initialize Repository…', 'Settings…', 'Quit',
      ]);
      await screenshot(page, 'menu-file-1400');
      await title(page, 'Edit').hover();
      assert.deepEqual(await openMenus(page), ['edit']);
      assert.ok(await item(page, 'New Branch… Ctrl+B').isVisible());
      await title(page, 'View').hover();
      assert.deepEqual(await openMenus(page), ['view']);
      assert.ok(await item(page, 'Refresh History F5').isVisible());
      await page.locator('.newtab-title').click();
      assert.deepEqual(await openMenus(page), [], 'a click outside closes');

      await title(page, 'Help').hover();
      assert.deepEqual(await openMenus(page), [], 'hovering opens nothing while all are closed');
      await title(page, 'Help').click();
      assert.deepEqual(await openMenus(page), ['help']);
      await page.keyboard.press('Escape');
      assert.deepEqual(await openMenus(page), []);
      await title(page, 'Help').click();
      await title(page, 'Help').click();
      assert.deepEqual(await openMenus(page), [], 'a second click on the title closes');

      await title(page, 'File').click();
      await item(page, 'Clone Repository…').click();
      assert.deepEqual(await openMenus(page), []);
      assert.ok(await page.locator('#modal-clone').isVisible(), 'the item did its work');
      await page.locator('#modal-clone .modal-close').click();
      assert.equal(await page.locator('#modal-clone').isVisible(), false);
    });
  });

  test('the Actions menu opens with its button and closes on item, outside click and Escape', async () => {
    await session.run(local(), async ({ page }) => {
      await ready(page);
      const isOpen = () => page.locator('#actions-dropdown').evaluate((el) => el.classList.contains('open'));
      await page.locator('#btn-actions').click();
      assert.equal(await isOpen(), true);
      await screenshot(page, 'menu-actions');
      await page.keyboard.press('Escape');
      assert.equal(await isOpen(), false);
      await page.locator('#btn-actions').click();
      await page.locator('.newtab-title').click();
      assert.equal(await isOpen(), false);
      await page.locator('#btn-actions').click();
      await page.locator('#act-refresh').click();
      assert.equal(await isOpen(), false);
      await page.locator('#btn-actions').click();
      await title(page, 'File').click();
      assert.equal(await isOpen(), false, 'a menu of the menu bar closes it');
      assert.deepEqual(await openMenus(page), ['file']);
    });
  });

  test('File → Open Repository asks the folder picker and opens the repository', async () => {
    await session.run(local(), async ({ page }) => {
      await ready(page);
      await title(page, 'File').click();
      await item(page, 'Open Repository… Ctrl+O').click();
      await noticeShown(page, 'Loaded ruvo-demo');
      assert.deepEqual(await page.locator('#crumb').innerText(), 'ruvo-demo\n›\nmain');
      assert.equal(await page.locator('#sb-branch-name').innerText(), 'main');
      assert.deepEqual(await page.evaluate(() => __fake.calls().filter((c) => ['pick_folder', 'initialize_project'].includes(c.cmd))),
        [{ cmd: 'pick_folder', args: {} }, { cmd: 'initialize_project', args: { path: REPO } }]);
      await screenshot(page, 'menu-opened-repository');
    });
  });

  const PICKER = [
    ['a cancelled picker does nothing', { result: null }, { text: 'Ready', error: false }],
    ['a failing picker is reported', { error: 'No folder dialog is available in this mode' }, { text: 'Folder picker unavailable', error: true }],
  ];
  for (const [what, reply, shown] of PICKER) {
    test(`File → Open Repository: ${what}`, async () => {
      await session.run(local({ fixtures: { pick_folder: reply } }), async ({ page }) => {
        await ready(page);
        await title(page, 'File').click();
        await item(page, 'Open Repository… Ctrl+O').click();
        await page.waitForFunction(() => __fake.calls('pick_folder').length === 1);
        await page.evaluate(() => __fake.settled());
        assert.deepEqual(await notice(page), shown);
        assert.equal(await calls(page, 'initialize_project'), 0);
        assert.equal(await page.locator('#crumb-repo').innerText(), '—');
      });
    });
  }

  test('a folder that is no repository is reported with the backend\'s sentence', async () => {
    await session.run(local({ fixtures: { initialize_project: { error: 'Path does not exist' } } }), async ({ page }) => {
      await ready(page);
      await title(page, 'File').click();
      await item(page, 'Open Repository… Ctrl+O').click();
      assert.equal((await noticeShown(page, 'Failed to open: Path does not exist')).error, true);
      assert.equal(await page.locator('#crumb-repo').innerText(), '—');
    });
  });

  test('View toggles the terminal, the AI panel and the sidebar; Quit closes the window', async () => {
    await session.run(local(), async ({ page }) => {
      await ready(page);
      const state = () => page.evaluate(() => ({
        terminal: !document.getElementById('terminal-panel').classList.contains('hidden'),
        terminalButton: document.getElementById('btn-terminal').classList.contains('active'),
        ai: !document.getElementById('ai-panel').classList.contains('collapsed'),
        sidebar: !document.getElementById('left-sidebar').classList.contains('collapsed'),
        stored: [localStorage.getItem('terminal-open'), localStorage.getItem('ai-panel-collapsed'),
          localStorage.getItem('sidebar-collapsed')],
      }));
      assert.deepEqual(await state(), { terminal: false, terminalButton: false, ai: true, sidebar: true, stored: [null, null, null] });
      for (const name of ['Toggle AI Chat', 'Toggle Sidebar', 'Toggle Terminal']) {
        await title(page, 'View').click();
        await item(page, name).click();
      }
      assert.deepEqual(await state(), { terminal: true, terminalButton: true, ai: false, sidebar: false, stored: ['true', 'true', 'true'] });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'terminal-input');
      assert.equal(await page.locator('#terminal-prompt-label').innerText(), '~ >');
      await page.waitForFunction(() => document.getElementById('ai-panel').getBoundingClientRect().width === 0);
      await screenshot(page, 'menu-view-toggled');

      // The toolbar's own buttons undo it; the stored state is applied at the next start.
      await page.locator('#btn-terminal').click();
      await page.locator('#btn-toggle-ai').click();
      assert.deepEqual(await state(), { terminal: false, terminalButton: false, ai: true, sidebar: false, stored: ['false', 'false', 'true'] });
      await page.reload();
      await ready(page);
      assert.deepEqual(await state(), { terminal: false, terminalButton: false, ai: true, sidebar: false, stored: ['false', 'false', 'true'] });

      await title(page, 'File').click();
      await item(page, 'Quit').click();
      assert.equal(await page.evaluate(() => __fake.state.closed), true);
    });
  });

  test('items whose feature comes later do nothing visible and log no error', async () => {
    await session.run(local(), async ({ page }) => {
      await ready(page);
      await page.evaluate(() => __fake.clearCalls());
      // The tab strip's icons are inlined after it is drawn.
      await page.waitForFunction(() => !document.querySelector('img[data-inline]'));
      const before = await page.evaluate(() => document.body.innerHTML.length);
      for (const [menu, name] of [['Edit', 'Pop Stash'], ['View', 'Refresh History F5']]) {
        await title(page, menu).click();
        await item(page, name).click();
        assert.deepEqual(await openMenus(page), [], name);
      }
      assert.equal(await page.evaluate(() => document.body.innerHTML.length), before);
      // The Commits button leaves the New Tab page for the graph and its search field.
      await page.locator('#btn-search').click();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'history-search');
      assert.deepEqual(await page.evaluate(() => __fake.calls()), []);
      assert.deepEqual(await notice(page), { text: 'Ready', error: false });
      // Tagging and stashing need an open repository and say so.
      for (const name of ['New Tag…', 'Stash Changes…']) {
        await title(page, 'Edit').click();
        await item(page, name).click();
        assert.deepEqual(await notice(page), { text: 'Open a repository first', error: true }, name);
      }
      assert.deepEqual(await page.evaluate(() => __fake.calls()), []);
    });
  });

  test('Help → Documentation opens the documentation page in the browser', async () => {
    await session.run(local(), async ({ page }) => {
      await ready(page);
      await title(page, 'Help').click();
      await item(page, 'Documentation').click();
      await page.waitForFunction(() => __fake.state.opened.length === 1);
      const [opened] = await page.evaluate(() => __fake.state.opened);
      assert.equal(new URL(opened).protocol, 'https:');
      assert.equal(new URL(opened).pathname, '/docs/vevudo/');
    });
  });

  test('"Sign out" and "plan and usage" stay disabled while no account session is known', async () => {
    await session.run(local(), async ({ page }) => {
      await ready(page);
      await title(page, 'Help').click();
      assert.ok(await item(page, 'Sign out of RUVO AI').isDisabled());
      assert.ok(await item(page, 'RUVO plan and usage').isDisabled());
      await screenshot(page, 'menu-help');
    });
  });
});

describe('account sign-in with a device code', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const START = { user_code: 'WDJB-MJHT', verification_uri: 'https://account.ruvo.example/device', interval: 5, expires_in: 12 };
  const fixtures = {
    start_customer_sign_in: { result: START },
    poll_customer_sign_in: { result: false },
    cancel_customer_sign_in: { result: null },
  };
  const signInDialog = (page) => page.getByRole('dialog', { name: 'Sign in or create a RUVO account' });

  async function startSignIn(page) {
    await title(page, 'Help').click();
    await item(page, 'Sign in or create a RUVO account').click();
    await signInDialog(page).waitFor();
  }

  test('a second click while a sign-in starts does nothing', async () => {
    await session.run({ ...withFakeBridge({ fixtures }), storage: LOCAL_MODE }, async ({ page }) => {
      await ready(page);
      await page.evaluate(() => __fake.hold('start_customer_sign_in'));
      for (let i = 0; i < 2; i++) {
        await title(page, 'Help').click();
        await item(page, 'Sign in or create a RUVO account').click();
      }
      assert.equal(await calls(page, 'start_customer_sign_in'), 1);
      await page.evaluate(() => __fake.releaseAll('start_customer_sign_in'));
      await signInDialog(page).waitFor();
      assert.equal(await page.locator('dialog').count(), 1);
    });
  });

  test('shows the code, opens the page, polls at the interval and expires', async () => {
    await session.run({ ...withFakeBridge({ fixtures }), storage: LOCAL_MODE, clock: true }, async ({ page }) => {
      await ready(page);
      await startSignIn(page);
      const dialog = signInDialog(page);
      assert.equal(await dialog.evaluate((el) => el.tagName), 'DIALOG');
      assert.equal(await dialog.getByRole('heading').innerText(), 'Connect to RUVO');
      assert.equal(await dialog.locator('p').innerText(),
        'Sign in or create your account in the browser, then enter code WDJB-MJHT. Only approve if this code matches.');
      assert.deepEqual(await dialog.getByRole('button').allInnerTexts(), ['Cancel', 'Open sign-in page']);
      assert.deepEqual(await page.evaluate(() => __fake.state.opened), [START.verification_uri]);
      await screenshot(page, 'account-sign-in-dialog');

      await dialog.getByRole('button', { name: 'Open sign-in page' }).click();
      assert.equal(await page.evaluate(() => __fake.state.opened.length), 2);

      await page.clock.runFor(4999);
      assert.equal(await calls(page, 'poll_customer_sign_in'), 0);
      await page.clock.runFor(1);
      assert.equal(await calls(page, 'poll_customer_sign_in'), 1);
      await page.clock.runFor(5000);
      assert.equal(await calls(page, 'poll_customer_sign_in'), 2);
      await page.clock.runFor(5000);
      const expired = await noticeShown(page, 'Sign-in expired. Try again.');
      assert.equal(await calls(page, 'poll_customer_sign_in'), 3);
      assert.equal(expired.error, true);
      assert.equal(await page.locator('dialog').count(), 0, 'the dialog is removed');
      assert.ok(await calls(page, 'cancel_customer_sign_in') >= 1, 'the pending sign-in is cancelled');
    });
  });

  test('a sign-in approved in the browser ends with the notice', async () => {
    const approving = { ...fixtures, poll_customer_sign_in: { result: true } };
    await session.run({ ...withFakeBridge({ fixtures: approving }), storage: LOCAL_MODE, clock: true }, async ({ page }) => {
      await ready(page);
      await startSignIn(page);
      await page.clock.runFor(5000);
      await page.getByText('Signed in to RUVO AI').waitFor();
      assert.equal(await page.locator('dialog').count(), 0);
    });
  });

  const CANCELS = [
    ['the Cancel button', (page) => signInDialog(page).getByRole('button', { name: 'Cancel' }).click()],
    ['Escape', (page) => page.keyboard.press('Escape')],
  ];
  for (const [how, cancel] of CANCELS) {
    test(`${how} during a wait cancels: no poll, no notice, and a new sign-in can start`, async () => {
      await session.run({ ...withFakeBridge({ fixtures }), storage: LOCAL_MODE, clock: true }, async ({ page }) => {
        await ready(page);
        await startSignIn(page);
        await page.clock.runFor(2000);
        await cancel(page);
        await page.waitForFunction(() => document.querySelectorAll('dialog').length === 0);
        assert.ok(await calls(page, 'cancel_customer_sign_in') >= 1);
        await page.clock.runFor(30000);
        assert.equal(await calls(page, 'poll_customer_sign_in'), 0);
        assert.deepEqual(await notice(page), { text: 'Ready', error: false });
        await startSignIn(page);
        assert.equal(await calls(page, 'start_customer_sign_in'), 2);
      });
    });
  }

  test('the overlay\'s account button starts the same sign-in; with today\'s backend it shows the sentence', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await ready(page);
      await page.locator('#auth-ruvo-btn').click();
      assert.equal((await noticeShown(page, 'Command start_customer_sign_in is not implemented yet')).error, true);
      assert.equal(await page.locator('dialog').count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-local-mode')), null, 'not stored');
      await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-overlay')).visibility === 'hidden');
      // The flow has ended, so the menu item starts it again.
      await title(page, 'Help').click();
      await item(page, 'Sign in or create a RUVO account').click();
      await page.waitForFunction(() => __fake.calls('start_customer_sign_in').length === 2);
    });
  });
});

describe('about', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('Help → About shows the version and the build, and says why when it cannot', async () => {
    const fixtures = { get_app_info: { result: { name: 'Ruvo', version: '1.0.4', build: 'linux-x86_64 release' } } };
    await session.run({ ...withFakeBridge({ fixtures }), storage: LOCAL_MODE }, async ({ page }) => {
      await ready(page);
      await title(page, 'Help').click();
      await item(page, 'About Ruvo').click();
      const dialog = page.getByRole('dialog', { name: 'About Ruvo' });
      await dialog.getByText('Version 1.0.4').waitFor();
      assert.ok(await dialog.getByText('Build linux-x86_64 release').isVisible());
      await dialog.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });

      await page.evaluate(() => __fake.setFixture('get_app_info', { error: 'Command get_app_info not found' }));
      const asked = await noticeMark(page);
      await title(page, 'Help').click();
      await item(page, 'About Ruvo').click();
      assert.deepEqual(await noticeShown(page, /^(?!Ready$)/, { since: asked }), { text: 'Command get_app_info not found', error: true });
      assert.equal(await page.getByRole('dialog').count(), 0);
    });
  });
});

describe('updates', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  const ITEMS = [
    ['Check updates', 'check_release_update', { result: { update_available: true, latest_version: '1.2.0' } }, 'Verified release 1.2.0 available', false],
    ['Check updates', 'check_release_update', { result: { update_available: false, latest_version: null } }, 'No update available', false],
    ['Check updates', 'check_release_update', null, 'Command check_release_update is not implemented yet', true],
    ['Check updates', 'check_release_update', { error: 'Release metadata signature verification failed' }, 'Release metadata signature verification failed', true],
    ['Download verified update…', 'download_release_update', { result: 'Verified download saved to /home/dev/Downloads/ruvo-1.2.0.deb' }, 'Verified download saved to /home/dev/Downloads/ruvo-1.2.0.deb', false],
    ['Download verified update…', 'download_release_update', { error: 'Download cancelled' }, 'Download cancelled', true],
    ['Send anonymous heartbeat', 'send_update_heartbeat', { result: null }, 'Anonymous heartbeat sent', false],
    ['Send anonymous heartbeat', 'send_update_heartbeat', null, 'Command send_update_heartbeat is not implemented yet', true],
  ];

  test('Help items report what the backend answered', async () => {
    await session.run({ ...withFakeBridge(), storage: LOCAL_MODE }, async ({ page }) => {
      await ready(page);
      for (const [name, cmd, reply, text, error] of ITEMS) {
        if (reply) await page.evaluate(([c, r]) => __fake.setFixture(c, r), [cmd, reply]);
        else await page.evaluate((c) => __fake.setFixture(c, { error: `Command ${c} is not implemented yet` }), cmd);
        await title(page, 'Help').click();
        await item(page, name).click();
        assert.deepEqual(await noticeShown(page, text), { text, error }, `${name}: ${text}`);
      }
    });
  });

  // Storage as a user left it `age` ms before the page starts (the page clock starts at LOAD_START).
  const gate = (age, on = 'yes') => ({
    'ruvo-local-mode': 'yes', 'ruvo-update-notifications': on, 'ruvo-update-checked': String(LOAD_START - age),
  });
  const checkCount = (page) => calls(page, 'check_release_update');
  const update = { check_release_update: { result: { update_available: true, latest_version: '2.0.1' } } };

  // Every text the status-bar notice showed: with fake time the start's notice may
  // already be gone again when the clock is paused at CLOCK_START.
  const recordNotices = () => {
    window.__notices = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('sb-message');
      new MutationObserver(() => window.__notices.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
  };

  test('the daily check runs at start only when a day has passed, and then at most once a day', async () => {
    await session.run({ ...withFakeBridge({ fixtures: update }), storage: gate(25 * HOUR), clock: true, init: recordNotices }, async ({ page, loadedAt }) => {
      await ready(page);
      assert.equal(await checkCount(page), 1);
      await page.waitForFunction(() => window.__notices.includes('Verified update 2.0.1 available. Help → Download verified update.'));
      const checked = Number(await page.evaluate(() => localStorage.getItem('ruvo-update-checked')));
      // The page's now at its check: while it loaded, or once its clock stood at CLOCK_START.
      assert.ok(checked >= LOAD_START && checked <= Math.max(loadedAt, CLOCK_START), 'the new time is stored');
      await page.clock.runFor(23 * HOUR);
      assert.equal(await checkCount(page), 1, 'the hourly timer respects the day');
      await page.clock.runFor(2 * HOUR);
      assert.equal(await checkCount(page), 2);
    });
    await session.run({ ...withFakeBridge({ fixtures: update }), storage: gate(22.5 * HOUR), clock: true }, async ({ page }) => {
      await ready(page);
      assert.equal(await checkCount(page), 0, 'checked 22.5 hours ago: no check at start');
      await page.clock.runFor(HOUR);
      assert.equal(await checkCount(page), 0, 'nor an hour later');
      await page.clock.runFor(HOUR);
      assert.equal(await checkCount(page), 1, 'but after the day is over');
    });
    await session.run({ ...withFakeBridge({ fixtures: update }), storage: gate(25 * HOUR, 'no'), clock: true }, async ({ page }) => {
      await ready(page);
      await page.clock.runFor(3 * HOUR);
      assert.equal(await checkCount(page), 0, 'notifications off: never');
    });
  });

  test('a failed background check is silent and still counts as the day\'s check', async () => {
    await session.run({ ...withFakeBridge(), storage: gate(25 * HOUR), clock: true }, async ({ page }) => {
      await ready(page);
      assert.equal(await checkCount(page), 1);
      assert.deepEqual(await notice(page), { text: 'Ready', error: false });
      await page.clock.runFor(5 * HOUR);
      assert.equal(await checkCount(page), 1);
    });
  });

  test('turning notifications on checks at once and relabels the item; turning them off checks nothing', async () => {
    const none = { check_release_update: { result: { update_available: false, latest_version: null } } };
    await session.run({ ...withFakeBridge({ fixtures: none }), storage: LOCAL_MODE, clock: true }, async ({ page }) => {
      await ready(page);
      assert.equal(await checkCount(page), 0);
      await title(page, 'Help').click();
      await item(page, 'Enable update notifications').click();
      await page.getByText('Daily update checks enabled. No installation or telemetry is automatic.').waitFor();
      await page.waitForFunction(() => __fake.calls('check_release_update').length === 1);
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-update-notifications')), 'yes');
      await title(page, 'Help').click();
      await item(page, 'Disable update notifications').click();
      await page.getByText('Update notifications disabled').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-update-notifications')), 'no');
      await page.clock.runFor(48 * HOUR);
      assert.equal(await checkCount(page), 1);
      await title(page, 'Help').click();
      assert.ok(await item(page, 'Enable update notifications').isVisible());
    });
  });
});
