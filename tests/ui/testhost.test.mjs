// The real page against the real backend: ruvo-testhost serves the embedded page
// with the shell's policy and carries its calls to the dispatcher; the repositories
// are made with the real git and watched by the real file watcher.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, openApp, browserSkip, dismissAuthOverlay, screenshot, shellPolicy } from './lib/harness.mjs';
import { testhostSkip, isolatedEnvironment, GitRepo, startTestHost } from './lib/testhost.mjs';

const FONT_CSS = 'https://fonts.googleapis.com/';

/*
 * The repository and status scripts of the page are still empty. Until they are
 * filled in, `__e2e.openRepo` and `__e2e.loadStatus` do what their loaders do
 * (open through initialize_project and show the labels; sort get_status into the
 * sections and count it into the status bar), with the page's own invoke, set,
 * toast, progress and resetActiveRepositoryState. Once the page defines openRepo
 * and loadStatus itself, its own functions run instead. Runs inside the page.
 */
function installWiring() {
  const own = {
    openRepo: typeof openRepo === 'function',
    loadStatus: typeof loadStatus === 'function',
  };

  // Status entries are [path, type, kind].
  async function loadStatusStandIn() {
    const repo = S.repo;
    if (!repo) return;
    try {
      const entries = await invoke('get_status');
      if (S.repo !== repo) return;
      const type = (e) => e[1];
      S.conflicts = entries.filter((e) => type(e) === 'conflict');
      S.staged = entries.filter((e) => type(e) !== 'conflict' && type(e).startsWith('index_'));
      S.unstaged = entries.filter((e) => type(e) !== 'conflict' && !type(e).startsWith('index_'));
      let m = 0, a = 0, d = 0;
      for (const t of [...S.staged, ...S.unstaged].map(type)) {
        if (/modified|renamed|typechanged/.test(t)) m += 1;
        else if (t.includes('added') || t === 'untracked') a += 1;
        else if (t.includes('deleted')) d += 1;
      }
      set('sb-modified', 'M:' + m);
      set('sb-added', 'A:' + a);
      set('sb-deleted', 'D:' + d);
    } catch (err) {
      window.__e2e.statusError = errorText(err);
    }
  }

  async function openRepoStandIn(path) {
    const request = ++S.repoInitializationSequence;
    const current = () => request === S.repoInitializationSequence;
    progress('Opening repository...');
    try {
      const info = await invoke('initialize_project', { path });
      if (!current()) return false;
      S.repo = info.path;
      resetActiveRepositoryState();
      set('crumb-repo', info.name || '—');
      set('sb-branch-name', info.git_branch || 'unknown');
      set('crumb-branch', info.git_branch || '—');
      await window.__e2e.loadStatus();
      if (!current()) return false;
      toast('Loaded ' + info.name);
      return true;
    } catch (err) {
      if (current()) toast('Failed to open: ' + errorText(err), true);
      return false;
    } finally {
      if (current()) hideProgress();
    }
  }

  window.__e2e = {
    own,
    statusError: null,
    openRepo: own.openRepo ? (p) => openRepo(p) : openRepoStandIn,
    loadStatus: own.loadStatus ? () => loadStatus() : loadStatusStandIn,
  };
  return own;
}

// The status bar as the user reads it.
function statusBar() {
  const text = (id) => document.getElementById(id).textContent;
  return {
    branch: text('sb-branch-name'),
    counts: [text('sb-modified'), text('sb-added'), text('sb-deleted')],
    message: text('sb-message'),
    error: document.getElementById('sb-message').classList.contains('sb-err'),
    repo: text('crumb-repo'),
  };
}

