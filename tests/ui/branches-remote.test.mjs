// The branch lists with their menu and dialogs, and the Fetch, Pull and Push menus, in
// Chromium against the fake bridge, driven by clicks, keys and dialog answers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, answerDialogs, waitFor, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, HOSTILE_BRANCH } from './lib/fixtures.mjs';

const branch = (name, fields = {}) => ({
  name, full_name: `refs/heads/${name}`, is_remote: false, is_head: false, upstream: null, ahead: 0, behind: 0,
  sync_error: null, last_commit: 'Work', ...fields,
});
const remoteBranch = (name) => branch(name, { full_name: `refs/remotes/${name}`, is_remote: true });
const BRANCHES = [
  branch('main', { is_head: true, upstream: 'origin/main', ahead: 1, behind: 2 }),
  branch('feature', { upstream: 'origin/feature' }),
  branch(HOSTILE_BRANCH),
  branch('broken', { sync_error: 'upstream <b>gone</b>' }),
  remoteBranch('origin/main'),
  remoteBranch('origin/feature'),
];
const REMOTES = [{ name: 'upstream' }, { name: 'origin' }];
const CONFLICTED = {
  get_status: { result: [['a.txt', 'conflict', 'file']] },
  get_conflict_contents: { result: { base: 'a\n', ours: 'b\n', theirs: 'c\n', has_base: true, has_ours: true, has_theirs: true, is_binary: false, truncated: false } },
};

const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => {
  const { expectedRepo, ...rest } = x.args || {};
  return rest;
}), cmd);
const setFixture = (page, cmd, reply) => page.evaluate(([c, r]) => __fake.setFixture(c, r), [cmd, reply]);
const clearCalls = (page) => page.evaluate(() => __fake.clearCalls());


// The next notice that shows `text`, as { text, error }.
const waitNotice = (page, text) => noticeShown(page, text);

