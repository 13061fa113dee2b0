// The conflict editor against the fake bridge, in Chromium: loading the editor, the
// side buttons, Mark Resolved, resolving binary and large conflicts, continue and abort.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO, OTHER_REPO } from './lib/fixtures.mjs';

const OPENS = {
  byArg: 'path',
  replies: {
    [REPO]: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
    [OTHER_REPO]: { result: { path: OTHER_REPO, name: 'other-project', git_branch: 'main' } },
  },
};
const TEXT = 'src/app.cpp';
const BIN = 'assets/logo.png';
const HOSTILE = '<img src=x onerror=alert(1)>';
const WORKTREE = `int a;\r\n<<<<<<< ours\r\n${HOSTILE}\r\n=======\r\ntheirs\r\n>>>>>>> theirs\r\n`;
const record = (over = {}) => ({
  base: 'base\n', ours: 'ours\n', theirs: 'theirs\n', has_base: true, has_ours: true, has_theirs: true,
  is_binary: false, truncated: false, ...over,
});
const BINARY = record({ base: '', ours: '', theirs: '', is_binary: true });
const ABORT_QUESTION = 'Abort the in-progress Git operation? This discards conflict resolutions. Git attempts to restore '
  + 'the recorded pre-operation state for merge, rebase, cherry-pick, and revert, but may not reconstruct local '
  + 'changes that existed before the operation. For conflicts without Git operation metadata (such as stash-apply '
  + 'conflicts), RUVO Vevudo must hard-reset tracked files to HEAD, which discards all tracked staged and '
  + 'unstaged changes and may remove untracked files that block the reset.';

const status = (...paths) => ({ result: paths.map((p) => [p, 'conflict', 'file']) });

