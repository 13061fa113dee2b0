// The Worktrees and Submodules panels of the sidebar, in Chromium against the fake
// bridge, driven by clicks, prompts and confirmations as a user answers them.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, answerDialogs, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO } from './lib/fixtures.mjs';

const TREES = '/home/dev/src/trees';
const worktree = (name, fields = {}) => ({
  name, path: `${TREES}/${name}`, is_current: false, is_valid: true, is_locked: false, lock_reason: null,
  is_prunable: false, ...fields,
});
const WORKTREES = [
  worktree('here', { path: REPO, is_current: true }),
  worktree('feature-x'),
  worktree('locked-one', { is_locked: true, lock_reason: 'on a <b>USB</b> disk' }),
  worktree('locked-bare', { is_locked: true }),
  worktree('gone', { is_valid: false, is_prunable: true }),
  worktree('gone-kept', { is_valid: false }),
  worktree('tabbed', { path: `${TREES}/tabbed/` }),
];

const SHA = '0123456789abcdef0123456789abcdef01234567';
const submodule = (path, state, fields = {}) => ({
  name: path, path, url: 'https://***@example.com/lib.git', head_sha: SHA, state, status_error: null, ...fields,
});
const SUBMODULES = [
  submodule('vendor/clean', 'clean'),
  submodule('vendor/fresh', 'not_initialized', { head_sha: null, url: null }),
  submodule('vendor/drift', 'new_commits'),
  submodule('vendor/dirty', 'modified'),
  submodule('vendor/odd', 'sideways', { name: '<img src=x onerror=alert(1)>', status_error: 'cannot read <b>HEAD</b>' }),
  ...['../x', '/abs', 'C:x', 'a\\b', 'sub/.GIT'].map((p) => submodule(p, 'clean')),
];

const project = (path, name) => ({ result: { path, name, git_branch: 'main' } });
const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const tabs = (page) => page.$$eval('#repo-tabs-list .repo-tab', (els) =>
  els.map((el) => (el.classList.contains('active') ? '*' : '') + el.querySelector('.repo-tab-name').textContent));


