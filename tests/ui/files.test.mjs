// The Files panel, the file preview and Search in Files in Chromium against the fake
// bridge: lazy folder loads, reloads that keep folders open, stale replies, previews
// and the search dialog's debounce, follow-up search and repository binding.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO, OTHER_REPO, HOSTILE_BRANCH } from './lib/fixtures.mjs';

const HOSTILE_FILE = `${HOSTILE_BRANCH}.txt`;
const entry = (path, { dir = false, language = null, utf8 = true } = {}) => ({
  path, name: path.slice(path.lastIndexOf('/') + 1), path_is_utf8: utf8, is_directory: dir, size: 10, modified: 0,
  language: dir ? null : language,
});
const ROOT = [
  entry('docs', { dir: true }), entry('empty', { dir: true }), entry('src', { dir: true }),
  entry('bad\uFFFD.txt', { utf8: false }), entry('big.log'), entry('image.png'), entry('notes'),
  entry('README.md', { language: 'Markdown' }), entry('secret.txt'), entry(HOSTILE_FILE),
];
const SRC = [entry('src/lib', { dir: true }), entry('src/app.cpp', { language: 'C++' })];
const listing = (overrides = {}) => ({
  byArg: 'directory',
  replies: {
    '.': { result: ROOT },
    src: { result: SRC },
    'src/lib': { result: [entry('src/lib/util.hpp', { language: 'C/C++ Header' })] },
    empty: { result: [] },
    docs: { error: 'Failed to read directory: Permission denied (os error 13)' },
    ...overrides,
  },
});
const LONG_LINE = 'x'.repeat(650) + 'needle' + 'y'.repeat(44);
const file = (content, language, lines, more = {}) => ({ result: { path: '', content, language, line_count: lines, is_binary: false, truncated: false, ...more } });
const READS = {
  byArg: 'path',
  replies: {
    'README.md': file('# Demo\n<b>not bold</b>\n\x1b[31mred\x1b[0m\n', 'Markdown', 3),
    notes: file('plain\n', '', 1),
    'big.log': file('line\n'.repeat(1000) + '\n[Content truncated]', '', 1001, { truncated: true }),
    'image.png': { result: { path: 'image.png', content: '[Binary file]', language: 'binary', line_count: 0, is_binary: true, truncated: false } },
    'secret.txt': { error: 'Access denied: Path is outside the project directory' },
    'src/app.cpp': file('int main() {\n  return needle;\n}\n', 'C++', 3),
  },
};
const opens = {
  byArg: 'path',
  replies: {
    [REPO]: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
    [OTHER_REPO]: { result: { path: OTHER_REPO, name: 'other-project', git_branch: 'main' } },
  },
};

const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
// The tree as lines: indentation in px, then the row's text (names, languages, notes, buttons).
const tree = (page) => page.evaluate(() => {
  const out = [];
  const walk = (el) => {
    for (const child of el.children) {
      if (child.matches('.file-tree-item, .file-tree-retry, .file-tree-note')) {
        out.push(`${child.style.paddingLeft || '-'} ${[...child.childNodes].map((n) => n.textContent).filter(Boolean).join(' | ')}`);
      } else if (child.matches('.empty-state')) {
        out.push(child.textContent);
      }
      walk(child);
    }
  };
  walk(document.getElementById('repository-file-tree'));
  return out;
});
const status = (page, id) => page.locator(`#${id}`).textContent();

