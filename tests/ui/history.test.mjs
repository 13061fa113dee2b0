// History paging, commit details and the commit menu against the fake bridge, in Chromium.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO, OTHER_REPO } from './lib/fixtures.mjs';
import { commit, hashOf, linear, pagedGraph } from './lib/history.mjs';

const HISTORY_CHANGED = 'History changed while loading older commits; reload the graph and try again';
const OPENS = {
  byArg: 'path',
  replies: {
    [REPO]: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
    [OTHER_REPO]: { result: { path: OTHER_REPO, name: 'other-project', git_branch: 'main' } },
  },
};

function app({ graph, fixtures = {}, status = [] } = {}) {
  return {
    ...withFakeBridge({
      fixtures: {
        initialize_project: OPENS,
        get_status: { result: status },
        has_pending_rebase_recovery: { result: false },
        get_commit_graph: graph,
        get_diff: { result: [] },
        unwatch_project: { result: true },
        ...fixtures,
      },
      openRepo: null,
    }),
    storage: {
      ...LOCAL_MODE,
      'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }, { name: 'other-project', path: OTHER_REPO }]),
    },
  };
}

async function openTab(page, name = 'ruvo-demo') {
  await appReady(page);
  await page.locator('.tb-repo-item', { hasText: name }).click();
  await noticeShown(page, `Loaded ${name}`);
}

const loaded = (page) => page.evaluate(() => S.commits.map((c) => c.hash));
const calls = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const loadMore = (page) => page.locator('#btn-load-more-commits');

// Answers the page's next dialogs in order: a string accepts a prompt with it, true/false a confirm.
function answerDialogs(page, answers) {
  const asked = [];
  page.on('dialog', async (dialog) => {
    asked.push(dialog.message());
    const a = answers.shift();
    if (a === false || a === null || a === undefined) await dialog.dismiss();
    else await dialog.accept(a === true ? undefined : a);
  });
  return asked;
}

async function rightClickRow(page, row) {
  const box = await page.locator('.graph-container').boundingBox();
  await page.mouse.click(box.x + 400, box.y + 34 + row * 36, { button: 'right' });
  await page.locator('#ctx-menu').waitFor({ state: 'visible' });
}

async function clickNode(page, row, lane = 0) {
  const box = await page.locator('.graph-container').boundingBox();
  await page.mouse.click(box.x + 170 + lane * 24, box.y + 34 + row * 36);
}

