// The commit form in Chromium against the fake bridge: the counter, when Commit is
// enabled, amend with its draft, signing and sign-off, the AI status and Generate.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, notYet, REPO } from './lib/fixtures.mjs';
import { placeholderFit } from './lib/first-use.mjs';

const HASH = '1a2b3c4d5e6f708192a3b4c5d6e7f80912345678';
const STAGED_STATUS = [['src/app.js', 'index_modified', 'file'], ['README.md', 'wt_modified', 'file']];
const HEAD = {
  hash: 'c0ffee0000000000000000000000000000000000', short_hash: 'c0ffee00', message: 'Fix the parser\n  \nIt skipped empty lines.\nSecond line.\n',
  author: 'Ada', email: 'ada@example.com', timestamp: 1714560000, parents: [], branches: ['main'], tags: [], is_head: true,
};

const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const counter = (page) => page.locator('#char-count').evaluate((el) => [el.textContent, [...el.classList].sort().join(' ')]);
const form = (page) => page.evaluate(() => [document.getElementById('commit-summary').value, document.getElementById('commit-desc').value]);

describe('commit form', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ fixtures = {}, storage = {} } = {}) => ({
    ...withFakeBridge({
      fixtures: {
        get_status: { result: STAGED_STATUS }, has_pending_rebase_recovery: { result: false },
        get_commit_graph: { result: [] }, commit: { result: HASH },
        check_ai_backend: notYet('check_ai_backend'), complete_chat: notYet('complete_chat'),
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
  const summary = (page) => page.locator('#commit-summary');
  const commitButton = (page) => page.locator('#btn-do-commit');

  test('counter, enablement, identity, signing and sign-off, success and failure', async () => {
    const settings = { gitName: '  Ada Lovelace ', gitEmail: '   ' };
    await session.run(start({ storage: { 'ruvo-settings': JSON.stringify(settings) } }), async ({ page }) => {
      await open(page);
      assert.equal(await page.locator('#ai-ruvo-session').textContent(), 'Sign in or create a RUVO account');
      assert.ok(await page.locator('#btn-generate-msg').isHidden(), 'AI commands not built yet: no Generate');
      assert.ok(await commitButton(page).isDisabled());
      assert.deepEqual(await counter(page), ['0/72', 'char-count']);

      // [text, counter, classes, Commit enabled]
      const typing = [
        ['a'.repeat(50), '50/72', 'char-count', true],
        ['a'.repeat(51), '51/72', 'char-count warn', true],
        ['a'.repeat(73), '73/72', 'char-count over warn', true],
        ['   ', '3/72', 'char-count', false],
      ];
      for (const [text, count, classes, enabled] of typing) {
        await summary(page).fill(text);
        assert.deepEqual(await counter(page), [count, classes], text);
        assert.equal(await commitButton(page).isEnabled(), enabled, text);
      }

      // [signing choice, sign-off, signCommit sent]
      const commits = [['Git default', false, null], ['Sign', true, true], ['Do not sign', false, false]];
      for (const [choice, signoff, signCommit] of commits) {
        await summary(page).fill('  Add parser  ');
        await page.locator('#commit-desc').fill('\n  Handles <b>empty</b> lines.  \n');
        await page.locator('#commit-signing-mode').selectOption({ label: choice });
        await page.locator('#commit-signoff').setChecked(signoff);
        await commitButton(page).click();
        await page.getByText('Committed: 1a2b3c4').waitFor();
        assert.deepEqual((await sent(page, 'commit')).at(-1), {
          message: 'Add parser\n\nHandles <b>empty</b> lines.', authorName: 'Ada Lovelace', authorEmail: null, amend: false,
          signCommit, signoff, expectedRepo: REPO,
        }, choice);
        assert.deepEqual(await form(page), ['', '']);
        assert.deepEqual(await counter(page), ['0/72', 'char-count']);
        assert.ok(await commitButton(page).isDisabled());
      }
      await screenshot(page, 'commit-form-1400');

      // A refused commit keeps the message and reloads the views (a hook may have changed files).
      await page.evaluate(() => __fake.setFixture('commit', { error: 'pre-commit hook exited with 1: lint <failed>' }));
      const statusLoads = (await sent(page, 'get_status')).length;
      await summary(page).fill('Broken');
      await commitButton(page).click();
      await page.waitForFunction((n) => __fake.calls('get_status').length > n, statusLoads);
      assert.deepEqual(await notice(page), { text: 'Commit failed: pre-commit hook exited with 1: lint <failed>', error: true });
      assert.deepEqual(await form(page), ['Broken', '']);
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'commit-form-1000');
    });
  });

  test('amend: the HEAD message, the draft restored, nothing staged, no author', async () => {
    const settings = { gitName: 'Ada', gitEmail: 'ada@example.com' };
    await session.run(start({ fixtures: { get_commit_graph: { result: [HEAD] }, get_status: { result: [['a.txt', 'wt_modified', 'file']] } },
      storage: { 'ruvo-settings': JSON.stringify(settings) } }), async ({ page }) => {
      await appReady(page);
      const box = page.locator('#amend-cb');
      const label = page.locator('label', { has: box });
      assert.ok(await box.isDisabled());
      assert.equal(await label.getAttribute('title'), 'Nothing to amend: no commits yet');
      await open(page);
      // The HEAD commit comes from the graph's loader; where the graph is not on the page, it is put in place here.
      await page.evaluate((head) => {
        if (!hasAction('loadCommits')) {
          setRepoData({ commits: [head] });
          runAction('refreshAmendAvailability');
        }
      }, HEAD);
      await page.waitForFunction(() => !document.getElementById('amend-cb').disabled);
      assert.equal(await label.getAttribute('title'), 'Rewrite the last commit with the staged changes and/or a new message');

      await summary(page).fill('my draft');
      await page.locator('#commit-desc').fill('draft body');
      await box.check();
      assert.deepEqual(await form(page), ['Fix the parser', 'It skipped empty lines.\nSecond line.\n']);
      assert.deepEqual(await counter(page), ['14/72', 'char-count']);
      await summary(page).fill('Edited');
      await box.uncheck();
      assert.deepEqual(await form(page), ['my draft', 'draft body']);

      // Nothing staged: Commit needs amend.
      await summary(page).fill('');
      await box.check();
      assert.ok(await commitButton(page).isEnabled());
      await commitButton(page).click();
      await page.getByText('Amended: 1a2b3c4').waitFor();
      assert.deepEqual(await sent(page, 'commit'), [{
        message: 'Fix the parser\n\nIt skipped empty lines.\nSecond line.', authorName: null, authorEmail: null, amend: true,
        signCommit: null, signoff: false, expectedRepo: REPO,
      }]);
      assert.equal(await box.isChecked(), false);
      assert.deepEqual(await form(page), ['', '']);
    });
  });

  test('Generate beside an empty summary leaves the whole placeholder in view at both window sizes', async () => {
    for (const viewport of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
      await session.run({ ...start({ fixtures: {
        check_ai_backend: { result: true }, customer_session_status: { result: { state: 'signed_in' } },
        get_status: { result: [['a.txt', 'wt_modified', 'file']] }, stage_files: { result: null },
      } }), viewport }, async ({ page }) => {
        await open(page);
        await page.evaluate((status) => __fake.setFixture('get_status', { result: status }), STAGED_STATUS);
        await page.locator('#btn-stage-all').click();
        await page.locator('#btn-generate-msg').waitFor();
        const fit = await placeholderFit(page, '#commit-summary');
        assert.ok(fit.text <= fit.room, `${viewport.width}×${viewport.height}: the placeholder needs ${fit.text}px, the field leaves ${fit.room}px`);
        await screenshot(page, `commit-form-generate-${viewport.width}x${viewport.height}`);
        await page.locator('#btn-generate-msg').click();
        await page.evaluate(() => __fake.settled());
        assert.equal((await sent(page, 'get_working_diff')).length, 1, 'Generate under the summary still works');
      });
    }
  });

  test('Generate: shown only when it can work; the prompt; answers and errors fill the form or say why', async () => {
    const line = (line_type, content) => ({ line_type, content, old_line_number: null, new_line_number: null, staged: true });
    const hunk = (header, lines) => ({ old_start: 1, old_lines: 1, new_start: 1, new_lines: 1, header, lines });
    const diff = (path, status, hunks, extra = {}) => ({ path, old_path: null, status, hunks, is_binary: false, additions: 1, deletions: 0, preview_truncated: false, ...extra });
    const STAGED_DIFF = [
      diff('src/a.js', 'added', [hunk('@@ -0,0 +1,4 @@', [line('add', 'function alpha() {\n'), line('add', "import x from 'y';\n"),
        line('add', 'class Foo {}\n'), line('add', 'const Comp = Component;\n')])]),
      diff('lib/old.py', 'deleted', [hunk('@@ -1,1 +0,0 @@', [line('del', 'def gone(x):\n')])]),
      diff('docs/guide.md', 'renamed', [], { old_path: 'docs/old.md' }),
      diff('logo.png', 'modified', [], { is_binary: true }),
      diff('long.txt', 'modified', [hunk('@@ -1 +1 @@', [line('add', 'L'.repeat(1200) + '\n')])]),
      ...[6, 7, 8, 9, 10, 11, 12].map((i) => diff(`f${i}.css`, 'modified', [hunk('@@ -1 +1 @@', [line('context', 'a {}\r\n')])])),
    ];
    await session.run(start({ fixtures: {
      check_ai_backend: { result: true }, customer_session_status: { result: { state: 'signed_in' } },
      get_working_diff: { result: STAGED_DIFF }, complete_chat: { result: { content: '{"summary":"x"}' } },
      get_status: { result: [['a.txt', 'wt_modified', 'file']] }, stage_files: { result: null },
    } }), async ({ page }) => {
      await open(page);
      const generate = page.locator('#btn-generate-msg');
      assert.equal(await page.locator('#ai-ruvo-session').textContent(), 'RUVO account connected');
      assert.deepEqual(await page.$$eval('#menu-ruvo-sign-out, #menu-ruvo-account', (els) => els.map((e) => e.disabled)), [false, false]);
      assert.ok(await generate.isHidden(), 'nothing staged');
      await page.evaluate((status) => __fake.setFixture('get_status', { result: status }), STAGED_STATUS);
      await page.locator('#btn-stage-all').click();
      await generate.waitFor();
      await summary(page).fill('x');
      assert.ok(await generate.isHidden(), 'a summary is there');
      await summary(page).fill('');
      await generate.waitFor();

      // The prompt while the model thinks: the progress text, Generate hidden.
      await page.evaluate(() => __fake.hold('complete_chat'));
      await generate.click();
      await page.waitForFunction(() => __fake.pending('complete_chat') === 1);
      assert.equal(await page.locator('#sb-progress-text').textContent(), 'Analyzing changes with AI...');
      assert.ok(await generate.isHidden());
      const [{ message: prompt }] = await sent(page, 'complete_chat');
      const lines = prompt.split('\n');
      const at = (text) => lines.indexOf(text);
      for (const expected of [
        'You are an expert Git commit message generator. Analyze the following staged changes thoroughly and generate a high-quality commit message.',
        '## CHANGE OVERVIEW', '**Files Changed:** 12', '- Added: 1', '- Modified: 9', '- Deleted: 1', '- Renamed: 1',
        '**File Categories:**', '- Source code: src/a.js, lib/old.py', '- Documentation: docs/guide.md, long.txt',
        '- Styles: f6.css, f7.css, f8.css, f9.css, f10.css, f11.css, f12.css', '- Assets: logo.png',
        '**Code Patterns Detected:**', '- 1 new function(s) added', '- 1 new class/interface(s) added', '- 1 new component(s) added',
        '- 1 new import(s)', '- 1 function(s) removed', '- Files have been deleted', '- Files have been renamed/moved',
        '## DETAILED CHANGES', '... and 2 more files', '## ANALYSIS INSTRUCTIONS', '## RESPONSE FORMAT',
      ]) assert.ok(at(expected) >= 0, expected);
      assert.ok(at('## CHANGE OVERVIEW') < at('**File Categories:**') && at('**Code Patterns Detected:**') < at('## DETAILED CHANGES') &&
        at('## DETAILED CHANGES') < at('## ANALYSIS INSTRUCTIONS') && at('## ANALYSIS INSTRUCTIONS') < at('## RESPONSE FORMAT'));
      assert.ok(!lines.some((l) => l.startsWith('- Config:') || l.startsWith('- Tests:') || l.startsWith('FILE: f11.css')));
      assert.equal(lines.filter((l) => l.startsWith('FILE: ')).length, 10);
      const a = at('FILE: src/a.js (ADDED)');
      assert.deepEqual(lines.slice(a, a + 8), ['FILE: src/a.js (ADDED)', 'KEY CHANGES: 1 new function(s), 1 new class(es), 1 new component(s)',
        '```diff', '@@ -0,0 +1,4 @@', '+function alpha() {', "+import x from 'y';", '+class Foo {}', '+const Comp = Component;']);
      assert.deepEqual(lines.slice(a + 8, a + 13), ['```', '', '---', '', 'FILE: lib/old.py (DELETED)']);
      const png = at('FILE: logo.png (MODIFIED)');
      assert.deepEqual(lines.slice(png, png + 5), ['FILE: logo.png (MODIFIED)', 'KEY CHANGES: various modifications', '```diff', '', '```']);
      const long = at('FILE: long.txt (MODIFIED)');
      assert.deepEqual(lines.slice(long + 3, long + 7).map((l) => (l.length > 40 ? l.length : l)), ['@@ -1 +1 @@', 1000 - '@@ -1 +1 @@\n'.length, '... (truncated)', '```']);
      assert.equal(lines[at('FILE: f6.css (MODIFIED)') + 4], ' a {}');
      await page.evaluate(() => __fake.releaseAll('complete_chat'));
      await page.waitForFunction(() => document.getElementById('commit-summary').value === 'x');

      const split = JSON.stringify({ summary: 'chore: mixed', description: '', shouldSplit: true, splitReason: 'two topics',
        suggestions: [{ files: ['a.js', 'b.js'], summary: 'feat: a', description: 'Adds a.' }, { files: [], summary: 'docs: b' }] });
      // [reply, form after, notice, error style]
      const cases = [
        [{ result: { content: 'Sure:\n```json\n{"summary":"feat(parser): add alpha","description":"Adds alpha."}\n```', model_id: 'llama3' } },
          ['feat(parser): add alpha', 'Adds alpha.'], 'Commit message generated (llama3)', false],
        [{ result: { content: 'Here is a message for you\n\n  fix(ui): handle empty list\nMore details\n' } },
          ['fix(ui): handle empty list', 'fix(ui): handle empty list\nMore details'], 'Commit message generated', false],
        [{ result: { content: '## `' + 'W'.repeat(80) + '\nbody' } }, ['W'.repeat(72), 'body'], 'Commit message generated', false],
        [{ result: { content: '' } }, ['Update files', ''], 'Commit message generated', false],
        [{ result: { content: split, model_id: 'm1' } }, ['chore: mixed', '💡 Why split: two topics\n\n⚠️ AI recommends splitting into 2 commits:\n\n' +
          '[1] feat: a\n   Files: a.js, b.js\n   Adds a.\n\n[2] docs: b\n   Files: various files'], 'AI suggests splitting these changes (m1)', false],
        [{ result: { content: '{"description":"no summary"}' } }, ['', ''], 'Could not generate commit message', true],
        [{ error: 'error sending request: Connection refused (port 9846)' }, ['', ''],
          'AI backend not available. Please start the Python server: ./scripts/dev.sh', true],
        [{ error: 'Failed to verify model deepseek-coder' }, ['', ''], 'Ollama is not running. Please start it first: ollama serve', true],
        [{ error: 'Gateway said: Quota Exceeded' }, ['', ''], 'Failed to generate commit message: Gateway said: Quota Exceeded', true],
      ];
      for (const [reply, after, text, error] of cases) {
        await summary(page).fill('');
        await page.locator('#commit-desc').fill('');
        await page.evaluate((r) => __fake.setFixture('complete_chat', r), reply);
        await generate.click();
        await page.waitForFunction(() => document.querySelector('#sb-progress').classList.contains('hidden'));
        assert.deepEqual(await notice(page), { text, error }, text);
        assert.deepEqual(await form(page), after, text);
        if (!error) assert.ok(await page.evaluate(() => document.activeElement.id === 'commit-summary'), 'the summary is focused for review');
      }
      await screenshot(page, 'commit-generate-1400');
    });
  });
});
