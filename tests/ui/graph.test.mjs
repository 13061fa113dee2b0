// The commit graph against the fake bridge: the lane layout, ref pills, the
// uncommitted row, hit tests and pixel colours, in Chromium.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withOpenedRepository, SAVED_REPO } from './lib/fixtures.mjs';
import { commit, hashOf } from './lib/history.mjs';

// A small history: main (HEAD) with origin/main, a merged feature branch, two tags.
export const SMALL = [
  commit(0, { message: 'Merge feature: fix #12 and #345', parents: [hashOf(1), hashOf(3)], branches: ['main', 'origin/main', 'HEAD'], is_head: true }),
  commit(1, { branches: ['upstream/main'], tags: ['v1.1'] }),
  commit(2, { parents: [hashOf(4)] }),
  commit(3, { message: 'Feature work', parents: [hashOf(4)], branches: ['feature/very-long-branch-name-for-pills'], tags: ['after-cut'] }),
  commit(4),
  commit(5, { tags: ['v1.0'], parents: [] }),
];

export function graphApp({ commits = SMALL, status = [], fixtures = {}, storage = {} } = {}) {
  return {
    ...withOpenedRepository({
      get_status: { result: status },
      get_commit_graph: { result: commits },
      get_diff: { result: [] },
      unwatch_project: { result: true },
      ...fixtures,
    }),
    storage: { ...LOCAL_MODE, ...SAVED_REPO, ...storage },
  };
}

export async function openRepoTab(page) {
  await appReady(page);
  await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
  await noticeShown(page, 'Loaded ruvo-demo');
  await page.waitForFunction(() => S.commits.length > 0 || S.commitsExhausted);
}

// Records every text the graph draws in the next frame: [text, x, y, fillStyle].
async function drawnTexts(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const proto = CanvasRenderingContext2D.prototype;
    const original = proto.fillText;
    const seen = [];
    proto.fillText = function record(text, x, y) {
      seen.push([text, Math.round(x), Math.round(y), this.fillStyle]);
      return original.apply(this, arguments);
    };
    window.dispatchEvent(new Event('resize'));
    requestAnimationFrame(() => requestAnimationFrame(() => {
      proto.fillText = original;
      resolve(seen);
    }));
  }));
}

// The canvas pixel at content point (x, y) while the graph is not scrolled.
function pixel(page, x, y) {
  return page.evaluate(([px, py]) => [...document.getElementById('graph-canvas').getContext('2d').getImageData(px, py, 1, 1).data], [x, y]);
}

const near = (rgba, [r, g, b], tolerance = 40) =>
  Math.abs(rgba[0] - r) + Math.abs(rgba[1] - g) + Math.abs(rgba[2] - b) <= tolerance;

// Clicks the graph at a content point (the container is not scrolled).
async function clickGraph(page, x, y, options) {
  const box = await page.locator('.graph-container').boundingBox();
  await page.mouse.click(box.x + x, box.y + y, options);
}

