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
// most 1.5. Both run in headless Chromium; run on an otherwise idle machine. Figures and what the long frames were:
// bench/README.md ("Commit graph frames"); on the shared 8-core machine: median 1.6-1.8 ms, p99 3.8-4.8 ms, worst
// 14.5-44 ms (single frames in which the renderer did not run).
//
// Finding what a long frame is (environment variables):
//   RUVO_BENCH_FRAMES=N          stop after N frames
//   RUVO_BENCH_TRACE=FILE        record a Chromium trace of the scroll (with processor samples) into FILE and list,
//                                per frame of 12 ms or more, the garbage collections and other main-thread work
//                                inside it and the longest gap between processor samples (time not running)
//   RUVO_BENCH_ALLOC=1           sample the page's allocations during the scroll (every 4 KiB, collected objects
//                                included) and list the places that allocate the most, per frame
//   RUVO_BENCH_V8_FLAGS=FLAGS    V8 flags for the page, e.g. --trace-gc (printed with DEBUG=pw:browser)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openApp, launchBrowser, startStaticServer, appReady, LOCAL_MODE, FULL_CHROMIUM } from '../../tests/ui/lib/harness.mjs';
import { withFakeBridge, REPO } from '../../tests/ui/lib/fixtures.mjs';
import { isolatedEnvironment, startTestHost, TESTHOST } from '../../tests/ui/lib/testhost.mjs';

const COMMITS = 100_000;

/*
 * A history with side branches of different lengths merged back, so that up to five lanes are in use. It is made
 * inside the page (this function is serialised into it), so that the page keeps neither a script source holding
 * the whole history nor, once the history is loaded, the fake bridge's own copy: what stays is what the app keeps.
 */
function installGeneratedHistory(n) {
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
  window.__fake.setFixture('get_commit_graph', { result: list });
}

async function fakeBridgeFrames(browser) {
  const server = await startStaticServer();
  const app = await openApp(browser, server.url, {
    ...withFakeBridge({
      fixtures: {
        initialize_project: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
        get_status: { result: [] }, has_pending_rebase_recovery: { result: false },
        get_commit_graph: { result: [] }, unwatch_project: { result: true },
      },
      openRepo: null,
    }),
    init: `(${installGeneratedHistory})(${COMMITS});`,
    storage: { ...LOCAL_MODE, 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }]) },
  });
  try {
    const { page } = app;
    page.on('console', (msg) => { if (msg.text().startsWith('[bench]')) console.log(msg.text()); });
    await appReady(page);
    await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
    await page.waitForFunction((n) => S.commits.length === n, COMMITS, { timeout: 120_000 });
    await page.evaluate(() => window.__fake.setFixture('get_commit_graph', { result: [] }));
    // The layout is timed on its own, outside the frames and their allocation sampling.
    const { layoutMs, maxLane } = await page.evaluate(() => {
      const t0 = performance.now();
      invalidateGraphLayout();
      const layout = getGraphLayout();
      return { layoutMs: performance.now() - t0, maxLane: layout.maxLane };
    });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.enable');
    await cdp.send('HeapProfiler.collectGarbage');
    const heapBefore = await cdp.send('Runtime.getHeapUsage');
    const tracing = process.env.RUVO_BENCH_TRACE;
    if (tracing) {
      await browser.startTracing(page, {
        path: tracing, categories: ['devtools.timeline', 'v8', 'disabled-by-default-v8.gc', 'blink.user_timing',
          'disabled-by-default-v8.cpu_profiler'],
      });
    }
    if (process.env.RUVO_BENCH_ALLOC) {
      await cdp.send('HeapProfiler.startSampling', {
        samplingInterval: 4096, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true,
      });
    }
    const frameLimit = Number(process.env.RUVO_BENCH_FRAMES) || Infinity;
    const result = await page.evaluate((frameLimit) => new Promise((resolve) => {
      const container = document.querySelector('.graph-container');
      const times = [];
      const step = 7 * GRAPH.ROW_H;
      let y = 0;
      const next = () => {
        if (y > container.scrollHeight || times.length >= frameLimit) {
          const worst = times.map((t, i) => [Math.round(t), i]).sort((a, b) => b[0] - a[0]).slice(0, 5);
          console.log('[bench] slowest frames [ms, index]: ' + JSON.stringify(worst));
          const slow = times.filter((t) => t >= 16).length;
          times.sort((a, b) => a - b);
          resolve({ slow, frames: times.length, median: times[times.length >> 1],
            p99: times[Math.floor(times.length * 0.99)], max: times[times.length - 1] });
          return;
        }
        container.scrollTop = y;
        const start = performance.now();
        renderGraph();
        const end = performance.now();
        times.push(end - start);
        if (end - start >= 12) performance.measure('slow-frame-' + (times.length - 1), { start, end });
        y += step;
        requestAnimationFrame(next);
      };
      requestAnimationFrame(next);
    }), frameLimit);
    Object.assign(result, { layoutMs, maxLane });
    if (process.env.RUVO_BENCH_ALLOC) {
      const { profile } = await cdp.send('HeapProfiler.stopSampling');
      reportAllocations(profile, result.frames);
    }
    if (tracing) {
      await browser.stopTracing();
      reportTrace(tracing);
    }
    await cdp.send('HeapProfiler.collectGarbage');
    const heapAfter = await cdp.send('Runtime.getHeapUsage');
    console.log(`page heap after a full collection: ${(heapBefore.usedSize / 1048576).toFixed(1)} MB before the ` +
      `scroll, ${(heapAfter.usedSize / 1048576).toFixed(1)} MB after`);
    console.log(`frames over ${COMMITS} commits: ${result.frames} frames, median ${result.median.toFixed(2)} ms, ` +
      `p99 ${result.p99.toFixed(2)} ms, max ${result.max.toFixed(2)} ms, ${result.slow} at 16 ms or more (goal: none); ` +
      `layout ${result.layoutMs.toFixed(1)} ms, ${result.maxLane + 1} lanes`);
    return result;
  } finally {
    await app.close();
    await server.close();
  }
}

