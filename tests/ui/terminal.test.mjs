// The terminal panel in Chromium against the fake bridge: showing and storing it,
// running lines, output and its scroll-back, cd resolved on the page, and history keys.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO, OTHER_REPO } from './lib/fixtures.mjs';

const numbered = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
const ran = (stdout, stderr = '', code = 0) => ({ result: { stdout, stderr, code } });
const COMMANDS = {
  byArg: 'command',
  replies: {
    'ls -la': ran('README.md\nsrc\n'),
    make: ran('building\n', 'warning: \x1b[33m<b>unused</b>\x1b[0m\n', 2),
    'sleep 60': ran('partial\n[partial output captured before timeout]\n', '[command timed out after 30s and was killed]', -1),
    'seq 5000': ran(numbered(5000)),
    'seq 4999': ran(numbered(4999)),
    gaps: ran('a\r\n\r\nb\n\n\n'),
    nothing: ran('', '', 0),
    missing: { error: 'Failed to start command: No such file or directory (os error 2)' },
  },
  otherwise: ran('ok\n'),
};
const opens = {
  byArg: 'path',
  replies: {
    [REPO]: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
    [OTHER_REPO]: { result: { path: OTHER_REPO, name: 'other-project', git_branch: 'main' } },
  },
};

const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
// The output rows as [classes besides term-line, text].
const output = (page) => page.$$eval('#terminal-scroll > *', (els) => els.map((el) =>
  [[...el.classList].filter((c) => c !== 'term-line').join(' '), el.textContent]));
const labels = (page) => page.evaluate(() => [
  document.getElementById('terminal-cwd-label').textContent, document.getElementById('terminal-prompt-label').textContent]);

