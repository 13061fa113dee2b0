// Shared pieces of the browser tests: a static server for ui/ that sends the
// app's security policy, a headless Chromium that reaches nothing but loopback,
// and pages that fail the test on any console error or policy violation.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '../../..');
export const UI_ROOT = path.join(REPO_ROOT, 'ui');
export const ARTIFACTS = path.join(REPO_ROOT, 'tests/ui/artifacts');
// The full browser, as the benchmarks measure it.
export const FULL_CHROMIUM = '/usr/bin/chromium';
// Debian's headless shell is the same Blink and V8 without the browser's own window, compositor and services: a page
// load costs it half the processor time of the full browser. The tests take it when it is installed.
const HEADLESS_SHELL = '/usr/lib/chromium/chromium-headless-shell';
export const CHROMIUM = process.env.RUVO_CHROMIUM || (fs.existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : FULL_CHROMIUM);

// The policy the native shell attaches to the page; ui/csp.txt is its single source.
export function shellPolicy() {
  return fs.readFileSync(path.join(UI_ROOT, 'csp.txt'), 'utf8').trim();
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

// Serves the page's assets (only the file kinds the app embeds) on 127.0.0.1. Each file is read once: every case
// loads the same page, and its files do not change while a test file runs.
export async function startStaticServer({ root = UI_ROOT, policy = shellPolicy() } = {}) {
  const files = new Map();
  const read = (file) => {
    if (!files.has(file)) files.set(file, fs.existsSync(file) && fs.statSync(file).isFile() ? fs.readFileSync(file) : null);
    return files.get(file);
  };
  const server = http.createServer((req, res) => {
    let rel;
    try {
      rel = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (rel === '/') rel = '/index.html';
    const file = path.resolve(root, '.' + rel);
    const type = CONTENT_TYPES[path.extname(file)];
    const body = file.startsWith(root + path.sep) && type ? read(file) : null;
    if (!body) {
      res.writeHead(404, { 'Content-Security-Policy': policy, 'Content-Type': 'text/plain' }).end('Not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function chromiumAvailable() {
  return fs.existsSync(CHROMIUM);
}

// `extraArgs`: more command-line switches (the benchmarks' V8 and tracing flags); `executablePath`: another browser.
export async function launchBrowser({ extraArgs = [], executablePath = CHROMIUM } = {}) {
  return chromium.launch({
    executablePath,
    args: [
      ...extraArgs,
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Nothing but loopback resolves, so not even a preconnect leaves the machine.
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
    ],
  });
}

export const CLOCK_START = Date.parse('2024-05-01T12:00:00Z');
// Where a `clock: true` page's time starts while it loads.
export const LOAD_START = CLOCK_START - 60_000;

/*
 * Stops the page clock where it stands, fires nothing and skips nothing, and names that moment `time`, however long
 * the page took to get here (pauseAt alone jumps forward to its target, and fails once real time has passed it).
 * Resolves with the page's own time at the stop (undefined before a page is loaded).
 */
export async function stopClock(page, time) {
  const loaded = page.url() !== 'about:blank';
  const before = loaded ? await page.evaluate(() => ({ now: Date.now(), ticks: performance.now() })) : null;
  // Date.now() stands at `time` from here while timers still run; pausing at it then has nothing to skip.
  await page.clock.setFixedTime(time);
  await page.clock.pauseAt(time);
  // The page's time moved with its ticks until the pause.
  const stoppedAt = loaded ? before.now + (await page.evaluate(() => performance.now())) - before.ticks : undefined;
  // Time moves again, but only when a test runs it.
  await page.clock.setSystemTime(time);
  return stoppedAt;
}

// The avatar service is blocked like every other outside address; the page falls back
// to initials, so its failed image loads are expected.
export const AVATAR_ORIGIN = 'https://www.gravatar.com';

/*
 * Opens the app in a fresh context. `bridge` is a function installed with
 * addInitScript before the page's scripts (with `bridgeArg`); pass null when
 * the host serving the page injects the bridge itself.
 * Returns { page, context, problems, external } where `problems` collects console
 * errors, uncaught page errors, policy violations and dialogs nobody expected, and
 * `external` every request that left the page's own origin.
 */
export async function openApp(browser, baseUrl, {
  bridge = null, bridgeArg = undefined, viewport = { width: 1400, height: 900 },
  storage = {}, clock = false, waitForLoad = true, init = null, onPage = null, headers = undefined,
} = {}) {
  // `headers`: sent with every request of the page.
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, ...(headers ? { extraHTTPHeaders: headers } : {}) });
  // A machine shared with builds can take longer than Playwright's 30 s for a page to load and answer; the waits
  // are for things that happen, so a longer limit only delays a real failure.
  context.setDefaultTimeout(90_000);
  const problems = [];
  const origin = new URL(baseUrl).origin;

  // Requests that leave the page's origin are recorded, not intercepted: the browser resolves nothing but loopback,
  // so they fail without leaving the machine, and a page load pays no round trip to the test per file it loads.
  const requested = [];
  context.on('request', (request) => {
    const url = new URL(request.url());
    if ((url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== origin) requested.push(url.href);
  });

  await context.addInitScript(recordNotices);
  await context.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__policyViolations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline code'}`);
    });
  });
  if (Object.keys(storage).length > 0) {
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  if (bridge) await context.addInitScript(bridge, bridgeArg);
  // `init`: one more function run in the page before its scripts.
  if (init) await context.addInitScript(init);

  const page = await context.newPage();
  // `onPage`: called with the page before it loads, to watch what it does from its first request on.
  if (onPage) onPage(page);
  // A request a test answers itself through its own route never left; the wrapper notes it before the answer exists.
  const answered = new Set();
  const route = page.route.bind(page);
  page.route = (url, handler, options) => route(url, (routed, request) => {
    answered.add(routed.request().url());
    return handler(routed, request);
  }, options);
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if ((msg.location().url || '').startsWith(AVATAR_ORIGIN + '/')) return;
    problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('dialog', async (dialog) => {
    if (page.listenerCount('dialog') > 1) return; // a test handles it
    problems.push(`unexpected ${dialog.type()} dialog: ${dialog.message()}`);
    await dialog.dismiss();
  });
  // With `clock`, page time is fake: it runs from LOAD_START while the page loads, then stands
  // still at CLOCK_START and moves only through page.clock.runFor().
  // With `clock: 'running'` time flows as usual and only page.clock.fastForward() jumps it.
  // With `clock: 'frozen'` it stands still from before the load: a timer the page starts while loading waits too.
  // `loadedAt` is the page's time when the load ended and the clock stopped (`clock: true` only).
  let loadedAt;
  if (clock === 'running') await page.clock.install();
  else if (clock === 'frozen') await page.clock.install({ time: CLOCK_START });
  else if (clock) await page.clock.install({ time: LOAD_START });
  if (clock === 'frozen') await stopClock(page, CLOCK_START);
  if (waitForLoad) {
    await page.goto(baseUrl, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);
  }
  if (clock && clock !== 'running' && clock !== 'frozen') loadedAt = await stopClock(page, CLOCK_START);

  const app = {
    page,
    context,
    problems,
    // Every request that left the page's origin so far.
    get external() {
      return requested.filter((url) => !answered.has(url));
    },
    loadedAt,
    // Policy violations seen by the page plus everything else collected so far.
    async allProblems() {
      const violations = await page.evaluate(() => window.__policyViolations || []).catch(() => []);
      return [...problems, ...violations.map((v) => `policy violation: ${v}`)];
    },
    async close() {
      await context.close();
    },
  };
  return app;
}

/*
 * Runs in every page before its scripts: keeps every text the status-bar notice shows, with whether it read as a
 * problem, in the order shown. A notice clears itself after a few seconds, so a test that looks for one as currently
 * shown would depend on how fast the machine gets from the action to the look; the record does not. `doc` tells one
 * load of the page from the next.
 */
function recordNotices() {
  const log = { doc: `${Date.now()}-${Math.random()}`, shown: [] };
  window.__noticeLog = log;
  const note = (el) => log.shown.push({ text: el.textContent, error: el.classList.contains('sb-err') });
  const watch = () => {
    const el = document.getElementById('sb-message');
    if (!el) return false;
    note(el);
    // Each showing sets the text, also to the same text again; a change of class alone (hidden while the progress
    // strip stands in its place) shows nothing new.
    new MutationObserver(() => note(el)).observe(el, { childList: true, characterData: true, subtree: true });
    return true;
  };
  if (watch()) return;
  // The element is in the page's markup, before its scripts: the observer finds it before any script can show a notice.
  const finder = new MutationObserver(() => {
    if (watch()) finder.disconnect();
  });
  finder.observe(document, { childList: true, subtree: true });
}

// Per page: where in the record the last notice a test waited for stands, so that waiting for the same text again
// waits for it to be shown again.
const noticeCursors = new WeakMap();

// A point in the page's record of notices: `noticeShown(page, text, { since })` accepts only notices shown after it.
export async function noticeMark(page) {
  return page.evaluate(() => ({ doc: window.__noticeLog.doc, count: window.__noticeLog.shown.length }));
}

/*
 * Waits until the status-bar notice has shown `text` (the whole text, or a RegExp) and resolves with that notice as
 * { text, error }, however briefly it stayed. Only notices shown after `since` (a noticeMark) count; without it, only
 * those after the last notice this function found on the page, so each wait for a repeated notice needs a new one.
 */
export async function noticeShown(page, text, { since = noticeCursors.get(page) } = {}) {
  const pattern = text instanceof RegExp ? { source: text.source, flags: text.flags } : null;
  const handle = await page.waitForFunction(({ from, exact, pattern: re }) => {
    const log = window.__noticeLog;
    if (!log) return false;
    const start = from && from.doc === log.doc ? from.count : 0;
    const matches = re ? ((t) => new RegExp(re.source, re.flags).test(t)) : ((t) => t === exact);
    for (let i = start; i < log.shown.length; i += 1) {
      if (matches(log.shown[i].text)) return { index: i, ...log.shown[i], doc: log.doc };
    }
    return false;
  }, { from: since ?? null, exact: pattern ? null : text, pattern });
  const { index, doc, ...found } = await handle.jsonValue();
  await handle.dispose();
  noticeCursors.set(page, { doc, count: index + 1 });
  return found;
}

// Polls `condition` (its value, or the promise it returns) every 20 ms until it holds; fails naming `what` after
// `timeoutMs`, a limit for a machine busy with builds that only delays the report of a real failure.
export async function waitFor(condition, what, timeoutMs = 240_000) {
  const until = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > until) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Resolves once the page has finished starting (sign-in check done, controls bound).
export async function appReady(page) {
  await page.waitForSelector('body[data-ready]', { state: 'attached' });
}

// The storage of a user who chose "Continue with local Git" before.
export const LOCAL_MODE = { 'ruvo-local-mode': 'yes' };

// Whether the sign-in overlay lets clicks through to the frame (its fade has ended).
export async function overlayHidden(page) {
  return page.evaluate(() => getComputedStyle(document.getElementById('auth-overlay')).visibility === 'hidden');
}

export async function waitOverlayHidden(page) {
  await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-overlay')).visibility === 'hidden');
}

// Opens a sidebar section by its header, as a user does (nothing when it is open already).
export async function openSidebarPanel(page, id) {
  if (await page.locator(`#${id}.collapsed`).count()) {
    await page.locator(`.panel-hdr[data-panel="${id}"] .panel-title`).click();
  }
  await page.locator(`#${id}:not(.collapsed)`).waitFor();
}

// Answers the next dialogs in order: a string fills a prompt, true accepts (a prompt with its default text), false
// dismisses. Returns what was asked, as { type, message, value } in order.
export function answerDialogs(page, answers) {
  const asked = [];
  const handler = async (dialog) => {
    asked.push({ type: dialog.type(), message: dialog.message(), value: dialog.defaultValue() });
    const answer = answers.shift();
    if (answer === false || answer === undefined) await dialog.dismiss();
    else if (answer === true) await dialog.accept(dialog.type() === 'prompt' ? dialog.defaultValue() : undefined);
    else await dialog.accept(answer);
    if (answers.length === 0) page.off('dialog', handler);
  };
  page.on('dialog', handler);
  return asked;
}

// Screenshots are for a person to look at and check nothing, while each costs the browser a drawn frame and an
// encoded image: the cases take theirs only with RUVO_UI_SCREENSHOTS set. A failed case's page is always kept.
export const SCREENSHOTS = Boolean(process.env.RUVO_UI_SCREENSHOTS);

// Keeps what `target` (a page or a locator) shows as tests/ui/artifacts/NAME.png, with RUVO_UI_SCREENSHOTS set.
export async function screenshot(target, name) {
  if (!SCREENSHOTS) return null;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  await target.screenshot({ path: file });
  return file;
}

let failedPages = 0;

// Runs fn(); when it throws, keeps the page as it stood then (tests/ui/artifacts/failed-FILE-N.png) and names the
// file in the output before the error goes on.
export async function keepPageOnFailure(page, fn) {
  try {
    return await fn();
  } catch (error) {
    failedPages += 1;
    const name = `failed-${path.basename(process.argv[1] || 'test', '.test.mjs')}-${failedPages}`;
    const file = path.join(ARTIFACTS, name + '.png');
    try {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: file, timeout: 30_000 });
      console.error(`# the page of the failed case: ${file}`);
    } catch {
      // A page that cannot be drawn any more leaves the error alone to tell.
    }
    throw error;
  }
}

