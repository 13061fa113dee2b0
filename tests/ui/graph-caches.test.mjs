// What the commit graph keeps between frames (colours, avatar addresses, time texts, text widths and cuts, the
// lane layout) must follow what it depends on: a theme change, a sign-out, the passing days, a narrower window
// and a new page of history, in Chromium against the fake bridge.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, LOCAL_MODE } from './lib/harness.mjs';
import { withOpenedRepository, SAVED_REPO } from './lib/fixtures.mjs';
import { commit, linear, pagedGraph, hashOf, NOW } from './lib/history.mjs';

const DAY = 86400;
const ADA = { id: 7, username: 'ada', email: 'ada@example.com', name: 'Ada Lovelace', avatar_url: 'https://avatars.example/ada.png' };

function app({ commits, fixtures = {}, clock = false, storage = LOCAL_MODE }) {
  return {
    ...withOpenedRepository({
      get_commit_graph: Array.isArray(commits) ? { result: commits } : commits,
      unwatch_project: { result: true },
      ...fixtures,
    }),
    clock,
    storage: { ...storage, ...SAVED_REPO },
  };
}

async function openRepoTab(page) {
  await appReady(page);
  await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
  await page.waitForFunction(() => S.commits.length > 0);
}

// Starts recording the texts the graph draws; `texts()` then gives [text, x, y] of the frames since.
async function recordTexts(page) {
  await page.evaluate(() => {
    const proto = CanvasRenderingContext2D.prototype;
    const original = proto.fillText;
    window.__drawn = [];
    proto.fillText = function record(text, x, y) {
      window.__drawn.push([text, x, Math.round(y)]);
      return original.apply(this, arguments);
    };
  });
}

// The texts of the next frame (a resize asks for one, as the window would).
async function nextFrameTexts(page, { clock = false } = {}) {
  await page.evaluate(() => {
    window.__drawn.length = 0;
    window.dispatchEvent(new Event('resize'));
  });
  if (clock) await page.clock.runFor(100);
  else await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.evaluate(() => window.__drawn.map((d) => d.slice()));
}

const pixel = (page, x, y) =>
  page.evaluate(([px, py]) => [...S.ctx.getImageData(px, py, 1, 1).data], [x, y]);

