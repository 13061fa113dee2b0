// Rebase editor, bisect, reflog, history search, stashes, tags and team against the fake bridge, in Chromium.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, openSidebarPanel, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withOpenedRepository, SAVED_REPO, REPO } from './lib/fixtures.mjs';
import { commit, linear, pagedGraph } from './lib/history.mjs';

function history() {
  const list = linear(4);
  list[0] = { ...list[0], is_head: true, branches: ['main'] };
  list[2] = { ...list[2], tags: ['v1.0-release'], email: 'someone@weird-domain.org' };
  return list;
}

const TODO = [1, 0].map((i) => {
  const c = commit(i);
  return { hash: c.hash, short_hash: c.hash.slice(0, 7), message: `Commit number ${i}` };
});
TODO.unshift({ hash: commit(2).hash, short_hash: commit(2).hash.slice(0, 7), message: '<b>Commit</b> number 2' });

function app(fixtures = {}) {
  return {
    ...withOpenedRepository({
      get_commit_graph: { result: history() },
      get_diff: { result: [] },
      get_rebase_todo: { result: TODO },
      stash_list: { result: [] },
      list_tags: { result: [] },
      get_team_metrics: { result: { contributors: [] } },
      ...fixtures,
    }),
    storage: { ...LOCAL_MODE, ...SAVED_REPO },
  };
}

async function openTab(page) {
  await appReady(page);
  await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
  await noticeShown(page, 'Loaded ruvo-demo');
}

const calls = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);

// Answers the page's next dialogs in order: a string accepts a prompt with it, true a confirm, null dismisses.
// Returns the dialogs asked from now on.
const dialogQueues = new WeakMap();
function answerDialogs(page, answers) {
  let q = dialogQueues.get(page);
  if (!q) {
    q = { answers: [], asked: [] };
    dialogQueues.set(page, q);
    page.on('dialog', async (dialog) => {
      q.asked.push({ message: dialog.message(), value: dialog.defaultValue() });
      const a = q.answers.shift();
      if (a === false || a === null || a === undefined) await dialog.dismiss();
      else await dialog.accept(a === true ? dialog.defaultValue() : a);
    });
  }
  q.answers.push(...answers);
  q.asked = [];
  return q.asked;
}

// The branch list's loader belongs to the branch panel's script; until it runs, the
// current branch comes from the same reply it would store.
async function seedBranches(page) {
  await page.evaluate(() => setRepoData({ branches: [{ name: 'main', full_name: 'refs/heads/main', is_remote: false, is_head: true }] }));
}

async function openRebaseEditor(page) {
  const box = await page.locator('.graph-container').boundingBox();
  await page.mouse.click(box.x + 400, box.y + 34 + 3 * 36, { button: 'right' });
  await page.locator('#ctx-menu').getByText('Interactive rebase onto this commit…').click();
}

const rows = (page) => page.locator('#rebase-todo-list .rebase-todo-row');

