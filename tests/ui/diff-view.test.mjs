// The working-tree diff view in Chromium against the fake bridge: file, hunk and line
// actions on both sides, renames, truncated and binary files, and new-file previews.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO } from './lib/fixtures.mjs';

const LONG = 'x'.repeat(130);
const line = (line_type, content, old_line_number, new_line_number) =>
  ({ line_type, content, old_line_number, new_line_number, staged: false });
const HUNK_A = {
  old_start: 1, old_lines: 2, new_start: 1, new_lines: 2, is_new_file: false, is_deleted_file: false,
  has_no_newline_marker: false, header: '@@ -1,2 +1,2 @@ <b>top</b>',
  lines: [line('context', 'const a = 1;\n', 1, 1), line('del', 'const b = 2;\n', 2, null), line('add', 'const b = 3;\n', null, 2)],
};
const HUNK_B = {
  old_start: 10, old_lines: 3, new_start: 10, new_lines: 3, is_new_file: false, is_deleted_file: false,
  has_no_newline_marker: false, header: '@@ -10,3 +10,3 @@',
  lines: [line('context', 'one\r\n', 10, 10), line('context', 'two\n', 11, 11), line('del', 'gone\n', 12, null),
    line('add', LONG + '\n', null, 12)],
};
const file = (path, status, hunks, extra = {}) => ({
  path, old_path: null, status, hunks, is_binary: false, additions: 2, deletions: 2, preview_truncated: false, ...extra,
});
const UNSTAGED = [
  file('src/app.js', 'modified', [HUNK_A, HUNK_B]),
  file('docs/new.md', 'renamed', [HUNK_A], { old_path: 'docs/old.md' }),
  file('big.txt', 'modified', [HUNK_A], { preview_truncated: true }),
  file('logo.png', 'modified', [], { is_binary: true, additions: 0, deletions: 0 }),
  file('notes.txt', 'untracked', [], { additions: 0, deletions: 0 }),
  file('last.txt', 'untracked', [], { additions: 0, deletions: 0 }),
  file('huge.log', 'untracked', [], { additions: 0, deletions: 0 }),
];
const STAGED = [
  file('src/app.js', 'modified', [{ ...HUNK_A, lines: HUNK_A.lines.map((l) => ({ ...l, staged: true })) }]),
  file('src/added.js', 'added', [{ ...HUNK_A, header: '@@ -0,0 +1,1 @@', is_new_file: true, lines: [line('add', 'new\n', null, 1)] }]),
];
const STATUS = [
  ['src/app.js', 'wt_modified', 'file'], ['docs/new.md', 'wt_renamed', 'file'], ['big.txt', 'wt_modified', 'file'],
  ['logo.png', 'wt_modified', 'file'], ['notes.txt', 'untracked', 'file'], ['last.txt', 'untracked', 'file'],
  ['huge.log', 'untracked', 'file'], ['src/app.js', 'index_modified', 'file'], ['src/added.js', 'index_added', 'file'],
];

const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const count = (page, cmd) => page.evaluate((c) => __fake.calls(c).length, cmd);
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const row = (page, list, name) => page.locator(`#${list} .file-item`, { has: page.locator('.file-name', { hasText: new RegExp(`^${escapeRe(name)}$`) }) });
const view = (page) => page.locator('#diff-view-content');
// The drawn file view as text lines: header buttons, notes, hunk headers with buttons, and lines.
const drawn = (page) => page.evaluate(() => [...document.querySelectorAll('#diff-view-content .diff-file > *')].flatMap((el) => {
  if (el.classList.contains('diff-file-hdr')) return [[...el.children].map((c) => c.textContent).join('|')];
  if (el.classList.contains('diff-note')) return ['note: ' + el.textContent];
  return [...el.children].map((c) => (c.classList.contains('hunk-hdr')
    ? [...c.querySelectorAll('.side-badge, .hunk-range, button')].map((b) => b.textContent).join('|')
    : `${c.className.replace('diff-line ', '')}|${c.querySelector('.ln').textContent}|${c.querySelector('.sign').textContent}|` +
      `${c.querySelector('.code').textContent}|${c.title}|${c.querySelector('.line-cb') ? 'box' : ''}`));
}));

