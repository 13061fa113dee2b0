// The "Repository Details" dialog (Actions menu) against the fake bridge, in Chromium.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withOpenedRepository, SAVED_REPO, REPO } from './lib/fixtures.mjs';

const FULL = {
  id: '42', name: 'ruvo-demo', full_name: 'ada/ruvo-demo', description: '<b>A demo</b> of the client',
  url: 'https://github.com/ada/ruvo-demo', default_branch: 'main', stars: 12345, forks: 7, open_issues: 0,
  language: 'C++', visibility: 'public', created_at: '2023-02-03T10:00:00Z', updated_at: 'not a date',
  owner: { name: 'Ada Lovelace', username: 'ada' }, is_fork: true, parent: { full_name: 'origin/ruvo' },
  topics: ['git', 'desktop'], archived: true, disabled: false,
};
const BARE = { name: 'bare', url: 'http://example.invalid/bare', owner: { username: 'bob' }, is_fork: true, topics: [] };

function app(fixtures = {}, { open = true } = {}) {
  return {
    ...withOpenedRepository({ init_repo_manager: { result: null }, get_repo_info: { result: FULL }, ...fixtures }),
    storage: { ...LOCAL_MODE, ...(open ? SAVED_REPO : {}) },
  };
}

async function openTab(page) {
  await appReady(page);
  await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
  await noticeShown(page, 'Loaded ruvo-demo');
}

async function openDetails(page) {
  await page.locator('#btn-actions').click();
  await page.locator('#act-repo-details').click();
}

const text = (page, id) => page.locator('#' + id).innerText();
const calls = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);

describe('repository details', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('the hosted record fills the dialog; text stays text; the link opens in the system browser', async () => {
    await session.run(app(), async ({ page }) => {
      await openTab(page);
      await openDetails(page);
      await page.locator('#modal-repo-details.open').waitFor();
      await page.locator('#repo-details-content:not(.hidden)').waitFor();
      assert.equal((await calls(page, 'init_repo_manager')).length, 1);
      assert.deepEqual(await calls(page, 'get_repo_info'), [{ expectedRepo: REPO }]);
      assert.equal(await text(page, 'repo-details-status'), '');
      assert.equal(await text(page, 'repo-details-name'), 'ada/ruvo-demo');
      assert.equal(await text(page, 'repo-details-description'), '<b>A demo</b> of the client');
      assert.equal(await text(page, 'repo-details-owner'), 'Ada Lovelace (@ada)');
      assert.equal(await text(page, 'repo-details-branch'), 'main');
      assert.equal(await text(page, 'repo-details-language'), 'C++');
      const grouped = await page.evaluate(() => (12345).toLocaleString());
      assert.equal(await text(page, 'repo-details-stars'), grouped);
      assert.equal(await text(page, 'repo-details-forks'), '7');
      assert.equal(await text(page, 'repo-details-issues'), '0');
      const created = await page.evaluate(() => new Date('2023-02-03T10:00:00Z').toLocaleDateString(undefined, { dateStyle: 'medium' }));
      assert.equal(await text(page, 'repo-details-created'), created);
      assert.equal(await text(page, 'repo-details-updated'), 'Unknown');
      assert.equal(await text(page, 'repo-details-visibility'), 'public');
      assert.deepEqual(await page.locator('#repo-details-flags > *').allInnerTexts(), ['Fork of origin/ruvo', 'Archived']);
      assert.deepEqual(await page.locator('#repo-details-topics .repo-details-topic').allInnerTexts(), ['git', 'desktop']);

      await page.locator('#repo-details-link').click();
      await page.waitForFunction(() => __fake.state.opened.length === 1);
      assert.deepEqual(await page.evaluate(() => __fake.state.opened), ['https://github.com/ada/ruvo-demo']);
    });
  });

  test('missing fields show their stand-ins and a link that is not https is hidden', async () => {
    await session.run(app({ get_repo_info: { result: BARE } }), async ({ page }) => {
      await openTab(page);
      await openDetails(page);
      await page.locator('#repo-details-content:not(.hidden)').waitFor();
      assert.equal(await text(page, 'repo-details-name'), 'bare');
      assert.equal(await text(page, 'repo-details-description'), 'No description provided.');
      assert.equal(await text(page, 'repo-details-owner'), 'bob');
      assert.equal(await text(page, 'repo-details-language'), '—');
      assert.equal(await text(page, 'repo-details-stars'), '0');
      assert.equal(await text(page, 'repo-details-created'), 'Unknown');
      assert.equal(await text(page, 'repo-details-visibility'), 'Unknown visibility');
      assert.deepEqual(await page.locator('#repo-details-flags > *').allInnerTexts(), ['Fork']);
      assert.equal(await page.locator('#repo-details-topics > *').count(), 0);
      assert.ok(await page.locator('#repo-details-link').isHidden());
      assert.equal(await page.locator('#repo-details-link').getAttribute('href'), null);
    });
  });

  test('a failure is the status line; only the latest of two quick requests fills the dialog', async () => {
    await session.run(app({ get_repo_info: { error: 'Not authenticated' } }), async ({ page }) => {
      await openTab(page);
      await openDetails(page);
      await page.getByText('Could not load hosted details: Not authenticated').waitFor();
      assert.ok(await page.locator('#repo-details-content').isHidden());

      await page.evaluate(() => __fake.setFixture('get_repo_info', { result: { name: 'first' } }));
      await page.evaluate(() => __fake.hold('get_repo_info'));
      await page.keyboard.press('Escape');
      await openDetails(page);
      await page.waitForFunction(() => __fake.pending('get_repo_info') === 1);
      assert.equal(await text(page, 'repo-details-status'), 'Loading hosted repository details…');
      await page.evaluate(() => __fake.setFixture('get_repo_info', { result: { name: 'second' } }));
      await page.keyboard.press('Escape');
      await openDetails(page);
      await page.waitForFunction(() => __fake.pending('get_repo_info') === 2);
      await page.evaluate(() => __fake.release('get_repo_info', 1));
      await page.locator('#repo-details-content:not(.hidden)').waitFor();
      await page.evaluate(() => __fake.release('get_repo_info'));
      await page.evaluate(() => __fake.settled());
      assert.equal(await text(page, 'repo-details-name'), 'second');
    });
  });

  test('without an open repository it asks for one', async () => {
    await session.run(app({}, { open: false }), async ({ page }) => {
      await appReady(page);
      await openDetails(page);
      await noticeShown(page, /Open a repository first/);
      assert.deepEqual(await calls(page, 'get_repo_info'), []);
    });
  });
});