describe('interactive rebase editor', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('rows, arrows, refusals on the page, the visible order sent, conflict and failure replies', async () => {
    await session.run(app({ interactive_rebase: { error: 'Working tree has local changes' } }), async ({ page }) => {
      await openTab(page);
      await seedBranches(page);
      const asked = answerDialogs(page, [true, true, true]);
      await openRebaseEditor(page);
      await page.locator('#modal-rebase-todo.open').waitFor();
      assert.deepEqual(await calls(page, 'get_rebase_todo'), [{ baseCommit: commit(3).hash, expectedRepo: REPO }]);
      assert.match(await page.locator('#rebase-todo-help').innerText(), new RegExp('^Base ' + commit(3).hash.slice(0, 7) + '\\. Commits replay oldest first'));
      assert.equal(await rows(page).count(), 3);
      assert.equal(await rows(page).nth(0).locator('.rebase-todo-message').innerText(), '<b>Commit</b> number 2', 'text stays text');
      assert.ok(await rows(page).nth(0).getByRole('button', { name: 'Move ' + TODO[0].short_hash + ' earlier' }).isDisabled());
      assert.ok(await rows(page).nth(2).locator('.rebase-order-button').nth(1).isDisabled());
      await page.setViewportSize({ width: 1400, height: 900 });
      await screenshot(page, 'rebase-editor-1400');

      // Drop the first, squash the second: refused.
      await rows(page).nth(0).locator('.rebase-action').selectOption('drop');
      await rows(page).nth(1).locator('.rebase-action').selectOption('squash');
      await page.locator('#btn-apply-rebase').click();
      await noticeShown(page, 'The first kept commit cannot be squashed or fixed up');
      // A blank reword: refused.
      await rows(page).nth(1).locator('.rebase-action').selectOption('reword');
      await rows(page).nth(1).locator('.rebase-reword').fill('   ');
      await page.locator('#btn-apply-rebase').click();
      await noticeShown(page, 'Enter a non-empty message for every reworded commit');
      assert.equal((await calls(page, 'interactive_rebase')).length, 0);

      // Move the last row up, reword it, pick the rest with a stale hidden message.
      await rows(page).nth(1).locator('.rebase-reword').fill('  New words  ');
      await rows(page).nth(1).locator('.rebase-action').selectOption('pick');
      await rows(page).nth(2).getByRole('button', { name: 'Move ' + TODO[2].short_hash + ' earlier' }).click();
      await rows(page).nth(1).locator('.rebase-action').selectOption('reword');
      await rows(page).nth(1).locator('.rebase-reword').fill('  Better message ');
      await rows(page).nth(0).locator('.rebase-action').selectOption('pick');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'rebase-editor-1000');
      await page.locator('#btn-apply-rebase').click();
      await noticeShown(page, 'Interactive rebase failed: Working tree has local changes');
      assert.ok(await page.locator('#modal-rebase-todo.open').isVisible(), 'the dialog stays open');
      assert.deepEqual((await calls(page, 'interactive_rebase'))[0], {
        baseCommit: commit(3).hash,
        operations: [
          { commitHash: TODO[0].hash, action: 'pick', message: null },
          { commitHash: TODO[2].hash, action: 'reword', message: 'Better message' },
          { commitHash: TODO[1].hash, action: 'pick', message: null },
        ],
        expectedBranch: 'refs/heads/main',
        expectedHead: commit(0).hash,
        expectedRepo: REPO,
      });

      // Every row dropped is sent; a conflict reply closes the dialog.
      await page.evaluate(() => __fake.setFixture('interactive_rebase', { error: 'Rebase stopped: CONFLICT in a.txt' }));
      for (let i = 0; i < 3; i++) await rows(page).nth(i).locator('.rebase-action').selectOption('drop');
      await page.locator('#btn-apply-rebase').click();
      await noticeShown(page, 'Interactive rebase paused for conflict resolution');
      assert.ok(await page.locator('#modal-rebase-todo').evaluate((el) => !el.classList.contains('open')));
      assert.deepEqual((await calls(page, 'interactive_rebase'))[1].operations.map((o) => o.action), ['drop', 'drop', 'drop']);
      assert.match(asked[0].message, /^Rewrite the current branch history with this rebase\?/);
    });
  });

  test('an empty todo and a branch that moved meanwhile are refused', async () => {
    await session.run(app({ get_rebase_todo: { result: [] } }), async ({ page }) => {
      await openTab(page);
      await seedBranches(page);
      await openRebaseEditor(page);
      await noticeShown(page, 'There are no non-merge commits to rebase');
      const moved = history();
      moved[0] = { ...moved[0], hash: 'f'.repeat(40) };
      await page.evaluate(() => __fake.hold('get_rebase_todo'));
      await page.evaluate(() => __fake.setFixture('get_rebase_todo', { result: [{ hash: 'a'.repeat(40), short_hash: 'aaaaaaa', message: 'x' }] }));
      await openRebaseEditor(page);
      await page.waitForFunction(() => __fake.pending('get_rebase_todo') === 1);
      await page.evaluate((list) => __fake.setFixture('get_commit_graph', { result: list }), moved);
      await page.keyboard.press('F5');
      await page.waitForFunction((h) => S.commits[0].hash === h, moved[0].hash);
      await page.evaluate(() => __fake.releaseAll('get_rebase_todo'));
      await noticeShown(page, 'The current branch or its tip changed while preparing the rebase; reopen the rebase editor');
      assert.ok(await page.locator('#modal-rebase-todo').evaluate((el) => !el.classList.contains('open')));
    });
  });
});