describe('diff view with hunk and line actions', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ fixtures = {}, storage = {} } = {}) => ({
    ...withFakeBridge({
      fixtures: {
        get_status: { result: STATUS }, has_pending_rebase_recovery: { result: false },
        get_working_diff: { byArg: 'staged', replies: { true: { result: STAGED }, false: { result: UNSTAGED } } },
        read_file: {
          byArg: 'path',
          replies: {
            'notes.txt': { result: { content: 'a\nb\n', is_binary: false, truncated: false } },
            'last.txt': { result: { content: 'a\nb', is_binary: false, truncated: false } },
            'huge.log': { result: { content: 'x\n', is_binary: false, truncated: true } },
          },
        },
        stage_files: { result: null }, unstage_files: { result: null }, discard_changes: { result: null },
        stage_hunk: { result: null }, discard_hunk: { result: null }, stage_lines: { result: null }, discard_lines: { result: null },
        ...fixtures,
      },
    }),
    storage: { ...LOCAL_MODE, 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }]), ...storage },
  });
  async function open(page) {
    await appReady(page);
    await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
    await noticeShown(page, 'Loaded ruvo-demo');
  }
  async function show(page, list, name) {
    await row(page, list, name).click();
    await page.waitForFunction((n) => document.querySelector('#diff-view-content .diff-file .path')?.textContent.endsWith('/' + n) ||
      document.querySelector('#diff-view-content .diff-file .path')?.textContent === n, name);
  }
  // Waits for the reload after an action: a new status load and a new diff load.
  async function reloaded(page, before) {
    await page.waitForFunction((b) => __fake.calls('get_status').length > b.status && __fake.calls('get_working_diff').length > b.diff, before);
  }
  const counts = async (page) => ({ status: await count(page, 'get_status'), diff: await count(page, 'get_working_diff') });

  test('unstaged side: hunk, line and file actions send what was drawn and reload', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      await show(page, 'unstaged-list', 'app.js');
      assert.deepEqual(await drawn(page), [
        'modified|src/app.js|+2|-2|Stage AllDiscard All',
        'unstaged|@@ -1,2 +1,2 @@ <b>top</b>|Stage Hunk|Discard Hunk',
        'context|1| |const a = 1;||',
        'del line-selectable|2|−|const b = 2;|Click to stage this line|box',
        'add line-selectable|2|+|const b = 3;|Click to stage this line|box',
        'unstaged|@@ -10,3 +10,3 @@|Stage Hunk|Discard Hunk',
        'context|10| |one||', 'context|11| |two||',
        'del line-selectable|12|−|gone|Click to stage this line|box',
        `add line-selectable|12|+|${LONG}|Click to stage this line|box`,
      ]);
      await screenshot(page, 'diff-unstaged-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'diff-unstaged-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      // Stage Hunk: the hunk exactly as received.
      let before = await counts(page);
      await view(page).locator('.diff-hunk').nth(0).getByRole('button', { name: 'Stage Hunk' }).click();
      await reloaded(page, before);
      assert.deepEqual(await notice(page), { text: 'Hunk staged', error: false });
      assert.deepEqual(await sent(page, 'stage_hunk'), [{ path: 'src/app.js', hunk: HUNK_A, isStaged: false, expectedRepo: REPO }]);
      assert.deepEqual((await sent(page, 'get_working_diff')).at(-1), { staged: false, path: 'src/app.js', expectedRepo: REPO });

      // A deleted line: its index counts the context lines before it.
      before = await counts(page);
      await view(page).locator('.diff-hunk').nth(1).locator('.diff-line.del').click();
      await reloaded(page, before);
      assert.deepEqual(await notice(page), { text: 'Line staged', error: false });
      assert.deepEqual(await sent(page, 'stage_lines'), [{ path: 'src/app.js', hunk: HUNK_B, lineIndices: [2], isStaged: false, expectedRepo: REPO }]);

      // Right click: "Discard this line", asked with at most 100 characters of it.
      const asked = [];
      let answer = 'dismiss';
      page.on('dialog', async (dialog) => {
        asked.push(dialog.message());
        await (answer === 'accept' ? dialog.accept() : dialog.dismiss());
      });
      await view(page).locator('.diff-hunk').nth(1).locator('.diff-line.add').click({ button: 'right' });
      const item = page.locator('#ctx-menu .ctx-item');
      assert.deepEqual(await item.evaluateAll((els) => els.map((e) => [e.textContent, e.className])), [['Discard this line', 'ctx-item danger']]);
      answer = 'accept';
      before = await counts(page);
      await item.click();
      await reloaded(page, before);
      assert.deepEqual(asked, ['Discard this line from the working tree?\n\n' + 'x'.repeat(100)]);
      assert.deepEqual(await sent(page, 'discard_lines'), [{ path: 'src/app.js', hunk: HUNK_B, lineIndices: [3], expectedRepo: REPO }]);
      assert.deepEqual(await notice(page), { text: 'Line discarded', error: false });

      // Discard Hunk declined: nothing is sent.
      answer = 'dismiss';
      await view(page).locator('.diff-hunk').nth(0).getByRole('button', { name: 'Discard Hunk' }).click();
      assert.equal(asked.at(-1), 'Discard changes in this hunk? This cannot be undone.');
      assert.equal(await count(page, 'discard_hunk'), 0);

      // A refusal because the file changed: its sentence, then a reload.
      const mismatch = "Content mismatch at line 2. Expected 'const b = 2;\n', found 'b'. The file may have changed since the diff was generated.";
      await page.evaluate((m) => __fake.setFixture('stage_hunk', { error: m }), mismatch);
      before = await counts(page);
      await view(page).locator('.diff-hunk').nth(1).getByRole('button', { name: 'Stage Hunk' }).click();
      await reloaded(page, before);
      assert.deepEqual(await notice(page), { text: 'Failed to stage hunk: ' + mismatch, error: true });

      // File actions.
      before = await counts(page);
      await view(page).getByRole('button', { name: 'Stage All' }).click();
      await reloaded(page, before);
      assert.deepEqual(await notice(page), { text: 'All changes staged', error: false });
      assert.deepEqual((await sent(page, 'stage_files')).at(-1), { paths: ['src/app.js'], expectedRepo: REPO });
      answer = 'accept';
      before = await counts(page);
      await view(page).getByRole('button', { name: 'Discard All' }).click();
      await reloaded(page, before);
      assert.equal(asked.at(-1), 'Discard all changes in "src/app.js"? This cannot be undone.');
      assert.deepEqual(await notice(page), { text: 'Discarded: app.js', error: false });
    });
  });

  test('staged side: Unstage Hunk and lines, no discards; a new file unstages whole', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      await show(page, 'staged-list', 'app.js');
      assert.deepEqual((await drawn(page)).slice(0, 3), [
        'modified|src/app.js|+2|-2|Stage AllUnstage All',
        'staged|@@ -1,2 +1,2 @@ <b>top</b>|Unstage Hunk',
        'context|1| |const a = 1;||',
      ]);
      const del = view(page).locator('.diff-line.del');
      assert.equal(await del.getAttribute('title'), 'Click to unstage this line');
      assert.ok(await del.evaluate((el) => el.classList.contains('staged')));
      await del.click({ button: 'right' });
      assert.ok(await page.locator('#ctx-menu').isHidden(), 'no discard on the staged side');
      await screenshot(page, 'diff-staged-1400');

      let before = await counts(page);
      await view(page).getByRole('button', { name: 'Unstage Hunk' }).click();
      await reloaded(page, before);
      assert.deepEqual(await notice(page), { text: 'Hunk unstaged', error: false });
      assert.equal((await sent(page, 'stage_hunk'))[0].isStaged, true);
      assert.equal((await sent(page, 'get_working_diff')).at(-1).staged, true);
      before = await counts(page);
      await view(page).locator('.diff-line.add .line-cb').click();
      await reloaded(page, before);
      assert.deepEqual(await notice(page), { text: 'Line unstaged', error: false });
      assert.deepEqual((await sent(page, 'stage_lines'))[0].lineIndices, [2]);

      await show(page, 'staged-list', 'added.js');
      await view(page).getByText('src/added.js').waitFor();
      assert.deepEqual((await drawn(page)).slice(0, 2), ['added|src/added.js|+2|-2|Unstage File', 'staged|@@ -0,0 +1,1 @@']);
      before = await counts(page);
      await view(page).getByRole('button', { name: 'Unstage File' }).click();
      await reloaded(page, before);
      assert.deepEqual(await notice(page), { text: 'All changes unstaged', error: false });
      assert.deepEqual(await sent(page, 'unstage_files'), [{ paths: ['src/added.js'], expectedRepo: REPO }]);
    });
  });

  test('renames, truncated and binary diffs and new-file previews', async () => {
    const partialNote = 'note: Partial actions are unavailable for this renamed change. Use the file actions above or the Changes list.';
    const truncatedNote = 'note: Diff preview is truncated; line and hunk actions are disabled. Use the file actions above to operate on the complete file.';
    const plain = (content, n) => `add|${n}|+|${content}||`;
    const boxed = (content, n) => `add line-selectable|${n}|+|${content}|Click to stage this line|box`;
    // [file, drawn lines]
    const cases = [
      ['new.md', ['renamed|docs/new.md|+2|-2|Stage AllDiscard All', partialNote, 'unstaged|@@ -1,2 +1,2 @@ <b>top</b>',
        'context|1| |const a = 1;||', 'del|2|−|const b = 2;||', plain('const b = 3;', 2)]],
      ['big.txt', ['modified|big.txt|+2|-2|Stage AllDiscard All', truncatedNote, 'unstaged|@@ -1,2 +1,2 @@ <b>top</b>',
        'context|1| |const a = 1;||', 'del|2|−|const b = 2;||', plain('const b = 3;', 2)]],
      ['logo.png', ['modified|logo.png|Binary file']],
      ['notes.txt', ['untracked|notes.txt|Stage FileDiscard', 'unstaged|@@ -0,0 +1,2 @@', boxed('a', 1), boxed('b', 2)]],
      ['last.txt', ['untracked|last.txt|Stage FileDiscard', 'unstaged|@@ -0,0 +1,2 @@', boxed('a', 1), boxed('b', 2)]],
      ['huge.log', ['untracked|huge.log|Stage FileDiscard', truncatedNote,
        'note: File preview is truncated; use Stage File to stage the complete file.']],
    ];
    await session.run(start({ storage: { 'ruvo-settings': JSON.stringify({ confirmDiscard: false }) } }), async ({ page }) => {
      await open(page);
      for (const [name, expected] of cases) {
        await show(page, 'unstaged-list', name);
        assert.deepEqual(await drawn(page), expected, name);
      }
      assert.deepEqual(await sent(page, 'read_file'), ['notes.txt', 'last.txt', 'huge.log'].map((path) => ({ path, expectedRepo: REPO })));

      // A rename is staged on both paths.
      await show(page, 'unstaged-list', 'new.md');
      let before = await counts(page);
      await view(page).getByRole('button', { name: 'Stage All' }).click();
      await reloaded(page, before);
      assert.deepEqual((await sent(page, 'stage_files')).at(-1), { paths: ['docs/old.md', 'docs/new.md'], expectedRepo: REPO });

      // The preview's lines keep their ends; the last one of "a\nb" has none.
      await show(page, 'unstaged-list', 'last.txt');
      await view(page).locator('.diff-line.add').first().waitFor();
      before = await counts(page);
      await view(page).locator('.diff-line.add').nth(1).click();
      await reloaded(page, before);
      const [lines] = await sent(page, 'stage_lines');
      assert.deepEqual(lines, {
        path: 'last.txt', lineIndices: [1], isStaged: false, expectedRepo: REPO,
        hunk: { old_start: 0, old_lines: 0, new_start: 1, new_lines: 2, header: '@@ -0,0 +1,2 @@', lines: [
          { line_type: 'add', content: 'a\n', old_line_number: null, new_line_number: 1 },
          { line_type: 'add', content: 'b', old_line_number: null, new_line_number: 2 }] },
      });
      assert.deepEqual(await notice(page), { text: 'Line staged', error: false });

      // With confirmDiscard off a discard asks nothing (an unexpected dialog fails the test).
      await show(page, 'unstaged-list', 'notes.txt');
      await view(page).locator('.diff-line.add').first().waitFor();
      before = await counts(page);
      await view(page).getByRole('button', { name: 'Discard', exact: true }).click();
      await reloaded(page, before);
      assert.deepEqual((await sent(page, 'discard_changes')).at(-1), { paths: ['notes.txt'], expectedRepo: REPO });
      assert.deepEqual(await notice(page), { text: 'Discarded: notes.txt', error: false });
      await screenshot(page, 'diff-new-file-1400');
    });
  });
});