describe('history paging', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const ALL = linear(250);

  test('pages of 100, one request for two quick clicks, progress, end of history, refresh to the newest 100', async () => {
    await session.run(app({ graph: pagedGraph(ALL) }), async ({ page }) => {
      await openTab(page);
      assert.equal((await loaded(page)).length, 100);
      assert.equal(await loadMore(page).innerText(), 'Load more commits');
      await page.evaluate(() => __fake.hold('get_commit_graph'));
      await loadMore(page).click();
      await loadMore(page).click({ force: true });
      assert.equal(await page.evaluate(() => __fake.pending('get_commit_graph')), 1, 'one request');
      assert.equal(await loadMore(page).innerText(), 'Loading…');
      assert.ok(await loadMore(page).isDisabled());
      assert.equal(await page.locator('#sb-progress-text').innerText(), 'Loading older commits...');
      assert.ok(await page.locator('#sb-progress').isVisible(), 'the progress strip shows');
      await page.evaluate(() => __fake.releaseAll('get_commit_graph'));
      await page.waitForFunction(() => S.commits.length === 200);
      assert.deepEqual((await calls(page, 'get_commit_graph')).at(-1), { limit: 100, afterHash: ALL[99].hash, expectedRepo: REPO });
      assert.ok(await page.locator('#sb-progress').isHidden());
      await loadMore(page).click();
      await page.waitForFunction(() => S.commits.length === 250);
      assert.ok(await loadMore(page).isHidden(), 'a short page ends the history');
      await screenshot(page, 'history-all-loaded-1400');

      await page.locator('#btn-refresh-history').click();
      await page.waitForFunction(() => S.commits.length === 100);
      assert.deepEqual(await loaded(page), ALL.slice(0, 100).map((c) => c.hash));
      assert.ok(await loadMore(page).isVisible());
    });
  });

  test('a short first page hides the button; a failed older page says why', async () => {
    await session.run(app({ graph: { result: linear(30) } }), async ({ page }) => {
      await openTab(page);
      assert.equal((await loaded(page)).length, 30);
      assert.ok(await loadMore(page).isHidden());
    });
    await session.run(app({ graph: pagedGraph(ALL) }), async ({ page }) => {
      await openTab(page);
      await page.evaluate((error) => __fake.setFixture('get_commit_graph', { error }), HISTORY_CHANGED);
      await loadMore(page).click();
      await page.getByText('Could not load older history: ' + HISTORY_CHANGED).waitFor();
      assert.equal((await loaded(page)).length, 100);
      assert.equal(await loadMore(page).innerText(), 'Load more commits');
    });
  });

  test('a late first page for a repository the user has left is dropped', async () => {
    const mine = linear(3, 0);
    const theirs = linear(2, 500);
    const graph = { byArg: 'expectedRepo', replies: { [REPO]: { result: mine }, [OTHER_REPO]: { result: theirs } } };
    await session.run(app({ graph }), async ({ page }) => {
      await openTab(page);
      await page.evaluate(() => __fake.hold('get_commit_graph'));
      await page.keyboard.press('F5');
      await page.locator('.repo-tab', { hasText: 'other-project' }).click();
      await page.waitForFunction(() => __fake.pending('get_commit_graph') === 2);
      await page.evaluate(() => __fake.release('get_commit_graph', 1));
      await page.waitForFunction((h) => S.commits.length === 2 && S.commits[0].hash === h, theirs[0].hash);
      await page.evaluate(() => __fake.releaseAll('get_commit_graph'));
      await page.waitForFunction(() => __fake.pending('get_commit_graph') === 0);
      await page.evaluate(() => __fake.settled());
      assert.deepEqual(await loaded(page), theirs.map((c) => c.hash));
    });
  });
});