describe('bisect and reflog', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('starting asks for bad (HEAD by default) and good; active answers map to commands; the notice keeps two lines', async () => {
    await session.run(app({
      bisect_status: { result: false },
      bisect_start: { result: 'Bisecting: 1 revision left\n\n[abc] Commit number 1\n' },
      bisect_mark: { result: '' },
      bisect_skip: { result: 'skipped' },
      bisect_reset: { result: 'reset' },
    }), async ({ page }) => {
      await openTab(page);
      const asked = answerDialogs(page, ['HEAD', ' v0 ']);
      await page.locator('#btn-bisect').click();
      await noticeShown(page, /^Bisecting: 1 revision left\s+\[abc\] Commit number 1\s*$/);
      assert.deepEqual(asked.map((a) => [a.message, a.value]), [['Known bad commit or ref:', commit(0).hash], ['Known good commit or ref:', '']]);
      assert.deepEqual(await calls(page, 'bisect_start'), [{ badRef: 'HEAD', goodRef: 'v0', expectedRepo: REPO }]);

      await page.evaluate(() => __fake.setFixture('bisect_status', { result: true }));
      const cases = [['G', 'bisect_mark', { good: true }], [' good ', 'bisect_mark', { good: true }], ['Bad', 'bisect_mark', { good: false }],
        ['s', 'bisect_skip', {}], ['RESET', 'bisect_reset', {}]];
      for (const [answer, cmd, args] of cases) {
        await page.evaluate(() => __fake.clearCalls());
        answerDialogs(page, [answer]);
        await page.locator('#btn-bisect').click();
        await page.waitForFunction((c) => __fake.calls(c).length === 1, cmd);
        await page.locator('#sb-progress').waitFor({ state: 'hidden' });
        assert.deepEqual(await calls(page, cmd), [{ ...args, expectedRepo: REPO }], answer);
      }
      await page.evaluate(() => __fake.clearCalls());
      answerDialogs(page, ['x']);
      await page.locator('#btn-bisect').click();
      await noticeShown(page, 'Choose G (good), B (bad), S (skip), or R (reset).');
      assert.deepEqual((await page.evaluate(() => __fake.calls().map((c) => c.cmd))).filter((c) => c.startsWith('bisect_') && c !== 'bisect_status'), []);
    });
  });

  test('reflog lines, entry numbers refused and read, both defaults recover a branch; an empty reflog', async () => {
    const entries = Array.from({ length: 30 }, (_, i) => ({ new_oid: commit(i).hash, message: i === 0 ? '' : `checkout:  moving\n from a to b ${i}`, timestamp: 1714564800 - i }));
    await session.run(app({ get_reflog: { result: entries }, create_branch_at: { result: null } }), async ({ page }) => {
      await openTab(page);
      for (const bad of ['0', '31', 'word']) {
        answerDialogs(page, [bad]);
        await page.locator('#btn-show-reflog').click();
        await noticeShown(page, 'Choose an entry number from 1 to 30.');
        await page.evaluate(() => document.getElementById('sb-message').replaceChildren());
      }
      const asked = answerDialogs(page, ['2abc', true]);
      await page.locator('#btn-show-reflog').click();
      await noticeShown(page, 'Recovered ' + commit(1).hash.slice(0, 8) + ' as recovery/' + commit(1).hash.slice(0, 8));
      const lines = asked[0].message.split('\n');
      assert.equal(lines[0], 'HEAD reflog (newest first). Choose an entry number to recover as a new local branch:');
      assert.equal(lines[1], '');
      assert.match(lines[2], new RegExp('^1\\. .+ ' + commit(0).hash.slice(0, 8) + ' \\(no reflog message\\)$'));
      assert.match(lines[3], new RegExp('^2\\. .+ ' + commit(1).hash.slice(0, 8) + ' checkout: moving from a to b 1$'));
      assert.equal(asked[0].value, '1');
      assert.deepEqual(await calls(page, 'create_branch_at'), [{ branchName: 'recovery/' + commit(1).hash.slice(0, 8), commitHash: commit(1).hash, expectedRepo: REPO }]);
      await page.evaluate(() => __fake.setFixture('get_reflog', { result: [] }));
      await page.locator('#btn-show-reflog').click();
      await noticeShown(page, 'The HEAD reflog is empty');
    });
  });
});