describe('commit graph layout', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('lanes, edges and msgX for the shapes of a history', async () => {
    await session.run(graphApp(), async ({ page }) => {
      await appReady(page);
      const h = (i) => hashOf(i);
      const c = (i, parents, extra = {}) => ({ hash: h(i), parents: parents.map(h), ...extra });
      const cases = [
        { name: 'linear', rows: [c(0, [1]), c(1, [2]), c(2, [])], lanes: [0, 0, 0], maxLane: 0, msgX: 204,
          edges: [[0, 1, 0, 0, 0], [1, 2, 0, 0, 0]] },
        // M(0) merges 1 and 3: 1 continues lane 0, 3 takes the lowest free lane (1).
        { name: 'merge', rows: [c(0, [1, 3]), c(1, [2]), c(2, [3]), c(3, [4]), c(4, [])], lanes: [0, 0, 0, 0, 0], maxLane: 1, msgX: 228,
          edges: [[0, 3, 0, 1, 0], [0, 1, 0, 0, 0], [1, 2, 0, 0, 0], [2, 3, 0, 0, 0], [3, 4, 0, 0, 0]] },
        // Two children of P(2): P takes the lower lane; the higher one turns into it.
        { name: 'convergence', rows: [c(0, [2]), c(1, [2]), c(2, [3]), c(3, [])], lanes: [0, 1, 0, 0], maxLane: 1, msgX: 228,
          edges: [[0, 2, 0, 0, 0], [1, 2, 1, 1, 0], [2, 3, 0, 0, 0]] },
        // Lanes 0 and 1 both expect 3 (registered 1 first, then 0): the merge routes through lane 1... the earliest.
        { name: 'first registered routes', rows: [c(0, [3]), c(1, [3]), c(2, [4, 3]), c(3, []), c(4, [])],
          lanes: [0, 1, 2, 0, 2], maxLane: 2, msgX: 252,
          edges: [[0, 3, 0, 0, 0], [1, 3, 1, 1, 0], [2, 3, 2, 0, 0], [2, 4, 2, 2, 2]] },
        { name: 'duplicate parent', rows: [c(0, [1, 1]), c(1, [])], lanes: [0, 0], maxLane: 0, msgX: 204, edges: [[0, 1, 0, 0, 0]] },
        // A root frees its lane at its own row, so the next tip reuses lane 0.
        { name: 'root', rows: [c(0, []), c(1, [2]), c(2, [])], lanes: [0, 0, 0], maxLane: 0, msgX: 204, edges: [[1, 2, 0, 0, 0]] },
        // The parent of 0 is not loaded: no edge, and its lane stays taken.
        { name: 'unloaded parent', rows: [c(0, [9]), c(1, [2]), c(2, [])], lanes: [0, 1, 1], maxLane: 1, msgX: 228, edges: [[1, 2, 1, 1, 1]] },
      ];
      for (const k of cases) {
        const got = await page.evaluate((rows) => {
          const l = calculateGraphLayout(rows);
          return {
            lanes: l.lanes, maxLane: l.maxLane, msgX: GRAPH.OX + (l.maxLane + 1) * GRAPH.LANE_W + 10,
            edges: l.edges.map((e) => [e.childRow, e.parentRow, e.childLane, e.routeLane, e.parentLane]),
          };
        }, k.rows);
        assert.deepEqual(got, { lanes: k.lanes, maxLane: k.maxLane, msgX: k.msgX, edges: k.edges }, k.name);
      }
      // The unloaded parent's edge appears once the next page brings it.
      const next = await page.evaluate((rows) => calculateGraphLayout(rows).edges.map((e) => [e.childRow, e.parentRow]),
        [c(0, [9]), c(1, [2]), c(2, []), c(9, [])]);
      assert.deepEqual(next, [[0, 3], [1, 2]]);
    });
  });
});

