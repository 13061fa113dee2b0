// The commit graph against the fake bridge: the lane layout, ref pills, the
// uncommitted row, hit tests and the main-view switching, in Chromium.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE } from './lib/harness.mjs';
import { withFakeBridge, REPO } from './lib/fixtures.mjs';
import { commit, hashOf, linear, OPENS } from './lib/history.mjs';

// A small history: main (HEAD) with origin/main, a merged feature branch, a tag.
export const SMALL = [
  commit(0, { message: 'Merge feature: fix #12 and #345', parents: [hashOf(1), hashOf(3)], branches: ['main', 'origin/main'], is_head: true }),
  commit(1, { branches: ['upstream/main'], tags: ['v1.1'] }),
  commit(2),
  commit(3, { message: 'Feature work', parents: [hashOf(4)], branches: ['feature/very-long-branch-name-for-pills'] }),
  commit(4, { parents: [hashOf(5)] }),
  commit(5, { tags: ['v1.0'], parents: [] }),
];
SMALL[2].parents = [hashOf(4)];

export function graphApp({ commits = SMALL, status = [], fixtures = {}, storage = {} } = {}) {
  return {
    ...withFakeBridge({
      fixtures: {
        initialize_project: OPENS,
        get_status: { result: status },
        has_pending_rebase_recovery: { result: false },
        get_commit_graph: { result: commits },
        unwatch_project: { result: true },
        ...fixtures,
      },
      openRepo: null,
    }),
    storage: { ...LOCAL_MODE, 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }]), ...storage },
  };
}

export async function openRepoTab(page) {
  await appReady(page);
  await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
  await page.getByText('Loaded ruvo-demo').waitFor();
  await page.waitForFunction(() => S.commits.length > 0 || S.commitsExhausted);
}

describe('commit graph', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('draws the history', async () => {
    await session.run(graphApp({ status: [['src/app.cpp', 'wt_modified', 'file'], ['a.txt', 'index_added', 'file']] }), async ({ page }) => {
      await openRepoTab(page);
      await screenshot(page, 'graph-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'graph-1000');
    });
  });
});