describe('history search', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('hash, e-mail and tag matches; 20 of 25; no match; current branch with a detached HEAD; Enter and Escape', async () => {
    const list = linear(30);
    list[0] = { ...list[0], is_head: true };
    list[3] = { ...list[3], tags: ['Release-7'], email: 'odd@Weird.example' };
    await session.run(app({ get_commit_graph: { result: list }, get_branches: { result: [] } }), async ({ page }) => {
      await openTab(page);
      const box = page.locator('#history-search');
      const results = page.locator('#history-search-results .history-search-result');
      for (const [query, hash] of [[list[5].hash.slice(0, 9), list[5].hash], ['weird.EX', list[3].hash], ['release-7', list[3].hash]]) {
        await box.fill(query);
        assert.equal(await results.count(), 1, query);
        assert.match(await results.first().innerText(), new RegExp(hash.slice(0, 8)));
      }
      await box.fill('Commit number 1');
      // 1 and 10..19: eleven; "number" alone matches all thirty.
      assert.equal(await results.count(), 11);
      await box.fill('number');
      assert.equal(await results.count(), 20);
      await page.getByText('Showing 20 of 30 matching loaded commits').waitFor();
      assert.equal(await box.getAttribute('aria-expanded'), 'true');
      await page.setViewportSize({ width: 1400, height: 900 });
      await screenshot(page, 'history-search-1400');
      await box.fill('nothing like this');
      await page.getByText('No matching commits in loaded history').waitFor();

      // Detached HEAD at commit 2: the current filter searches 2 and older.
      await page.evaluate((h) => setBranch('detached @ ' + h.slice(0, 8)), list[2].hash);
      await page.locator('.filter-btn[data-filter="current"]').click();
      await box.fill('number 1');
      assert.equal(await results.count(), 10, 'commit 1 is newer than the detached HEAD');
      await box.fill('Commit number 0');
      await page.getByText('No matching commits on the current branch').waitFor();
      await page.locator('.filter-btn[data-filter="all"]').click();
      await box.fill('Commit number 29');
      await box.press('Enter');
      await page.waitForFunction((h) => S.selectedCommit && S.selectedCommit.hash === h, list[29].hash);
      assert.equal(await page.locator('#history-search-results').count(), 0);
      await page.locator('#btn-back-to-graph').click();
      await box.fill('number');
      await box.press('Escape');
      assert.equal(await page.locator('#history-search-results').count(), 0);
      assert.equal(await box.getAttribute('aria-expanded'), 'false');
    });
  });
  test('"Search older history" loads one more page under the progress strip and searches again', async () => {
    const all = linear(150);
    all[0] = { ...all[0], is_head: true };
    all[120] = { ...all[120], message: 'Needle in the hay' };
    await session.run(app({ get_commit_graph: pagedGraph(all), get_branches: { result: [] } }), async ({ page }) => {
      await openTab(page);
      const box = page.locator('#history-search');
      await box.fill('needle');
      await page.getByText('No matching commits in loaded history').waitFor();
      const older = page.locator('#history-search-results .history-search-older');
      assert.equal(await older.innerText(), 'Search older history');
      await page.evaluate(() => __fake.hold('get_commit_graph'));
      await older.click();
      assert.equal(await older.innerText(), 'Loading history…');
      assert.ok(await older.isDisabled());
      assert.ok(await page.locator('#sb-progress').isVisible(), 'the progress strip shows');
      await page.evaluate(() => __fake.releaseAll('get_commit_graph'));
      await page.locator('#history-search-results .history-search-result').waitFor();
      assert.match(await page.locator('#history-search-results').innerText(), /Needle in the hay/);
      assert.equal(await older.count(), 0, 'the history is exhausted');
      assert.equal(await box.evaluate((el) => el === document.activeElement), true, 'the box keeps the focus');
    });
  });
});