// Allocation sites of a sampling heap profile, by function and place, with their bytes per frame.
function reportAllocations(profile, frames) {
  const sites = new Map();
  const walk = (node, stack) => {
    const f = node.callFrame;
    const here = f.functionName ? `${f.functionName} ${f.url.split('/').pop()}:${f.lineNumber + 1}` : '(anonymous)';
    const key = stack.length > 0 ? `${here} <- ${stack[stack.length - 1]}` : here;
    if (node.selfSize > 0) sites.set(key, (sites.get(key) || 0) + node.selfSize);
    for (const child of node.children) walk(child, [...stack, here].slice(-1));
  };
  walk(profile.head, []);
  const total = [...sites.values()].reduce((a, b) => a + b, 0);
  console.log(`allocations: ${(total / frames / 1024).toFixed(1)} KiB per frame over ${frames} frames; largest sites:`);
  for (const [site, bytes] of [...sites].sort((a, b) => b[1] - a[1]).slice(0, 25)) {
    console.log(`  ${(bytes / frames).toFixed(0).padStart(8)} B/frame  ${site}`);
  }
}

// The main-thread work inside each long frame of a trace, longest first.
function reportTrace(file) {
  const events = JSON.parse(fs.readFileSync(file, 'utf8')).traceEvents;
  const slow = events.filter((e) => e.name.startsWith('slow-frame-') && (e.ph === 'b' || e.ph === 'e'));
  const frames = new Map();
  for (const e of slow) {
    const f = frames.get(e.name) || { name: e.name, pid: e.pid, tid: e.tid };
    if (e.ph === 'b') f.start = e.ts;
    else f.end = e.ts;
    frames.set(e.name, f);
  }
  const main = [...frames.values()][0];
  const complete = events.filter((e) => e.ph === 'X' && main && e.pid === main.pid);
  // The page's processor samples: a long gap between two of them inside a frame means the renderer was not running
  // (another process had the processor), whatever function the next sample lands in.
  const samples = [];
  let at = null;
  for (const e of events) {
    if (e.name === 'Profile' && e.args && e.args.data && e.args.data.startTime !== undefined) at = e.args.data.startTime;
    if (e.name !== 'ProfileChunk' || at === null) continue;
    for (const delta of e.args.data.timeDeltas || []) {
      at += delta;
      samples.push([at, delta]);
    }
  }
  for (const f of [...frames.values()].sort((a, b) => (b.end - b.start) - (a.end - a.start))) {
    const inside = complete.filter((e) => e.ts < f.end && e.ts + (e.dur || 0) > f.start && (e.dur || 0) >= 500)
      .map((e) => `${e.name}${e.tid === f.tid ? '' : ' (thread ' + e.tid + ')'} ${(e.dur / 1000).toFixed(1)}` +
        (e.args && e.args.data && e.args.data.usedHeapSizeBefore
          ? ` [${(e.args.data.usedHeapSizeBefore / 1048576).toFixed(0)}→${(e.args.data.usedHeapSizeAfter / 1048576).toFixed(0)} MB]` : ''));
    const gap = samples.filter(([ts]) => ts > f.start && ts <= f.end).reduce((m, [, d]) => Math.max(m, d), 0);
    console.log(`${f.name}: ${((f.end - f.start) / 1000).toFixed(1)} ms, longest gap between processor samples ` +
      `${(gap / 1000).toFixed(1)} ms: ${inside.join('; ')}`);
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

const v8Flags = process.env.RUVO_BENCH_V8_FLAGS;
// Frame times in the full browser, as the figures were taken (the tests use the lighter headless shell).
const browser = await launchBrowser({ extraArgs: v8Flags ? [`--js-flags=${v8Flags}`] : [], executablePath: FULL_CHROMIUM });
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