describe('worktrees and submodules', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ fixtures = {}, storage = {} } = {}) => ({
    ...withFakeBridge({
      fixtures: {
        list_worktrees: { result: WORKTREES },
        list_submodules: { result: SUBMODULES },
        initialize_project: {
          byArg: 'path',
          replies: {
            [REPO]: project(REPO, 'ruvo-demo'),
            [`${REPO}/vendor/clean`]: project(`${REPO}/vendor/clean`, 'clean'),
            [`${TREES}/feature-x`]: project(`${TREES}/feature-x`, 'feature-x'),
            '/home/dev/new-trees/feature-y': project('/home/dev/new-trees/feature-y', 'feature-y'),
          },
        },
        ...fixtures,
      },
    }),
    storage: { ...LOCAL_MODE, ...storage },
  });
  const openDemo = async (page) => {
    await appReady(page);
    await page.keyboard.press('Control+o');
    await noticeShown(page, 'Loaded ruvo-demo');
  };
  const expand = (page, title) => page.locator('.panel-hdr', { hasText: title }).locator('.panel-title').click();
  const worktreeRow = (page, name) => page.locator('#worktree-list .worktree-item').filter({
    has: page.locator('.worktree-name', { hasText: new RegExp(`^${name}( |$)`) }),
  });

  test('worktree rows: buttons, tooltips, counts and a click that opens a tab', async () => {
    await session.run(start(), async ({ page }) => {
      await openDemo(page);
      await expand(page, 'Worktrees');
      await worktreeRow(page, 'feature-x').waitFor();
      const rows = await page.$$eval('#worktree-list .worktree-item', (els) => els.map((el) => ({
        name: el.querySelector('.worktree-name').textContent,
        classes: [...el.classList].filter((c) => c !== 'worktree-item').sort().join(' '),
        title: el.title,
        buttons: [...el.querySelectorAll('button')].map((b) => `${b.textContent}: ${b.title}`),
      })));
      const lock = 'Lock: Lock this worktree to protect it from pruning';
      const unlock = 'Unlock: Unlock this worktree so it can be pruned or removed';
      assert.deepEqual(rows, [
        { name: 'here (current)', classes: 'worktree-current', title: REPO, buttons: [] },
        { name: 'feature-x', classes: 'clickable', title: `${TREES}/feature-x`, buttons: [lock, 'Remove: Remove clean worktree'] },
        { name: 'locked-one (locked)', classes: 'clickable', title: `${TREES}/locked-one\nLocked: on a <b>USB</b> disk`, buttons: [unlock] },
        { name: 'locked-bare (locked)', classes: 'clickable', title: `${TREES}/locked-bare\nLocked`, buttons: [unlock] },
        { name: 'gone', classes: 'clickable worktree-missing', title: `${TREES}/gone`, buttons: ['Remove: Prune stale worktree registration'] },
        { name: 'gone-kept', classes: 'clickable worktree-missing', title: `${TREES}/gone-kept`, buttons: [] },
        { name: 'tabbed', classes: 'clickable', title: `${TREES}/tabbed/`, buttons: [lock, 'Remove: Remove clean worktree'] },
      ]);
      assert.equal(await page.locator('#badge-worktrees').textContent(), '7');
      assert.equal(await page.locator('#worktree-list b').count(), 0, 'a lock reason goes in as text');
      await worktreeRow(page, 'feature-x').hover();
      await screenshot(page, 'worktrees-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'worktrees-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      // Neither the current row nor a missing one opens anything; a valid one opens as a tab.
      await worktreeRow(page, 'here').click();
      await worktreeRow(page, 'gone-kept').click();
      await worktreeRow(page, 'feature-x').locator('.worktree-path').click();
      await noticeShown(page, 'Loaded feature-x');
      assert.deepEqual((await sent(page, 'initialize_project')).map((a) => a.path), [REPO, `${TREES}/feature-x`]);
      assert.deepEqual(await tabs(page), ['*feature-x', 'ruvo-demo']);
    });
  });

  test('a failing list, and "No repository loaded" as an empty list', async () => {
    for (const [error, shown] of [['disk on fire', 'Failed to load worktrees'], ['No repository loaded', 'No linked worktrees']]) {
      await session.run(start({ fixtures: { list_worktrees: { error } } }), async ({ page }) => {
        await openDemo(page);
        await expand(page, 'Worktrees');
        await page.locator('#worktree-list .empty-state', { hasText: shown }).waitFor();
        assert.ok(await page.locator('#badge-worktrees').isHidden());
      });
    }
  });

  test('a late worktree list of the repository left behind is dropped', async () => {
    const other = '/home/dev/src/other-project';
    await session.run(start({
      fixtures: {
        list_worktrees: {
          byArg: 'expectedRepo',
          replies: { [REPO]: { result: [worktree('old-one')] }, [other]: { result: [worktree('new-one')] } },
        },
        initialize_project: { byArg: 'path', replies: { [REPO]: project(REPO, 'ruvo-demo'), [other]: project(other, 'other-project') } },
      },
    }), async ({ page }) => {
      await appReady(page);
      await expand(page, 'Worktrees');
      await page.evaluate(() => __fake.hold('list_worktrees'));
      await page.keyboard.press('Control+o');
      await page.waitForFunction(() => __fake.pending('list_worktrees') === 1);
      await page.evaluate((p) => __fake.setFixture('pick_folder', { result: p }), other);
      await page.keyboard.press('Control+o');
      await page.waitForFunction(() => __fake.pending('list_worktrees') === 2);
      await page.evaluate(() => __fake.release('list_worktrees', 1));
      await worktreeRow(page, 'new-one').waitFor();
      await page.evaluate(() => __fake.releaseAll('list_worktrees'));
      await noticeShown(page, 'Loaded other-project');
      assert.deepEqual(await page.$$eval('#worktree-list .worktree-name', (els) => els.map((e) => e.textContent)), ['new-one']);
    });
  });

  test('lock with a blank reason sends null; unlock asks nothing; failures name the action', async () => {
    await session.run(start({ fixtures: { set_worktree_lock: { result: null } } }), async ({ page }) => {
      await openDemo(page);
      await expand(page, 'Worktrees');
      const asked = answerDialogs(page, ['   ']);
      await worktreeRow(page, 'feature-x').hover();
      await worktreeRow(page, 'feature-x').getByRole('button', { name: 'Lock', exact: true }).click();
      await page.getByText('Locked worktree feature-x').waitFor();
      assert.deepEqual(asked, [{ type: 'prompt', message: 'Lock reason for “feature-x” (optional):', value: '' }]);

      await worktreeRow(page, 'locked-one').hover();
      await worktreeRow(page, 'locked-one').getByRole('button', { name: 'Unlock' }).click();
      await page.getByText('Unlocked worktree locked-one').waitFor();
      assert.deepEqual(await sent(page, 'set_worktree_lock'), [
        { name: 'feature-x', locked: true, reason: null, expectedRepo: REPO },
        { name: 'locked-one', locked: false, reason: null, expectedRepo: REPO },
      ]);

      await page.evaluate(() => __fake.setFixture('set_worktree_lock', { error: 'Lock reason must be a single line' }));
      answerDialogs(page, [' on\ntwo lines ']);
      await worktreeRow(page, 'tabbed').hover();
      await worktreeRow(page, 'tabbed').getByRole('button', { name: 'Lock', exact: true }).click();
      await page.getByText('Could not lock worktree: Lock reason must be a single line').waitFor();
      assert.equal((await sent(page, 'set_worktree_lock'))[2].reason, 'on\ntwo lines');
      await worktreeRow(page, 'locked-bare').hover();
      await worktreeRow(page, 'locked-bare').getByRole('button', { name: 'Unlock' }).click();
      assert.deepEqual(await noticeShown(page, 'Could not unlock worktree: Lock reason must be a single line'), { text: 'Could not unlock worktree: Lock reason must be a single line', error: true });
    });
  });

  test('remove: a tab is refused, a stale one is pruned, a declined one stays', async () => {
    const storage = { 'ruvo-repos': JSON.stringify([{ name: 'tabbed', path: `${TREES}/tabbed` }]) };
    await session.run(start({ storage, fixtures: { remove_worktree: { result: null } } }), async ({ page }) => {
      await openDemo(page);
      await expand(page, 'Worktrees');
      await worktreeRow(page, 'tabbed').hover();
      await worktreeRow(page, 'tabbed').getByRole('button', { name: 'Remove' }).click();
      assert.deepEqual(await notice(page), { text: 'Close this worktree tab before removing it', error: true });

      const asked = answerDialogs(page, [false, true]);
      await worktreeRow(page, 'feature-x').hover();
      await worktreeRow(page, 'feature-x').getByRole('button', { name: 'Remove' }).click();
      await worktreeRow(page, 'gone').hover();
      await page.evaluate(() => __fake.hold('remove_worktree'));
      await worktreeRow(page, 'gone').getByRole('button', { name: 'Remove' }).click();
      await page.waitForFunction(() => __fake.pending('remove_worktree') === 1);
      assert.equal(await page.locator('#sb-progress-text').textContent(), 'Removing worktree...');
      await page.evaluate(() => __fake.releaseAll('remove_worktree'));
      await page.getByText('Removed worktree gone').waitFor();
      assert.deepEqual(asked.map((a) => a.message), [
        `Remove the clean worktree “feature-x” at:\n${TREES}/feature-x\nand its directory? Its local branch will be kept.`,
        `Prune the stale registration for “gone” at:\n${TREES}/gone? Filesystem contents will be left untouched.`,
      ]);
      assert.deepEqual(await sent(page, 'remove_worktree'), [{ name: 'gone', expectedRepo: REPO }]);
      assert.ok(await page.locator('#sb-progress').isHidden());
    });
  });

  test('create: two prompts and the picker, then the new worktree opens as a tab', async () => {
    const created = worktree('feature-y', { path: '/home/dev/new-trees/feature-y' });
    await session.run(start({ fixtures: { create_worktree: { result: created } } }), async ({ page }) => {
      await appReady(page);
      await page.locator('#btn-new-worktree-sidebar').click();
      assert.deepEqual(await notice(page), { text: 'Open a repository first', error: true });
      assert.ok(await page.locator('#panel-worktrees').evaluate((el) => el.classList.contains('collapsed')),
        'the header button does not fold the panel');

      await page.keyboard.press('Control+o');
      await noticeShown(page, 'Loaded ruvo-demo');
      await page.evaluate(() => __fake.setFixture('pick_folder', { result: '/home/dev/new-trees/' }));
      const asked = answerDialogs(page, [' feature-y ', true]);
      await page.evaluate(() => __fake.hold('create_worktree'));
      await page.locator('#btn-new-worktree-sidebar').click();
      await page.waitForFunction(() => __fake.pending('create_worktree') === 1);
      assert.equal(await page.locator('#sb-progress-text').textContent(), 'Creating linked worktree...');
      await page.evaluate(() => __fake.releaseAll('create_worktree'));
      await noticeShown(page, 'Loaded feature-y');
      assert.deepEqual(asked, [
        { type: 'prompt', message: 'Worktree name (one directory name):', value: '' },
        { type: 'prompt', message: 'Local branch to use (existing branch, or a new branch name):', value: 'worktree/feature-y' },
      ]);
      assert.deepEqual(await sent(page, 'create_worktree'), [
        { name: 'feature-y', path: '/home/dev/new-trees/feature-y', branchName: 'worktree/feature-y', expectedRepo: REPO },
      ]);
      assert.deepEqual(await tabs(page), ['*feature-y', 'ruvo-demo']);
      assert.equal(await page.evaluate(() => S.repo), '/home/dev/new-trees/feature-y');
    });
  });

  test('create: a cancelled prompt, a failing picker and a refused creation', async () => {
    await session.run(start({ fixtures: { create_worktree: { error: "a branch named 'main' is already checked out" } } }), async ({ page }) => {
      await openDemo(page);
      answerDialogs(page, ['x', false]);
      await page.locator('#btn-new-worktree-sidebar').click();
      await page.evaluate(() => __fake.setFixture('pick_folder', { error: 'No folder dialog' }));
      answerDialogs(page, ['x', 'main']);
      await page.locator('#btn-new-worktree-sidebar').click();
      await page.getByText('Could not choose a worktree location: No folder dialog').waitFor();
      assert.deepEqual(await sent(page, 'create_worktree'), []);

      await page.evaluate(() => __fake.setFixture('pick_folder', { result: 'C:\\trees\\' }));
      answerDialogs(page, ['x', 'main']);
      await page.locator('#btn-new-worktree-sidebar').click();
      await page.getByText("Could not create worktree: a branch named 'main' is already checked out").waitFor();
      assert.deepEqual(await sent(page, 'create_worktree'), [{ name: 'x', path: 'C:\\trees\\x', branchName: 'main', expectedRepo: REPO }]);
      assert.ok(await page.locator('#sb-progress').isHidden());
    });
  });

  const submoduleRow = (page, path) => page.locator(`#submodule-list .submodule-item[data-path="${path.replace(/\\/g, '\\\\')}"]`);

  test('submodule rows: states, short hashes, unsafe paths and which rows open', async () => {
    await session.run(start(), async ({ page }) => {
      await openDemo(page);
      await expand(page, 'Submodules');
      await submoduleRow(page, 'vendor/clean').waitFor();
      const rows = await page.$$eval('#submodule-list .submodule-item', (els) => els.map((el) => ({
        text: [...el.querySelectorAll('.submodule-name, .submodule-hash, .sub-badge')].map((e) => e.textContent).join(' | '),
        classes: [...el.classList].filter((c) => c !== 'submodule-item').join(' '),
        title: el.title,
        buttons: [...el.querySelectorAll('button')].map((b) => (b.disabled ? '-' : '+') + b.textContent + ': ' + b.title),
      })));
      const safe = ['+Update: Update (init + recursive)', '+Remove: Remove and stage this submodule'];
      const unsafe = ['-Update: Unsafe submodule path; manage it in a terminal', '-Remove: Unsafe submodule path; manage it in a terminal'];
      const url = '\nhttps://***@example.com/lib.git';
      assert.deepEqual(rows, [
        { text: 'vendor/clean | 0123456 | clean', classes: 'sub-clean clickable', title: `vendor/clean${url}\nClick to open in a tab`, buttons: safe },
        { text: 'vendor/fresh | — | not initialized', classes: 'sub-notinit', title: 'vendor/fresh', buttons: safe },
        { text: 'vendor/drift | 0123456 | new commits', classes: 'sub-drift clickable', title: `vendor/drift${url}\nClick to open in a tab`, buttons: safe },
        { text: 'vendor/dirty | 0123456 | modified', classes: 'sub-dirty clickable', title: `vendor/dirty${url}\nClick to open in a tab`, buttons: safe },
        { text: '<img src=x onerror=alert(1)> | 0123456 | status unknown', classes: 'sub-unknown clickable',
          title: `vendor/odd${url}\nStatus unavailable: cannot read <b>HEAD</b>\nClick to open in a tab`, buttons: safe },
        ...['../x', '/abs', 'C:x', 'a\\b', 'sub/.GIT'].map((p) => ({
          text: `${p} | 0123456 | clean`, classes: 'sub-clean', title: `${p}${url}\nUnsafe submodule path; actions are disabled`, buttons: unsafe,
        })),
      ]);
      assert.equal(await page.locator('#badge-submodules').textContent(), '10');
      assert.equal(await page.locator('#submodule-list img[src="x"]').count(), 0, 'names go in as text');
      await submoduleRow(page, 'vendor/clean').hover();
      await screenshot(page, 'submodules-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'submodules-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      await submoduleRow(page, 'vendor/fresh').click();
      await submoduleRow(page, '../x').click();
      await submoduleRow(page, 'sub/.GIT').click();
      await submoduleRow(page, 'vendor/clean').locator('.submodule-name').click();
      await noticeShown(page, 'Loaded clean');
      assert.deepEqual((await sent(page, 'initialize_project')).map((a) => a.path), [REPO, `${REPO}/vendor/clean`]);
    });
  });

  test('submodule update: a not-initialised row, the line count and "No submodules to update"', async () => {
    await session.run(start({ fixtures: { submodule_update: { result: 'vendor/fresh\n\nvendor/fresh/inner\n\nvendor/x\n' } } }), async ({ page }) => {
      await openDemo(page);
      await expand(page, 'Submodules');
      const loadsBefore = await page.evaluate(() => [__fake.calls('list_submodules').length, __fake.calls('get_status').length]);
      await submoduleRow(page, 'vendor/fresh').hover();
      await page.evaluate(() => __fake.hold('submodule_update'));
      await submoduleRow(page, 'vendor/fresh').getByRole('button', { name: 'Update' }).click();
      await page.waitForFunction(() => __fake.pending('submodule_update') === 1);
      assert.equal(await page.locator('#sb-progress-text').textContent(), 'Updating vendor/fresh...');
      await page.evaluate(() => __fake.releaseAll('submodule_update'));
      await page.getByText('Updated 3 submodule(s)').waitFor();
      await page.waitForFunction(([s, g]) => __fake.calls('list_submodules').length > s && __fake.calls('get_status').length > g, loadsBefore);

      await page.evaluate(() => __fake.setFixture('submodule_update', { result: 'No submodules to update' }));
      await page.locator('#btn-update-all-submodules').click();
      assert.deepEqual(await noticeShown(page, 'No submodules to update'), { text: 'No submodules to update', error: false });
      assert.deepEqual(await sent(page, 'submodule_update'), [
        { path: 'vendor/fresh', init: true, recursive: true, expectedRepo: REPO },
        { path: null, init: true, recursive: true, expectedRepo: REPO },
      ]);
      assert.ok(await page.locator('#panel-submodules').evaluate((el) => !el.classList.contains('collapsed')));
    });
  });

  test('update all with no submodules is refused on the page', async () => {
    await session.run(start({ fixtures: { list_submodules: { result: [] } } }), async ({ page }) => {
      await openDemo(page);
      await page.locator('#btn-update-all-submodules').click();
      assert.deepEqual(await notice(page), { text: 'No submodules to update', error: true });
      assert.deepEqual(await sent(page, 'submodule_update'), []);
      answerDialogs(page, [false]);
      await page.locator('#btn-add-submodule').click();
      assert.ok(await page.locator('#panel-submodules').evaluate((el) => el.classList.contains('collapsed')),
        'the header buttons do not fold the panel');
    });
  });

  test('a failed add, update or removal reloads the list and the status before its notice', async () => {
    const local = 'Local submodule URLs are disabled; set protocol.file.allow=always to allow them';
    const cases = [
      // [what, command, fixture error, the user's steps, dialogs, the notice]
      ['add', 'submodule_add', local, (page) => page.locator('#btn-add-submodule').click(),
        [' /srv/lib.git ', ' vendor/lib '], `Submodule add failed: ${local}`],
      ['update', 'submodule_update', 'failed to fetch <origin>', async (page) => {
        await submoduleRow(page, 'vendor/clean').hover();
        await submoduleRow(page, 'vendor/clean').getByRole('button', { name: 'Update' }).click();
      }, [], 'Submodule update failed: failed to fetch <origin>'],
      ['removal', 'submodule_remove', 'Submodule has modified content', async (page) => {
        await submoduleRow(page, 'vendor/dirty').hover();
        await submoduleRow(page, 'vendor/dirty').getByRole('button', { name: 'Remove' }).click();
      }, [true], 'Submodule removal failed: Submodule has modified content'],
    ];
    for (const [what, cmd, error, act, dialogs, expected] of cases) {
      await session.run(start({ fixtures: { [cmd]: { error } } }), async ({ page }) => {
        await openDemo(page);
        await expand(page, 'Submodules');
        await submoduleRow(page, 'vendor/clean').waitFor();
        const asked = answerDialogs(page, [...dialogs]);
        await page.evaluate(() => { __fake.hold('list_submodules'); __fake.hold('get_status'); });
        await act(page);
        await page.waitForFunction(() => __fake.pending('list_submodules') === 1 && __fake.pending('get_status') === 1);
        assert.notEqual((await notice(page)).text, expected, `${what}: no notice before the reload`);
        await page.evaluate(() => { __fake.releaseAll('list_submodules'); __fake.releaseAll('get_status'); });
        assert.deepEqual(await noticeShown(page, expected), { text: expected, error: true }, what);
        if (what === 'add') {
          assert.deepEqual(asked.map((a) => a.message), [
            'Submodule repository URL (HTTPS or SSH):', 'Path inside this repository (for example: vendor/library):',
          ]);
          assert.deepEqual(await sent(page, cmd), [{ url: '/srv/lib.git', path: 'vendor/lib', expectedRepo: REPO }]);
        }
        if (what === 'removal') {
          assert.deepEqual(asked.map((a) => a.message), ['Remove submodule "vendor/dirty" and stage the gitlink and .gitmodules '
            + 'changes? Git will keep the local repository data under .git/modules. Modified submodule content will prevent removal.']);
        }
      });
    }
  });

  test('a successful add and removal say what to do next', async () => {
    await session.run(start({ fixtures: { submodule_add: { result: null }, submodule_remove: { result: null } } }), async ({ page }) => {
      await openDemo(page);
      await expand(page, 'Submodules');
      answerDialogs(page, ['https://example.com/lib.git', 'vendor/lib']);
      await page.locator('#btn-add-submodule').click();
      await page.getByText('Added submodule vendor/lib; stage and commit .gitmodules and the gitlink').waitFor();
      answerDialogs(page, [true]);
      await submoduleRow(page, 'vendor/clean').hover();
      await submoduleRow(page, 'vendor/clean').getByRole('button', { name: 'Remove' }).click();
      await page.getByText('Removed and staged submodule vendor/clean').waitFor();
      assert.deepEqual(await sent(page, 'submodule_remove'), [{ path: 'vendor/clean', expectedRepo: REPO }]);
    });
  });
});