describe('commit details', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const now = Math.floor(Date.now() / 1000);
  const HEAD = commit(0, { timestamp: now - 7200, message: 'Rename helpers\n\nbody', is_head: true, branches: ['main'] });
  const ROOT = commit(1, { timestamp: now - 7200, message: 'Initial commit', parents: [], author: 'Grace Hopper' });
  const DIFFS = [
    { path: 'src/new.cpp', old_path: 'src/old.cpp', status: 'renamed', is_binary: false, additions: 2, deletions: 1, hunks: [
      { old_start: 3, new_start: 3, header: '@@ -3,2 +3,3 @@\n', lines: [
        { line_type: 'context', content: 'int a;\n', old_line_number: 3, new_line_number: 3 },
        { line_type: 'del', content: 'int <b>;\n', old_line_number: 4, new_line_number: null },
        { line_type: 'add', content: 'int c;\n', old_line_number: null, new_line_number: 4 },
        { line_type: 'add', content: 'int d;\r\n', old_line_number: null, new_line_number: 5 },
      ] }] },
    { path: 'logo.png', old_path: null, status: 'added', is_binary: true, additions: 0, deletions: 0, hunks: [] },
  ];
  const ROOT_DIFFS = [
    { path: 'README.md', status: 'added', is_binary: false, additions: 1, deletions: 0, hunks: [] },
    { path: 'src/main.cpp', status: 'added', is_binary: false, additions: 1, deletions: 0, hunks: [] },
  ];
  const BLAME = [
    { line_number: 1, content: 'int a;\n', commit_hash: ROOT.hash, author: 'Grace Hopper', timestamp: now - 7200 },
    { line_number: 2, content: '<script>x</script>\n', commit_hash: HEAD.hash, author: 'Ada Lovelace', timestamp: now - 7200 },
  ];
  HEAD.parents = [ROOT.hash];
  const fixtures = {
    get_diff: { byArg: 'to', replies: { [HEAD.hash]: { result: DIFFS }, [ROOT.hash]: { result: ROOT_DIFFS } } },
    read_file_at_commit: { result: 'int a;\n<img src=x onerror=alert(1)>\n' },
    get_blame: { result: { lines: BLAME } },
    show_commit: { result: ROOT },
    verify_commit_signature: { byArg: 'commitHash', replies: { [HEAD.hash]: { result: { valid: true, output: 'Good signature from "Ada"' } }, [ROOT.hash]: { result: { valid: false, output: 'no signature found' } } } },
  };

  test('a commit: header, details, files by folder, unified and split diffs, contents, blame, signature', async () => {
    await session.run(app({ graph: { result: [HEAD, ROOT] }, fixtures }), async ({ page, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await openTab(page);
      await clickNode(page, 0);
      await page.locator('#main-content[data-view="diff"]').waitFor();
      assert.equal(await page.locator('#changes-hdr-title').innerText(), 'Rename helpers');
      assert.equal(await page.locator('#changes-stats').innerText(), `${HEAD.short_hash} • Grace Hopper • 2 hours ago`);
      assert.equal(await page.locator('#commit-info-parent').innerText(), ROOT.hash.slice(0, 7));
      assert.equal(await page.locator('#commit-info-sha').innerText(), HEAD.hash);
      assert.deepEqual(await calls(page, 'get_diff').then((c) => c[0]), { from: ROOT.hash, to: HEAD.hash, expectedRepo: REPO });
      assert.deepEqual(await page.locator('#changes-files .file-group-hdr').allInnerTexts(), ['Root\n1', 'src\n1']);
      assert.deepEqual(await page.locator('#changes-files .changes-file-item').allInnerTexts(), ['A\nlogo.png\nBinary', 'R\nnew.cpp\n+2-1']);
      // The first file in list order opens: the renamed file's unified diff, line ends dropped.
      await page.locator('#diff-view-content .diff-line').first().waitFor();
      assert.deepEqual(await page.locator('#diff-view-content .diff-line .code').allInnerTexts(), ['int a;', 'int <b>;', 'int c;', 'int d;']);
      await screenshot(page, 'commit-unified-1400');

      await page.locator('#btn-diff-options').click();
      await page.locator('.diff-mode-btn', { hasText: 'Split' }).click();
      await page.locator('.split-diff').waitFor();
      assert.deepEqual(await page.locator('.split-pane-hdr').allInnerTexts(), ['Old (src/old.cpp)', 'New (src/new.cpp)']);
      assert.deepEqual(await page.locator('.split-pane').nth(0).locator('.split-row .ln').allInnerTexts(), ['3', '4', '', '']);
      assert.deepEqual(await page.locator('.split-pane').nth(1).locator('.split-row .ln').allInnerTexts(), ['3', '', '4', '5']);
      await page.mouse.click(600, 600);
      assert.ok(await page.locator('#diff-options-dropdown').evaluate((el) => !el.classList.contains('show')));
      await screenshot(page, 'commit-split-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'commit-split-1000');
      await page.setViewportSize({ width: 1400, height: 900 });
      await page.locator('.changes-file-item', { hasText: 'logo.png' }).click();
      await page.getByText('Binary file', { exact: true }).waitFor();

      await page.locator('.view-tab', { hasText: 'Files' }).click();
      await page.getByText('Binary file: logo.png').waitFor();
      await page.locator('.changes-file-item', { hasText: 'new.cpp' }).click();
      await page.locator('.view-tab', { hasText: 'Files' }).click();
      await page.locator('#diff-view-content pre').waitFor();
      assert.equal(await page.locator('#diff-view-content pre').innerText(), 'int a;\n<img src=x onerror=alert(1)>\n');

      await page.locator('.view-tab', { hasText: 'Blame' }).click();
      await page.locator('.blame-line').first().waitFor();
      assert.deepEqual(await page.locator('.blame-hash').allInnerTexts(), [ROOT.hash.slice(0, 7), HEAD.hash.slice(0, 7)]);
      assert.equal(await page.locator('.blame-hash').first().getAttribute('title'), 'Open this commit');
      await screenshot(page, 'commit-blame-1400');

      await page.locator('#btn-verify-commit-signature').click();
      await page.locator('#commit-signature-status.signature-valid').waitFor();
      assert.equal(await page.locator('#commit-signature-status').innerText(), 'Signature verified\nGood signature from "Ada"');

      await page.locator('#btn-copy-sha').click();
      await page.getByText('SHA copied to clipboard').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), HEAD.hash);

      // The blame button opens the root commit.
      await page.locator('.blame-hash').first().click();
      await page.waitForFunction(() => document.getElementById('commit-info-parent').textContent === '(root commit)');
      assert.deepEqual((await calls(page, 'show_commit'))[0], { commitHash: ROOT.hash, expectedRepo: REPO });
      assert.deepEqual((await calls(page, 'get_diff')).at(-1).from, '');
      await page.locator('.view-tab', { hasText: 'Diff' }).click();
      assert.deepEqual(await page.locator('#changes-files .file-group-hdr').allInnerTexts(), ['Root\n1', 'src\n1']);
      await page.locator('#btn-verify-commit-signature').click();
      await page.locator('#commit-signature-status.signature-invalid').waitFor();
      assert.equal(await page.locator('#commit-signature-status').innerText(), 'Not verified\nno signature found');
    });
  });

  test('the uncommitted row opens the working directory with its staged and unstaged diffs', async () => {
    const status = [['src/app.cpp', 'wt_modified', 'file'], ['notes.md', 'index_added', 'file']];
    const working = {
      byArg: 'staged',
      replies: {
        true: { result: [{ path: 'notes.md', status: 'added', is_binary: false, additions: 1, deletions: 0, hunks: [
          { old_start: 0, new_start: 1, header: '@@ -0,0 +1 @@', lines: [{ line_type: 'add', content: 'hello\n', old_line_number: null, new_line_number: 1 }] }] }] },
        false: { result: [{ path: 'src/app.cpp', status: 'modified', is_binary: false, additions: 0, deletions: 1, hunks: [
          { old_start: 1, new_start: 1, header: '@@ -1 +0,0 @@', lines: [{ line_type: 'del', content: 'bye\n', old_line_number: 1, new_line_number: null }] }] }] },
      },
    };
    await session.run(app({ graph: { result: [HEAD, ROOT] }, status, fixtures: { ...fixtures, get_working_diff: working } }), async ({ page }) => {
      await openTab(page);
      const box = await page.locator('.graph-container').boundingBox();
      // The uncommitted node sits on HEAD's lane at y 70.
      await page.mouse.click(box.x + 170, box.y + 70);
      await page.locator('#main-content[data-view="diff"]').waitFor();
      assert.equal(await page.locator('#changes-hdr-title').innerText(), 'Working Directory');
      assert.equal(await page.locator('#changes-stats').innerText(), '1 staged • 1 unstaged');
      await page.getByText('UNSTAGED', { exact: true }).waitFor();
      assert.deepEqual(await page.locator('#diff-view-content .diff-line .code').allInnerTexts(), ['hello', 'bye']);
      assert.deepEqual((await calls(page, 'get_working_diff')).map((a) => a.staged), [true, false]);
      assert.ok(await page.locator('#commit-form').isVisible());
      await screenshot(page, 'working-directory-1400');
    });
  });

  test('failures show in place', async () => {
    const failing = {
      ...fixtures,
      get_blame: { error: 'File not found at commit' },
      read_file_at_commit: { error: "Path 'src/new.cpp' does not exist in the given tree" },
      verify_commit_signature: { error: 'Could not start Git: gone' },
    };
    await session.run(app({ graph: { result: [HEAD, ROOT] }, fixtures: failing }), async ({ page }) => {
      await openTab(page);
      await clickNode(page, 0);
      await page.locator('.changes-file-item', { hasText: 'new.cpp' }).click();
      await page.locator('.view-tab', { hasText: 'Files' }).click();
      await page.getByText("Failed to load file: Path 'src/new.cpp' does not exist in the given tree").waitFor();
      await page.locator('.view-tab', { hasText: 'Blame' }).click();
      await page.getByText('Could not load blame: File not found at commit').waitFor();
      assert.equal(await page.locator('.empty-state-sub').innerText(), 'File: src/new.cpp');
      await page.locator('#btn-verify-commit-signature').click();
      await page.getByText('Could not verify signature: Could not start Git: gone').waitFor();
    });
  });
});