describe('the page against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let sandbox;
  let host;
  let browser;
  let repo; // a few modified, added and deleted files on branch "feature/e2e"
  let other; // a clean repository the page is not showing

  before(async () => {
    sandbox = isolatedEnvironment();
    repo = new GitRepo(path.join(sandbox.root, 'demo'), sandbox.env, 'feature/e2e');
    for (const name of ['edited.txt', 'staged.txt', 'gone.txt', 'removed.txt', 'clean.txt']) {
      repo.write(name, `${name}\n`);
    }
    repo.git('add', '.');
    repo.git('commit', '-q', '-m', 'Initial files');
    repo.write('edited.txt', 'edited in the working tree\n'); // wt_modified
    repo.write('staged.txt', 'staged\n'); // index_modified ...
    repo.git('add', 'staged.txt');
    repo.write('staged.txt', 'staged, then edited again\n'); // ... and wt_modified
    repo.remove('gone.txt'); // wt_deleted
    repo.git('rm', '-q', 'removed.txt'); // index_deleted
    repo.write('src/added.txt', 'new\n'); // index_added
    repo.git('add', 'src/added.txt');
    repo.write('notes.txt', 'untracked\n'); // untracked

    other = new GitRepo(path.join(sandbox.root, 'other'), sandbox.env);
    other.write('README.md', 'other\n');
    other.git('add', '.');
    other.git('commit', '-q', '-m', 'Other');

    host = await startTestHost({ env: sandbox.env });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    const code = await host?.stop();
    sandbox?.cleanup();
    if (host) assert.equal(code, 0, `ruvo-testhost exits cleanly on SIGTERM: ${host.output()}`);
  });

  // Opens the page through the host's session address (which sets the token cookie),
  // records what the page sends to the backend, waits for its event stream, runs fn,
  // then fails on any console error, policy violation or request off loopback.
  async function run(fn) {
    const connected = host.reports.filter((r) => r.events === 'connected').length;
    const app = await openApp(browser, host.session);
    const calls = [];
    app.page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/__ruvo/call') calls.push(request.postDataJSON());
    });
    try {
      await waitFor(() => host.reports.filter((r) => r.events === 'connected').length > connected,
        'the page opens its event stream');
      await app.page.evaluate(installWiring);
      await fn({ ...app, calls });
      assert.deepEqual(await app.allProblems(), [], 'the page reported no problem');
      assert.deepEqual(app.external.filter((u) => !u.startsWith(FONT_CSS)), [],
        'no request left the page origin except the web-font style sheet');
    } finally {
      await app.close();
    }
  }

  test('the page loads from the host with the shell policy and its bridge, without a problem', async () => {
    await run(async ({ page }) => {
      const index = await page.request.get(new URL('/index.html', host.url).href);
      assert.equal(index.headers()['content-security-policy'], shellPolicy());
      const loaded = await page.evaluate(() => ({
        bridge: Object.keys(window.__RUVO__).sort(),
        frozen: Object.isFrozen(window.__RUVO__),
        repo: S.repo,
      }));
      assert.deepEqual(loaded, { bridge: ['closeWindow', 'invoke', 'listen', 'openUrl'], frozen: true, repo: null });
    });
  });

  test('opening a real repository calls initialize_project and get_status and shows branch and counts', async (t) => {
    await run(async ({ page, calls }) => {
      const own = await page.evaluate(() => window.__e2e.own);
      t.diagnostic(`page's own openRepo: ${own.openRepo}, loadStatus: ${own.loadStatus}`);

      const opened = await page.evaluate(async (p) => {
        const ok = await window.__e2e.openRepo(p);
        return { ok, repo: S.repo, statusError: window.__e2e.statusError };
      }, repo.dir);
      assert.deepEqual(opened, { ok: true, repo: repo.dir, statusError: null });

      // The wire: the project command carries no repository, the status call names the open one.
      const sent = (cmd) => calls.filter((c) => c.kind === 'invoke' && c.cmd === cmd).map((c) => c.args);
      assert.deepEqual(sent('initialize_project'), [{ path: repo.dir }]);
      assert.deepEqual(sent('get_status'), [{ expectedRepo: repo.dir }]);

      // M: edited, staged twice (index and working tree); A: staged new file, untracked;
      // D: deleted in the working tree, removed from the index.
      const bar = await page.evaluate(statusBar);
      assert.deepEqual({ branch: bar.branch, counts: bar.counts, repo: bar.repo },
        { branch: 'feature/e2e', counts: ['M:3', 'A:2', 'D:2'], repo: 'demo' });
      const sections = await page.evaluate(() => ({
        staged: S.staged.map(([file, type]) => [file, type]).sort(),
        unstaged: S.unstaged.map(([file, type]) => [file, type]).sort(),
      }));
      assert.deepEqual(sections, {
        staged: [['removed.txt', 'index_deleted'], ['src/added.txt', 'index_added'], ['staged.txt', 'index_modified']],
        unstaged: [['edited.txt', 'wt_modified'], ['gone.txt', 'wt_deleted'], ['notes.txt', 'untracked'],
          ['staged.txt', 'wt_modified']],
      });

      await dismissAuthOverlay(page);
      await screenshot(page, 'testhost-repository');
    });
  });

  test('failing commands show the backend\'s own sentences', async () => {
    await run(async ({ page, calls }) => {
      const missing = path.join(sandbox.root, 'no-such-folder');
      const shown = await page.evaluate(async (p) => {
        const ok = await window.__e2e.openRepo(p);
        const bar = {
          message: document.getElementById('sb-message').textContent,
          error: document.getElementById('sb-message').classList.contains('sb-err'),
        };
        return { ok, repo: S.repo, ...bar };
      }, missing);
      assert.deepEqual(shown, { ok: false, repo: null, message: 'Failed to open: Path does not exist', error: true });

      const failures = await page.evaluate(async ({ open, other }) => {
        const attempt = (cmd, args) => invoke(cmd, args).then(
          (value) => ({ value }),
          (err) => ({ name: err.name, message: err.message, text: String(err) }));
        const out = {};
        out.noRepo = await attempt('stage_files', { paths: ['notes.txt'] });
        const ok = await window.__e2e.openRepo(open);
        out.opened = ok && S.repo === open;
        out.otherRepo = await attempt('stage_files', { paths: ['notes.txt'], expectedRepo: other });
        out.badArgs = await attempt('read_file', {});
        out.unknown = await attempt('no_such_command');
        return out;
      }, { open: repo.dir, other: other.dir });

      const rejected = (message) => ({ name: 'CommandError', message, text: message });
      assert.deepEqual(failures, {
        noRepo: rejected('Repository identity is required for this operation'),
        opened: true,
        otherRepo: rejected('Operation cancelled because the active repository changed'),
        badArgs: rejected('invalid args `path` for command `read_file`: command read_file missing required key path'),
        unknown: rejected('Command no_such_command not found'),
      });
      const sent = calls.filter((c) => ['stage_files', 'read_file', 'no_such_command'].includes(c.cmd));
      assert.deepEqual(sent.map((c) => [c.cmd, c.args]), [
        ['stage_files', { paths: ['notes.txt'] }],
        ['stage_files', { paths: ['notes.txt'], expectedRepo: other.dir }],
        ['read_file', { expectedRepo: repo.dir }],
        ['no_such_command', {}],
      ]);
      // Nothing was staged by the refused call.
      assert.match(repo.git('status', '--porcelain', '--', 'notes.txt'), /^\?\? notes\.txt/);
    });
  });

  test('a link that opens a new window goes out only as a plain https address', async () => {
    await run(async ({ page, calls }) => {
      const before = host.reports.filter((r) => r.open_url).length;
      await page.evaluate(() => {
        for (const href of ['http://example.invalid/', 'mailto:x@example.invalid', 'tel:123',
          'https://user:secret@example.invalid/', 'javascript:void(0)', 'https://example.invalid/ok']) {
          const link = document.createElement('a');
          link.href = href;
          link.target = '_blank';
          link.textContent = href;
          document.body.append(link);
          link.click();
          link.remove();
        }
      });
      await waitFor(() => host.reports.filter((r) => r.open_url).length > before, 'the https link is opened');
      assert.deepEqual(host.reports.filter((r) => r.open_url).slice(before), [{ open_url: 'https://example.invalid/ok' }]);
      assert.deepEqual(calls.filter((c) => c.kind === 'open_url'), [{ kind: 'open_url', url: 'https://example.invalid/ok' }]);
    });
  });

  test('a file edited on disk reaches a page listener through the real watcher, and the counts follow', async () => {
    const watched = new GitRepo(path.join(sandbox.root, 'watched'), sandbox.env);
    watched.write('tracked.txt', 'one\n');
    watched.git('add', '.');
    watched.git('commit', '-q', '-m', 'One file');

    await run(async ({ page }) => {
      const opened = await page.evaluate(async (p) => {
        window.__changes = [];
        listen('file-changes', (payload) => window.__changes.push(payload));
        return window.__e2e.openRepo(p);
      }, watched.dir);
      assert.equal(opened, true);
      assert.equal(await page.evaluate(() => window.__e2e.statusError), null);
      assert.deepEqual((await page.evaluate(statusBar)).counts, ['M:0', 'A:0', 'D:0']);

      watched.write('tracked.txt', 'two\n');
      const target = path.join(watched.dir, 'tracked.txt');
      const payload = await page.waitForFunction(({ root, file }) => window.__changes.find((p) =>
        p.project_path === root && p.events.some((e) => e.path === file)), { root: watched.dir, file: target },
      { timeout: 30_000 }).then((handle) => handle.jsonValue());
      assert.deepEqual(Object.keys(payload), ['project_path', 'events', 'timestamp', 'count']);
      assert.equal(payload.count, payload.events.length);
      const event = payload.events.find((e) => e.path === target);
      assert.deepEqual(Object.keys(event), ['change_type', 'path', 'timestamp', 'metadata']);
      assert.ok(['modified', 'created'].includes(event.change_type), event.change_type);

      // What the page does on that event: reload the status.
      assert.equal(await page.evaluate(async () => {
        await window.__e2e.loadStatus();
        return window.__e2e.statusError;
      }), null);
      assert.deepEqual((await page.evaluate(statusBar)).counts, ['M:1', 'A:0', 'D:0']);
    });
  });
});

async function waitFor(condition, what, timeoutMs = 30_000) {
  const until = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > until) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