// The server and browser the sessions of one test file share. Suites are declared, and so count themselves, before
// any of them runs; the last one to finish closes both.
const shared = { declared: 0, finished: 0, started: null };

function startShared() {
  shared.started ??= Promise.all([startStaticServer(), launchBrowser()]).then(([server, browser]) => ({ server, browser }));
  return shared.started;
}

async function finishShared() {
  shared.finished += 1;
  if (shared.finished < shared.declared || !shared.started) return;
  const started = shared.started;
  shared.started = null;
  const { server, browser } = await started;
  await browser.close();
  await server.close();
}

/*
 * One server and one browser for a test file (shared by every session in it), a fresh context per case.
 * `session.open(options)` opens the app; `session.run(options, fn)` opens it, runs fn(app) and then
 * fails the test on any problem the page reported or any request that left
 * loopback for anything but the (blocked) avatar images.
 */
export function browserSession(hooks) {
  const session = { server: null, browser: null };
  shared.declared += 1;
  hooks.before(async () => {
    Object.assign(session, await startShared());
  });
  hooks.after(finishShared);
  // `options.query` is appended to the page address (e.g. "?code=..&state=..").
  session.open = (options = {}) => openApp(session.browser, session.server.url + (options.query || ''), options);
  session.run = async (options, fn) => {
    const app = await session.open(options);
    try {
      await keepPageOnFailure(app.page, async () => {
        await fn(app);
        assert.deepEqual(await app.allProblems(), [], 'the page reported no problem');
        assert.deepEqual(app.external.filter((u) => !u.startsWith(AVATAR_ORIGIN + '/')), [],
          'no request left the page origin except the (blocked) avatar images');
      });
    } finally {
      await app.close();
    }
  };
  return session;
}

export const browserSkip = chromiumAvailable() ? false : `Chromium is not installed at ${CHROMIUM}`;

