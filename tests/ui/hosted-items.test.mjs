// Creating issues and pull requests from the sidebar against the fake bridge, in Chromium: the "created" notice is
// in sight while the list still reloads, however long the host takes to list it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, openSidebarPanel, answerDialogs, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withOpenedRepository, SAVED_REPO, REPO } from './lib/fixtures.mjs';

const ADA = { id: 7, username: 'ada', email: 'ada@example.com', name: 'Ada Lovelace', avatar_url: null };
const HOSTED = 'https://github.com/ada/ruvo-demo';

function app() {
  return {
    ...withOpenedRepository({
      unwatch_project: { result: true },
      get_auth_status: { result: { authenticated: true, provider: 'github', user: ADA } },
      list_remotes: { result: [{ name: 'origin', url: HOSTED + '.git' }] },
      init_repo_manager: { result: null },
      get_issues: { result: [] },
      get_pull_requests: { result: [] },
    }),
    // Page time stands still once loaded, so a notice stays until the next one replaces it.
    clock: true,
    storage: {
      ...LOCAL_MODE,
      'ruvo-settings': JSON.stringify({ autoFetch: false }),
      ...SAVED_REPO,
    },
  };
}

const ROWS = [
  {
    what: 'an issue', panel: 'panel-issues', list: 'issue-list', button: '#btn-new-issue-sidebar',
    reload: 'get_issues', create: 'create_issue', answers: ['Crash on start', 'It stops at once', ' bug , ui '],
    sent: { title: 'Crash on start', body: 'It stops at once', labels: ['bug', 'ui'], expectedRepo: REPO },
    item: { number: 1347, title: 'Crash on start', state: 'open', url: HOSTED + '/issues/1347', labels: [] },
    notice: 'Issue #1347 created!',
  },
  {
    what: 'a pull request', panel: 'panel-pull-requests', list: 'pull-request-list',
    button: '#btn-new-pull-request-sidebar', reload: 'get_pull_requests', create: 'create_pull_request',
    answers: ['Log in with a code', '', true],
    sent: { title: 'Log in with a code', body: '', head: 'main', base: 'main', expectedRepo: REPO },
    item: { number: 13, title: 'Log in with a code', state: 'open', url: HOSTED + '/pull/13', source_branch: 'main', target_branch: 'main' },
    notice: 'PR #13 created!',
  },
];

describe('new hosted items', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  for (const row of ROWS) {
    test(`${row.what}: the notice shows while its list reloads`, async () => {
      await session.run(app(), async ({ page }) => {
        await appReady(page);
        await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
        await noticeShown(page, 'Loaded ruvo-demo');
        await openSidebarPanel(page, row.panel);
        await page.locator('#' + row.list, { hasText: 'No open' }).waitFor();

        // The host has the new item and lists it, but that list is slow to come.
        await page.evaluate(([create, reload, item]) => {
          __fake.setFixture(create, { result: item });
          __fake.setFixture(reload, { result: [item] });
          __fake.hold(reload);
        }, [row.create, row.reload, row.item]);
        const asked = answerDialogs(page, row.answers.slice());
        await page.locator(row.button).click();
        await page.waitForFunction((reload) => __fake.pending(reload) === 1, row.reload);
        assert.equal(asked.length, row.answers.length, 'every question was asked');
        assert.deepEqual(await page.evaluate((c) => __fake.calls(c).map((x) => x.args), row.create), [row.sent]);

        const notice = page.locator('#sb-message');
        assert.ok(await notice.isVisible(), 'the status line is in sight while the list reloads');
        await noticeShown(page, row.notice);
        assert.ok(await page.locator('#sb-progress').isHidden(), 'no progress strip covers it');

        await page.evaluate((reload) => __fake.release(reload), row.reload);
        await page.locator(`#${row.list} [data-number="${row.item.number}"]`).waitFor();
        await page.waitForFunction((url) => __fake.state.opened.includes(url), row.item.url);
        assert.equal(await notice.textContent(), row.notice, 'the notice stays after the reload');
        assert.ok(await notice.isVisible());
      });
    });
  }
});
