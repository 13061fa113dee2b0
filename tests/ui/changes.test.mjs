// The changes panel in Chromium against the fake bridge: sections, counters, folder
// groups, untracked paging, staging, discarding, ignoring and the recovery notice.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO, OTHER_REPO } from './lib/fixtures.mjs';

const UNSUPPORTED = 'bad\\xff.txt';
const STATUS = [
  ['src/app.cpp', 'index_modified', 'file'],
  ['src/app.cpp', 'wt_modified', 'file'],
  ['README.md', 'wt_deleted', 'file'],
  ['src/new.cpp', 'index_added', 'file'],
  ['docs/guide.md', 'index_renamed', 'file'],
  ['lib/vendor', 'wt_modified', 'submodule'],
  [UNSUPPORTED, 'untracked', 'unsupported_path'],
  ['x/', 'untracked', 'file'],
];
const page0 = { result: { entries: [['x/a.txt', 'untracked', 'file'], ['x/sub/b.txt', 'untracked', 'file']], has_more: true, next_offset: 1000 } };
const page1 = { result: { entries: [['x/c.txt', 'untracked', 'file']], has_more: false, next_offset: 1001 } };
const opens = {
  byArg: 'path',
  replies: {
    [REPO]: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
    [OTHER_REPO]: { result: { path: OTHER_REPO, name: 'other-project', git_branch: 'main' } },
  },
};

const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const counters = (page) => page.$$eval('#sb-modified, #sb-added, #sb-deleted', (els) => els.map((e) => e.textContent));
// Each list as lines: a group header "[folder n]" or a row "letter name badges".
const lists = (page) => page.evaluate(() => Object.fromEntries(['unstaged-list', 'staged-list'].map((id) => [id,
  [...document.querySelectorAll(`#${id} .file-group-hdr, #${id} .file-item, #${id} .load-more-files`)].map((el) => {
    if (el.classList.contains('file-group-hdr')) return `[${el.querySelector('.group-name').textContent} ${el.querySelector('.section-count').textContent}]`;
    if (el.classList.contains('load-more-files')) return `(${el.textContent})`;
    const parts = [el.querySelector('.status-badge').textContent];
    const arrow = el.querySelector('.folder-arrow');
    if (arrow) parts.push(arrow.textContent);
    parts.push(el.querySelector('.file-name').textContent);
    for (const b of el.querySelectorAll('.kind-badge')) parts.push(b.textContent);
    return parts.join(' ');
  })])));
