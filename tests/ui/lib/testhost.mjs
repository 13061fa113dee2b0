// The real backend behind the page: starts the built ruvo-testhost with an
// isolated home, and makes repositories with the real git.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import { openApp, appReady, waitFor, noticeShown, keepPageOnFailure, launchBrowser, AVATAR_ORIGIN } from './harness.mjs';

export const TESTHOST = process.env.RUVO_TESTHOST || '';

export const testhostSkip = !TESTHOST
  ? 'RUVO_TESTHOST is not set (CTest sets it to the built ruvo-testhost)'
  : !fs.existsSync(TESTHOST) ? `ruvo-testhost is not built at ${TESTHOST}` : false;

// A fresh folder (real path, so it compares equal to what the backend resolves) with
// an empty home: no user or system Git configuration, no settings, no .env file.
export function isolatedEnvironment() {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ruvo-ui-e2e-')));
  const home = path.join(root, 'home');
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_TERMINAL_PROMPT: '0',
    RUVO_CONFIG_FILE: path.join(home, 'none.env'),
  };
  for (const dir of [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_CACHE_HOME]) fs.mkdirSync(dir, { recursive: true });
  return {
    root,
    env,
    cleanup: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

// A repository made with the real git program, run in the isolated environment.
export class GitRepo {
  constructor(dir, env, branch = 'main') {
    this.dir = dir;
    this.env = env;
    fs.mkdirSync(dir, { recursive: true });
    this.git('init', '-q', '-b', branch);
    this.git('config', 'user.name', 'Test User');
    this.git('config', 'user.email', 'test@example.com');
    this.git('config', 'commit.gpgsign', 'false');
  }

  git(...args) {
    return execFileSync('git', ['-C', this.dir, ...args], {
      env: { ...this.env, GIT_AUTHOR_DATE: '2024-01-02T03:04:05Z', GIT_COMMITTER_DATE: '2024-01-02T03:04:05Z' },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
    });
  }

  write(rel, content) {
    const file = path.join(this.dir, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }

  remove(rel) {
    fs.rmSync(path.join(this.dir, rel));
  }
}

/*
 * Starts ruvo-testhost and waits for its start line. Returns { url, token,
 * session, reports, output(), nextCase(), stop() }: `reports` collects the "RUVO-TEST" lines
 * (parsed), nextCase() readies the host for another case (see testHostPool), stop() sends SIGTERM and resolves
 * with the exit code.
 */
export async function startTestHost({ env, binary = TESTHOST, args = [] } = {}) {
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const reports = [];
  let errors = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));

  const lines = readline.createInterface({ input: child.stdout });
  const started = await new Promise((resolve, reject) => {
    const failed = (why) => reject(new Error(`ruvo-testhost did not start (${why}): ${errors.trim()}`));
    child.on('error', (err) => failed(err.message));
    exited.then((code) => failed(`exited with ${code}`));
    lines.on('line', (line) => {
      if (line.startsWith('RUVO-TEST ')) {
        try {
          reports.push(JSON.parse(line.slice('RUVO-TEST '.length)));
        } catch {
          reports.push({ unparsed: line });
        }
        return;
      }
      let value = null;
      try {
        value = JSON.parse(line);
      } catch {
        return;
      }
      if (value && typeof value.token === 'string') resolve(value);
    });
  });

  return {
    url: started.url,
    token: started.token,
    session: started.session,
    reports,
    output: () => errors,
    async nextCase({ pickFolder = null, saveFile = null } = {}) {
      const reply = await controlRequest(started.url + '__ruvo/test/next-case', {
        headers: { 'X-Ruvo-Token': started.token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ pick_folder: pickFolder, save_file: saveFile }),
      });
      assert.equal(reply.status, 200, `ruvo-testhost readies the next case: ${await reply.text()}`);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

export { waitFor };

// A test's own request to a local peer (the host's test routes, the scripted AI backend). Each goes on a fresh
// connection: a kept-alive one can be closed by the peer's idle limit just as a slow, loaded test reuses it, and a
// failure names its cause rather than only "fetch failed".
async function controlRequest(url, { headers = {}, body }) {
  try {
    return await fetch(url, { method: 'POST', headers: { ...headers, Connection: 'close' }, body });
  } catch (error) {
    const cause = error.cause ? ` (${error.cause.code || ''} ${error.cause.message || error.cause})` : '';
    throw new Error(`POST ${url} failed${cause}`, { cause: error });
  }
}

const SCRIPTED_AI = TESTHOST ? path.join(path.dirname(TESTHOST), 'ruvo-scripted-ai') : '';

// Starts ruvo-scripted-ai (a local AI backend) in its "control" mode, whose script a test rewrites; resolves with
// { url, script(obj), stop() }.
export async function startScriptedAi(dir) {
  const portFile = path.join(dir, `ai-port-${Date.now()}-${Math.random().toString(16).slice(2)}`);
  const child = spawn(SCRIPTED_AI, [portFile, 'control'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await waitFor(() => fs.existsSync(portFile), 'the scripted AI backend writes its port');
  const url = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
  return {
    url,
    async script(value) {
      const reply = await controlRequest(url + '/__script', { body: JSON.stringify(value) });
      assert.equal(reply.status, 204, await reply.text());
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

/*
 * The hosts of one test file: one ruvo-testhost per host configuration (environment and arguments), shared by the
 * cases that use it. Before each case the host ends the page's work, builds its backend state afresh
 * as a new process does (open repositories, watchers, sign-ins and the account session are read again from the
 * files) and takes the case's folder dialog and save panel answers; the browser context is fresh per case as
 * always. `after` is the file's hook: the hosts stop there and each must exit cleanly.
 */
export function testHostPool(after) {
  const hosts = new Map();
  after(async () => {
    const started = await Promise.allSettled(hosts.values());
    hosts.clear();
    for (const result of started) {
      if (result.status !== 'fulfilled') continue;
      const code = await result.value.stop();
      assert.equal(code, 0, `ruvo-testhost exits cleanly on SIGTERM: ${result.value.output()}`);
    }
  });
  return {
    // The host for `env` and `args`, ready for a case with these answers; its `reports` are the case's own.
    async take({ env, args, pickFolder, saveFile }) {
      const key = JSON.stringify({ env, args });
      if (!hosts.has(key)) hosts.set(key, startTestHost({ env, args }));
      const host = await hosts.get(key);
      await host.nextCase({ pickFolder, saveFile });
      // Nothing an earlier case opened is open in the backend any more.
      const probe = await controlRequest(host.url + '__ruvo/call', {
        headers: { 'X-Ruvo-Token': host.token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ kind: 'invoke', cmd: 'run_in_terminal', args: { command: 'pwd' } }),
      });
      assert.deepEqual(await probe.json(), { error: 'No repository loaded: pass an explicit cwd or open a repository first' },
        'the shared host starts the case with no repository open');
      const from = host.reports.length;
      return {
        url: host.url,
        token: host.token,
        session: host.session,
        get reports() { return host.reports.slice(from); },
        output: host.output,
      };
    },
  };
}

/*
 * The frame of a describe() against the real backend, given its `before` and `after`: an isolated environment and a
 * browser made before the cases, and a pool of hosts; after them the hosts stop first (before the folders they use
 * go), then the browser closes and the folders go. The cases read `sandbox`, `browser` and `pool` of the answer.
 * `setUp(suite)` makes what the file's cases share (repositories, peers) once the environment and the browser exist;
 * `tearDown(suite)` stops it after the hosts and the browser, before the folders go.
 */
export function testHostSuite(before, after, { setUp = null, tearDown = null } = {}) {
  const suite = { sandbox: null, browser: null, pool: testHostPool(after) };
  before(async () => {
    suite.sandbox = isolatedEnvironment();
    suite.browser = await launchBrowser();
    if (setUp) await setUp(suite);
  });
  after(async () => {
    try {
      await suite.browser?.close();
      if (tearDown) await tearDown(suite);
    } finally {
      suite.sandbox?.cleanup();
    }
  });
  return suite;
}

// Starts a host whose folder dialog answers `pickFolder` (null: the host has no folder dialog) and whose save panel
// answers `saveFile` (null: none), opens the page
// through the host's session address (which sets the token cookie) with `storage` in its local storage, records
// what the page sends to the backend, waits for its event stream and its start, and runs fn with the opened app,
// `host` and `calls`. Then it fails on any problem the page reported, on any request that left the page origin
// other than the web font and the avatars, and on a host that does not exit cleanly. `viewport` sets the window's
// size (1400×900 when not given). `args` go to the host as they are (e.g. --route, --ca-file, --provider-token);
// `clock` is openApp's. With `pool` (a testHostPool) the case takes the pool's host for its configuration instead of
// a host of its own, which the pool stops at the end of the file.
export async function withTestHostPage(browser, { env, pickFolder = null, saveFile = null, storage = {}, viewport = undefined, args: extra = [], clock = false, pool = null }, fn) {
  if (pool) {
    const host = await pool.take({ env, args: extra, pickFolder, saveFile });
    await runOnHost(browser, host, { storage, viewport, clock }, fn);
    return;
  }
  const args = [...(pickFolder ? ['--pick-folder', pickFolder] : []), ...(saveFile ? ['--save-file', saveFile] : []), ...extra];
  const host = await startTestHost({ env, args });
  try {
    await runOnHost(browser, host, { storage, viewport, clock }, fn);
  } finally {
    const code = await host.stop();
    assert.equal(code, 0, `ruvo-testhost exits cleanly on SIGTERM: ${host.output()}`);
  }
}

async function runOnHost(browser, host, { storage, viewport, clock }, fn) {
  // Recorded from before the load: the page calls the backend while it starts.
  const calls = [];
  const record = (page) => page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/__ruvo/call') calls.push(request.postDataJSON());
  });
  // The host's HTTP library compresses every text answer at its slowest setting for a client that accepts it, which
  // made a page load twice as long (the shell serves the page without HTTP at all). Loopback needs no compression.
  const headers = { 'Accept-Encoding': 'identity' };
  const app = await openApp(browser, host.session, { storage, clock, onPage: record, headers, ...(viewport ? { viewport } : {}) });
  try {
    await keepPageOnFailure(app.page, async () => {
      await waitFor(() => host.reports.some((r) => r.events === 'connected'), 'the page opens its event stream');
      await appReady(app.page);
      await fn({ ...app, host, calls });
      assert.deepEqual(await app.allProblems(), [], 'the page reported no problem');
      // The only addresses off the page origin the page may ask for are the avatar images (blocked by the harness).
      assert.deepEqual(app.external.filter((u) => !u.startsWith(AVATAR_ORIGIN + '/')), [],
        'no request left the page origin except the (blocked) avatar images');
    });
  } finally {
    await app.close();
  }
}

// File → Open Repository…, answered by the host's folder dialog; waits for the repository named `name` to load, as
// the passing notice `loaded` says (a later notice can replace "Loaded NAME" first: give the one to wait for).
export async function openRepositoryFromMenu(page, name, { loaded = `Loaded ${name}` } = {}) {
  await page.getByRole('button', { name: 'File', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Open Repository… Ctrl+O' }).click();
  await noticeShown(page, loaded);
}