describe('files panel and file preview', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ fixtures = {}, clock = false } = {}) => ({
    ...withFakeBridge({
      fixtures: {
        initialize_project: opens, get_status: { result: [] }, has_pending_rebase_recovery: { result: false },
        unwatch_project: { result: true }, list_files: listing(), read_file: READS, ...fixtures,
      },
      openRepo: null,
    }),
    storage: { ...LOCAL_MODE, 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }, { name: 'other-project', path: OTHER_REPO }]) },
    clock,
  });
  async function open(page, name = 'ruvo-demo') {
    await appReady(page);
    await page.locator('.tb-repo-item', { hasText: name }).click();
    await noticeShown(page, `Loaded ${name}`);
  }
  const filesHeader = (page) => page.locator('#panel-files .panel-hdr');
  const folder = (page, name) => page.getByRole('button', { name: new RegExp(`^(Expand|Collapse) folder ${name}$`) });

  test('the first opening loads the root once; folders load lazily, stay cached and survive a refresh', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      assert.deepEqual(await sent(page, 'list_files'), [], 'nothing is listed while the panel is closed');
      await filesHeader(page).click();
      await page.getByRole('button', { name: 'Preview file README.md' }).waitFor();
      assert.deepEqual(await sent(page, 'list_files'), [{ directory: '.', expectedRepo: REPO }]);
      assert.deepEqual(await tree(page), [
        '10px docs', '10px empty', '10px src', '10px bad\uFFFD.txt (unsupported path)', '10px big.log', '10px image.png',
        '10px notes', '10px README.md | Markdown', '10px secret.txt', `10px ${HOSTILE_FILE}`,
      ]);
      assert.equal(await page.locator('#repository-file-tree img:not([data-inline]), #repository-file-tree b').count(), 0,
        'names are text, never markup');
      const bad = page.locator('.file-tree-item', { hasText: '(unsupported path)' });
      assert.ok(await bad.isDisabled());
      assert.equal(await bad.getAttribute('title'), 'This path contains non-UTF-8 characters and cannot be opened safely');
      assert.equal(await page.locator('#repository-file-tree [role="treeitem"]').count(), 10);

      // Closing and opening the panel again does not reload.
      const iconActive = () => page.locator('.sidebar-icon[data-panel="panel-files"]').evaluate((el) => el.classList.contains('active'));
      assert.equal(await iconActive(), true);
      await filesHeader(page).click();
      assert.ok(await page.locator('#panel-files').evaluate((el) => el.classList.contains('collapsed')));
      assert.equal(await iconActive(), false, 'the icon follows its panel');
      await filesHeader(page).click();
      await page.evaluate(() => __fake.settled());
      assert.equal((await sent(page, 'list_files')).length, 1);

      await folder(page, 'src').click();
      await page.getByRole('button', { name: 'Collapse folder src' }).waitFor();
      await page.getByRole('button', { name: 'Preview file app.cpp' }).waitFor();
      assert.equal(await folder(page, 'src').getAttribute('aria-expanded'), 'true');
      await folder(page, 'lib').click();
      await page.getByRole('button', { name: 'Preview file util.hpp' }).waitFor();
      await page.evaluate(() => __fake.hold('list_files'));
      await folder(page, 'empty').click();
      await page.locator('#repository-file-tree .file-tree-note', { hasText: 'Loading…' }).waitFor();
      await page.evaluate(() => __fake.releaseAll('list_files'));
      await page.getByText('Empty folder').waitFor();
      // A failing sub-folder offers a retry and no notice; the retry loads it again.
      await folder(page, 'docs').click();
      await page.getByRole('button', { name: 'Load folder contents' }).waitFor();
      assert.notEqual((await notice(page)).text.startsWith('Could not browse'), true);
      assert.deepEqual((await tree(page)).slice(0, 11), [
        '10px docs', '24px Load folder contents', '10px empty', '24px Empty folder', '10px src', '24px lib',
        '38px util.hpp | C/C++ Header', '24px app.cpp | C++', '10px bad\uFFFD.txt (unsupported path)', '10px big.log',
        '10px image.png',
      ]);
      await screenshot(page, 'files-tree-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'files-tree-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      await page.evaluate((fixture) => __fake.setFixture('list_files', fixture),
        listing({ docs: { result: [entry('docs/guide.md', { language: 'Markdown' })] } }));
      await page.getByRole('button', { name: 'Load folder contents' }).click();
      await page.getByRole('button', { name: 'Preview file guide.md' }).waitFor();
      const directories = async () => (await sent(page, 'list_files')).map((a) => a.directory);
      assert.deepEqual(await directories(), ['.', 'src', 'src/lib', 'empty', 'docs', 'docs']);

      // Collapsing keeps the list: expanding again asks nothing.
      await folder(page, 'src').click();
      assert.equal(await page.getByRole('button', { name: 'Preview file app.cpp' }).count(), 0);
      await folder(page, 'src').click();
      await page.getByRole('button', { name: 'Preview file app.cpp' }).waitFor();
      assert.equal((await directories()).length, 6);

      // Refresh: the root and every expanded folder again, all still open; the panel stays open.
      await page.evaluate(() => __fake.clearCalls());
      await page.locator('#btn-refresh-file-tree').click();
      await page.waitForFunction(() => __fake.calls('list_files').length === 5);
      await page.getByRole('button', { name: 'Preview file guide.md' }).waitFor();
      assert.deepEqual((await directories()).sort(), ['.', 'docs', 'empty', 'src', 'src/lib']);
      assert.equal(await page.locator('#panel-files.collapsed').count(), 0);
      assert.equal(await folder(page, 'lib').getAttribute('aria-expanded'), 'true');
    });
  });

  test('root failures, an empty repository, and a listing that returns after a switch', async () => {
    const failing = { list_files: { error: 'Failed to read directory: Permission denied (os error 13)' } };
    await session.run(start({ fixtures: failing }), async ({ page }) => {
      await open(page);
      await page.evaluate(() => __fake.hold('list_files'));
      await filesHeader(page).click();
      await page.getByText('Loading repository files…').waitFor();
      await page.evaluate(() => __fake.releaseAll('list_files'));
      await page.getByText('Could not load repository files').waitFor();
      assert.deepEqual(await noticeShown(page, /^Could not browse repository files/),
        { text: 'Could not browse repository files: Failed to read directory: Permission denied (os error 13)', error: true });

      await page.evaluate(() => __fake.setFixture('list_files', { result: [] }));
      await page.locator('#btn-refresh-file-tree').click();
      await page.getByText('This repository has no visible files').waitFor();

      // A folder listed for the repository the user has left changes nothing.
      await page.evaluate((fixture) => __fake.setFixture('list_files', fixture), listing());
      await page.locator('#btn-refresh-file-tree').click();
      await folder(page, 'src').click();
      await page.getByRole('button', { name: 'Preview file app.cpp' }).waitFor();
      await folder(page, 'lib').click();
      await page.evaluate(() => __fake.hold('list_files'));
      await page.locator('#btn-refresh-file-tree').click();
      await page.waitForFunction(() => __fake.pending('list_files') === 1);
      await page.evaluate(() => __fake.setFixture('list_files', { result: [{ path: 'other.txt', name: 'other.txt', path_is_utf8: true, is_directory: false, language: null }] }));
      await page.getByRole('tab', { name: 'other-project', exact: true }).click();
      await page.waitForFunction(() => __fake.pending('list_files') === 2);
      await page.evaluate(() => __fake.release('list_files', 0));
      await page.evaluate(() => __fake.settled());
      assert.deepEqual(await tree(page), ['Loading repository files…']);
      assert.equal((await sent(page, 'list_files')).filter((a) => a.directory === 'src').length, 1,
        'the old tree\'s folders are not loaded after its root came back late');
      await page.evaluate(() => __fake.releaseAll('list_files'));
      await page.getByRole('button', { name: 'Preview file other.txt' }).waitFor();
      assert.deepEqual(await tree(page), ['10px other.txt']);
      assert.deepEqual((await sent(page, 'list_files')).slice(-1), [{ directory: '.', expectedRepo: OTHER_REPO }]);
    });
  });

  test('the preview: language, plain text, partial, binary and failing files', async () => {
    await session.run(start(), async ({ page }) => {
      await open(page);
      // From the collapsed sidebar's icon strip: the sidebar and the panel open, the tree loads.
      await page.locator('#btn-toggle-sidebar').click();
      const icon = page.locator('.sidebar-icon[data-panel="panel-files"]');
      await icon.click();
      await page.getByRole('button', { name: 'Preview file README.md' }).waitFor();
      assert.deepEqual(await page.evaluate(() => [
        document.getElementById('left-sidebar').classList.contains('collapsed'), localStorage.getItem('sidebar-collapsed'),
        [...document.querySelectorAll('.sidebar-icon.active')].map((el) => el.dataset.panel)]), [false, 'false', ['panel-files']]);
      assert.equal((await sent(page, 'list_files')).length, 1);
      const cases = [
        // [file, status, content shown]
        ['README.md', 'Starting at line 1 · Markdown · 3 lines', '# Demo\n<b>not bold</b>\n\x1b[31mred\x1b[0m\n'],
        ['notes', 'Starting at line 1 · Text · 1 line', 'plain\n'],
        ['big.log', 'Starting at line 1; showing a partial preview (1001+ lines observed, limited to 1,000 lines or 4 MiB).', null],
        ['image.png', 'Binary file; text preview is unavailable.', false],
        ['secret.txt', 'Could not preview secret.txt: Access denied: Path is outside the project directory', false],
      ];
      for (const [name, expected, content] of cases) {
        await page.getByRole('button', { name: `Preview file ${name}` }).click();
        await page.waitForFunction((s) => document.getElementById('repo-file-preview-status').textContent === s, expected);
        assert.equal(await status(page, 'repo-file-preview-title'), name);
        const pre = page.locator('#repo-file-preview-content');
        if (content === false) assert.ok(await pre.isHidden(), name);
        else assert.ok(await pre.isVisible(), name);
        if (typeof content === 'string') assert.equal(await pre.textContent(), content, name);
        if (name === 'README.md') {
          assert.equal(await pre.locator('b').count(), 0);
          await screenshot(page, 'files-preview-1400');
          await page.setViewportSize({ width: 1000, height: 700 });
          await screenshot(page, 'files-preview-1000');
          await page.setViewportSize({ width: 1400, height: 900 });
        }
        await page.locator('#modal-repo-file-preview .modal-ftr').getByRole('button', { name: 'Close' }).click();
      }
      assert.deepEqual((await sent(page, 'read_file')).map((a) => [a.path, a.maxLines, a.startLine, a.expectedRepo]),
        cases.map(([name]) => [name, 1000, null, REPO]));
    });
  });

  test('Search in Files: no repository, debounce, result texts, the long line and opening a result', async () => {
    const rows = (n, content = 'a needle here') => Array.from({ length: n }, (_, i) => ({ file_path: `src/f${i}.rs`, line_number: i + 1, content, match_type: 'content' }));
    const searches = {
      byArg: 'query',
      replies: {
        hello: { result: { results: [...rows(2), { file_path: 'src/app.cpp', line_number: 2, content: LONG_LINE, match_type: 'content' }], truncated: false } },
        one: { result: { results: rows(1), truncated: false } },
        z: { result: { results: [], truncated: false } },
        cut: { result: { results: rows(2), truncated: true } },
        cutnone: { result: { results: [], truncated: true } },
        bad: { error: 'Search query is too long' },
      },
    };
    await session.run(start({ fixtures: { search_files: searches }, clock: true }), async ({ page }) => {
      await appReady(page);
      await page.keyboard.press('Control+Shift+F');
      assert.deepEqual(await notice(page), { text: 'Open a repository before searching its files', error: true });
      assert.equal(await page.locator('#modal-file-search.open').count(), 0);

      await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
      await page.waitForFunction(() => S.repo !== null && document.querySelector('#sb-progress.hidden'));
      await page.locator('#btn-search-files').click();
      const dialog = page.locator('#modal-file-search');
      await dialog.waitFor();
      assert.equal(await status(page, 'file-search-status'), `Searching ${REPO} · enter text to find`);
      const query = page.locator('#file-search-query');
      await query.click();
      await page.keyboard.type('hello');
      await page.clock.runFor(299);
      assert.equal((await sent(page, 'search_files')).length, 0);
      await page.clock.runFor(1);
      await page.getByText('3 matching lines').waitFor();
      assert.deepEqual(await sent(page, 'search_files'),
        [{ query: 'hello', filePattern: null, caseSensitive: false, includeIgnored: false, expectedRepo: REPO }]);
      const results = page.locator('#file-search-results [role="option"]');
      assert.deepEqual(await results.evaluateAll((els) => els.map((e) => [e.getAttribute('aria-selected'), e.firstChild.textContent])),
        [['false', 'src/f0.rs:1'], ['false', 'src/f1.rs:2'], ['false', 'src/app.cpp:2']]);
      const long = await results.nth(2).locator('.file-search-line').textContent();
      assert.equal(long, LONG_LINE.slice(0, 600) + '…');
      await screenshot(page, 'files-search-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'files-search-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      // The result texts, each searched at once with Enter or the button.
      const texts = [
        ['one', 'Enter', '1 matching line'],
        ['z', 'button', 'No matching lines found.'],
        ['cut', 'Enter', 'Showing 2 matches. The search was incomplete or a limit was reached; refine the query or suffix for additional results.'],
        ['cutnone', 'button', 'No matches found in the scanned portion. The search was incomplete or a limit was reached; refine the query or suffix.'],
        ['bad', 'Enter', 'Search failed: Search query is too long'],
      ];
      for (const [text, how, expected] of texts) {
        await query.fill(text);
        if (how === 'Enter') await query.press('Enter');
        else await page.locator('#btn-run-file-search').click();
        await page.waitForFunction((s) => document.getElementById('file-search-status').textContent === s, expected);
      }
      await query.fill('');
      assert.equal(await status(page, 'file-search-status'), 'Enter text to search the current repository.');
      assert.equal(await results.count(), 0);
      await page.clock.runFor(1000);
      assert.equal((await sent(page, 'search_files')).length, 6, 'no search for an empty query, none twice');

      // Match case and ignored files go along; a result opens the preview at its line.
      await page.locator('#file-search-case-sensitive').check();
      await page.locator('#file-search-include-ignored').check();
      await query.fill('hello');
      await page.locator('#file-search-pattern').fill(' .cpp ');
      await page.clock.runFor(300);
      await page.getByText('3 matching lines').waitFor();
      assert.deepEqual((await sent(page, 'search_files')).slice(-1),
        [{ query: 'hello', filePattern: '.cpp', caseSensitive: true, includeIgnored: true, expectedRepo: REPO }]);
      await results.nth(2).click();
      await page.waitForFunction(() => document.getElementById('repo-file-preview-status').textContent === 'Starting at line 2 · C++ · 3 lines');
      assert.ok(await dialog.isHidden(), 'the preview takes the place of the search');
      assert.deepEqual((await sent(page, 'read_file')).slice(-1), [{ path: 'src/app.cpp', maxLines: 1000, startLine: 2, expectedRepo: REPO }]);
      assert.equal(await page.locator('#file-search-selection').textContent(), `src/app.cpp:2\n${LONG_LINE}`);
      assert.equal(await results.nth(2).getAttribute('aria-selected'), 'true');
      assert.deepEqual(await results.evaluateAll((els) => els.filter((e) => e.getAttribute('aria-selected') === 'true').length), 1);
    });
  });

  test('a change during a search sends one follow-up; a switch behind the dialog sends nothing', async () => {
    const found = (file) => ({ result: { results: [{ file_path: file, line_number: 1, content: 'needle', match_type: 'content' }], truncated: false } });
    const searches = { byArg: 'filePattern', replies: { null: found('first.txt'), '.rs': found('second.rs'), '.rsx': found('third.rsx') } };
    await session.run(start({ fixtures: { search_files: searches }, clock: true }), async ({ page }) => {
      await appReady(page);
      await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
      await page.waitForFunction(() => S.repo !== null && document.querySelector('#sb-progress.hidden'));
      for (const keys of ['Meta+Shift+F', 'Control+Shift+KeyF']) {
        await page.keyboard.press(keys);
        await page.locator('#modal-file-search.open').waitFor();
        await page.locator('#modal-file-search .modal-close').click();
      }
      await page.keyboard.press('Control+Shift+F');
      await page.locator('#modal-file-search.open').waitFor();
      await page.evaluate(() => __fake.hold('search_files'));
      await page.locator('#file-search-query').fill('needle');
      await page.clock.runFor(300);
      await page.waitForFunction(() => __fake.pending('search_files') === 1);
      assert.equal(await status(page, 'file-search-status'), 'Searching repository files…');
      await page.locator('#file-search-pattern').fill('.rs');
      await page.clock.runFor(300);
      await page.locator('#file-search-pattern').fill('.rsx');
      await page.clock.runFor(300);
      assert.equal(await page.evaluate(() => __fake.pending('search_files')), 1, 'one search at a time');
      await page.evaluate(() => __fake.release('search_files'));
      await page.waitForFunction(() => __fake.pending('search_files') === 1);
      assert.equal(await page.locator('#file-search-results [role="option"]').count(), 0, 'the first reply is not shown');
      await page.evaluate(() => __fake.releaseAll('search_files'));
      await page.getByText('third.rsx:1').waitFor();
      await page.clock.runFor(1000);
      assert.deepEqual((await sent(page, 'search_files')).map((a) => a.filePattern), [null, '.rsx']);
      await page.locator('#modal-file-search .modal-close').click();

      // The user opens the search while a switch to another tab is still under way.
      await page.evaluate(() => __fake.hold('initialize_project'));
      await page.getByRole('tab', { name: 'other-project', exact: true }).click();
      await page.keyboard.press('Control+Shift+F');
      await page.locator('#modal-file-search.open').waitFor();
      assert.equal(await status(page, 'file-search-status'), `Searching ${REPO} · enter text to find`);
      await page.evaluate(() => __fake.releaseAll('initialize_project'));
      await page.waitForFunction((repo) => S.repo === repo, OTHER_REPO);
      await page.locator('#file-search-query').fill('needle');
      await page.clock.runFor(300);
      await page.locator('#btn-run-file-search').click();
      assert.equal(await status(page, 'file-search-status'), 'The active repository changed. Close this dialog and open it again.');
      assert.equal((await sent(page, 'search_files')).length, 2, 'nothing is sent');
    });
  });
});