const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const row = (page, list, name) => page.locator(`#${list} .file-item`, { has: page.locator('.file-name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });

describe('changes panel', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ fixtures = {}, storage = {} } = {}) => ({
    ...withFakeBridge({
      fixtures: {
        initialize_project: opens, get_status: { result: STATUS }, has_pending_rebase_recovery: { result: false },
        get_untracked_files: { byArg: 'offset', replies: { 0: page0, 1000: page1 } },
        stage_files: { result: null }, unstage_files: { result: null }, discard_changes: { result: null },
        ignore_untracked_path: { result: null }, unwatch_project: { result: true },
        ...fixtures,
      },
      openRepo: null,
    }),
    storage: { ...LOCAL_MODE, 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }, { name: 'other-project', path: OTHER_REPO }]), ...storage },
  });
  async function open(page, name = 'ruvo-demo') {
    await appReady(page);
    await page.locator('.tb-repo-item', { hasText: name }).click();
    // The open reports "Loaded" after its status load has finished.
    await noticeShown(page, `Loaded ${name}`);
  }

  test('sections, folder groups, badges and counters; a staged-and-modified file counts twice', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      assert.deepEqual(await lists(page), {
        'unstaged-list': ['[Root 3]', 'D README.md', `A ${UNSUPPORTED} UNSUPPORTED PATH`, 'A ▸ x', '[lib 1]', 'M vendor SUBMODULE',
          '[src 1]', 'M app.cpp'],
        'staged-list': ['[docs 1]', 'R guide.md', '[src 2]', 'M app.cpp', 'A new.cpp'],
      });
      assert.deepEqual(await counters(page), ['M:4', 'A:3', 'D:1']);
      assert.deepEqual(await page.$$eval('#unstaged-count, #staged-count', (els) => els.map((e) => e.textContent)), ['5', '3']);
      assert.ok(await page.locator('#conflicts-section').isHidden());
      const bad = row(page, 'unstaged-list', UNSUPPORTED);
      assert.equal(await bad.getAttribute('title'), 'This filename is not valid UTF-8 and cannot be changed by the UI. Use a terminal.');
      await bad.hover();
      assert.ok(await bad.getByRole('button', { name: 'Stage' }).isDisabled());
      assert.equal(await bad.getByRole('button', { name: 'Stage' }).getAttribute('title'), 'Use a terminal to operate on this path');
      await bad.click();
      assert.deepEqual(await page.evaluate(() => __fake.calls().filter((c) => /stage|untracked/.test(c.cmd)).length), 0);
      await screenshot(page, 'changes-sections-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'changes-sections-1000');

      // A group header folds its rows away; its button acts on the group only.
      await page.locator('#unstaged-list .file-group-hdr', { hasText: 'lib' }).click();
      assert.ok(await row(page, 'unstaged-list', 'vendor').isHidden());
      await page.locator('#staged-list .file-group-hdr', { hasText: 'src' }).getByRole('button', { name: 'Unstage All' }).click();
      await page.getByText('Unstaged 2 file(s)').waitFor();
      assert.deepEqual(await sent(page, 'unstage_files'), [{ paths: ['src/app.cpp', 'src/new.cpp'], expectedRepo: REPO }]);
    });
  });

  test('section and row actions: stage, unstage, skipped paths and failures', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      await page.locator('#btn-stage-all').click();
      assert.deepEqual(await noticeShown(page, 'Staged 4 file(s); skipped 1 unsupported path(s)'), { text: 'Staged 4 file(s); skipped 1 unsupported path(s)', error: true });
      assert.deepEqual(await sent(page, 'stage_files'), [{ paths: ['src/app.cpp', 'README.md', 'lib/vendor', 'x/'], expectedRepo: REPO }]);

      const app = row(page, 'unstaged-list', 'app.cpp');
      await app.hover();
      await app.getByRole('button', { name: 'Stage' }).click();
      await page.getByText('Staged: app.cpp').waitFor();
      const staged = row(page, 'staged-list', 'app.cpp');
      await staged.hover();
      await page.evaluate(() => __fake.setFixture('unstage_files', { error: 'Index is locked' }));
      await staged.getByRole('button', { name: 'Unstage' }).click();
      await page.getByText('Failed: Index is locked').waitFor();
      await page.locator('#btn-unstage-all').click();
      await page.getByText('Unstage failed: Index is locked').waitFor();

      await page.evaluate(() => __fake.setFixture('get_status', { result: [['bad\\xff.txt', 'untracked', 'unsupported_path']] }));
      await page.evaluate(() => __fake.setFixture('unstage_files', { result: null }));
      await page.locator('#btn-unstage-all').click();
      await page.waitForFunction(() => document.querySelectorAll('#staged-list .file-item').length === 0);
      await page.locator('#btn-unstage-all').click();
      assert.deepEqual(await notice(page), { text: 'No staged changes', error: false });
      await page.locator('#btn-stage-all').click();
      assert.deepEqual(await notice(page), { text: 'No stageable files; unsupported filenames must be handled in a terminal', error: true });
      await page.locator('#btn-discard-all').click();
      assert.deepEqual(await notice(page),
        { text: 'No safely discardable files; unsupported paths and nested repositories must be handled separately', error: true });
      assert.deepEqual(await sent(page, 'discard_changes'), []);
    });
  });

  test('an untracked folder expands, pages, survives a switch away and back, and collapses on a failed page', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      await row(page, 'unstaged-list', 'x').click();
      await page.getByText('Load more files in x').waitFor();
      const unstaged = async () => (await lists(page))['unstaged-list'];
      assert.deepEqual(await unstaged(), ['[Root 2]', 'D README.md', `A ${UNSUPPORTED} UNSUPPORTED PATH`, '[lib 1]',
        'M vendor SUBMODULE', '[src 1]', 'M app.cpp', '[x 1]', 'A a.txt', '[x/sub 1]', 'A b.txt', '(Load more files in x)']);
      assert.deepEqual(await counters(page), ['M:4', 'A:4', 'D:1']);
      await page.getByRole('button', { name: 'Load more files in x' }).click();
      await page.waitForFunction(() => !document.querySelector('.load-more-files'));
      assert.deepEqual((await unstaged()).slice(-5), ['[x 2]', 'A a.txt', 'A c.txt', '[x/sub 1]', 'A b.txt']);
      assert.deepEqual((await sent(page, 'get_untracked_files')).slice(-2).map((a) => [a.directory, a.offset]), [['x', 0], ['x', 1000]]);
      await screenshot(page, 'changes-untracked-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'changes-untracked-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      // Away and back: the folder is still expanded with both pages.
      await page.getByRole('tab', { name: 'other-project', exact: true }).click();
      await page.waitForFunction(() => S.repo === '/home/dev/src/other-project' && document.querySelector('#sb-progress.hidden'));
      await page.evaluate(() => __fake.clearCalls());
      await page.getByRole('tab', { name: 'ruvo-demo', exact: true }).click();
      await page.waitForFunction(() => S.repo === '/home/dev/src/ruvo-demo' && document.querySelector('#unstaged-list .file-item'));
      assert.deepEqual((await sent(page, 'get_untracked_files')).map((a) => [a.directory, a.offset]), [['x', 0], ['x', 1000]]);
      assert.ok((await unstaged()).includes('A c.txt'));

      // A failing page collapses the folder; the rest of the status stays.
      await page.evaluate(() => __fake.setFixture('get_untracked_files', { error: 'Permission denied (os error 13)' }));
      const readme = row(page, 'unstaged-list', 'README.md');
      await readme.hover();
      await readme.getByRole('button', { name: 'Stage' }).click();
      await page.waitForFunction(() => [...document.querySelectorAll('#unstaged-list .folder-arrow')].some((a) => a.textContent === '▸'));
      assert.deepEqual(await unstaged(), ['[Root 3]', 'D README.md', `A ${UNSUPPORTED} UNSUPPORTED PATH`, 'A ▸ x', '[lib 1]',
        'M vendor SUBMODULE', '[src 1]', 'M app.cpp']);
      assert.equal(await row(page, 'unstaged-list', 'x').locator('.folder-arrow').getAttribute('title'), 'Click to expand untracked files');
    });
  });

  test('a status load the switch to another tab cuts short keeps the folder expanded', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      await row(page, 'unstaged-list', 'x').click();
      await page.getByRole('button', { name: 'Load more files in x' }).click();
      await page.waitForFunction(() => !document.querySelector('.load-more-files'));

      // A reload of this project is under way when the user picks the other tab: the backend switches before the
      // page hears back, so the reload's remaining calls answer that the repository changed.
      await page.evaluate(() => __fake.hold('get_status'));
      const readme = row(page, 'unstaged-list', 'README.md');
      await readme.hover();
      await readme.getByRole('button', { name: 'Stage' }).click();
      await page.waitForFunction(() => __fake.pending('get_status') === 1);
      await page.evaluate(() => __fake.hold('initialize_project'));
      await page.getByRole('tab', { name: 'other-project', exact: true }).click();
      await page.waitForFunction(() => __fake.pending('initialize_project') === 1);
      const asked = await page.evaluate(() => __fake.calls('get_untracked_files').length);
      await page.evaluate(() => __fake.releaseAll('get_status'));
      await page.waitForFunction((n) => __fake.calls('get_untracked_files').length === n + 2, asked);
      await page.evaluate(() => __fake.settled());
      await page.evaluate(() => __fake.releaseAll('initialize_project'));
      await page.waitForFunction(() => S.repo === '/home/dev/src/other-project' && document.querySelector('#sb-progress.hidden'));

      await page.evaluate(() => __fake.clearCalls());
      await page.getByRole('tab', { name: 'ruvo-demo', exact: true }).click();
      await page.waitForFunction(() => S.repo === '/home/dev/src/ruvo-demo' && document.querySelector('#sb-progress.hidden'));
      assert.deepEqual((await sent(page, 'get_untracked_files')).map((a) => [a.directory, a.offset]), [['x', 0], ['x', 1000]]);
      assert.deepEqual((await lists(page))['unstaged-list'].slice(-5), ['[x 2]', 'A a.txt', 'A c.txt', '[x/sub 1]', 'A b.txt']);
    });
  });

  test('a "Load more" whose status load fails can be asked for again', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      await row(page, 'unstaged-list', 'x').click();
      const more = page.getByRole('button', { name: 'Load more files in x' });
      await more.waitFor();
      await page.evaluate(() => __fake.setFixture('get_status', { error: 'Index is locked' }));
      await page.evaluate(() => __fake.hold('get_status'));
      await more.click();
      assert.ok(await more.isDisabled());
      await page.evaluate(() => __fake.releaseAll('get_status'));
      await page.waitForFunction(() => !document.querySelector('.load-more-files').disabled);
      assert.equal(await page.evaluate(() => __fake.calls('get_untracked_files').length), 1, 'nothing drawn, no page fetched');
      await page.evaluate((status) => __fake.setFixture('get_status', { result: status }), STATUS);
      await more.click();
      await page.waitForFunction(() => !document.querySelector('.load-more-files'));
      assert.deepEqual((await sent(page, 'get_untracked_files')).slice(-2).map((a) => a.offset), [0, 1000]);
    });
  });

  test('Discard asks with the count and what it leaves, or not at all when the setting says so', async () => {
    const status = [['a.txt', 'wt_modified', 'file'], ['x/', 'untracked', 'file'], [UNSUPPORTED, 'untracked', 'unsupported_path']];
    const folder = { result: { entries: [['x/f.txt', 'untracked', 'file'], ['x/nested/', 'untracked', 'file']], has_more: false, next_offset: 2 } };
    const cases = [
      // [name, settings, answer, dialog text, discard calls, notice]
      ['declined', null, 'dismiss',
        'Discard changes in 2 file(s)? 2 unsupported path(s) or untracked nested repositories will be left untouched.', 0, null],
      ['accepted', null, 'accept',
        'Discard changes in 2 file(s)? 2 unsupported path(s) or untracked nested repositories will be left untouched.', 1,
        { text: 'Discarded changes in 2 file(s); left 2 unsupported path(s) or untracked nested repositories untouched', error: true }],
      ['no confirmation', { confirmDiscard: false }, null, null, 1,
        { text: 'Discarded changes in 2 file(s); left 2 unsupported path(s) or untracked nested repositories untouched', error: true }],
    ];
    for (const [name, settings, answer, question, discards, expected] of cases) {
      const storage = settings ? { 'ruvo-settings': JSON.stringify(settings) } : {};
      await session.run(start({ fixtures: { get_status: { result: status }, get_untracked_files: folder }, storage }), async ({ page }) => {
        await open(page);
        const asked = [];
        let seen;
        const dialogSeen = new Promise((resolve) => { seen = resolve; });
        page.on('dialog', async (dialog) => {
          asked.push(dialog.message());
          await (answer === 'accept' ? dialog.accept() : dialog.dismiss());
          seen();
        });
        await page.locator('#btn-discard-all').click();
        if (question) await dialogSeen;
        if (discards) await page.getByText(expected.text).waitFor();
        assert.deepEqual(asked, question ? [question] : [], name);
        assert.deepEqual(await sent(page, 'discard_changes'),
          Array(discards).fill({ paths: ['a.txt', 'x/f.txt'], expectedRepo: REPO }), name);
        if (expected) assert.deepEqual(await notice(page), expected, name);
      });
    }
  });

  test('a failed discard reloads; a folder that cannot be listed discards nothing', async () => {
    const status = [['a.txt', 'wt_modified', 'file'], ['x/', 'untracked', 'file']];
    const storage = { 'ruvo-settings': JSON.stringify({ confirmDiscard: false }) };
    const fixtures = {
      get_status: { result: status }, discard_changes: { error: 'Index is locked' },
      get_untracked_files: { result: { entries: [['x/f.txt', 'untracked', 'file']], has_more: false, next_offset: 1 } },
    };
    await session.run(start({ fixtures, storage }),
      async ({ page }) => {
        await open(page);
        const loads = await page.evaluate(() => __fake.calls('get_status').length);
        await page.locator('#btn-discard-all').click();
        await page.getByText('Discard failed: Index is locked').waitFor();
        await page.waitForFunction((n) => __fake.calls('get_status').length > n, loads);
        await page.evaluate(() => __fake.setFixture('get_untracked_files', { result: { entries: [], has_more: true, next_offset: 0 } }));
        await page.locator('#btn-discard-all').click();
        await page.getByText('Could not enumerate untracked folder x: Git returned an empty page with more untracked files').waitFor();
        assert.equal((await sent(page, 'discard_changes')).length, 1);
      });
  });

  test('Add to .gitignore from an untracked row\'s menu', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      await row(page, 'unstaged-list', 'x').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Add to .gitignore' }).click();
      await page.getByText('Added x/ to .gitignore').waitFor();
      assert.deepEqual(await sent(page, 'ignore_untracked_path'), [{ path: 'x/', isDirectory: true, expectedRepo: REPO }]);
      await page.evaluate(() => __fake.setFixture('ignore_untracked_path', { error: 'Cannot write .gitignore' }));
      await row(page, 'unstaged-list', 'x').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Add to .gitignore' }).click();
      await page.getByText('Could not update .gitignore: Cannot write .gitignore').waitFor();
      await row(page, 'unstaged-list', 'x').click({ button: 'right' });
      assert.ok(await page.locator('#ctx-menu').isVisible());
      await page.locator('#unstaged-count').click();
      assert.ok(await page.locator('#ctx-menu').isHidden(), 'a click elsewhere closes the menu');
      await row(page, 'unstaged-list', 'README.md').click({ button: 'right' });
      assert.ok(await page.locator('#ctx-menu').isHidden(), 'no menu on a tracked file');
    });
  });

  test('the recovery notice: only when pending and no conflict, also when the record cannot be read', async () => {
    const conflict = [['clash.txt', 'conflict', 'file']];
    const cases = [
      // [name, check reply, status, notice shown]
      ['pending', { result: true }, STATUS, true],
      ['pending with a conflict', { result: true }, conflict, false],
      ['nothing pending', { result: false }, STATUS, false],
      ['an unreadable record', { error: 'Cannot decode Ruvo rebase continuation state at /r/.git/ruvo-studio-rebase-state.json: bad' }, STATUS, true],
      ['a backend without the check', { error: 'Command has_pending_rebase_recovery is not implemented yet' }, STATUS, false],
    ];
    for (const [name, check, status, shown] of cases) {
      await session.run(start({ fixtures: { has_pending_rebase_recovery: check, get_status: { result: status } } }), async ({ page }) => {
        await open(page);
        assert.equal(await page.locator('#rebase-recovery-notice').isVisible(), shown, name);
        if (shown) {
          assert.ok(await page.getByText('Interactive rebase recovery is pending.').isVisible());
          assert.ok(await page.locator('#btn-recovery-abort').isVisible());
        }
        if (status === conflict) {
          assert.deepEqual(await page.$$eval('#conflicts-list .file-item', (els) => els.map((e) => e.textContent)), ['Cclash.txt']);
          assert.equal(await page.locator('#conflicts-count').textContent(), '1');
        }
        if (name === 'pending') {
          await screenshot(page, 'changes-recovery-1400');
          await page.setViewportSize({ width: 1000, height: 700 });
          await screenshot(page, 'changes-recovery-1000');
        }
      });
    }
  });

  test('a status load overtaken by a newer one settles with the newer one\'s lists', async () => {
    await session.run(start({ fixtures: { get_status: { result: [['a.txt', 'conflict', 'file']] } } }), async ({ page }) => {
      await open(page);
      const out = await page.evaluate(async () => {
        __fake.hold('get_status');
        let firstDone = false;
        const first = loadStatus().then(() => { firstDone = true; return S.conflicts.map((c) => c.path); });
        __fake.setFixture('get_status', { result: [] });
        const second = loadStatus();
        __fake.release('get_status');
        await __fake.settled();
        const waited = !firstDone;
        __fake.releaseAll('get_status');
        await second;
        return { waited, conflicts: await first };
      });
      assert.deepEqual(out, { waited: true, conflicts: [] });
    });
  });

  test('a status reply for a repository the user has left draws nothing', async () => {
    await session.run(start(), async ({ page }) => {
      await appReady(page);
      await page.evaluate(() => __fake.hold('get_status'));
      await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
      await page.waitForFunction(() => __fake.pending('get_status') === 1);
      await page.getByRole('tab', { name: 'other-project', exact: true }).click();
      await page.waitForFunction(() => __fake.pending('get_status') === 2);
      await page.evaluate(() => __fake.release('get_status'));
      await page.evaluate(() => __fake.settled());
      assert.deepEqual(await lists(page), { 'unstaged-list': [], 'staged-list': [] });
      assert.deepEqual(await counters(page), ['M:0', 'A:0', 'D:0']);
      assert.equal(await page.locator('#unstaged-list').textContent(), 'No unstaged changes');
      await page.evaluate(() => __fake.setFixture('get_status', { result: [] }));
      await page.evaluate(() => __fake.releaseAll('get_status'));
      await page.waitForFunction(() => S.repo === '/home/dev/src/other-project');
    });
  });
});
