// Opening, switching and closing repositories, the New Tab page and the saved list,
// in Chromium against the fake bridge, driven by clicks and keys.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO, OTHER_REPO } from './lib/fixtures.mjs';

const GONE_REPO = '/home/dev/src/deleted-project';
const LOCKED_REPO = '/home/dev/src/locked-project';

const project = (path, name, branch = 'main') => ({ result: { path, name, git_branch: branch } });
const OPENS = {
  byArg: 'path',
  replies: {
    [REPO]: project(REPO, 'ruvo-demo'),
    [`${REPO}/src`]: project(REPO, 'ruvo-demo'),
    [OTHER_REPO]: project(OTHER_REPO, 'other-project', 'develop'),
    [GONE_REPO]: { error: 'Path does not exist' },
    [LOCKED_REPO]: { error: 'Permission denied (os error 13)' },
    '/home/dev/src/cloned': project('/home/dev/src/cloned', 'cloned'),
    '/home/dev/new-repo': project('/home/dev/new-repo', 'new-repo', 'main'),
    '/home/dev/plain-folder': project('/home/dev/plain-folder', 'plain-folder', ''),
    '/home/dev/detached': project('/home/dev/detached', 'detached', 'detached @ 1a2b3c4'),
  },
};

const saved = (...entries) => JSON.stringify(entries.map(([name, path]) => ({ name, path })));
const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const labels = (page) => page.evaluate(() => ({
  repo: document.getElementById('crumb-repo').textContent,
  branch: document.getElementById('crumb-branch').textContent,
  status: document.getElementById('sb-branch-name').textContent,
  view: document.getElementById('main-content').dataset.view,
  open: S.repo,
}));
const tabs = (page) => page.$$eval('#repo-tabs-list .repo-tab', (els) =>
  els.map((el) => (el.classList.contains('active') ? '*' : '') + el.querySelector('.repo-tab-name').textContent));
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('ruvo-repos') || 'null'));
const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const tab = (page, name) => page.getByRole('tab', { name, exact: true });