describe('terminal panel', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ storage = {} } = {}) => ({
    ...withFakeBridge({
      fixtures: {
        initialize_project: opens, get_status: { result: [] }, has_pending_rebase_recovery: { result: false },
        unwatch_project: { result: true }, run_in_terminal: COMMANDS,
      },
      openRepo: null,
    }),
    storage: { ...LOCAL_MODE, 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }, { name: 'other-project', path: OTHER_REPO }]), ...storage },
  });
  async function open(page, name = 'ruvo-demo') {
    await page.locator('.tb-repo-item', { hasText: name }).click();
    await noticeShown(page, `Loaded ${name}`);
  }
  const input = (page) => page.locator('#terminal-input');
  async function enter(page, line) {
    await input(page).fill(line);
    await input(page).press('Enter');
  }
  // Runs a line and waits until the panel is free again (the reply was written).
  async function run(page, line) {
    const before = (await sent(page, 'run_in_terminal')).length;
    await enter(page, line);
    await page.waitForFunction((n) => __fake.calls('run_in_terminal').length > n, before);
    await page.evaluate(() => __fake.settled());
  }
  const clear = (page) => page.locator('#btn-terminal-clear').click();

  test('the toolbar button shows and stores the panel; without a folder it answers on the page', async () => {
    await session.run(start(), async ({ page }) => {
      await appReady(page);
      const panel = page.locator('#terminal-panel');
      assert.ok(await panel.isHidden());
      await page.locator('#btn-terminal').click();
      assert.ok(await panel.isVisible());
      assert.ok(await page.locator('#btn-terminal').evaluate((el) => el.classList.contains('active')));
      assert.equal(await page.evaluate(() => localStorage.getItem('terminal-open')), 'true');
      assert.ok(await input(page).evaluate((el) => el === document.activeElement), 'the input takes the focus');
      assert.deepEqual(await labels(page), ['no repository', '~ >']);
      await enter(page, '  ls  ');
      assert.deepEqual(await output(page), [['term-cmd', '~ > ls'], ['term-stderr', 'No repository loaded — open a repository first.']]);
      assert.deepEqual(await sent(page, 'run_in_terminal'), []);
      assert.equal(await input(page).inputValue(), '');

      // The next start shows it at once; Close hides it and remembers that.
      await page.reload();
      await appReady(page);
      assert.ok(await panel.isVisible());
      await page.locator('#btn-terminal-close').click();
      assert.ok(await panel.isHidden());
      assert.ok(!(await page.locator('#btn-terminal').evaluate((el) => el.classList.contains('active'))));
      assert.equal(await page.evaluate(() => localStorage.getItem('terminal-open')), 'false');
      await page.reload();
      await appReady(page);
      assert.ok(await panel.isHidden());
    });
  });

  test('commands: trimmed line, folder and repository sent; output, errors, exit notes and rejections', async () => {
    await session.run(start({ storage: { 'terminal-open': 'true' } }), async ({ page }) => {
      await appReady(page);
      await open(page);
      assert.deepEqual(await labels(page), [REPO, `${REPO} >`]);
      await run(page, '  ls -la  ');
      await run(page, 'make');
      await run(page, 'sleep 60');
      await run(page, 'missing');
      await run(page, 'nothing');
      assert.deepEqual((await sent(page, 'run_in_terminal'))[0], { command: 'ls -la', cwd: REPO, expectedRepo: REPO });
      assert.deepEqual(await output(page), [
        ['term-cmd', `${REPO} > ls -la`], ['', 'README.md'], ['', 'src'],
        ['term-cmd', `${REPO} > make`], ['', 'building'], ['term-stderr', 'warning: \x1b[33m<b>unused</b>\x1b[0m'],
        ['term-exit', '[process exited with code 2]'],
        ['term-cmd', `${REPO} > sleep 60`], ['', 'partial'], ['', '[partial output captured before timeout]'],
        ['term-stderr', '[command timed out after 30s and was killed]'], ['term-exit', '[process exited with code -1]'],
        ['term-cmd', `${REPO} > missing`], ['term-stderr', 'Failed to start command: No such file or directory (os error 2)'],
        ['term-cmd', `${REPO} > nothing`],
      ]);
      assert.equal(await page.locator('#terminal-scroll b').count(), 0, 'output is text, never markup');
      assert.equal(await page.locator('#terminal-scroll .term-stderr').first().evaluate((el) => getComputedStyle(el).color),
        'rgb(248, 113, 113)', 'standard error is styled');
      await screenshot(page, 'terminal-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'terminal-1000');

      // A line typed while a command runs is dropped (and not remembered).
      await page.evaluate(() => __fake.hold('run_in_terminal'));
      await enter(page, 'ls -la');
      await page.waitForFunction(() => __fake.pending('run_in_terminal') === 1);
      await enter(page, 'make');
      await page.evaluate(() => __fake.releaseAll('run_in_terminal'));
      await page.getByText(`${REPO} > ls -la`).nth(1).waitFor();
      await page.evaluate(() => __fake.settled());
      assert.equal((await sent(page, 'run_in_terminal')).length, 6);
      assert.equal((await output(page)).filter(([, text]) => text === `${REPO} > make`).length, 1);
      await input(page).press('ArrowUp');
      assert.equal(await input(page).inputValue(), 'ls -la');
      await input(page).press('ArrowUp');
      assert.equal(await input(page).inputValue(), 'nothing');

      // Clear empties the output only.
      await clear(page);
      assert.deepEqual(await output(page), []);
      assert.deepEqual(await labels(page), [REPO, `${REPO} >`]);

      // With the last project closed the panel is back where it started: no repository, nothing sent.
      await page.evaluate(() => __fake.clearCalls());
      for (const name of ['other-project', 'ruvo-demo']) {
        const tab = page.getByRole('tab', { name, exact: true });
        await tab.hover();
        await tab.locator('.repo-tab-close').click();
        await tab.waitFor({ state: 'detached' });
      }
      await page.waitForFunction(() => S.repo === null);
      assert.equal((await labels(page))[0], 'no repository');
      await enter(page, 'ls -la');
      assert.deepEqual((await output(page)).at(-1), ['term-stderr', 'No repository loaded — open a repository first.']);
      assert.deepEqual(await sent(page, 'run_in_terminal'), []);
    });
  });

  test('output: the scroll-back keeps 5000 rows, line feeds at the end go, blank rows inside stay', async () => {
    await session.run(start({ storage: { 'terminal-open': 'true' } }), async ({ page }) => {
      await appReady(page);
      await open(page);
      const cases = [
        // [command, rows, first rows, last row]
        ['seq 5000', 5000, [['term-truncated', '[earlier output omitted; showing the last 4999 lines]'], ['', 'line 2']], 'line 5000'],
        ['seq 4999', 5000, [['term-cmd', `${REPO} > seq 4999`], ['', 'line 1']], 'line 4999'],
        ['gaps', 4, [['term-cmd', `${REPO} > gaps`], ['', 'a'], ['', ' '], ['', 'b']], 'b'],
      ];
      for (const [command, rows, first, last] of cases) {
        await clear(page);
        await run(page, command);
        const lines = await output(page);
        assert.equal(lines.length, rows, command);
        assert.deepEqual(lines.slice(0, first.length), first, command);
        assert.deepEqual(lines[lines.length - 1], ['', last], command);
      }
      // The oldest rows leave the scroll-back first.
      await clear(page);
      await run(page, 'seq 4999');
      await run(page, 'ls -la');
      const lines = await output(page);
      assert.equal(lines.length, 5000);
      assert.deepEqual(lines.slice(0, 1), [['', 'line 3']], 'the echo and two lines went');
      assert.deepEqual(lines.slice(-3), [['term-cmd', `${REPO} > ls -la`], ['', 'README.md'], ['', 'src']]);
      assert.ok(await page.locator('#terminal-scroll').evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1),
        'scrolled to the bottom');
    });
  });

  test('cd and chdir stay on the page and resolve POSIX, drive and network folders', async () => {
    await session.run(start({ storage: { 'terminal-open': 'true' } }), async ({ page }) => {
      await appReady(page);
      await open(page);
      const steps = [
        // [typed, folder afterwards]
        ['cd ..', '/home/dev/src'],
        ['cd /', '/'],
        ['cd ..', '/'],
        ['cd ../../tmp', '/tmp'],
        ['cd', REPO],
        ['cd "my folder"', `${REPO}/my folder`],
        ["CD '../x y'", `${REPO}/x y`],
        ['chdir ~', REPO],
        ['cd ./a//b/./', `${REPO}/a/b`],
        ['cd /d', '/d'],
        ['cd C:\\a', 'C:/a'],
        ['cd ..', 'C:/'],
        ['cd ..', 'C:/'],
        ['cd /d D:\\work', 'D:/work'],
        ['Cd /D "Program Files"', 'D:/work/Program Files'],
        ['cd \\\\server\\share\\x', '\\\\server\\share\\x'],
        ['cd ..\\..\\..', '\\\\server\\share'],
        ['cd sub', '\\\\server\\share\\sub'],
        ['cd //host/s/../..', '\\\\host\\s'],
        ['cd /srv', '/srv'],
        ['cd //host/s', '/host/s'],
        ['cd ~', REPO],
      ];
      for (const [typed, folder] of steps) {
        await enter(page, typed);
        assert.deepEqual(await labels(page), [folder, `${folder} >`], typed);
      }
      assert.deepEqual(await sent(page, 'run_in_terminal'), [], 'cd never reaches the backend');
      const echoes = (await output(page)).map(([, text]) => text);
      assert.equal(echoes[1], '/home/dev/src > cd /');
      await enter(page, 'cd /tmp');
      await run(page, 'pwd');
      assert.deepEqual(await sent(page, 'run_in_terminal'), [{ command: 'pwd', cwd: '/tmp', expectedRepo: REPO }]);

      // Opening another repository takes the folder back to the project.
      await page.getByRole('tab', { name: 'other-project', exact: true }).click();
      await page.waitForFunction((repo) => S.repo === repo, OTHER_REPO);
      assert.deepEqual(await labels(page), [OTHER_REPO, `${OTHER_REPO} >`]);
    });
  });

  test('history: Up and Down browse the lines entered, Down past the newest clears', async () => {
    await session.run(start({ storage: { 'terminal-open': 'true' } }), async ({ page }) => {
      await appReady(page);
      await open(page);
      await input(page).fill('draft');
      await input(page).press('ArrowUp');
      assert.equal(await input(page).inputValue(), 'draft', 'Up on an empty history does nothing');
      await input(page).press('ArrowDown');
      assert.equal(await input(page).inputValue(), '');
      await run(page, ' one ');
      await enter(page, 'cd src');
      await enter(page, '   ');
      const keys = [
        ['ArrowUp', 'cd src'], ['ArrowUp', ' one '], ['ArrowUp', ' one '], ['ArrowDown', 'cd src'], ['ArrowDown', ''],
        ['ArrowDown', ''], ['ArrowUp', 'cd src'],
      ];
      for (const [key, value] of keys) {
        await input(page).press(key);
        assert.equal(await input(page).inputValue(), value, key);
      }
      await input(page).press('ArrowUp');
      assert.equal(await input(page).evaluate((el) => [el.value, el.selectionStart, el.selectionEnd].join()), ' one ,5,5',
        'the cursor stays at the end');
    });
  });
});
