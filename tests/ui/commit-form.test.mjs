// The commit form in Chromium against the fake bridge: the counter, when Commit is
// enabled, amend with its draft, signing and sign-off, the AI status and Generate.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE } from './lib/harness.mjs';
import { withFakeBridge, notYet, REPO } from './lib/fixtures.mjs';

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
    await page.getByText('Loaded ruvo-demo').waitFor();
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
});
