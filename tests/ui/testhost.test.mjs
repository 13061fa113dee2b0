// The real page against the real backend: ruvo-testhost serves the embedded page
// with the shell's policy and carries its calls to the dispatcher; the repositories
// are made with the real git and watched by the real file watcher. The user opens
// them through File → Open Repository; the host answers the folder dialog with the
// folder given by --pick-folder.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  launchBrowser, openApp, browserSkip, appReady, screenshot, shellPolicy, waitOverlayHidden,
} from './lib/harness.mjs';
import { testhostSkip, isolatedEnvironment, GitRepo, startTestHost } from './lib/testhost.mjs';

const FONT_CSS = 'https://fonts.googleapis.com/';

const crumb = (page) => page.evaluate(() => ({
  repo: document.getElementById('crumb-repo').textContent,
  branch: document.getElementById('crumb-branch').textContent,
  statusBranch: document.getElementById('sb-branch-name').textContent,
}));
const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});

describe('the page against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let sandbox;
  let browser;
  let repo; // a few modified, added and deleted files on branch "feature/e2e"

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

    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    sandbox?.cleanup();
  });

  // Starts a host whose folder dialog answers `pickFolder`, opens the page through the
  // host's session address (which sets the token cookie), records what the page sends
  // to the backend, waits for its event stream and its start, runs fn, then fails on
  // any console error, policy violation or request off loopback.
  async function run(pickFolder, fn) {
    const host = await startTestHost({ env: sandbox.env, args: pickFolder ? ['--pick-folder', pickFolder] : [] });
    try {
      const app = await openApp(browser, host.session);
      const calls = [];
      app.page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/__ruvo/call') calls.push(request.postDataJSON());
      });
      try {
        await waitFor(() => host.reports.some((r) => r.events === 'connected'), 'the page opens its event stream');
        await appReady(app.page);
        await fn({ ...app, calls, host });
        assert.deepEqual(await app.allProblems(), [], 'the page reported no problem');
        assert.deepEqual(app.external.filter((u) => !u.startsWith(FONT_CSS)), [],
          'no request left the page origin except the web-font style sheet');
      } finally {
        await app.close();
      }
    } finally {
      const code = await host.stop();
      assert.equal(code, 0, `ruvo-testhost exits cleanly on SIGTERM: ${host.output()}`);
    }
  }

  const sent = (calls, cmd) => calls.filter((c) => c.kind === 'invoke' && c.cmd === cmd).map((c) => c.args);

  async function openThroughFileMenu(page) {
    await page.getByRole('button', { name: 'File', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Open Repository… Ctrl+O' }).click();
  }

  test('the page loads from the host with the shell policy and its bridge, without a problem', async () => {
    await run(null, async ({ page, host }) => {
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

  test('first start → "Continue with local Git" → File → Open Repository shows the folder and branch', async () => {
    await run(repo.dir, async ({ page, calls, host }) => {
      // Nothing stored and the sign-in commands not there yet: the overlay asks.
      assert.ok(await page.getByText('Connect to RUVO', { exact: true }).isVisible());
      await screenshot(page, 'testhost-first-start');
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await waitOverlayHidden(page);
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-local-mode')), 'yes');

      await openThroughFileMenu(page);
      await page.getByText('Loaded demo').waitFor();
      assert.deepEqual(await crumb(page), { repo: 'demo', branch: 'feature/e2e', statusBranch: 'feature/e2e' });
      assert.deepEqual(host.reports.filter((r) => r.pick_folder), [{ pick_folder: 'Select a folder' }]);
      assert.deepEqual(sent(calls, 'pick_folder'), [{}]);
      assert.deepEqual(sent(calls, 'initialize_project'), [{ path: repo.dir }]);
      await screenshot(page, 'testhost-repository-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'testhost-repository-1000');

      // The next start remembers local mode.
      await page.reload();
      await appReady(page);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('auth-overlay')).visibility), 'hidden');
    });
  });

  test('a folder inside a repository opens the repository root', async () => {
    await run(path.join(repo.dir, 'src'), async ({ page, calls }) => {
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await openThroughFileMenu(page);
      await page.getByText('Loaded demo').waitFor();
      assert.deepEqual(await crumb(page), { repo: 'demo', branch: 'feature/e2e', statusBranch: 'feature/e2e' });
      assert.deepEqual(sent(calls, 'initialize_project'), [{ path: path.join(repo.dir, 'src') }]);
      assert.equal(await page.evaluate(() => S.repo), repo.dir);
    });
  });

  test('failing commands show the backend\'s own sentences', async () => {
    await run(path.join(sandbox.root, 'no-such-folder'), async ({ page }) => {
      // Today's backend has no provider sign-in yet: the overlay says so and lets the user on.
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await page.getByText('Command start_oauth_login is not implemented yet').waitFor();
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await waitOverlayHidden(page);

      await openThroughFileMenu(page);
      await page.getByText('Failed to open: Path does not exist').waitFor();
      assert.deepEqual(await notice(page), { text: 'Failed to open: Path does not exist', error: true });
      assert.deepEqual(await crumb(page), { repo: '—', branch: '—', statusBranch: 'No branch' });

      await page.getByRole('button', { name: 'Help', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Check updates' }).click();
      await page.getByText('Command check_release_update is not implemented yet').waitFor();
    });
  });

  test('without a folder dialog File → Open Repository says the picker is unavailable', async () => {
    await run(null, async ({ page }) => {
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await openThroughFileMenu(page);
      await page.getByText('Folder picker unavailable').waitFor();
    });
  });

  test('a link that opens a new window goes out only as a plain https address', async () => {
    await run(null, async ({ page, calls, host }) => {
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

  test('a file edited in an opened repository reaches the page through the real watcher', async () => {
    const watched = new GitRepo(path.join(sandbox.root, 'watched'), sandbox.env);
    watched.write('tracked.txt', 'one\n');
    watched.git('add', '.');
    watched.git('commit', '-q', '-m', 'One file');

    await run(watched.dir, async ({ page }) => {
      // The page's own file-change handling comes later; a listener shows what reaches it.
      await page.evaluate(() => {
        window.__changes = [];
        listen('file-changes', (payload) => window.__changes.push(payload));
      });
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await openThroughFileMenu(page);
      await page.getByText('Loaded watched').waitFor();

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
