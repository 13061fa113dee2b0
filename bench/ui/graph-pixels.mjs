// Compares the commit graph's pixels between this tree's page and the page of another revision, run by hand:
//
//   node bench/ui/graph-pixels.mjs REVISION
//
// Both pages get the same generated history (refs, tags, "#" references, long, non-Latin and stacked-mark messages, merges
// of several lanes), the same frozen clock and the same steps: scroll positions over the whole history at two window sizes,
// with and without uncommitted changes, a selected commit and a light theme. Every canvas frame must be identical.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, launchBrowser, startStaticServer, appReady, LOCAL_MODE, REPO_ROOT } from '../../tests/ui/lib/harness.mjs';
import { withFakeBridge, REPO } from '../../tests/ui/lib/fixtures.mjs';

const revision = process.argv[2];
assert.ok(revision, 'usage: node bench/ui/graph-pixels.mjs REVISION');
const COMMITS = 3000;

function history(n) {
  const hash = (i) => i.toString(16).padStart(40, '0');
  const messages = [
    (i) => `Generated commit ${i} fixes #${i % 997}`,
    (i) => `#${i} at the start, then #${i + 1}#${i + 2} and # alone`,
    (i) => `A very long message that does not fit into the column at all, number ${i}, `.repeat(4),
    (i) => `Übersetzung ${i}: 日本語のメッセージ, emoji 🚀 and RTL שלום\nsecond line`,
    () => '',
    // Stacked marks reach into the rows around: the page draws such frames row after row.
    (i) => (i % 13 === 0 ? 'Tall' + '\u0301\u0302\u0303\u0304\u0306'.repeat(5) + ' marks ' + i : `Plain ${i}`),
  ];
  const list = [];
  for (let i = 0; i < n; i++) {
    const parents = i + 1 < n ? [hash(i + 1)] : [];
    if (i % 9 === 0 && i + 40 < n) parents.push(hash(i + 3 + (i % 5) * 7));
    if (i % 97 === 0 && i + 60 < n) parents.push(hash(i + 50));
    list.push({
      hash: hash(i), short_hash: hash(i).slice(0, 8), message: messages[i % messages.length](i),
      author: `Author ${i % 37}`, email: i % 11 === 0 ? '' : `author${i % 37}@example.com`,
      timestamp: 1714564800 - i * (i < 200 ? 600 : 86400 / 3), parents,
      branches: i % 50 === 0 ? [`topic/${i}`, `origin/topic/${i}`, 'upstream/main'] : (i === 3 ? ['HEAD', 'origin/main'] : []),
      tags: i % 70 === 0 ? [`v${i}`, `release-candidate-with-a-long-name-${i}`] : [], is_head: i === 1,
    });
  }
  return list;
}

async function frames(browser, url) {
  const commits = history(COMMITS);
  const shots = [];
  for (const viewport of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
    const app = await openApp(browser, url, {
      viewport, clock: true, storage: { ...LOCAL_MODE, 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }]) },
      ...withFakeBridge({
        fixtures: {
          initialize_project: { result: { path: REPO, name: 'ruvo-demo', git_branch: 'main' } },
          get_status: { result: [] }, has_pending_rebase_recovery: { result: false },
          get_commit_graph: { result: commits }, unwatch_project: { result: true },
        },
        openRepo: null,
      }),
    });
    const { page } = app;
    page.on('console', (msg) => { if (msg.text().startsWith('[pixels]')) console.log(msg.text()); });
    await appReady(page);
    await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
    await page.waitForFunction((n) => S.commits.length === n, COMMITS);
    for (const state of ['plain', 'changes', 'selected', 'light']) {
      shots.push(...await page.evaluate((state) => {
        if (state === 'changes') setRepoData({ staged: [{ path: 'a' }], unstaged: [{ path: 'b' }, { path: 'c' }] });
        if (state === 'selected') setRepoData({ selectedCommit: S.commits[50] });
        if (state === 'light') {
          for (const [name, value] of [['--graph-bg', '#f5f7fb'], ['--graph-text', '#334155'], ['--lane-0', '#0f766e']]) {
            document.documentElement.style.setProperty(name, value);
          }
        }
        const container = document.querySelector('.graph-container');
        const out = [];
        // Rows drawn one after another rather than in passes, when this tree has both ways.
        let inOrder = 0;
        if (typeof window.drawCommitRows === 'function') {
          const one = window.drawCommitRow;
          window.drawCommitRow = (...args) => { inOrder++; return one(...args); };
        }
        for (let y = 0; y < container.scrollHeight; y += 13 * GRAPH.ROW_H + 7) {
          container.scrollTop = y;
          renderGraph();
          const data = S.ctx.getImageData(0, 0, S.canvas.width, S.canvas.height).data;
          let h = 2166136261;
          for (let i = 0; i < data.length; i++) h = Math.imul(h ^ data[i], 16777619);
          out.push(`${state} ${y}: ${h >>> 0}`);
        }
        console.log(`[pixels] ${state}: ${inOrder} rows drawn one after another`);
        return out;
      }, state));
    }
    shots.push(...(await app.allProblems()).map((p) => 'problem: ' + p));
    await app.close();
  }
  return shots;
}

const refDir = fs.mkdtempSync(path.join(os.tmpdir(), 'graph-pixels-'));
execFileSync('sh', ['-c', `git -C "${REPO_ROOT}" archive "${revision}" ui | tar -x -C "${refDir}"`]);
const ours = await startStaticServer();
const theirs = await startStaticServer({ root: path.join(refDir, 'ui') });
const browser = await launchBrowser();
try {
  const a = await frames(browser, theirs.url);
  const b = await frames(browser, ours.url);
  const differ = a.filter((line, i) => line !== b[i]);
  console.log(`distinct frames: ${new Set(b.map((line) => line.split(': ')[1])).size}`);
  console.log(`${a.length} frames compared with ${revision}: ${differ.length} differ`);
  for (const line of differ.slice(0, 10)) console.log('  ' + line + '  vs  ' + b[a.indexOf(line)]);
  if (differ.length > 0 || a.length !== b.length) process.exitCode = 1;
} finally {
  await browser.close();
  await ours.close();
  await theirs.close();
  fs.rmSync(refDir, { recursive: true, force: true });
}
