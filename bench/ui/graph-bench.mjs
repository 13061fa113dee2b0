// Commit graph benchmark, run by hand (not by CTest):
//
//   node bench/ui/graph-bench.mjs                      frames over 100,000 generated commits (fake bridge)
//   RUVO_TESTHOST=build/ruvo-testhost node bench/ui/graph-bench.mjs REPO
//                                                      also the first page of a real repository (REPO, e.g. the
//                                                      1,000,000-commit repository of ruvo-bench-history)
//
// Frames: the page scrolls the graph in steps of 7 rows from the top to the bottom of the loaded history and times
// each frame (renderGraph) with performance.now; the goal is every frame under 16 ms. First page: the page times
// its own get_commit_graph call and then a graph reload until the first page is drawn; the goal is a ratio of at
// most 1.5. Both run in headless Chromium; run on an otherwise idle machine.
import assert from 'node:assert/strict';
import { openApp, launchBrowser, startStaticServer, appReady, LOCAL_MODE } from '../../tests/ui/lib/harness.mjs';
import { withFakeBridge, REPO } from '../../tests/ui/lib/fixtures.mjs';
import { isolatedEnvironment, startTestHost, TESTHOST } from '../../tests/ui/lib/testhost.mjs';

const COMMITS = 100_000;

// A history with side branches of different lengths merged back, so that up to five lanes are in use.
function generatedHistory(n) {
  const hash = (i) => i.toString(16).padStart(40, '0');
  const list = [];
  for (let i = 0; i < n; i++) {
    const parents = i + 1 < n ? [hash(i + 1)] : [];
    // Every 40th commit merges a branch that forked 5 to 120 commits further down.
    if (i % 40 === 0 && i + 130 < n) parents.push(hash(i + 5 + ((i / 40) % 4) * 30));
    list.push({
      hash: hash(i), short_hash: hash(i).slice(0, 8), message: `Generated commit ${i} fixes #${i % 997}`,
      author: `Author ${i % 37}`, email: `author${i % 37}@example.com`, timestamp: 1700000000 - i * 600,
      parents, branches: i % 500 === 0 ? [`topic/${i}`, `origin/topic/${i}`] : [], tags: i % 1000 === 0 ? [`v${i}`] : [],
      is_head: i === 0,
    });
  }
  return list;
}

async function fakeBridgeFrames(browser) {
  const server = await startStaticServer();
  const history = generatedHistory(COMMITS);
  const app = await openApp(browser, server.url, {
    ...withFakeBridge({
      fixtures: {
        initialize_project: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
        get_status: { result: [] }, has_pending_rebase_recovery: { result: false },
        get_commit_graph: { result: history }, unwatch_project: { result: true },
      },
      openRepo: null,
    }),
    storage: { ...LOCAL_MODE, 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }]) },
  });
  try {
    const { page } = app;
    page.on('console', (msg) => { if (msg.text().startsWith('[bench]')) console.log(msg.text()); });
    await appReady(page);
    await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
    await page.waitForFunction((n) => S.commits.length === n, COMMITS, { timeout: 120_000 });
    const result = await page.evaluate(() => new Promise((resolve) => {
      const container = document.querySelector('.graph-container');
      const t0 = performance.now();
      invalidateGraphLayout();
      const layout = getGraphLayout();
      const layoutMs = performance.now() - t0;
      const times = [];
      const step = 7 * GRAPH.ROW_H;
      let y = 0;
      const next = () => {
        if (y > container.scrollHeight) {
          const worst = times.map((t, i) => [Math.round(t), i]).sort((a, b) => b[0] - a[0]).slice(0, 5);
          console.log('[bench] slowest frames [ms, index]: ' + JSON.stringify(worst));
          const slow = times.filter((t) => t >= 16).length;
          times.sort((a, b) => a - b);
          resolve({ slow, layoutMs, maxLane: layout.maxLane, frames: times.length, median: times[times.length >> 1],
            p99: times[Math.floor(times.length * 0.99)], max: times[times.length - 1] });
          return;
        }
        container.scrollTop = y;
        const start = performance.now();
        renderGraph();
        times.push(performance.now() - start);
        y += step;
        requestAnimationFrame(next);
      };
      requestAnimationFrame(next);
    }));
    console.log(`frames over ${COMMITS} commits: ${result.frames} frames, median ${result.median.toFixed(2)} ms, ` +
      `p99 ${result.p99.toFixed(2)} ms, max ${result.max.toFixed(2)} ms, ${result.slow} at 16 ms or more (goal: none); ` +
      `layout ${result.layoutMs.toFixed(1)} ms, ${result.maxLane + 1} lanes`);
    return result;
  } finally {
    await app.close();
    await server.close();
  }
}

async function realFirstPage(browser, repoDir, rounds = 5) {
  const sandbox = isolatedEnvironment();
  const host = await startTestHost({ env: sandbox.env, args: ['--pick-folder', repoDir] });
  const app = await openApp(browser, host.session, { storage: LOCAL_MODE });
  try {
    const { page } = app;
    await appReady(page);
    await page.getByRole('button', { name: 'File', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Open Repository… Ctrl+O' }).click();
    await page.waitForFunction(() => S.commits.length > 0, null, { timeout: 600_000 });
    const samples = [];
    for (let i = 0; i < rounds; i++) {
      samples.push(await page.evaluate(async () => {
        const t0 = performance.now();
        await invoke('get_commit_graph', { offset: 0, limit: 100 });
        const command = performance.now() - t0;
        const version = S.commitsVersion;
        const t1 = performance.now();
        await loadCommits();
        if (S.commitsVersion === version) throw new Error('no page arrived');
        renderGraph();
        return { command, drawn: performance.now() - t1 };
      }));
    }
    const median = (k) => samples.map((s) => s[k]).sort((a, b) => a - b)[samples.length >> 1];
    const ratio = median('drawn') / median('command');
    console.log(`first page of ${repoDir}: get_commit_graph ${median('command').toFixed(1)} ms, ` +
      `drawn ${median('drawn').toFixed(1)} ms, ratio ${ratio.toFixed(2)} (goal ≤ 1.5)`);
    return ratio;
  } finally {
    await app.close();
    await host.stop();
    sandbox.cleanup();
  }
}

const browser = await launchBrowser();
try {
  const frames = await fakeBridgeFrames(browser);
  const repoDir = process.argv[2];
  if (repoDir) {
    assert.ok(TESTHOST, 'set RUVO_TESTHOST to the built ruvo-testhost');
    await realFirstPage(browser, repoDir);
  }
  if (frames.max >= 16) process.exitCode = 1;
} finally {
  await browser.close();
}