describe('commit menu', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const MERGE = commit(0, { is_head: true, branches: ['main'], parents: [hashOf(1), hashOf(2)] });
  const commits = [MERGE, commit(1, { parents: [hashOf(2)] }), commit(2, { parents: [] })];
  const items = (page) => page.locator('#ctx-menu .ctx-item').allInnerTexts();
  const choose = (page, name) => page.locator('#ctx-menu .ctx-item', { hasText: name }).click();

  test('the HEAD commit has "Undo last commit" and no rebase item', async () => {
    await session.run(app({ graph: { result: commits }, fixtures: { reset_to_parent: { result: null } } }), async ({ page }) => {
      await openTab(page);
      await rightClickRow(page, 0);
      assert.deepEqual(await items(page), ['Cherry-pick', 'Revert', 'Create branch at this commit…',
        'Reset current branch to this commit…', 'Checkout commit', 'Create tag here', 'Undo last commit']);
      assert.equal(await page.locator('#ctx-menu .ctx-sep').count(), 1);
      assert.ok(await page.locator('#ctx-menu .ctx-item.danger', { hasText: 'Undo last commit' }).isVisible());
      await screenshot(page, 'commit-menu-head-1400');
      const asked = answerDialogs(page, [true]);
      await choose(page, 'Undo last commit');
      await page.getByText('Last commit undone (changes kept unstaged)').waitFor();
      assert.deepEqual(asked, ['Undo the last commit? Changes are kept in the working directory (mixed reset).']);
      assert.deepEqual((await calls(page, 'reset_to_parent'))[0], { n: 1, mode: 'mixed', expectedRepo: REPO });
    });
  });

  test('a merge asks for the mainline; out of range sends nothing', async () => {
    await session.run(app({ graph: { result: commits }, fixtures: { cherry_pick_commit: { result: null } } }), async ({ page }) => {
      await openTab(page);
      for (const answer of ['3', '0', 'first']) {
        const asked = answerDialogs(page, [answer]);
        await rightClickRow(page, 0);
        await choose(page, 'Cherry-pick');
        await page.getByText('Choose a parent number from 1 to 2.').waitFor();
        assert.deepEqual(asked, ['This is a merge commit. Select the mainline parent whose changes should be included:\n' +
          `1: ${hashOf(1).slice(0, 12)}\n2: ${hashOf(2).slice(0, 12)}`]);
        page.removeAllListeners('dialog');
        page.on('dialog', () => {});
      }
      assert.equal((await calls(page, 'cherry_pick_commit')).length, 0);
      page.removeAllListeners('dialog');
      const asked = answerDialogs(page, [' 2 ', true]);
      await rightClickRow(page, 0);
      await choose(page, 'Cherry-pick');
      await page.getByText(`Cherry-picked ${MERGE.hash.slice(0, 7)}`).waitFor();
      assert.equal(asked[1], `Cherry-pick commit ${MERGE.hash.slice(0, 7)} using mainline parent 2?`);
      assert.deepEqual((await calls(page, 'cherry_pick_commit'))[0], { commitHash: MERGE.hash, mainline: 2, expectedRepo: REPO });
    });
  });

  test('reset takes the mode in any case and refuses others', async () => {
    await session.run(app({ graph: { result: commits }, fixtures: { reset: { result: null } } }), async ({ page }) => {
      await openTab(page);
      let asked = answerDialogs(page, ['keep']);
      await rightClickRow(page, 1);
      await choose(page, 'Reset current branch');
      await page.getByText('Choose soft, mixed, or hard reset').waitFor();
      assert.match(asked[0], /^Reset modes: soft keeps changes staged/);
      assert.equal((await calls(page, 'reset')).length, 0);
      page.removeAllListeners('dialog');
      asked = answerDialogs(page, [' Hard ', true]);
      await rightClickRow(page, 1);
      await choose(page, 'Reset current branch');
      await page.getByText(`Reset current branch to ${hashOf(1).slice(0, 7)} (hard)`).waitFor();
      assert.match(asked[1], /^Hard reset moves HEAD and discards staged/);
      assert.deepEqual((await calls(page, 'reset'))[0], { commit: hashOf(1), mode: 'hard', expectedRepo: REPO });
    });
  });

  test('a revert that stops on a conflict opens the first conflicted file', async () => {
    const conflictStatus = [['src/app.cpp', 'conflict', 'file']];
    const fixtures = {
      revert_commit: { error: 'Revert stopped with conflicts in src/app.cpp; resolve them and continue' },
      get_conflict_contents: { result: { base: 'a\n', ours: 'b\n', theirs: 'c\n', has_base: true, has_ours: true, has_theirs: true, is_binary: false, truncated: false } },
    };
    await session.run(app({ graph: { result: commits }, fixtures }), async ({ page }) => {
      await openTab(page);
      await page.evaluate((s) => __fake.setFixture('get_status', { result: s }), conflictStatus);
      answerDialogs(page, [true]);
      await rightClickRow(page, 1);
      await choose(page, 'Revert');
      await page.locator('#main-content[data-view="conflict"]').waitFor();
      assert.equal(await page.locator('#conflict-file-name').innerText(), 'src/app.cpp');
      await page.waitForFunction(() => document.getElementById('conflict-ours').textContent === 'b\n');
      assert.equal(await page.locator('#conflict-theirs').textContent(), 'c\n');
      assert.deepEqual((await calls(page, 'get_conflict_contents'))[0], { path: 'src/app.cpp', expectedRepo: REPO });
      await noticeShown(page, /^Revert failed: Revert stopped with conflicts/);
      await screenshot(page, 'conflict-opened-1400');
    });
  });

  test('create tag here and create branch at this commit', async () => {
    const fixtures = { create_lightweight_tag: { error: "Tag 'v1' already exists" }, create_branch_at: { result: null }, get_branches: { result: [] } };
    await session.run(app({ graph: { result: commits }, fixtures }), async ({ page }) => {
      await openTab(page);
      let asked = answerDialogs(page, ['v1']);
      await rightClickRow(page, 2);
      await choose(page, 'Create tag here');
      await page.getByText("Tag failed: Tag 'v1' already exists").waitFor();
      assert.deepEqual(asked, [`Tag name (at ${hashOf(2).slice(0, 7)}):`]);
      assert.deepEqual((await calls(page, 'create_lightweight_tag'))[0], { name: 'v1', target: hashOf(2), expectedRepo: REPO });
      page.removeAllListeners('dialog');
      asked = answerDialogs(page, ['  topic  ']);
      await rightClickRow(page, 2);
      await choose(page, 'Create branch at this commit…');
      await page.getByText(`Created branch topic at ${hashOf(2).slice(0, 7)}`).waitFor();
      assert.deepEqual(asked, ['New branch name']);
      assert.deepEqual((await calls(page, 'create_branch_at'))[0], { branchName: 'topic', commitHash: hashOf(2), expectedRepo: REPO });
    });
  });
});
