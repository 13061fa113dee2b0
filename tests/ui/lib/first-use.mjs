// Shared pieces of the tests of what a new user meets first in the window, against the real backend: ruvo-testhost
// serves the page and carries its calls to the dispatcher; the repositories are made with the real git.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { browserSkip, screenshot, answerDialogs, noticeShown } from './harness.mjs';

export { answerDialogs };
import { testhostSkip, GitRepo, withTestHostPage, testHostSuite } from './testhost.mjs';

const SCREENS = process.env.RUVO_SCREENS_DIR || '';

// Also keeps a copy where the reviewers look at the window, when a folder is named for it.
export async function keepScreenshot(page, name) {
  await screenshot(page, name);
  if (SCREENS) {
    fs.mkdirSync(SCREENS, { recursive: true });
    await page.screenshot({ path: path.join(SCREENS, name + '.png') });
  }
}

export const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});

export function commitFile(repo, file, content, message) {
  repo.write(file, content);
  repo.git('add', '--', file);
  repo.git('commit', '-q', '-m', message);
}

// Two branches that change the same line of f.txt; HEAD is main.
export function divergedRepo(dir, env) {
  const repo = new GitRepo(dir, env);
  commitFile(repo, 'f.txt', 'base\n', 'Base');
  repo.git('checkout', '-q', '-b', 'topic');
  commitFile(repo, 'f.txt', 'topic\n', 'Topic change');
  repo.git('checkout', '-q', 'main');
  commitFile(repo, 'f.txt', 'main\n', 'Main change');
  return repo;
}

export function conflicting(repo, ...args) {
  assert.throws(() => repo.git(...args), undefined, `git ${args[0]} stops at a conflict`);
}

// The graph's scroll position and what of it shows loaded rows.
export const graphView = (page) => page.evaluate(() => {
  const container = document.querySelector('.graph-container');
  const top = GRAPH.OY + graphYOffset();
  const firstRow = Math.floor((container.scrollTop - top) / GRAPH.ROW_H);
  const lastRow = Math.floor((container.scrollTop + container.clientHeight - top) / GRAPH.ROW_H);
  return { scrollTop: container.scrollTop, firstRow, lastRow, loaded: S.commits.length };
});

// Scrolls the graph as a wheel does, to the end of what is loaded.
export async function scrollGraphToEnd(page) {
  const box = await page.locator('.graph-container').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // A busy machine may not have handled the last wheel turn yet: only a still view at its bottom is the end.
  const position = () => page.evaluate(() => {
    const el = document.querySelector('.graph-container');
    return { top: el.scrollTop, atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 1 };
  });
  for (let i = 0; i < 200; i++) {
    const before = await position();
    await page.mouse.wheel(0, 4000);
    // A wheel turn scrolls by the next frame; two frames on, its scroll has been applied.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
    const after = await position();
    if (after.top === before.top && after.atEnd) return after.top;
  }
  throw new Error('the graph did not reach its end');
}

// The graph node of the loaded commit with this subject, scrolled into view, in page coordinates.
export async function graphNode(page, subject) {
  const at = await page.evaluate((m) => {
    const row = S.commits.findIndex((c) => c.message.split('\n')[0] === m);
    const container = document.querySelector('.graph-container');
    const y = GRAPH.OY + graphYOffset() + row * GRAPH.ROW_H;
    if (y < container.scrollTop + 40 || y > container.scrollTop + container.clientHeight - 40) {
      container.scrollTop = Math.max(0, y - container.clientHeight / 2);
    }
    const lane = getGraphLayout().lanes[row];
    const rect = container.getBoundingClientRect();
    return { x: rect.left + GRAPH.OX + lane * GRAPH.LANE_W - container.scrollLeft, y: rect.top + y - container.scrollTop };
  }, subject);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return at;
}

// Each load of the graph counts up S.commitsVersion and places the graph in the same turn: `graphLoads` reads the
// count, and `graphReloaded` waits for a load after that count and the frame that draws it.
export const graphLoads = (page) => page.evaluate(() => S.commitsVersion);
export async function graphReloaded(page, loadsBefore) {
  await page.waitForFunction((n) => S.commitsVersion > n, loadsBefore);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

// `count` commits on main changing n.txt ("Commit number 1" … "Commit number count"), written in one git fast-import.
export function longHistory(dir, env, count) {
  const repo = new GitRepo(dir, env);
  let stream = '';
  for (let i = 1; i <= count; i++) {
    const message = `Commit number ${i}\n`;
    const content = `${i}\n`;
    stream += `commit refs/heads/main\nmark :${i}\ncommitter Test User <test@example.com> 1704164645 +0000\n`;
    stream += `data ${Buffer.byteLength(message)}\n${message}`;
    if (i > 1) stream += `from :${i - 1}\n`;
    stream += `M 644 inline n.txt\ndata ${Buffer.byteLength(content)}\n${content}\n`;
  }
  execFileSync('git', ['-C', dir, 'fast-import', '--quiet'], { input: stream, env });
  repo.git('reset', '-q', '--hard', 'main');
  return repo;
}

/*
 * One describe block with an isolated environment and a browser; `define` receives { sandbox, run, saved,
 * openSaved } and declares the tests. `run(options, fn)` opens the page in a fresh context on the block's host,
 * readied for the case (`viewport` sets the size; a different `env` gets a host of its own).
 */
export function firstUseSuite(title, define) {
  describe(title, { skip: browserSkip || testhostSkip }, () => {
    const suite = testHostSuite(before, after);

    const run = ({ pickFolder = null, storage = { 'ruvo-local-mode': 'yes' }, env = {}, viewport } = {}, fn) =>
      withTestHostPage(suite.browser, { env: { ...suite.sandbox.env, ...env }, pickFolder, storage, viewport, pool: suite.pool }, fn);

    const saved = (repos) => ({
      'ruvo-local-mode': 'yes',
      'ruvo-repos': JSON.stringify(repos.map(([name, repo]) => ({ name, path: repo.dir }))),
    });

    // Opens a remembered repository from the New Tab page (a new tab when one is open already).
    async function openSaved(page, name) {
      if (await page.locator('#main-content[data-view="newtab"]').count() === 0) await page.keyboard.press('Control+t');
      await page.locator('#repo-dropdown-list .tb-repo-item', { hasText: name }).click();
      await noticeShown(page, `Loaded ${name}`);
    }

    define({ sandbox: () => suite.sandbox, run, saved, openSaved });
  });
}

// How wide a field's placeholder is, in its own font, and how much room the field leaves for text.
export const placeholderFit = (page, selector) => page.locator(selector).evaluate((el) => {
  const style = getComputedStyle(el);
  const context = document.createElement('canvas').getContext('2d');
  context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  return { placeholder: el.placeholder, text: Math.ceil(context.measureText(el.placeholder).width), room };
});

// Asserts that the field shows its whole placeholder (`where` names the window state in the message).
export async function assertPlaceholderWhole(page, selector, where) {
  // A panel that was just shown or hidden slides: measure the layout it ends in, however long a busy machine takes.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((animation) => animation instanceof CSSTransition)
    .map((animation) => animation.finished.catch(() => {}))));
  const fit = await placeholderFit(page, selector);
  assert.ok(fit.text <= fit.room, `${where}: "${fit.placeholder}" needs ${fit.text}px, ${selector} leaves ${fit.room}px`);
}