describe('branch lists and network menus', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = (fixtures = {}) => ({
    ...withFakeBridge({
      fixtures: {
        get_branches: { result: BRANCHES },
        list_remotes: { result: REMOTES },
        checkout_branch: { result: null },
        fetch: { result: null },
        pull: { result: null },
        push: { result: null },
        ...fixtures,
      },
    }),
    // This user turned auto-fetch off: every fetch these cases count is one they start themselves.
    storage: { ...LOCAL_MODE, 'ruvo-settings': JSON.stringify({ autoFetch: false }) },
  });
  const openDemo = async (page) => {
    await appReady(page);
    await page.keyboard.press('Control+o');
    await noticeShown(page, 'Loaded ruvo-demo');
    await page.locator('#panel-remote .panel-title').click();
  };
  const row = (page, name) => page.locator('.branch-item').filter({ has: page.locator('.branch-name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`) }) });
  const menuItems = (page) => page.$$eval('#ctx-items > *', (els) => els.map((el) => (el.classList.contains('ctx-sep') ? '—' : el.textContent)));

  test('a branch whose name is not UTF-8 says to use a terminal and offers no action', async () => {
    const odd = branch('unnamed', { full_name: '' });
    await session.run(start({ get_branches: { result: [branch('main', { is_head: true }), odd, branch('feature')] } }), async ({ page }) => {
      await openDemo(page);
      await row(page, 'feature').waitFor();
      const oddRow = page.locator('#local-branches .branch-item.branch-unsupported');
      assert.equal(await oddRow.locator('.branch-name').textContent(), 'unsupported name');
      assert.equal(await oddRow.getAttribute('title'), 'This branch name is not valid UTF-8; manage it in a terminal');
      await clearCalls(page);
      await oddRow.click();
      await oddRow.click({ button: 'right' });
      assert.equal(await page.locator('#ctx-items > *:visible').count(), 0, 'no menu for it');
      // A later click on a usable branch is the only checkout sent.
      await row(page, 'feature').click();
      await page.waitForFunction(() => __fake.calls('checkout_branch').length === 1);
      assert.deepEqual(await sent(page, 'checkout_branch'), [{ branchName: 'feature', isRemote: false }]);
    });
  });

  test('lists, counts, tracking badges, status bar and filter', async () => {
    await session.run(start(), async ({ page }) => {
      await openDemo(page);
      await row(page, 'feature').waitFor();
      const rows = await page.$$eval('#local-branches .branch-item', (els) => els.map((el) => ({
        name: el.querySelector('.branch-name').textContent,
        current: el.classList.contains('current'),
        badge: el.querySelector('.branch-tracking')?.textContent ?? null,
        tip: el.querySelector('.branch-tracking')?.title ?? null,
      })));
      assert.deepEqual(rows, [
        { name: 'main', current: true, badge: '↑1 ↓2', tip: '' },
        { name: 'feature', current: false, badge: null, tip: null },
        { name: HOSTILE_BRANCH, current: false, badge: null, tip: null },
        { name: 'broken', current: false, badge: '?', tip: 'upstream <b>gone</b>' },
      ]);
      assert.equal(await page.locator('#local-branches img[src="x"]').count(), 0, 'a branch name goes in as text');
      assert.deepEqual(await page.locator('#remote-branches .branch-name').allTextContents(), ['origin/main', 'origin/feature']);
      for (const [id, count] of [['badge-local', '4'], ['badge-remote', '2'], ['sidebar-branch-count', '4'], ['sidebar-remote-count', '2']]) {
        assert.equal(await page.locator('#' + id).textContent(), count, id);
      }
      assert.deepEqual([await page.locator('#sb-ahead').textContent(), await page.locator('#sb-behind').textContent()], ['↑1', '↓2']);
      await screenshot(page, 'branches-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'branches-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      await page.locator('#branch-filter').fill('FEAT');
      assert.deepEqual(await page.locator('.branch-item:visible .branch-name').allTextContents(), ['feature', 'origin/feature']);
      await page.locator('#branch-filter').fill('');

      // A tracking state the backend could not compute, on the current branch.
      await setFixture(page, 'get_branches', { result: [branch('main', { is_head: true, sync_error: 'no upstream <i>ref</i>' })] });
      await page.locator('#fetch-dropdown').hover();
      await page.locator('#btn-fetch-all').click();
      await waitNotice(page, 'Fetched all remotes');
      await page.waitForFunction(() => document.getElementById('sb-ahead').textContent === '↑?');
      assert.equal(await page.locator('#sb-behind').textContent(), '↓?');
      assert.equal(await page.locator('#sb-ahead-behind').getAttribute('title'), 'Tracking status unavailable: no upstream <i>ref</i>');

      // A detached HEAD: no current entry, the label keeps its value.
      await setFixture(page, 'get_branches', { result: [branch('main')] });
      await page.locator('#fetch-dropdown').hover();
      await page.locator('#btn-fetch-all').click();
      await page.waitForFunction(() => !document.querySelector('#local-branches .branch-item.current'));
      assert.equal(await page.locator('#sb-branch-name').textContent(), 'main');
      assert.equal(await page.locator('#sb-ahead').textContent(), '↑?');
    });
  });

  test('checkout by click, menus per row and Ctrl+B', async () => {
    await session.run(start(), async ({ page }) => {
      await openDemo(page);
      await row(page, 'main').click();
      await row(page, 'feature').click();
      assert.deepEqual((await waitNotice(page, 'Switched to feature')).error, false);
      assert.deepEqual(await sent(page, 'checkout_branch'), [{ branchName: 'feature', isRemote: false }]);

      const cases = [
        ['main', ['Checkout', 'Merge into current', '—', 'Rename', 'Set upstream…', 'Unset upstream', 'Delete']],
        ['feature', ['Checkout', 'Compare with current branch', 'Merge into current', '—', 'Rename', 'Set upstream…', 'Unset upstream', 'Delete']],
        ['broken', ['Checkout', 'Compare with current branch', 'Merge into current', '—', 'Rename', 'Set upstream…', 'Delete']],
        ['origin/main', ['Checkout as local branch', 'Compare with current branch', 'Merge into current', '—', 'Delete remote branch…']],
      ];
      for (const [name, items] of cases) {
        await row(page, name).click({ button: 'right' });
        assert.deepEqual(await menuItems(page), items, name);
        await page.keyboard.press('Escape');
        await page.mouse.click(700, 450);
      }

      // Ctrl+B opens the dialog even from the summary field; Ctrl+Shift+B does nothing.
      await page.locator('#commit-summary').click();
      await page.keyboard.press('Control+Shift+B');
      assert.equal(await page.locator('#modal-branch.open').count(), 0);
      await page.keyboard.press('Control+b');
      await page.locator('#modal-branch.open').waitFor();
      await page.locator('#btn-do-create-branch').click();
      await waitNotice(page, 'Please enter a branch name');
      await page.locator('#branch-name-input').fill(' topic ');
      await setFixture(page, 'create_branch', { result: null });
      await page.locator('#btn-do-create-branch').click();
      await waitNotice(page, 'Created branch topic');
      assert.deepEqual(await sent(page, 'create_branch'), [{ branchName: 'topic' }]);

      // Created, but the checkout fails; and with the box cleared only created.
      await setFixture(page, 'checkout_branch', { error: 'would overwrite <b>a.txt</b>' });
      await page.keyboard.press('Control+b');
      await page.locator('#btn-do-create-branch').click();
      assert.equal((await waitNotice(page, 'Branch topic was created, but checkout failed: would overwrite <b>a.txt</b>')).error, true);
      await clearCalls(page);
      await page.keyboard.press('Control+b');
      await page.locator('#checkout-after-create').uncheck();
      await page.locator('#btn-do-create-branch').click();
      await waitNotice(page, 'Created branch topic');
      assert.deepEqual(await sent(page, 'checkout_branch'), []);
    });
  });

  test('merge modes and failures', async () => {
    const cases = [
      { answer: ' FF ', reply: { result: null }, sent: { noFf: false, squash: false }, shown: 'Merged feature' },
      { answer: 'no-ff', reply: { result: null }, sent: { noFf: true, squash: false }, shown: 'Merged feature' },
      { answer: 'Squash', reply: { result: null }, sent: { noFf: false, squash: true },
        shown: 'Squash merge prepared from feature; review the staged changes and commit them' },
      { answer: 'rebase', reply: { result: null }, sent: null, shown: 'Enter "ff", "no-ff", or "squash" to choose a merge mode.' },
      { answer: 'ff', reply: { error: 'Merge stopped with a conflict in a.txt' }, sent: { noFf: false, squash: false },
        shown: 'Merging feature stopped at conflicts: resolve them, then continue the merge', conflict: true, calm: true },
      { answer: 'squash', reply: { error: 'Squash produced CONFLICTS' }, sent: { noFf: false, squash: true },
        shown: 'Squash merge has conflicts. Resolve and stage them, then create a normal commit.', conflict: true },
    ];
    await session.run(start(CONFLICTED), async ({ page }) => {
      await openDemo(page);
      for (const c of cases) {
        await setFixture(page, 'merge_branch', c.reply);
        await clearCalls(page);
        const asked = answerDialogs(page, [c.answer]);
        await row(page, 'feature').click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'Merge into current' }).click();
        const shown = await waitNotice(page, c.shown);
        // A merge stopped at its conflicts has not failed: that notice is not an error.
        if (c.calm) assert.equal(shown.error, false);
        assert.match(asked[0].message, /^Choose how to merge feature: enter "ff"/);
        const merges = await sent(page, 'merge_branch');
        assert.deepEqual(merges, c.sent ? [{ branchName: 'feature', ...c.sent }] : [], c.answer);
        if (c.conflict) {
          await page.waitForFunction(() => __fake.calls('get_conflict_contents').length > 0);
          assert.deepEqual(await sent(page, 'get_conflict_contents'), [{ path: 'a.txt' }], 'the conflict view opens');
        }
      }
    });
  });

  test('deleting local and remote branches, upstream and comparison', async () => {
    await session.run(start({
      delete_branch: { byArg: 'force', replies: {
        false: { error: "Branch 'feature' is not fully merged into its upstream or HEAD; delete with force to remove it anyway" },
        true: { result: null },
      } },
      delete_remote_branch: { error: 'Remote branch was deleted, but the tracking ref could not be removed' },
      set_branch_upstream: { result: null },
      get_ref_diff: { result: [] },
    }), async ({ page }) => {
      await openDemo(page);
      const asked = answerDialogs(page, [true, true]);
      await row(page, 'feature').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Delete', exact: true }).click();
      await waitNotice(page, 'Deleted feature');
      assert.deepEqual(asked.map((a) => a.message), ['Delete branch "feature"?', 'Branch "feature" is not fully merged.\nForce delete it anyway?']);
      assert.deepEqual(await sent(page, 'delete_branch'), [{ branchName: 'feature', force: false }, { branchName: 'feature', force: true }]);

      await clearCalls(page);
      answerDialogs(page, [true]);
      await row(page, 'origin/feature').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Delete remote branch…' }).click();
      const shown = await waitNotice(page, 'Remote branch was deleted, but local cleanup failed: Remote branch was deleted, but the tracking ref could not be removed');
      assert.equal(shown.error, true);
      assert.deepEqual(await sent(page, 'delete_remote_branch'), [{ remoteRef: 'refs/remotes/origin/feature' }]);
      assert.ok((await sent(page, 'get_branches')).length > 0, 'the lists reloaded first');

      // Upstream: a listed name is taken, another is refused.
      const prompts = answerDialogs(page, [' origin/feature ']);
      await row(page, 'broken').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Set upstream…' }).click();
      await waitNotice(page, "Upstream set to broken's selected remote branch");
      assert.equal(prompts[0].message, 'Choose an upstream from the fetched remote branches:\norigin/main\norigin/feature');
      assert.deepEqual(await sent(page, 'set_branch_upstream'), [{ branchName: 'broken', upstreamRef: 'refs/remotes/origin/feature' }]);
      answerDialogs(page, ['origin/nope']);
      await row(page, 'broken').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Set upstream…' }).click();
      await waitNotice(page, 'Choose one of the listed remote branches');

      await row(page, 'feature').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Compare with current branch' }).click();
      await page.locator('#branch-compare-content', { hasText: 'These branches have identical trees.' }).waitFor();
      assert.equal(await page.locator('#branch-compare-subtitle').textContent(), 'main → feature');
      assert.deepEqual(await sent(page, 'get_ref_diff'), [{ fromRef: 'refs/heads/main', toRef: 'refs/heads/feature' }]);
      await page.keyboard.press('Escape');

      // No remote branches loaded at all.
      await setFixture(page, 'get_branches', { result: [branch('main', { is_head: true })] });
      await page.locator('#fetch-dropdown').hover();
      await page.locator('#btn-fetch-all').click();
      await page.waitForFunction(() => document.querySelectorAll('#remote-branches .branch-item').length === 0);
      await row(page, 'main').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Set upstream…' }).click();
      await waitNotice(page, 'Fetch remote branches before setting an upstream');
    });
  });

  test('fetch menus: per-remote entries, origin by default, prune flags, partial failure', async () => {
    await session.run(start(), async ({ page }) => {
      await openDemo(page);
      await page.locator('#fetch-dropdown').hover();
      assert.ok(await page.locator('#fetch-dropdown').evaluate((el) => el.classList.contains('open')));
      assert.deepEqual(await page.locator('#fetch-remote-actions .tb-menu-item').allTextContents(), [
        'Fetch upstream', 'Fetch upstream and Prune Deleted Branches', 'Fetch origin', 'Fetch origin and Prune Deleted Branches',
      ]);
      await screenshot(page, 'fetch-menu-1400');
      await page.locator('#push-dropdown').hover();
      assert.deepEqual(await page.locator('#push-remote-actions .tb-menu-item').allTextContents(), ['Push to upstream', 'Push to origin']);
      assert.ok(!(await page.locator('#fetch-dropdown').evaluate((el) => el.classList.contains('open'))));

      await clearCalls(page);
      const steps = [
        ['#btn-fetch', 'Fetched from origin'],
        ['#btn-fetch-all', 'Fetched all remotes'],
        ['#btn-fetch-prune-all', 'Fetched all remotes and pruned stale branches'],
        ['text=Fetch upstream and Prune Deleted Branches', 'Fetched from upstream and pruned stale branches'],
      ];
      for (const [selector, shown] of steps) {
        await page.locator('#fetch-dropdown').hover();
        await page.locator(selector).click();
        await waitNotice(page, shown);
      }
      assert.deepEqual(await sent(page, 'fetch'), [
        { remoteName: 'origin', prune: false }, { remoteName: null, prune: false }, { remoteName: null, prune: true },
        { remoteName: 'upstream', prune: true },
      ]);

      const failures = [
        ['#btn-fetch-all', 'Fetched 1 of 2; successfully fetched: origin', 'Some remotes failed, but successful updates were refreshed. Fetched 1 of 2; successfully fetched: origin'],
        ['#btn-fetch-all', 'HTTP 401 from server', "Fetch authentication failed. Check each remote's Git credential helper or SSH agent settings."],
        ['#btn-fetch', 'could not read Username: Invalid credentials', "Fetch authentication failed. Check this remote's Git credential helper or SSH agent settings."],
        ['#btn-fetch', 'remote hung up', 'Fetch failed: remote hung up'],
      ];
      for (const [selector, error, shown] of failures) {
        await setFixture(page, 'fetch', { error });
        await page.locator('#fetch-dropdown').hover();
        await page.locator(selector).click();
        assert.equal((await waitNotice(page, shown)).error, true);
      }
    });
  });

  test('no remotes configured', async () => {
    await session.run(start({ list_remotes: { result: [] } }), async ({ page }) => {
      await openDemo(page);
      await page.locator('#fetch-dropdown').hover();
      const entry = page.locator('#fetch-remote-actions .tb-menu-item');
      assert.deepEqual([await entry.textContent(), await entry.isDisabled()], ['No remotes configured', true]);
      assert.equal(await page.locator('#push-remote-actions .tb-menu-item:disabled').textContent(), 'No remotes configured');
      await page.locator('#btn-fetch').click();
      await waitNotice(page, 'This repository has no remotes configured');
    });
  });

  test('pull modes, their failures and the push keys', async () => {
    await session.run(start(CONFLICTED), async ({ page }) => {
      await openDemo(page);
      const modes = [
        ['#btn-pull-default', { rebase: false, ffOnly: false, useConfig: true }, 'Pull complete'],
        ['#btn-pull-rebase', { rebase: true, useConfig: false }, 'Pull with rebase complete'],
        ['#btn-pull-ff-only', { ffOnly: true, useConfig: false }, 'Pull complete'],
      ];
      for (const [selector, args, shown] of modes) {
        await clearCalls(page);
        await page.locator('#pull-dropdown').hover();
        await page.locator(selector).click();
        await waitNotice(page, shown);
        assert.deepEqual(await sent(page, 'pull'), [args], selector);
      }
      const failures = [
        ['#btn-pull-default', 'Merge conflict in a.txt', 'Pull failed: Merge conflicts detected', true],
        ['#btn-pull-ff-only', 'Not possible to fast-forward, aborting', 'Pull failed: Cannot fast-forward. Try merge or rebase.'],
        ['#btn-pull-rebase', 'HTTP 403', "Pull authentication failed. Check this remote's Git credential helper or SSH agent settings."],
        ['#btn-pull-ff-only', 'Merge conflict somewhere', 'Pull failed: Merge conflict somewhere'],
      ];
      for (const [selector, error, shown, conflict] of failures) {
        await setFixture(page, 'pull', { error });
        await clearCalls(page);
        await page.locator('#pull-dropdown').hover();
        await page.locator(selector).click();
        assert.equal((await waitNotice(page, shown)).error, true);
        if (conflict) await page.waitForFunction(() => __fake.calls('get_conflict_contents').length === 1);
        assert.ok((await sent(page, 'get_status')).length > 0, 'the local views reload after a failed pull');
      }

      // Ctrl+Shift+Down pulls from the page, but not while typing in a field.
      await setFixture(page, 'pull', { result: null });
      await clearCalls(page);
      await page.locator('#commit-summary').click();
      await page.keyboard.press('Control+Shift+ArrowDown');
      await page.keyboard.press('Control+Shift+ArrowUp');
      await page.locator('#branch-filter').click();
      await page.keyboard.press('Control+Shift+ArrowUp');
      assert.deepEqual([...await sent(page, 'pull'), ...await sent(page, 'push')], []);
      await page.locator('#branch-filter').blur();
      await page.keyboard.press('Control+Shift+ArrowDown');
      await waitNotice(page, 'Pull complete');
      assert.equal((await sent(page, 'pull')).length, 1);
    });
  });

  test('interactive pull: longest-prefix remote, then up to date', async () => {
    const heads = [branch('main', { is_head: true, upstream: 'team/sub/main', behind: 0 }), remoteBranch('team/sub/main')];
    await session.run(start({
      get_branches: { result: heads },
      list_remotes: { result: [{ name: 'team' }, { name: 'team/sub' }] },
      pull: { error: 'pull.rebase=interactive needs an interactive todo editor' },
    }), async ({ page }) => {
      await openDemo(page);
      await clearCalls(page);
      const asked = answerDialogs(page, [true]);
      await page.locator('#btn-pull').click();
      await waitNotice(page, 'Already up to date');
      assert.deepEqual(asked.map((a) => a.message), ['Fetch the upstream remote if applicable, then open the rebase todo editor for main against team/sub/main? Applying the todo rewrites local commits.']);
      assert.deepEqual(await sent(page, 'fetch'), [{ remoteName: 'team/sub', prune: false }]);
    });
  });

  test('push: force confirmations, cancel, lease and rejections', async () => {
    await session.run(start(), async ({ page }) => {
      await openDemo(page);
      await clearCalls(page);
      const asked = answerDialogs(page, [false]);
      await page.locator('#push-dropdown').hover();
      await page.locator('#btn-push-force').click();
      await waitFor(() => asked.length === 1, 'the force push confirmation');
      assert.deepEqual(asked.map((a) => a.message), ['Force push to the configured upstream? This rewrites remote history.']);
      assert.deepEqual(await sent(page, 'push'), []);

      const pushes = [
        ['#btn-push-default', [], 'Push complete', { remoteName: null, refspec: null, force: false, forceWithLease: false }],
        ['#btn-push-force', [true], 'Force push complete', { remoteName: null, refspec: null, force: true, forceWithLease: false }],
        ['#btn-push-force-lease', [true], 'Force push with lease complete', { remoteName: null, refspec: null, force: false, forceWithLease: true }],
        ['text=Push to upstream', [], 'Push complete', { remoteName: 'upstream', refspec: null, force: false, forceWithLease: false }],
      ];
      for (const [selector, answers, shown, args] of pushes) {
        await clearCalls(page);
        if (answers.length) answerDialogs(page, answers);
        await page.locator('#push-dropdown').hover();
        await page.locator(selector).click();
        await waitNotice(page, shown);
        assert.deepEqual(await sent(page, 'push'), [args], selector);
      }

      const failures = [
        ['#btn-push-force-lease', [true], 'Force-with-lease rejected: refs/heads/main changed on the remote', 'Force-with-lease rejected: refs/heads/main changed on the remote'],
        ['#btn-push-default', [], 'Push was rejected by push.default nothing', 'Push rejected. Fetch and integrate the remote changes, or use Force Push only if you intend to rewrite remote history.'],
        ['#btn-push-default', [], 'Authentication required', "Push authentication failed. Check this remote's Git credential helper or SSH agent settings."],
        ['#btn-push-default', [], 'pre-push hook said <no>', 'Push failed: pre-push hook said <no>'],
      ];
      for (const [selector, answers, error, shown] of failures) {
        await setFixture(page, 'push', { error });
        if (answers.length) answerDialogs(page, answers);
        await page.locator('#push-dropdown').hover();
        await page.locator(selector).click();
        assert.equal((await waitNotice(page, shown)).error, true);
      }
      await page.locator('#push-dropdown').hover();
      await screenshot(page, 'push-menu-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await page.mouse.move(0, 0);
      await page.locator('#push-dropdown').hover();
      await screenshot(page, 'push-menu-1000');
    });
  });
});