function app({ conflicts = [TEXT], records = { [TEXT]: { result: record() } }, fixtures = {} } = {}) {
  return {
    ...withFakeBridge({
      fixtures: {
        initialize_project: OPENS,
        get_status: status(...conflicts),
        has_pending_rebase_recovery: { result: false },
        get_commit_graph: { result: [] },
        get_conflict_contents: { byArg: 'path', replies: records },
        read_file: { result: { path: TEXT, content: WORKTREE, language: 'cpp', line_count: 6, is_binary: false, truncated: false } },
        write_file: { result: null },
        stage_files: { result: null },
        resolve_conflict_side: { result: null },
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
  await page.locator('.tb-repo-item', { hasText: name }).click();
  await noticeShown(page, `Loaded ${name}`);
}

// Opens the app and the conflict editor on `path` by clicking its row in the conflict list.
async function openConflict(page, path = TEXT) {
  await appReady(page);
  await openTab(page);
  await page.locator('#conflicts-list .file-item', { hasText: path }).click();
  await page.locator('#main-content[data-view="conflict"]').waitFor();
  await page.waitForFunction(() => __fake.calls('get_conflict_contents').length > 0);
}

const calls = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const notice = (page) => page.locator('#sb-message').innerText();
const editor = (page) => page.locator('#conflict-result');
const view = (page) => page.locator('#main-content').getAttribute('data-view');
const paneText = (page, id) => page.locator('#' + id).textContent();

// Answers the page's next dialogs in order (true accepts, false declines) and records their questions.
function answerDialogs(page, answers) {
  const asked = [];
  page.removeAllListeners('dialog');
  page.on('dialog', async (dialog) => {
    asked.push(dialog.message());
    if (answers.shift()) await dialog.accept();
    else await dialog.dismiss();
  });
  return asked;
}

describe('conflict editor: text conflicts', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('the editor holds the worktree file as text; Mark Resolved writes it unchanged, stages it and goes back', async () => {
    await session.run(app(), async ({ page }) => {
      await openConflict(page);
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      assert.equal(await editor(page).inputValue(), WORKTREE.replace(/\r\n/g, '\n'));
      assert.equal(await page.locator('#view-conflict img').count(), 0, 'file text is never markup');
      assert.equal(await paneText(page, 'conflict-base'), 'base\n');
      assert.equal(await page.locator('#btn-accept-base').innerText(), 'Accept Base');
      assert.equal(await page.locator('#btn-accept-base').getAttribute('title'), 'Use the common ancestor version of this file');
      assert.deepEqual((await calls(page, 'read_file'))[0], { path: TEXT, expectedRepo: REPO });
      await screenshot(page, 'conflict-text-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'conflict-text-1000');
      await page.setViewportSize({ width: 1400, height: 900 });
      const statusLoads = (await calls(page, 'get_status')).length;
      await page.locator('#btn-mark-resolved').click();
      await page.getByText(`Resolved: ${TEXT}`).waitFor();
      assert.deepEqual(await calls(page, 'write_file'), [{ path: TEXT, content: WORKTREE, expectedRepo: REPO }]);
      assert.deepEqual(await calls(page, 'stage_files'), [{ paths: [TEXT], expectedRepo: REPO }]);
      assert.equal(await view(page), 'graph');
      await page.waitForFunction((n) => __fake.calls('get_status').length > n, statusLoads);
    });
  });

  test('typed text is sent as typed, with the file\'s CR LF line breaks kept', async () => {
    await session.run(app(), async ({ page }) => {
      await openConflict(page);
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await editor(page).fill('');
      await editor(page).pressSequentially('resolved');
      await editor(page).press('Enter');
      await editor(page).pressSequentially('  two ');
      await page.locator('#btn-mark-resolved').click();
      await page.getByText(`Resolved: ${TEXT}`).waitFor();
      assert.deepEqual((await calls(page, 'write_file'))[0].content, 'resolved\r\n  two ');
    });
  });

  // [what, record, clicks, the editor afterwards, Mark Resolved's command and arguments]
  const ACCEPTS = [
    ['Accept Both joins ours and theirs', record({ ours: 'a\n\n', theirs: 'b' }), ['#btn-accept-both'], 'a\nb\n',
      ['write_file', { path: TEXT, content: 'a\nb\n', expectedRepo: REPO }]],
    ['Accept Theirs takes the incoming text', record(), ['#btn-accept-theirs'], 'theirs\n',
      ['write_file', { path: TEXT, content: 'theirs\n', expectedRepo: REPO }]],
    ['ours deleted the file: Accept Ours resolves by deletion', record({ ours: '', has_ours: false }), ['#btn-accept-ours'],
      'The selected side deletes this file. Choose Mark Resolved to remove it.',
      ['resolve_conflict_side', { path: TEXT, side: 'ours', expectedRepo: REPO }]],
    ['no common ancestor: Delete (Empty Base)', record({ base: '', has_base: false }), ['#btn-accept-base'],
      'The selected side deletes this file. Choose Mark Resolved to remove it.',
      ['resolve_conflict_side', { path: TEXT, side: 'base', expectedRepo: REPO }]],
    ['a side chosen after a deletion clears it', record({ ours: '', has_ours: false }), ['#btn-accept-ours', '#btn-accept-theirs'],
      'theirs\n', ['write_file', { path: TEXT, content: 'theirs\n', expectedRepo: REPO }]],
  ];
  for (const [what, rec, clicks, shown, [command, args]] of ACCEPTS) {
    test(what, async () => {
      await session.run(app({ records: { [TEXT]: { result: rec } } }), async ({ page }) => {
        await openConflict(page);
        await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
        if (rec.has_base === false) {
          assert.equal(await page.locator('#btn-accept-base').innerText(), 'Delete (Empty Base)');
          assert.equal(await page.locator('#btn-accept-base').getAttribute('title'),
            'The common ancestor has no version of this file; choosing Base deletes it');
          assert.equal(await paneText(page, 'conflict-base'), '(no common ancestor version)');
        }
        for (const selector of clicks) await page.locator(selector).click();
        assert.equal(await editor(page).inputValue(), shown);
        assert.ok(await page.locator('#btn-mark-resolved').isEnabled());
        await page.locator('#btn-mark-resolved').click();
        await page.getByText(`Resolved: ${TEXT}`).waitFor();
        assert.deepEqual(await calls(page, command), [args]);
        const other = command === 'write_file' ? 'resolve_conflict_side' : 'write_file';
        assert.deepEqual(await calls(page, other), [], `no ${other}`);
      });
    });
  }

  // [what, read_file reply, the editor's text, editor enabled, Mark Resolved enabled]
  const READS = [
    ['a file over the read limit', { result: { path: TEXT, content: 'x\n', line_count: 1000, is_binary: false, truncated: true } },
      'This conflict file exceeds the safe editor preview limit. Choose Accept Ours, Accept Base, or Accept Theirs to resolve it '
      + 'without truncating its contents.', false, false],
    ['a failed read', { error: 'Permission denied' },
      'Could not load the current worktree contents. Choose a side, or enter the complete resolved content to enable Mark Resolved.',
      true, false],
  ];
  for (const [what, reply, text, editable, markable] of READS) {
    test(`the editor after ${what}`, async () => {
      await session.run(app({ fixtures: { read_file: reply } }), async ({ page }) => {
        await openConflict(page);
        await page.waitForFunction((t) => document.getElementById('conflict-result').value === t, text);
        assert.equal(await editor(page).isEnabled(), editable);
        assert.equal(await page.locator('#btn-mark-resolved').isEnabled(), markable);
        if (editable) {
          await editor(page).fill('whole file\n');
          assert.ok(await page.locator('#btn-mark-resolved').isEnabled(), 'typing enables Mark Resolved');
        }
      });
    });
  }

  test('no record: the base pane says so and nothing can be resolved', async () => {
    await session.run(app({ records: { [TEXT]: { error: 'Conflict stages could not be read' } } }), async ({ page }) => {
      await openConflict(page);
      await page.waitForFunction(() => document.getElementById('conflict-base').textContent
        === 'Conflict data could not be loaded. Return to the file list and retry.');
      for (const id of ['btn-accept-ours', 'btn-accept-base', 'btn-accept-theirs', 'btn-accept-both', 'btn-mark-resolved', 'conflict-result']) {
        assert.ok(await page.locator('#' + id).isDisabled(), id);
      }
      assert.equal(await editor(page).inputValue(), '');
    });
  });

  test('Mark Resolved shows progress; a failed write says why, stages nothing and keeps the editor', async () => {
    await session.run(app({ fixtures: { write_file: { error: 'Disk full' } } }), async ({ page }) => {
      await openConflict(page);
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.evaluate(() => __fake.hold('write_file'));
      await page.locator('#btn-mark-resolved').click();
      await page.waitForFunction(() => __fake.pending('write_file') === 1);
      assert.equal(await page.locator('#sb-progress-text').innerText(), 'Marking resolved…');
      await page.evaluate(() => __fake.releaseAll('write_file'));
      await page.getByText('Failed to mark resolved: Disk full').waitFor();
      assert.deepEqual(await calls(page, 'stage_files'), []);
      assert.equal(await view(page), 'conflict');
      assert.equal(await editor(page).inputValue(), WORKTREE.replace(/\r\n/g, '\n'));
      await page.locator('#sb-progress').waitFor({ state: 'hidden' });
    });
  });

  test('a tab switch during Mark Resolved skips its remaining steps', async () => {
    await session.run(app(), async ({ page }) => {
      await openConflict(page);
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.evaluate(() => __fake.hold('write_file'));
      await page.locator('#btn-mark-resolved').click();
      await page.waitForFunction(() => __fake.pending('write_file') === 1);
      await page.getByRole('tab', { name: 'other-project', exact: true }).click();
      await page.waitForFunction(() => S.repo === '/home/dev/src/other-project');
      await page.evaluate(() => __fake.releaseAll('write_file'));
      await page.evaluate(() => __fake.settled());
      assert.deepEqual(await calls(page, 'stage_files'), []);
      assert.doesNotMatch(await notice(page), /Resolved/);
    });
  });

  test('openFirstConflict for another repository does nothing', async () => {
    await session.run(app(), async ({ page }) => {
      await appReady(page);
      await openTab(page);
      const before = (await calls(page, 'get_status')).length;
      await page.evaluate((other) => callAction('openFirstConflict', other), OTHER_REPO);
      assert.equal((await calls(page, 'get_status')).length, before);
      assert.equal(await view(page), 'graph');
      await page.evaluate(() => callAction('openFirstConflict'));
      await page.locator('#main-content[data-view="conflict"]').waitFor();
      assert.equal(await page.locator('#conflict-file-name').innerText(), TEXT);
    });
  });
});

describe('conflict editor: binary and large conflicts', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('binary: nothing is shown as text; a side asks, resolves and opens the next conflict, then the graph', async () => {
    const records = { [BIN]: { result: BINARY }, [TEXT]: { result: record() } };
    await session.run(app({ conflicts: [BIN, TEXT], records }), async ({ page }) => {
      await openConflict(page, BIN);
      await page.waitForFunction(() => document.getElementById('conflict-base').textContent
        === 'Binary conflict: use the side buttons to preserve the selected blob exactly.');
      assert.equal(await paneText(page, 'conflict-ours'), 'Binary content is not rendered as text.');
      assert.equal(await paneText(page, 'conflict-theirs'), 'Binary content is not rendered as text.');
      assert.equal(await editor(page).inputValue(), 'Choose Accept Ours, Accept Base, or Accept Theirs to resolve this binary conflict.');
      for (const id of ['conflict-result', 'btn-accept-both', 'btn-mark-resolved']) assert.ok(await page.locator('#' + id).isDisabled(), id);
      assert.deepEqual(await calls(page, 'read_file'), []);
      await screenshot(page, 'conflict-binary-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'conflict-binary-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      let asked = answerDialogs(page, [false]);
      await page.locator('#btn-accept-ours').click();
      assert.deepEqual(asked, [`Resolve binary conflict ${BIN} by taking the ours version?`]);
      assert.deepEqual(await calls(page, 'resolve_conflict_side'), []);

      asked = answerDialogs(page, [true]);
      await page.evaluate((s) => __fake.setFixture('get_status', s), status(TEXT));
      await page.locator('#btn-accept-theirs').click();
      await page.getByText(`Resolved: ${BIN} (theirs)`).waitFor();
      assert.deepEqual(await calls(page, 'resolve_conflict_side'), [{ path: BIN, side: 'theirs', expectedRepo: REPO }]);
      await page.waitForFunction((p) => document.getElementById('conflict-file-name').textContent === p, TEXT);
      assert.equal(await view(page), 'conflict');

      answerDialogs(page, [true]);
      await page.evaluate((s) => __fake.setFixture('get_status', s), status());
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.locator('#btn-mark-resolved').click();
      await page.getByText(`Resolved: ${TEXT}`).waitFor();
      assert.equal(await view(page), 'graph');
    });
  });

  test('a truncated record: previews only, Accept Both off, each side asks for the complete version', async () => {
    const big = record({ ours: 'o'.repeat(50), theirs: 't'.repeat(50), truncated: true });
    await session.run(app({ records: { [TEXT]: { result: big } } }), async ({ page }) => {
      await openConflict(page);
      await page.waitForFunction(() => document.getElementById('conflict-base').textContent.startsWith('This text conflict'));
      assert.equal(await paneText(page, 'conflict-base'), 'This text conflict exceeds the safe preview limit. The panes show '
        + 'previews only; choose a side to preserve its complete file contents.');
      assert.equal(await editor(page).inputValue(), 'Choose Accept Ours, Accept Base, or Accept Theirs to resolve this large '
        + 'conflict without truncating its contents.');
      for (const id of ['conflict-result', 'btn-accept-both', 'btn-mark-resolved']) assert.ok(await page.locator('#' + id).isDisabled(), id);
      const asked = answerDialogs(page, [true]);
      await page.evaluate((s) => __fake.setFixture('get_status', s), status());
      await page.locator('#btn-accept-ours').click();
      await page.getByText(`Resolved: ${TEXT} (ours)`).waitFor();
      assert.deepEqual(asked, [`Resolve large conflict ${TEXT} by taking the complete ours version? The preview is truncated, `
        + 'but Git will preserve the full file from its index stage.']);
      // The notice shows while the status reloads; the graph follows once it has.
      await page.locator('#main-content[data-view="graph"]').waitFor({ state: 'attached' });
    });
  });

  test('a binary conflict without a base asks about deleting; a failed resolution says why', async () => {
    const rec = record({ base: '', ours: '', theirs: '', is_binary: true, has_base: false });
    const fixtures = { resolve_conflict_side: { error: 'The index changed; reload the conflict' } };
    await session.run(app({ records: { [TEXT]: { result: rec } }, fixtures }), async ({ page }) => {
      await openConflict(page);
      await page.waitForFunction(() => document.getElementById('btn-accept-base').textContent === 'Delete (Empty Base)');
      const asked = answerDialogs(page, [true]);
      await page.locator('#btn-accept-base').click();
      await page.getByText('Failed to resolve conflict side: The index changed; reload the conflict').waitFor();
      assert.deepEqual(asked, [`The common ancestor did not contain ${TEXT}. Accepting Base will delete this file. Continue?`]);
      assert.equal(await view(page), 'conflict');
    });
  });
});

describe('conflict editor: continue and abort', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('abort asks, shows progress, goes back to the graph with the summary and refreshes', async () => {
    const summary = 'Aborted merge and restored the pre-operation state';
    await session.run(app({ fixtures: { abort_conflict_operation: { result: summary } } }), async ({ page }) => {
      await openConflict(page);
      let asked = answerDialogs(page, [false]);
      await page.locator('#btn-abort-conflict-operation').click();
      assert.deepEqual(asked, [ABORT_QUESTION]);
      assert.deepEqual(await calls(page, 'abort_conflict_operation'), []);

      asked = answerDialogs(page, [true]);
      await page.evaluate(() => __fake.hold('abort_conflict_operation'));
      await page.locator('#btn-abort-conflict-operation').click();
      await page.waitForFunction(() => __fake.pending('abort_conflict_operation') === 1);
      assert.equal(await page.locator('#sb-progress-text').innerText(), 'Aborting Git operation...');
      const graphs = (await calls(page, 'get_commit_graph')).length;
      await page.evaluate((s) => __fake.setFixture('get_status', s), status());
      await page.evaluate(() => __fake.releaseAll('abort_conflict_operation'));
      await page.getByText(summary).waitFor();
      assert.equal(await view(page), 'graph');
      assert.deepEqual(await calls(page, 'abort_conflict_operation'), [{ expectedRepo: REPO }]);
      await page.waitForFunction((n) => __fake.calls('get_commit_graph').length > n, graphs);
      await page.locator('#sb-progress').waitFor({ state: 'hidden' });
    });
  });

  test('continue: the next conflict or the graph, then the summary', async () => {
    const summary = 'Continued the cherry-pick';
    await session.run(app({ fixtures: { continue_conflict_operation: { result: summary } } }), async ({ page }) => {
      await openConflict(page);
      await page.evaluate(() => __fake.hold('continue_conflict_operation'));
      await page.locator('#btn-continue-conflict-operation').click();
      await page.waitForFunction(() => __fake.pending('continue_conflict_operation') === 1);
      assert.equal(await page.locator('#sb-progress-text').innerText(), 'Continuing Git operation...');
      await page.evaluate((s) => __fake.setFixture('get_status', s), status('next.txt'));
      await page.evaluate(() => __fake.releaseAll('continue_conflict_operation'));
      await page.getByText(summary).waitFor();
      assert.equal(await view(page), 'conflict');
      assert.equal(await page.locator('#conflict-file-name').innerText(), 'next.txt');

      await page.evaluate((s) => __fake.setFixture('get_status', s), status());
      await page.evaluate(() => __fake.clearCalls());
      await page.locator('#btn-continue-conflict-operation').click();
      await page.waitForFunction(() => __fake.calls('continue_conflict_operation').length === 1);
      await page.waitForFunction(() => document.getElementById('main-content').dataset.view === 'graph');
      await noticeShown(page, summary);
    });
  });

  // [button, command, its error, the sentence shown]
  const FAILURES = [
    ['#btn-continue-conflict-operation', 'continue_conflict_operation', 'There are still unresolved conflicts',
      'Could not continue Git operation: There are still unresolved conflicts'],
    ['#btn-abort-conflict-operation', 'abort_conflict_operation', 'No operation is in progress',
      'Could not abort Git operation: No operation is in progress'],
  ];
  for (const [button, command, error, shown] of FAILURES) {
    test(`${command} failing keeps the editor and says why`, async () => {
      await session.run(app({ fixtures: { [command]: { error } } }), async ({ page }) => {
        await openConflict(page);
        answerDialogs(page, [true]);
        const loads = (await calls(page, 'get_status')).length;
        await page.locator(button).click();
        await page.getByText(shown).waitFor();
        assert.equal(await view(page), 'conflict');
        if (command === 'continue_conflict_operation') {
          await page.waitForFunction((n) => __fake.calls('get_status').length > n, loads);
        }
        await page.locator('#sb-progress').waitFor({ state: 'hidden' });
      });
    });
  }

  test('the recovery notice\'s buttons continue and abort', async () => {
    const fixtures = {
      has_pending_rebase_recovery: { result: true },
      continue_conflict_operation: { result: 'Continued the rebase' },
      abort_conflict_operation: { result: 'Aborted rebase and restored the original branch' },
    };
    await session.run(app({ conflicts: [], fixtures }), async ({ page }) => {
      await appReady(page);
      await openTab(page);
      await page.locator('#btn-recovery-continue').click();
      await page.getByText('Continued the rebase').waitFor();
      const asked = answerDialogs(page, [true]);
      await page.locator('#btn-recovery-abort').click();
      await page.getByText('Aborted rebase and restored the original branch').waitFor();
      assert.deepEqual(asked, [ABORT_QUESTION]);
      assert.equal(await view(page), 'graph');
    });
  });
});

// The page opens a conflict by itself once a command and the refresh after it are done; by then the user may have
// opened one from the list and typed in it.
describe('conflict editor: a conflict the user opened while the page refreshed', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const typed = 'mine\n';
  const branch = (name, isHead) => ({
    name, full_name: `refs/heads/${name}`, is_remote: false, is_head: isHead, upstream: null, ahead: 0, behind: 0,
    sync_error: null, last_commit: 'Work',
  });

  // Opens `path` from the conflict list (once its row is drawn) and types into its editor.
  async function openAndType(page, path) {
    await page.locator('#conflicts-list .file-item', { hasText: path }).click();
    await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
    await editor(page).fill(typed);
  }

  test('a merge stopped at conflicts does not reopen the conflict over what the user typed', async () => {
    const fixtures = {
      get_status: status(),
      get_branches: { result: [branch('main', true), branch('topic', false)] },
      merge_branch: { error: 'Merge produced conflicts: resolve them and commit, or use Abort operation to reset to HEAD' },
    };
    await session.run(app({ fixtures }), async ({ page }) => {
      await appReady(page);
      await openTab(page);
      await page.evaluate((s) => __fake.setFixture('get_status', s), status(TEXT));
      // The refresh after the merge waits for the branches: the conflict list is drawn, the refresh not done.
      await page.evaluate(() => __fake.hold('get_branches'));
      page.once('dialog', (dialog) => dialog.accept('ff'));
      await page.locator('#local-branches .branch-item', { hasText: 'topic' }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Merge into current' }).click();
      await openAndType(page, TEXT);

      const loads = (await calls(page, 'get_status')).length;
      await page.evaluate(() => __fake.releaseAll('get_branches'));
      // The page's own look for the first conflict reloads the status, then leaves the user's conflict as it is.
      await page.waitForFunction((n) => __fake.calls('get_status').length > n, loads);
      await page.evaluate(() => __fake.settled());
      assert.equal(await editor(page).inputValue(), typed);
      assert.deepEqual(await calls(page, 'get_conflict_contents'), [{ path: TEXT, expectedRepo: REPO }]);
      assert.equal((await calls(page, 'read_file')).length, 1);
      await page.locator('#btn-mark-resolved').click();
      await page.getByText(`Resolved: ${TEXT}`).waitFor();
      // The worktree file has CR LF line breaks, which the typed text gets back.
      assert.deepEqual(await calls(page, 'write_file'), [{ path: TEXT, content: 'mine\r\n', expectedRepo: REPO }]);
    });
  });

  test('Continue leaves the next conflict the user opened during its refresh, and what they typed', async () => {
    const summary = 'Continued the rebase';
    const records = { [TEXT]: { result: record() }, 'next.txt': { result: record() } };
    await session.run(app({ records, fixtures: { continue_conflict_operation: { result: summary } } }), async ({ page }) => {
      await openConflict(page);
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.evaluate((s) => __fake.setFixture('get_status', s), status('next.txt'));
      // The refresh after Continue waits for the history: the conflict list is drawn, the refresh not done.
      await page.evaluate(() => { __fake.hold('get_commit_graph'); __fake.clearCalls(); });
      await page.locator('#btn-continue-conflict-operation').click();
      await openAndType(page, 'next.txt');

      await page.evaluate(() => __fake.releaseAll('get_commit_graph'));
      await noticeShown(page, summary);
      await page.evaluate(() => __fake.settled());
      assert.equal(await view(page), 'conflict');
      assert.equal(await page.locator('#conflict-file-name').innerText(), 'next.txt');
      assert.equal(await editor(page).inputValue(), typed);
      assert.deepEqual(await calls(page, 'get_conflict_contents'), [{ path: 'next.txt', expectedRepo: REPO }]);
      assert.ok(await page.locator('#btn-mark-resolved').isEnabled());
    });
  });

  test('of two openings whose records come back in reverse order, only the newer one fills the editor', async () => {
    await session.run(app(), async ({ page }) => {
      await appReady(page);
      await openTab(page);
      await page.evaluate(() => __fake.hold('get_conflict_contents'));
      const row = page.locator('#conflicts-list .file-item', { hasText: TEXT });
      await row.click();
      await row.click();
      await page.waitForFunction(() => __fake.pending('get_conflict_contents') === 2);
      await page.evaluate(() => __fake.release('get_conflict_contents', 1));
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await editor(page).fill(typed);

      await page.evaluate(() => __fake.releaseAll('get_conflict_contents'));
      await page.evaluate(() => __fake.settled());
      assert.equal(await editor(page).inputValue(), typed);
      assert.ok(await page.locator('#btn-mark-resolved').isEnabled());
      assert.equal((await calls(page, 'read_file')).length, 1);
    });
  });
});