describe('commit graph drawing', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const CHANGES = [['src/app.cpp', 'wt_modified', 'file'], ['a.txt', 'index_added', 'file']];

  test('ref pills: grouping, HEAD mark, detached HEAD, a cut last pill', async () => {
    const detached = [commit(0, { is_head: true, branches: [], tags: ['v2'] }), commit(1, { branches: ['main', 'origin/main'], parents: [] })];
    for (const [commits, expected, absent] of [
      [SMALL, [['✓ main', 48, 35], ['upstream/main', 34, 71], ['v1.0', 18, 215]], ['HEAD', 'v1.1', 'after-cut']],
      [detached, [['HEAD', 18, 35], ['main', 48, 71]], ['✓ main']],
    ]) {
      await session.run(graphApp({ commits }), async ({ page }) => {
        await openRepoTab(page);
        const texts = await drawnTexts(page);
        const find = (t) => texts.find(([text]) => text === t);
        for (const [text, x, y] of expected) {
          const hit = find(text);
          assert.ok(hit, `pill ${text} drawn`);
          assert.deepEqual(hit.slice(0, 3), [text, x, y], text);
        }
        for (const text of absent) assert.equal(find(text), undefined, `${text} not drawn`);
        if (commits === detached) assert.ok(find('v2')[1] > find('HEAD')[1] + 30, 'the tag follows the HEAD pill');
        if (commits === SMALL) {
          const cut = texts.find(([text]) => text.startsWith('feature/'));
          assert.match(cut[0], /^feature\/.*…$/, 'the last pill is cut with an ellipsis');
          await screenshot(page, 'graph-pills-1400');
          await page.setViewportSize({ width: 1000, height: 700 });
          await screenshot(page, 'graph-pills-1000');
        }
      });
    }
  });

  test('the uncommitted row moves the rows down and counts the changes', async () => {
    for (const [status, label, badges] of [
      [CHANGES, '2 files', ['+1', '~1']],
      [[CHANGES[0]], '1 file', ['~1']],
    ]) {
      await session.run(graphApp({ status }), async ({ page }) => {
        await openRepoTab(page);
        const texts = await drawnTexts(page);
        const find = (t) => texts.find(([text]) => text === t);
        assert.deepEqual(find('UNCOMMITTED').slice(0, 3), ['UNCOMMITTED', 226, 75], 'at msgX − 2, baseline 70 + 5');
        assert.equal(find(label)[2], 75);
        assert.deepEqual(texts.filter(([t]) => /^[+~]\d+$/.test(t)).map(([t]) => t), badges);
        // Row 0's message baseline moves from 34 + 5 to 34 + 72 + 5.
        const message = texts.find(([t]) => t.startsWith('Merge feature'));
        assert.equal(message[2], 111);
        if (badges.length === 2) {
          await screenshot(page, 'graph-uncommitted-1400');
          await page.setViewportSize({ width: 1000, height: 700 });
          await screenshot(page, 'graph-uncommitted-1000');
        }
      });
    }
  });

  test('lane colours and issue references in the pixels', async () => {
    await session.run(graphApp(), async ({ page }) => {
      await openRepoTab(page);
      await drawnTexts(page);
      // Gutter marks at msgX − 14 (228 for two lanes): lane 0 cyan for row 0, lane 1 violet for row 3.
      assert.ok(near(await pixel(page, 215, 34), [0, 207, 255]), 'lane 0 colour');
      assert.ok(near(await pixel(page, 215, 34 + 3 * 36), [124, 58, 237]), 'lane 1 colour');
      // The edge of the merge input runs down lane 1 (x 194) between rows 1 and 2.
      assert.ok(near(await pixel(page, 194, 34 + 2 * 36), [124, 58, 237], 120), 'merge edge in lane 1');
      const texts = await drawnTexts(page);
      const ref = texts.find(([t]) => t === '#12');
      assert.equal(ref[3], '#3b82f6', '"#12" drawn in the branch colour');
      const rest = texts.find(([t]) => t === 'Merge feature: fix ');
      assert.equal(rest[3], '#f5f7ff');
      const box = await page.evaluate(([x, y]) => {
        const data = document.getElementById('graph-canvas').getContext('2d').getImageData(x, y - 12, 24, 14).data;
        let blue = 0;
        for (let i = 0; i < data.length; i += 4) if (Math.abs(data[i] - 59) + Math.abs(data[i + 1] - 130) + Math.abs(data[i + 2] - 246) < 60) blue++;
        return blue;
      }, [ref[1], ref[2]]);
      assert.ok(box > 5, '"#12" pixels are blue');
    });
  });

  test('a click within 14 px of a node opens it, 15 px does not; a right click on a row opens the menu', async () => {
    await session.run(graphApp(), async ({ page }) => {
      await openRepoTab(page);
      const view = () => page.locator('#main-content').getAttribute('data-view');
      await clickGraph(page, 170 + 15, 34 + 36);
      assert.equal(await view(), 'graph');
      await clickGraph(page, 170 + 14, 34 + 36);
      assert.equal(await view(), 'diff');
      assert.equal(await page.locator('#diff-view-title').innerText(), 'Commit number 1');
      await page.locator('#btn-back-to-graph').click();
      assert.equal(await view(), 'graph');
      await clickGraph(page, 400, 34 + 2 * 36 + 10, { button: 'right' });
      const menu = page.locator('#ctx-menu');
      await menu.waitFor({ state: 'visible' });
      assert.deepEqual(await menu.locator('.ctx-item').allInnerTexts(), [
        'Cherry-pick', 'Revert', 'Create branch at this commit…', 'Reset current branch to this commit…',
        'Interactive rebase onto this commit…', 'Checkout commit', 'Create tag here',
      ]);
      await screenshot(page, 'graph-menu-1400');
      await page.mouse.click(5, 880);
      await menu.waitFor({ state: 'hidden' });
    });
  });

  test('an empty history with a clean tree shows the empty state', async () => {
    await session.run(graphApp({ commits: [] }), async ({ page }) => {
      await openRepoTab(page);
      await page.locator('#graph-empty').waitFor({ state: 'visible' });
      await screenshot(page, 'graph-empty-1400');
    });
  });
});
