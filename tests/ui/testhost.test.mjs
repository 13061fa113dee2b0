// The real page against the real backend: ruvo-testhost serves the embedded page
// with the shell's policy and carries its calls to the dispatcher; the repositories
// are made with the real git and watched by the real file watcher. The user opens
// them through File → Open Repository; the host answers the folder dialog with the
// folder given by --pick-folder.
import { describe, test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  browserSkip, appReady, screenshot, shellPolicy, waitOverlayHidden, noticeShown,
} from './lib/harness.mjs';
import {
  testhostSkip, GitRepo, withTestHostPage, testHostSuite, waitFor,
} from './lib/testhost.mjs';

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
  const suite = testHostSuite(before, after);
  let repo; // a few modified, added and deleted files on branch "feature/e2e"

  // Each case gets its own repository, in a folder of its own so that its name stays "demo".
  let caseNumber = 0;
  beforeEach(() => {
    caseNumber += 1;
    repo = new GitRepo(path.join(suite.sandbox.root, `case-${caseNumber}`, 'demo'), suite.sandbox.env, 'feature/e2e');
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
  });

  const run = (pickFolder, fn, { storage = {} } = {}) =>
    withTestHostPage(suite.browser, { env: suite.sandbox.env, pickFolder, storage, pool: suite.pool }, fn);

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
      assert.deepEqual(loaded, { bridge: ['closeWindow', 'invoke', 'listen', 'openUrl', 'showSavedDownload'], frozen: true, repo: null });
    });
  });

  test('first start → "Continue with local Git" → File → Open Repository shows the folder and branch', async () => {
    await run(repo.dir, async ({ page, calls, host }) => {
      // Nothing stored and the sign-in commands not there yet: the overlay asks.
      assert.ok(await page.getByText('Connect to RUVO', { exact: true }).isVisible());
      // A build without provider sign-in says so for a user; the setting's name is left to Diagnostics.
      const note = page.getByRole('note');
      await note.getByText('GitHub sign-in is not set up in this build.').waitFor();
      assert.deepEqual(await note.locator('div').allTextContents(), ['GitHub', 'GitLab', 'Bitbucket']
        .map((name) => `${name} sign-in is not set up in this build.`));
      assert.doesNotMatch(await note.textContent(), /CLIENT_ID|environment/);
      await screenshot(page, 'testhost-first-start');
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await waitOverlayHidden(page);
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-local-mode')), 'yes');

      // Profile with no repository open: a sentence instead of the backend's refusal, and the default avatar whole.
      await page.getByTitle('Profile').click();
      const profile = page.getByRole('dialog', { name: 'Profile' });
      await profile.getByText('Open a repository to see its effective Git configuration.').waitFor();
      assert.doesNotMatch(await profile.textContent(), /Repository identity/);
      assert.ok(await page.locator('#oauth-avatar img').evaluate((img) => img.complete && img.naturalWidth > 0),
        'the default avatar shows');
      assert.equal(sent(calls, 'list_git_config').length, 0, 'nothing is asked without a repository');
      await screenshot(page, 'testhost-profile-no-repo-1400x900');
      await profile.getByRole('button', { name: 'Close' }).last().click();

      await openThroughFileMenu(page);
      await noticeShown(page, 'Loaded demo');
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
      await noticeShown(page, 'Loaded demo');
      assert.deepEqual(await crumb(page), { repo: 'demo', branch: 'feature/e2e', statusBranch: 'feature/e2e' });
      assert.deepEqual(sent(calls, 'initialize_project'), [{ path: path.join(repo.dir, 'src') }]);
      assert.equal(await page.evaluate(() => S.repo), repo.dir);
    });
  });

  test('failing commands show the backend\'s own sentences', async () => {
    await run(path.join(suite.sandbox.root, 'no-such-folder'), async ({ page }) => {
      // No provider's OAuth application is configured here: its button is off and says why; the user goes on.
      const github = page.getByRole('button', { name: 'Continue with GitHub' });
      await page.waitForFunction(() => document.querySelector('.btn-provider.provider-github')?.disabled === true);
      assert.equal(await github.getAttribute('title'),
        'Git-provider sign-in is not configured. Continue with local Git or sign in to RUVO AI.');
      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await waitOverlayHidden(page);

      await openThroughFileMenu(page);
      await page.getByText('Failed to open: Path does not exist').waitFor();
      assert.deepEqual(await notice(page), { text: 'Failed to open: Path does not exist', error: true });
      assert.deepEqual(await crumb(page), { repo: '—', branch: '—', statusBranch: 'No branch' });

      await page.getByRole('button', { name: 'Help', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Check updates' }).click();
      // No distributor is set, and the public catalog is not reached from a test: the check says why it failed.
      await page.getByText('Public update service unavailable').waitFor();
      assert.deepEqual(await notice(page), { text: 'Public update service unavailable', error: true });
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

  test('the changes panel against real repositories: sections, paging, stage, discard, tabs', async () => {
    const work = new GitRepo(path.join(suite.sandbox.root, 'work'), suite.sandbox.env);
    for (const name of ['a.txt', 'b.txt', 'c.txt', 'sub/d.txt']) work.write(name, `${name}\n`);
    work.git('add', '.');
    work.git('commit', '-q', '-m', 'Initial files');
    work.write('a.txt', 'changed\n'); // " M"
    work.write('b.txt', 'staged\n');
    work.git('add', 'b.txt');
    work.write('b.txt', 'staged, then changed\n'); // "MM"
    work.remove('c.txt'); // " D"
    work.write('sub/new.txt', 'new\n');
    work.git('add', 'sub/new.txt'); // "A "
    work.write('notes.txt', 'untracked\n'); // "??"
    for (let i = 0; i < 1001; i++) work.write(`many/f${String(i).padStart(4, '0')}.txt`, `${i}\n`); // "?? many/"
    const second = new GitRepo(path.join(suite.sandbox.root, 'second'), suite.sandbox.env);
    second.write('one.txt', 'one\n');
    second.git('add', '.');
    second.git('commit', '-q', '-m', 'One');

    // What `git status` says, in the page's terms: staged and unstaged entries and the counters.
    const gitStatus = () => {
      const lines = work.git('status', '--porcelain=v1').split('\n').filter(Boolean);
      const letter = (c) => (c === '?' ? 'A' : c);
      const staged = lines.filter((l) => l[0] !== ' ' && l[0] !== '?').map((l) => `${l[0]} ${l.slice(3)}`);
      const unstaged = lines.filter((l) => l[1] !== ' ').map((l) => `${letter(l[1])} ${l.slice(3)}`);
      const count = (c) => [...staged, ...unstaged].filter((e) => e[0] === c).length;
      return { staged: staged.sort(), unstaged: unstaged.sort(), counters: [`M:${count('M')}`, `A:${count('A')}`, `D:${count('D')}`] };
    };
    const shown = (page) => page.evaluate(() => {
      const rows = (id) => [...document.querySelectorAll(`#${id} .file-item`)]
        .map((el) => `${el.querySelector('.status-badge').textContent} ${el.dataset.path}`).sort();
      return {
        staged: rows('staged-list'),
        unstaged: rows('unstaged-list'),
        counters: [...document.querySelectorAll('#sb-modified, #sb-added, #sb-deleted')].map((e) => e.textContent),
      };
    });
    const tabs = (page) => page.$$eval('#repo-tabs-list .repo-tab', (els) =>
      els.map((el) => (el.classList.contains('active') ? '*' : '') + el.querySelector('.repo-tab-name').textContent));
    const storage = {
      'ruvo-local-mode': 'yes',
      'ruvo-repos': JSON.stringify([{ name: 'second', path: second.dir }]),
      // The fetch after open is asked for; with no remote listing in the backend yet it ends quietly.
      'ruvo-settings': JSON.stringify({ autoFetch: true, confirmDiscard: true }),
    };

    await run(work.dir, async ({ page, calls }) => {
      await openThroughFileMenu(page);
      await noticeShown(page, 'Loaded work');
      assert.deepEqual(await tabs(page), ['*work', 'second']);
      // A focus refresh may overtake the open's own status load; the newest one draws.
      await page.waitForFunction(() => document.querySelectorAll('#unstaged-list .file-item').length === 5);
      assert.deepEqual(await shown(page), gitStatus());
      assert.deepEqual(gitStatus().unstaged, ['A many/', 'A notes.txt', 'D c.txt', 'M a.txt', 'M b.txt']);
      // One listing draws the remote menus, the other is the fetch after open's.
      await waitFor(() => sent(calls, 'list_remotes').length === 2, 'the fetch after open lists the remotes');
      assert.deepEqual(sent(calls, 'fetch'), []);
      await screenshot(page, 'testhost-changes-1400');

      // The untracked folder: a first page of 1000 files, then the last one.
      const manyRows = () => page.locator('#unstaged-list .file-item[data-path^="many/"]').count();
      await page.locator('#unstaged-list .file-item[data-path="many/"]').click();
      await page.getByRole('button', { name: 'Load more files in many' }).waitFor();
      assert.equal(await manyRows(), 1000);
      await page.getByRole('button', { name: 'Load more files in many' }).click();
      await page.waitForFunction(() => !document.querySelector('.load-more-files'));
      assert.equal(await manyRows(), 1001);
      // A first page, then the second; a file-watcher reload at any time asks for the pages shown again.
      const offsets = sent(calls, 'get_untracked_files').map((a) => a.offset);
      assert.ok(offsets[0] === 0 && offsets.includes(1000), `offsets ${offsets}`);
      assert.ok(offsets.every((o) => o === 0 || o === 1000), `offsets ${offsets}`);
      await page.setViewportSize({ width: 1000, height: 700 });
      // The narrow panel keeps the four-digit count whole and clear of the section's buttons.
      const count = await page.locator('#unstaged-count').boundingBox();
      const stageAll = await page.locator('#btn-stage-all').boundingBox();
      assert.ok(count.x + count.width <= stageAll.x, `count ${JSON.stringify(count)}, Stage All ${JSON.stringify(stageAll)}`);
      assert.ok(await page.locator('#unstaged-count').evaluate((el) => el.scrollWidth <= el.clientWidth), 'the count is cut');
      await screenshot(page, 'testhost-changes-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      // Away to the other tab and back: the folder stays expanded with both pages.
      await page.getByRole('tab', { name: 'second', exact: true }).click();
      await page.waitForFunction((dir) => S.repo === dir && document.querySelector('#sb-progress.hidden'), second.dir);
      assert.deepEqual(await tabs(page), ['work', '*second']);
      assert.equal(await page.locator('#crumb-repo').textContent(), 'second');
      await page.getByRole('tab', { name: 'work', exact: true }).click();
      await page.waitForFunction((dir) => S.repo === dir && document.querySelector('#sb-progress.hidden'), work.dir);
      await page.waitForFunction(() => document.querySelectorAll('#unstaged-list .file-item[data-path^="many/"]').length === 1001);

      // Stage one row, then discard every unstaged change: git agrees each time.
      const notes = page.locator('#unstaged-list .file-item[data-path="notes.txt"]');
      await notes.hover();
      await notes.getByRole('button', { name: 'Stage' }).click();
      await page.getByText('Staged: notes.txt').waitFor();
      assert.ok(gitStatus().staged.includes('A notes.txt'));
      await page.waitForFunction(() => !document.querySelector('#unstaged-list .file-item[data-path="notes.txt"]'));
      const expanded = gitStatus();
      expanded.unstaged = expanded.unstaged.filter((e) => e !== 'A many/');
      for (let i = 0; i < 1001; i++) expanded.unstaged.push(`A many/f${String(i).padStart(4, '0')}.txt`);
      expanded.unstaged.sort();
      expanded.counters[1] = `A:${2 + 1001}`;
      assert.deepEqual(await shown(page), expanded, 'the expanded folder lists its files instead of "many/"');

      const asked = [];
      page.on('dialog', async (dialog) => {
        asked.push(dialog.message());
        await dialog.accept();
      });
      await page.locator('#btn-discard-all').click();
      await page.getByText('Discarded changes in 1004 file(s)').waitFor();
      assert.deepEqual(asked, ['Discard changes in 1004 file(s)?']);
      assert.deepEqual(gitStatus(), { staged: ['A notes.txt', 'A sub/new.txt', 'M b.txt'], unstaged: [], counters: ['M:1', 'A:2', 'D:0'] });
      await page.waitForFunction(() => document.querySelectorAll('#unstaged-list .file-item').length === 0);
      assert.deepEqual(await shown(page), gitStatus());
      assert.equal(work.git('show', ':b.txt'), 'staged\n');
      assert.equal(work.git('diff', '--stat'), '', 'the working tree matches the index');

      // Close both tabs: the one not open only stops being watched; the last one closes the project.
      await page.getByRole('tab', { name: 'second', exact: true }).hover();
      await page.getByRole('tab', { name: 'second', exact: true }).getByRole('button', { name: 'Close tab' }).click();
      await waitFor(() => sent(calls, 'unwatch_project').some((a) => a.path === second.dir), 'the closed tab is unwatched');
      await page.getByRole('tab', { name: 'work', exact: true }).getByRole('button', { name: 'Close tab' }).click();
      await page.waitForFunction(() => S.repo === null);
      assert.deepEqual(sent(calls, 'close_project'), [{ expectedPath: work.dir }]);
      assert.deepEqual(await crumb(page), { repo: '—', branch: '—', statusBranch: 'unknown' });
      assert.deepEqual(await tabs(page), ['*New Tab']);
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-repos')), '[]');
      await screenshot(page, 'testhost-closed-1400');
    }, { storage });
  });

  test('a file edited in an opened repository reaches the page through the real watcher', async () => {
    const watched = new GitRepo(path.join(suite.sandbox.root, 'watched'), suite.sandbox.env);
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
      await noticeShown(page, 'Loaded watched');

      watched.write('tracked.txt', 'two\n');
      const target = path.join(watched.dir, 'tracked.txt');
      const payload = await page.waitForFunction(({ root, file }) => window.__changes.find((p) =>
        p.project_path === root && p.events.some((e) => e.path === file)), { root: watched.dir, file: target })
        .then((handle) => handle.jsonValue());
      assert.deepEqual(Object.keys(payload), ['project_path', 'events', 'timestamp', 'count']);
      assert.equal(payload.count, payload.events.length);
      const event = payload.events.find((e) => e.path === target);
      assert.deepEqual(Object.keys(event), ['change_type', 'path', 'timestamp', 'metadata']);
      assert.ok(['modified', 'created'].includes(event.change_type), event.change_type);
    });
  });
});