describe('stashes, tags and team', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const STASHES = [{ index: 0, message: 'WIP on main: <i>x</i>', oid: 'a'.repeat(40) }, { index: 1, message: 'older', oid: 'b'.repeat(40) }];

  test('the stash dialog: option rule, Escape cancels, a stash is pushed; rows act; pop with none', async () => {
    await session.run(app({ stash_push: { result: null }, stash_drop: { result: null }, stash_branch: { result: 'stash-recovery-0' },
      stash_pop: { result: null } }), async ({ page }) => {
      await openTab(page);
      await openSidebarPanel(page, 'panel-stashes');
      await page.locator('#btn-pop').click();
      await noticeShown(page, 'No stashes are available to pop');
      assert.ok(await page.locator('#sb-progress').isHidden());

      await page.locator('#btn-stash').click();
      await page.locator('#modal-stash.open').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('#btn-stash').click();
      const untracked = page.locator('#stash-include-untracked');
      const ignored = page.locator('#stash-include-ignored');
      await untracked.uncheck();
      assert.ok(await ignored.isDisabled());
      await untracked.check();
      await ignored.check();
      assert.ok(await untracked.isChecked());
      assert.ok(await untracked.isDisabled());
      await page.locator('#stash-message-input').fill('  my work ');
      await page.evaluate((s) => __fake.setFixture('stash_list', { result: s }), STASHES);
      await page.locator('#btn-do-stash').click();
      await noticeShown(page, 'Changes stashed');
      assert.deepEqual(await calls(page, 'stash_push'), [{ message: 'my work', includeUntracked: true, includeIgnored: true, expectedRepo: REPO }]);

      const stashRows = page.locator('#stash-list .stash-item');
      await stashRows.first().waitFor();
      assert.equal(await stashRows.count(), 2);
      assert.equal(await stashRows.first().innerText(), 'stash@{0}\nWIP on main: <i>x</i>\nBranch\nApply\nPop\n×');
      assert.equal(await page.locator('#badge-stashes').innerText(), '2');
      await screenshot(page.locator('#left-sidebar'), 'stash-panel');

      const asked = answerDialogs(page, [true, null, '', 'stash-recovery-0', true]);
      await stashRows.first().getByText('×').click();
      await noticeShown(page, 'Stash deleted');
      assert.equal(asked[0].message, 'Delete stash@{0}: WIP on main: <i>x</i>?');
      assert.deepEqual(await calls(page, 'stash_drop'), [{ index: 0, stashOid: 'a'.repeat(40), expectedRepo: REPO }]);
      await stashRows.first().getByText('Branch').click();
      await stashRows.first().getByText('Branch').click();
      await stashRows.first().getByText('Branch').click();
      await noticeShown(page, 'Created branch stash-recovery-0 from stash');
      assert.deepEqual(asked.slice(1, 4).map((a) => [a.message, a.value]), Array(3).fill(['Create a branch from stash@{0}:', 'stash-recovery-0']));
      assert.deepEqual(await calls(page, 'stash_branch'), [{ index: 0, stashOid: 'a'.repeat(40), branchName: 'stash-recovery-0', expectedRepo: REPO }]);
      await stashRows.nth(1).getByText('Pop').click();
      await noticeShown(page, 'Stash popped');
      assert.deepEqual(await calls(page, 'stash_pop'), [{ index: 1, stashOid: 'b'.repeat(40), expectedRepo: REPO }]);
    });
  });

  test('tags: creation prompts, rows, an unsupported name, push all; team rows, zero lines, failures', async () => {
    const TAGS = [
      { name: 'v1.0', oid: 'c'.repeat(40), is_annotated: true, message: 'First release', name_is_utf8: true },
      { name: 'bad\ufffd', oid: 'd'.repeat(40), is_annotated: false, message: null, name_is_utf8: false },
    ];
    const TEAM = { contributors: [
      { name: 'ada byron lovelace', email: 'ada@example.com', commit_count: 5, lines_added: 0, lines_removed: 0, files_touched: ['a', 'b'], participation_pct: 62.54, code_quality: 91 },
      { name: 'Grace', email: 'g@example.com', commit_count: 3, lines_added: 0, lines_removed: 0, files_touched: ['g.txt'], participation_pct: 37.46, code_quality: 60 },
    ], code_velocity: { commits_per_week: 1.875 } };
    await session.run(app({ list_tags: { result: [] }, create_annotated_tag: { result: null }, push_tags: { result: null },
      get_team_metrics: { result: TEAM } }), async ({ page }) => {
      await openTab(page);
      await openSidebarPanel(page, 'panel-tags');
      assert.ok(await page.locator('#btn-push-tags').isDisabled());
      const asked = answerDialogs(page, ['v1.0', 'maybe', 'v1.0', ' Annotated ', ' main ', 'First release']);
      await page.locator('#btn-tag').click();
      await noticeShown(page, "Choose 'lightweight' or 'annotated'");
      await page.evaluate((t) => __fake.setFixture('list_tags', { result: t }), TAGS);
      await page.locator('#btn-tag').click();
      await noticeShown(page, 'Tag v1.0 created');
      assert.deepEqual(asked.map((a) => a.message), ['Tag name:', 'Tag type: lightweight or annotated', 'Tag name:',
        'Tag type: lightweight or annotated', 'Tag target (branch, commit, or revision)', 'Annotated tag message:']);
      assert.deepEqual(await calls(page, 'create_annotated_tag'), [{ name: 'v1.0', target: 'main', message: 'First release', expectedRepo: REPO }]);
      const tagRows = page.locator('#tag-list .tag-item');
      assert.equal(await tagRows.first().innerText(), 'v1.0\nannotated\nPush\nDelete Remote\n×');
      assert.equal(await tagRows.first().getAttribute('title'), 'First release');
      assert.match(await tagRows.nth(1).innerText(), /^unsupported name/);
      for (const label of ['Push', 'Delete Remote', '×']) assert.ok(await tagRows.nth(1).getByText(label, { exact: true }).isDisabled(), label);
      assert.ok(await page.locator('#btn-push-tags').isEnabled());
      await page.locator('#btn-push-tags').click();
      await noticeShown(page, 'Tags pushed');
      assert.deepEqual(await calls(page, 'push_tags'), [{ remoteName: null, expectedRepo: REPO }]);

      // An opened list keeps room for its rows, so opening Team folds Tags at this size.
      await openSidebarPanel(page, 'panel-team');
      const team = page.locator('#team-list');
      await team.locator('.team-member').first().waitFor();
      assert.equal(await team.locator('.team-summary').innerText(), '2 contributors\n1.9 commits/wk');
      assert.equal(await team.locator('.member-avatar').first().innerText(), 'AB');
      assert.deepEqual(await team.locator('.team-participation').allInnerTexts(), ['62.5%', '37.5%']);
      assert.deepEqual(await team.locator('.team-files').allInnerTexts(), ['2 files', '1 file']);
      assert.deepEqual(await team.locator('.team-lines').allInnerTexts(), ['0 lines', '0 lines']);
      assert.deepEqual(await team.locator('.team-bar-fill').evaluateAll((els) => els.map((e) => e.style.width)), ['0%', '0%']);
      assert.deepEqual(await team.locator('.team-quality-score').evaluateAll((els) => els.map((e) => e.className)),
        ['team-quality-score excellent', 'team-quality-score fair']);
      await page.setViewportSize({ width: 1400, height: 900 });
      await screenshot(page, 'team-tags-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'team-tags-1000');
      await page.evaluate(() => __fake.setFixture('get_team_metrics', { result: { contributors: [] } }));
      await page.locator('#btn-refresh-team').click();
      await team.getByText('No team members').waitFor();
      await page.evaluate(() => __fake.setFixture('get_team_metrics', { error: 'boom' }));
      await page.locator('#btn-refresh-team').click();
      await team.getByText('Team metrics unavailable').waitFor();
    });
  });
});