describe('graph caches', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('a theme change recolours the next frame', async () => {
    await session.run(app({ commits: linear(5) }), async ({ page }) => {
      await openRepoTab(page);
      await recordTexts(page);
      await nextFrameTexts(page);
      // The right edge of the first row: background only. The lane ring of row 0 at (170, 34 + 6).
      const right = await page.evaluate(() => S.canvas.width - 3);
      const before = [await pixel(page, right, 50), await pixel(page, 170, 40)];
      await page.evaluate(() => {
        document.documentElement.style.setProperty('--graph-bg', '#f0f0f0');
        document.documentElement.style.setProperty('--lane-0', '#ff0000');
      });
      await nextFrameTexts(page);
      const after = [await pixel(page, right, 50), await pixel(page, 170, 40)];
      assert.notDeepEqual(after, before);
      assert.deepEqual(after[0], [240, 240, 240, 255]);
      assert.ok(after[1][0] > 200 && after[1][1] < 80 && after[1][2] < 80, `lane ring ${after[1]}`);
    });
  });

  test('signing out draws initials again for the user\'s own commits', async () => {
    const fixtures = { get_auth_status: { result: { authenticated: true, provider: 'github', user: ADA } }, logout: { result: null } };
    const options = { ...app({ commits: [commit(1, { parents: [] })], fixtures }), waitForLoad: false };
    await session.run(options, async ({ page }) => {
      // The picture is answered here, from the first load on (the title bar shows it too).
      await page.route('https://avatars.example/**', (route) => route.fulfill({
        status: 200, contentType: 'image/svg+xml',
        body: '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#0f0"/></svg>',
      }));
      await page.goto(session.server.url, { waitUntil: 'load' });
      await openRepoTab(page);
      await recordTexts(page);
      await page.waitForFunction(() => {
        const img = AvatarCache.get('ada@example.com');
        return img && img.complete && img.naturalWidth > 0;
      });
      const signedIn = await nextFrameTexts(page);
      assert.ok(!signedIn.some(([t]) => t === 'A'), 'the picture stands in for the initials');
      await page.locator('#tb-user-display').click();
      await page.getByRole('button', { name: 'Sign Out' }).click();
      await page.waitForFunction(() => Auth.user === null);
      const signedOut = await nextFrameTexts(page);
      assert.ok(signedOut.some(([t]) => t === 'A'), JSON.stringify(signedOut));
    });
  });

  test('time texts move on with the clock, across a day and a year', async () => {
    const commits = [
      commit(0, { timestamp: NOW - 2 * DAY }),
      // One minute short of a year: a relative time, then a date.
      commit(1, { timestamp: NOW - 365 * DAY + 60, parents: [] }),
    ];
    await session.run(app({ commits, clock: true }), async ({ page }) => {
      await openRepoTab(page);
      await recordTexts(page);
      const times = async () => (await nextFrameTexts(page, { clock: true })).map(([t]) => t)
        .filter((t) => / ago$/.test(t) || /\d{4}/.test(t));
      assert.deepEqual(await times(), ['2 days ago', '12 months ago']);
      await page.clock.runFor(2 * 60 * 1000);
      const [days, dated] = await times();
      assert.equal(days, '2 days ago');
      assert.equal(dated, await page.evaluate((s) => new Date(s * 1000).toLocaleDateString(), NOW - 365 * DAY + 60));
      await page.clock.runFor(DAY * 1000);
      assert.deepEqual(await times(), ['3 days ago', dated]);
    });
  });

  test('a narrower window cuts messages anew, and a new page of history is drawn', async () => {
    const long = 'A message long enough to be cut in a narrow window, and then some more words at its end '.repeat(3);
    const all = linear(150).map((c, i) => (i === 0 ? { ...c, message: long } : c));
    await session.run(app({ commits: pagedGraph(all) }), async ({ page }) => {
      await openRepoTab(page);
      await recordTexts(page);
      // The first row's message as drawn, and the cut that measuring it afresh gives for the room it had (from
      // the message's left edge to 24 px before its time).
      const message = async () => {
        const drawn = await nextFrameTexts(page);
        const [text, x, y] = drawn.find(([t]) => t.startsWith('A message'));
        // The time's baseline is a pixel above the message's.
        const timeX = drawn.find(([, , ty]) => ty === y - 1)[1];
        const fresh = await page.evaluate(([m, room]) => {
          const ctx = document.createElement('canvas').getContext('2d');
          ctx.font = GRAPH_FONTS.msg;
          return fitText(ctx, m, room);
        }, [long, timeX - x - 24]);
        return [text, fresh];
      };
      const [wide, wideFresh] = await message();
      assert.equal(wide, wideFresh);
      await page.setViewportSize({ width: 1000, height: 700 });
      const [cut, cutFresh] = await message();
      assert.ok(cut.endsWith('…') && cut.length < wide.length, `${cut} | ${wide}`);
      assert.equal(cut, cutFresh);
      await page.setViewportSize({ width: 1400, height: 900 });
      const [again, againFresh] = await message();
      assert.equal(again, againFresh);

      await page.getByRole('button', { name: 'Load more commits' }).click();
      await page.waitForFunction(() => S.commits.length === 150);
      await page.evaluate(() => { document.querySelector('.graph-container').scrollTop = 1e6; });
      const bottom = (await nextFrameTexts(page)).map(([t]) => t);
      assert.ok(bottom.includes('Commit number 149'), JSON.stringify(bottom));
      const lanes = await page.evaluate((h) => {
        const row = S.commits.findIndex((c) => c.hash === h);
        return [row, getGraphLayout().lanes[row]];
      }, hashOf(149));
      assert.deepEqual(lanes, [149, 0]);
    });
  });
});