describe('repositories', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ fixtures = {}, storage = {} } = {}) => ({
    // A branch list without a current entry: the labels keep what the open reported.
    ...withFakeBridge({
      fixtures: { initialize_project: OPENS, unwatch_project: { result: true }, get_branches: { result: [] }, ...fixtures },
      openRepo: null,
    }),
    storage: { ...LOCAL_MODE, ...storage },
  });

  test('with nothing open the New Tab page shows; Open on a subfolder opens and saves the root', async () => {
    await session.run(start({ fixtures: { pick_folder: { result: `${REPO}/src` } } }), async ({ page }) => {
      await appReady(page);
      assert.deepEqual(await labels(page), { repo: '—', branch: '—', status: 'No branch', view: 'newtab', open: null });
      assert.ok(await page.getByText('No repositories', { exact: true }).isVisible());
      assert.deepEqual(await tabs(page), ['*New Tab']);
      // Nothing to stage, discard or commit yet (the changes panel is not there), and local Git names itself in the
      // title bar.
      const changeControls = () => page.$$eval('#btn-stage-all, #btn-discard-all, #btn-unstage-all, #commit-form',
        (els) => els.map((el) => el.checkVisibility()));
      assert.deepEqual(await changeControls(), [false, false, false, false]);
      assert.equal(await page.locator('#tb-user-name').textContent(), 'Local Git');
      await screenshot(page, 'newtab-empty-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'newtab-empty-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      await page.evaluate(() => __fake.hold('initialize_project'));
      await page.getByRole('button', { name: 'Open', exact: true }).click();
      assert.equal(await page.locator('#sb-progress-text').textContent(), 'Opening repository...');
      await page.evaluate(() => __fake.releaseAll('initialize_project'));
      await noticeShown(page, 'Loaded ruvo-demo');
      assert.deepEqual(await changeControls(), [true, true, true, true]);
      assert.deepEqual(await labels(page), { repo: 'ruvo-demo', branch: 'main', status: 'main', view: 'graph', open: REPO });
      assert.equal(await page.evaluate(() => S.branch), 'main');
      assert.deepEqual(await sent(page, 'initialize_project'), [{ path: `${REPO}/src` }]);
      assert.deepEqual(await stored(page), [{ name: 'ruvo-demo', path: REPO }]);
      assert.deepEqual(await tabs(page), ['*ruvo-demo']);
      assert.ok(await page.locator('#sb-progress').isHidden());
      assert.deepEqual(await sent(page, 'fetch'), [], 'no fetch after open without the setting');
      await screenshot(page, 'repository-open-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'repository-open-1000');
    });
  });

  test('the fetch after open follows the setting, the remotes and the backend', async () => {
    const cases = [
      // [name, settings, list_remotes, fetch, notice, fetch calls]
      ['a remote', { autoFetch: true }, { result: [{ name: 'origin' }] }, { result: null },
        { text: 'Auto-fetch complete', error: false }, 1],
      ['no remote', { autoFetch: true }, { result: [] }, { result: null }, { text: 'Loaded ruvo-demo', error: false }, 0],
      ['the setting off', { autoFetch: false }, { result: [{ name: 'origin' }] }, { result: null },
        { text: 'Loaded ruvo-demo', error: false }, 0],
      ['listing not built yet', { autoFetch: true }, { error: 'Command list_remotes is not implemented yet' }, { result: null },
        { text: 'Loaded ruvo-demo', error: false }, 0],
      ['fetch not built yet', { autoFetch: true }, { result: [{ name: 'origin' }] }, { error: 'Command fetch is not implemented yet' },
        { text: 'Loaded ruvo-demo', error: false }, 1],
      ['a failing fetch', { autoFetch: true }, { result: [{ name: 'origin' }] }, { error: 'authentication required for origin' },
        { text: 'Auto-fetch failed: authentication required for origin', error: true }, 1],
    ];
    for (const [name, settings, remotes, fetch, expected, fetches] of cases) {
      await session.run(start({
        fixtures: { list_remotes: remotes, fetch },
        storage: { 'ruvo-settings': JSON.stringify(settings), 'ruvo-repos': saved(['ruvo-demo', REPO]) },
      }), async ({ page }) => {
        await appReady(page);
        await page.locator('#repo-dropdown-list .tb-repo-item').click();
        await page.getByText(expected.text).waitFor();
        await page.waitForFunction(() => __fake.calls('list_remotes').length > 0 || __fake.calls('get_status').length > 0);
        if (fetches) await page.waitForFunction(() => __fake.calls('fetch').length > 0);
        assert.deepEqual(await notice(page), expected, name);
        assert.deepEqual(await sent(page, 'fetch'), Array(fetches).fill({ remoteName: null, expectedRepo: REPO }), name);
      });
    }
  });

  test('a folder without a branch opens with a warning and is not stored', async () => {
    await session.run(start({ fixtures: { pick_folder: { result: '/home/dev/plain-folder' } } }), async ({ page }) => {
      await appReady(page);
      await page.evaluate(() => __fake.hold('get_status'));
      await page.keyboard.press('Control+o');
      await page.waitForFunction(() => __fake.pending('get_status') === 1);
      assert.deepEqual(await notice(page), { text: 'Warning: Not a git repository', error: true });
      await page.evaluate(() => __fake.releaseAll('get_status'));
      await noticeShown(page, 'Loaded plain-folder');
      assert.deepEqual(await labels(page), { repo: 'plain-folder', branch: '—', status: 'unknown', view: 'graph', open: '/home/dev/plain-folder' });
      assert.equal(await stored(page), null);
    });
  });

  test('a detached HEAD is the branch of the open repository', async () => {
    await session.run(start({ fixtures: { pick_folder: { result: '/home/dev/detached' } } }), async ({ page }) => {
      await appReady(page);
      await page.keyboard.press('Control+o');
      await noticeShown(page, 'Loaded detached');
      assert.equal(await page.evaluate(() => S.branch), 'detached @ 1a2b3c4');
      assert.deepEqual(await labels(page),
        { repo: 'detached', branch: 'detached @ 1a2b3c4', status: 'detached @ 1a2b3c4', view: 'graph', open: '/home/dev/detached' });
      assert.deepEqual(await stored(page), [{ name: 'detached', path: '/home/dev/detached' }]);
    });
  });

  test('of two quick opens only the later one counts', async () => {
    const storage = { 'ruvo-repos': saved(['ruvo-demo', REPO], ['other-project', OTHER_REPO]) };
    await session.run(start({ storage }), async ({ page }) => {
      await appReady(page);
      await page.evaluate(() => __fake.hold('initialize_project'));
      await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
      await page.locator('.tb-repo-item', { hasText: 'other-project' }).click();
      await page.evaluate(() => __fake.release('initialize_project'));
      await page.evaluate(() => __fake.settled());
      assert.equal(await page.evaluate(() => S.repo), null, 'the earlier reply changes nothing');
      assert.equal(await page.locator('#sb-progress-text').textContent(), 'Opening repository...');
      await page.evaluate(() => __fake.release('initialize_project'));
      await noticeShown(page, 'Loaded other-project');
      assert.deepEqual(await labels(page), { repo: 'other-project', branch: 'develop', status: 'develop', view: 'graph', open: OTHER_REPO });
      assert.deepEqual(await stored(page), JSON.parse(storage['ruvo-repos']), 'a recent-list pick does not save again');
    });
  });

  test('tabs switch, drop a deleted folder, keep one that fails otherwise, and close', async () => {
    const storage = {
      'ruvo-repos': saved(['ruvo-demo', REPO], ['other-project', OTHER_REPO], ['deleted-project', GONE_REPO],
        ['locked-project', LOCKED_REPO]),
      'ruvo-settings': JSON.stringify({ autoFetch: true }),
    };
    await session.run(start({ storage, fixtures: { list_remotes: { result: [] } } }), async ({ page }) => {
      await appReady(page);
      await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
      await noticeShown(page, 'Loaded ruvo-demo');
      assert.deepEqual(await tabs(page), ['*ruvo-demo', 'other-project', 'deleted-project', 'locked-project']);
      await page.evaluate(() => __fake.clearCalls());

      await tab(page, 'other-project').click();
      await page.waitForFunction(() => document.getElementById('crumb-repo').textContent === 'other-project');
      await page.waitForFunction(() => document.getElementById('sb-progress').classList.contains('hidden'));
      assert.deepEqual(await labels(page), { repo: 'other-project', branch: 'develop', status: 'develop', view: 'graph', open: OTHER_REPO });
      assert.deepEqual(await tabs(page), ['ruvo-demo', '*other-project', 'deleted-project', 'locked-project']);
      assert.deepEqual(await sent(page, 'fetch'), [], 'a switch does not fetch');
      assert.deepEqual(await sent(page, 'unwatch_project'), [], 'a saved tab stays watched');
      assert.notEqual((await notice(page)).text, 'Loaded other-project');
      await screenshot(page, 'repository-tabs-1400');

      await tab(page, 'deleted-project').click();
      await page.getByText(`Repository path no longer exists: ${GONE_REPO}`).waitFor();
      assert.deepEqual(await tabs(page), ['ruvo-demo', '*other-project', 'locked-project']);
      assert.deepEqual((await stored(page)).map((e) => e.path), [REPO, OTHER_REPO, LOCKED_REPO]);

      await tab(page, 'locked-project').click();
      await page.getByText('Could not open repository: Permission denied (os error 13)').waitFor();
      assert.deepEqual(await tabs(page), ['ruvo-demo', '*other-project', 'locked-project']);
      assert.equal(await page.evaluate(() => S.repo), OTHER_REPO);

      // Closing a tab that is not open only stops watching it.
      await page.evaluate(() => __fake.clearCalls());
      await tab(page, 'locked-project').hover();
      await tab(page, 'locked-project').getByRole('button', { name: 'Close tab' }).click();
      await page.waitForFunction(() => __fake.calls('unwatch_project').length === 1);
      assert.deepEqual(await page.evaluate(() => __fake.calls().map((c) => c.cmd)), ['unwatch_project']);
      assert.deepEqual(await sent(page, 'unwatch_project'), [{ path: LOCKED_REPO }]);
      assert.deepEqual(await tabs(page), ['ruvo-demo', '*other-project']);

      // Closing the open tab hands over to the first remaining one.
      await tab(page, 'other-project').getByRole('button', { name: 'Close tab' }).click();
      await page.waitForFunction(() => S.repo === '/home/dev/src/ruvo-demo');
      await page.waitForFunction(() => __fake.calls('unwatch_project').length === 2);
      assert.deepEqual(await tabs(page), ['*ruvo-demo']);
      assert.deepEqual(await sent(page, 'close_project'), []);

      // Closing the last one closes the project.
      await tab(page, 'ruvo-demo').getByRole('button', { name: 'Close tab' }).click();
      await page.waitForFunction(() => S.repo === null);
      assert.deepEqual(await sent(page, 'close_project'), [{ expectedPath: REPO }]);
      assert.deepEqual(await labels(page), { repo: '—', branch: '—', status: 'unknown', view: 'newtab', open: null });
      assert.deepEqual(await tabs(page), ['*New Tab']);
      assert.deepEqual(await stored(page), []);
      assert.ok(await page.getByText('No repositories', { exact: true }).isVisible());
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#sb-modified, #sb-added, #sb-deleted')]
        .map((e) => e.textContent)), ['M:0', 'A:0', 'D:0']);
      // The changes panel goes with the last repository.
      assert.deepEqual(await page.$$eval('#btn-stage-all, #btn-discard-all, #btn-unstage-all, #commit-form',
        (els) => els.map((el) => el.checkVisibility())), [false, false, false, false]);
      await screenshot(page, 'newtab-closed-1400');
    });
  });

  test('a failed close keeps the tab and the project', async () => {
    const storage = { 'ruvo-repos': saved(['ruvo-demo', REPO]) };
    await session.run(start({ storage, fixtures: { close_project: { error: 'Repository is busy' } } }), async ({ page }) => {
      await appReady(page);
      await page.locator('.tb-repo-item').click();
      await noticeShown(page, 'Loaded ruvo-demo');
      await tab(page, 'ruvo-demo').getByRole('button', { name: 'Close tab' }).click();
      await page.getByText('Could not close repository: Repository is busy').waitFor();
      assert.deepEqual(await tabs(page), ['*ruvo-demo']);
      assert.equal(await page.evaluate(() => S.repo), REPO);
      assert.deepEqual(await stored(page), [{ name: 'ruvo-demo', path: REPO }]);
    });
  });

  test('New Tab by Ctrl+T and the + button; its pseudo-tab closes; a tab click leaves it', async () => {
    await session.run(start({ storage: { 'ruvo-repos': saved(['ruvo-demo', REPO]) } }), async ({ page }) => {
      await appReady(page);
      await page.locator('.tb-repo-item').click();
      await noticeShown(page, 'Loaded ruvo-demo');
      assert.deepEqual(await tabs(page), ['*ruvo-demo'], 'opening closes the New Tab pseudo-tab');
      await page.keyboard.press('Control+t');
      assert.deepEqual(await tabs(page), ['ruvo-demo', '*New Tab']);
      assert.equal((await labels(page)).view, 'newtab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'nt-search');
      await tab(page, 'ruvo-demo').focus();
      await page.keyboard.press('Enter');
      assert.deepEqual(await tabs(page), ['*ruvo-demo', 'New Tab']);
      assert.equal((await labels(page)).view, 'graph');
      await tab(page, 'New Tab').hover();
      await tab(page, 'New Tab').getByRole('button', { name: 'Close tab' }).click();
      assert.deepEqual(await tabs(page), ['*ruvo-demo']);
      await page.locator('#btn-add-repo-tab').click();
      assert.deepEqual(await tabs(page), ['ruvo-demo', '*New Tab']);
      await tab(page, 'New Tab').getByRole('button', { name: 'Close tab' }).click();
      assert.equal((await labels(page)).view, 'graph');
      assert.deepEqual(await sent(page, 'initialize_project'), [{ path: REPO }], 'no switch to the open project');
    });
  });

  test('the window coming back reloads local state once per 5 s per project', async () => {
    await session.run({ ...start({ storage: { 'ruvo-repos': saved(['ruvo-demo', REPO]) } }), clock: true }, async ({ page }) => {
      await appReady(page);
      const statusLoads = () => page.evaluate(() => __fake.calls('get_status').length);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      assert.equal(await statusLoads(), 0, 'nothing without a project');
      await page.locator('.tb-repo-item').click();
      await noticeShown(page, 'Loaded ruvo-demo');
      assert.equal(await statusLoads(), 1);
      const remoteLoads = () => page.evaluate(() => __fake.calls('list_remotes').length);
      const remoteLoadsAtOpen = await remoteLoads();
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      assert.equal(await statusLoads(), 2, 'focus and visibility within 5 s reload once');
      await page.clock.runFor(4999);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      assert.equal(await statusLoads(), 2);
      await page.clock.runFor(2);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      assert.equal(await statusLoads(), 3);
      assert.equal(await remoteLoads(), remoteLoadsAtOpen, 'no remote menus on focus');
    });
  });

  test('Initialize and Clone check their fields, then open what they made', async () => {
    const fixtures = {
      init_repository: { result: null },
      pick_folder: { result: '/home/dev/new-repo' },
    };
    await session.run(start({ fixtures }), async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await page.getByRole('button', { name: 'Initialize', exact: true }).click();
      assert.deepEqual(await notice(page), { text: 'Please enter a path', error: true });
      assert.ok(await page.locator('#modal-init').isVisible(), 'the dialog stays');
      await page.locator('#modal-init').getByRole('button', { name: 'Browse' }).click();
      await page.waitForFunction(() => document.getElementById('init-path').value === '/home/dev/new-repo');
      await page.getByRole('button', { name: 'Initialize', exact: true }).click();
      await page.getByText('Repository initialized').waitFor();
      assert.deepEqual(await sent(page, 'init_repository'), [{ path: '/home/dev/new-repo' }]);
      assert.equal(await page.locator('#modal-init').isVisible(), false);
      assert.equal(await page.evaluate(() => S.repo), '/home/dev/new-repo');

      await page.getByRole('button', { name: 'File', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Clone Repository…' }).click();
      await page.locator('#clone-url').fill('https://example.invalid/team/cloned.git');
      await screenshot(page, 'clone-dialog-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'clone-dialog-1000');
      await page.getByRole('button', { name: 'Clone', exact: true }).last().click();
      assert.deepEqual(await notice(page), { text: 'Please enter URL and path', error: true });
      await page.locator('#clone-path').fill('  /home/dev/src  ');
      await page.locator('#modal-clone').getByRole('button', { name: 'Clone', exact: true }).click();
      await page.getByText('Repository cloned').waitFor();
      assert.deepEqual(await sent(page, 'clone_repository'),
        [{ url: 'https://example.invalid/team/cloned.git', destination: '/home/dev/src' }]);
      assert.equal(await page.evaluate(() => S.repo), '/home/dev/src/cloned');
      assert.deepEqual((await stored(page)).map((e) => e.name), ['cloned', 'new-repo']);
    });
  });

  test('failing init and clone say so with the backend\'s sentence', async () => {
    const fixtures = {
      init_repository: { error: 'Permission denied (os error 13)' },
      clone_repository: { error: 'Destination already exists' },
    };
    // Each in a page of its own, so that one notice cannot stand in the other's way.
    await session.run(start({ fixtures }), async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await page.locator('#init-path').fill('/root/x');
      await page.getByRole('button', { name: 'Initialize', exact: true }).click();
      await page.getByText('Failed to initialize: Permission denied (os error 13)').waitFor();
      assert.ok(await page.locator('#sb-progress').isHidden());
    });
    await session.run(start({ fixtures }), async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'Clone', exact: true }).first().click();
      await page.locator('#clone-url').fill('https://example.invalid/x.git');
      await page.locator('#clone-path').fill('/home/dev/src');
      await page.locator('#modal-clone').getByRole('button', { name: 'Clone', exact: true }).click();
      await page.getByText('Clone failed: Destination already exists').waitFor();
      assert.ok(await page.locator('#sb-progress').isHidden());
    });
  });

  test('the saved list: 20 entries at most, a known path keeps its place, a stored list is cleaned', async () => {
    const twenty = Array.from({ length: 20 }, (_, i) => [`repo-${i}`, `/home/dev/r${i}`]);
    twenty[3] = ['old-name', REPO];
    await session.run(start({ storage: { 'ruvo-repos': saved(...twenty) }, fixtures: { pick_folder: { result: REPO } } }),
      async ({ page }) => {
        await appReady(page);
        await page.getByRole('button', { name: 'Open', exact: true }).click();
        await noticeShown(page, 'Loaded ruvo-demo');
        const list = await stored(page);
        assert.equal(list.length, 20);
        assert.deepEqual(list[3], { name: 'ruvo-demo', path: REPO }, 'renamed in place');
        await page.setViewportSize({ width: 1000, height: 700 });
        await screenshot(page, 'repository-tabs-many-1000');
      });
    await session.run(start({ storage: { 'ruvo-repos': saved(...twenty.filter((e) => e[1] !== REPO), ['x', '/home/dev/x']) }, fixtures: { pick_folder: { result: REPO } } }),
      async ({ page }) => {
        await appReady(page);
        await page.getByRole('button', { name: 'Open', exact: true }).click();
        await noticeShown(page, 'Loaded ruvo-demo');
        const list = await stored(page);
        assert.equal(list.length, 20);
        assert.deepEqual(list[0], { name: 'ruvo-demo', path: REPO });
        assert.equal(list[19].path, '/home/dev/r19', 'the oldest entry dropped');
      });

    const messy = JSON.stringify([
      { name: 'win', path: 'C:\\repo\\' }, { name: 'dup', path: 'C:/repo' }, { name: 'Unknown', path: '/home/dev/u' },
      { name: 'dot', path: '.' }, { name: 'root', path: '///' }, { path: '/home/dev/noname' }, { name: 'nopath' }, 'junk',
      { name: '<b>bold</b>', path: '/home/dev/bold' },
    ]);
    await session.run(start({ storage: { 'ruvo-repos': messy } }), async ({ page }) => {
      await appReady(page);
      assert.deepEqual(await stored(page), [{ name: 'win', path: 'C:/repo' }, { name: '<b>bold</b>', path: '/home/dev/bold' }]);
      assert.deepEqual(await page.$$eval('#repo-dropdown-list .tb-repo-item', (els) => els.map((e) => e.innerText.split('\n'))),
        [['win', 'C:/repo'], ['<b>bold</b>', '/home/dev/bold']]);
      assert.deepEqual(await tabs(page), ['win', '<b>bold</b>', '*New Tab']);
      assert.deepEqual(await page.evaluate(() => ['C:\\repo\\', '///', '/a/b//', ''].map(normalizePath)),
        ['C:/repo', '/', '/a/b', '/']);

      await page.locator('#nt-search').fill('BOLD');
      assert.deepEqual(await page.locator('#repo-dropdown-list .tb-repo-item:visible .name').allInnerTexts(), ['<b>bold</b>']);
      await page.locator('#nt-search').fill('repo');
      assert.deepEqual(await page.locator('#repo-dropdown-list .tb-repo-item:visible .name').allInnerTexts(), ['win']);
      await page.getByRole('button', { name: 'Refresh the repository list' }).click();
      assert.deepEqual(await notice(page), { text: 'Repository list refreshed', error: false });
      await screenshot(page, 'newtab-recent-1400');
    });
  });
});
