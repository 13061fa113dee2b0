// Worktrees, submodules, remotes, file-change refresh and the external terminal against the real
// backend: ruvo-testhost serves the embedded page and carries its calls to the
// dispatcher; the repositories are made with the real git and checked with it after
// every step the user takes. The folder dialog answers the folder given by --pick-folder.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSkip, screenshot, answerDialogs, noticeShown } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, testHostSuite, waitFor } from './lib/testhost.mjs';

const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const tabs = (page) => page.$$eval('#repo-tabs-list .repo-tab', (els) =>
  els.map((el) => (el.classList.contains('active') ? '*' : '') + el.querySelector('.repo-tab-name').textContent));


describe('worktrees, submodules, remotes and file changes against the real backend', { skip: browserSkip || testhostSkip }, () => {
  const suite = testHostSuite(before, after);

  const run = ({ pickFolder, storage, env = {} }, fn) =>
    withTestHostPage(suite.browser, { env: { ...suite.sandbox.env, ...env }, pickFolder, storage, pool: suite.pool }, fn);

  function makeRepo(name) {
    const repo = new GitRepo(path.join(suite.sandbox.root, name), suite.sandbox.env);
    repo.write('tracked.txt', 'one\n');
    repo.write('other.txt', 'two\n');
    repo.git('add', '.');
    repo.git('commit', '-q', '-m', 'Two files');
    return repo;
  }

  const savedRepo = (repo, name) => ({
    'ruvo-local-mode': 'yes',
    'ruvo-repos': JSON.stringify([{ name, path: repo.dir }]),
    // Auto-fetch off: a fetch's notice would replace the "Loaded …" notices these cases wait for.
    'ruvo-settings': JSON.stringify({ autoFetch: false }),
  });

  async function openSaved(page, name) {
    await page.locator('#repo-dropdown-list .tb-repo-item', { hasText: name }).click();
    await noticeShown(page, `Loaded ${name}`);
  }

  test('a remote added in Settings, a worktree made, locked, unlocked and removed', async () => {
    const repo = makeRepo('project');
    const trees = path.join(suite.sandbox.root, 'trees');
    fs.mkdirSync(trees);
    await run({ pickFolder: trees + '/', storage: savedRepo(repo, 'project') }, async ({ page }) => {
      await openSaved(page, 'project');

      // Settings → Git: the remote goes into the repository's configuration.
      await page.locator('#btn-settings').click();
      await page.locator('#modal-settings .settings-tab', { hasText: 'Git' }).click();
      await page.locator('#remote-settings-list', { hasText: 'No remotes configured.' }).waitFor();
      await page.getByLabel('Remote name').fill('upstream');
      await page.getByLabel('Remote URL').fill('https://example.com/team/project.git');
      await page.getByRole('button', { name: 'Add Remote' }).click();
      await page.getByText('Added remote upstream').waitFor();
      assert.equal(repo.git('remote', '-v'),
        'upstream\thttps://example.com/team/project.git (fetch)\nupstream\thttps://example.com/team/project.git (push)\n');
      await page.locator('.remote-row .remote-name', { hasText: 'upstream' }).waitFor();
      await screenshot(page, 'testhost-settings-remotes');
      await page.getByRole('button', { name: 'Cancel', exact: true }).click();

      // A worktree through the folder dialog: it opens as a tab of its own.
      await page.locator('.panel-hdr[data-panel="panel-worktrees"] .panel-title').click();
      await page.locator('#worktree-list', { hasText: 'No linked worktrees' }).waitFor();
      const asked = answerDialogs(page, ['wt-one', true]);
      await page.locator('#btn-new-worktree-sidebar').click();
      await noticeShown(page, 'Loaded wt-one');
      const treeDir = path.join(trees, 'wt-one');
      assert.deepEqual(asked.map((a) => a.message), ['Worktree name (one directory name):',
        'Local branch to use (existing branch, or a new branch name):']);
      assert.deepEqual(await tabs(page), ['*wt-one', 'project']);
      assert.equal(await page.evaluate(() => S.repo), treeDir);
      assert.match(repo.git('worktree', 'list', '--porcelain'), new RegExp(`worktree ${treeDir}\\nHEAD [0-9a-f]{40}\\nbranch refs/heads/worktree/wt-one`));
      await page.locator('#worktree-list .worktree-item', { hasText: 'wt-one (current)' }).waitFor();
      await screenshot(page, 'testhost-worktree-tab');

      // Back in the main repository: lock with a reason, unlock, then removal needs the tab closed.
      await page.getByRole('tab', { name: 'project', exact: true }).click();
      await page.waitForFunction((dir) => S.repo === dir && document.querySelector('#sb-progress.hidden'), repo.dir);
      const row = page.locator('#worktree-list .worktree-item', { hasText: 'wt-one' });
      await row.waitFor();
      answerDialogs(page, [' on a USB disk ']);
      await row.hover();
      await row.getByRole('button', { name: 'Lock', exact: true }).click();
      await page.getByText('Locked worktree wt-one').waitFor();
      assert.match(repo.git('worktree', 'list', '--porcelain'), /locked on a USB disk/);
      await page.locator('#worktree-list .worktree-name', { hasText: 'wt-one (locked)' }).waitFor();
      assert.equal(await row.getAttribute('title'), `${treeDir}\nLocked: on a USB disk`);
      await row.hover();
      await row.getByRole('button', { name: 'Unlock' }).click();
      await page.getByText('Unlocked worktree wt-one').waitFor();
      assert.doesNotMatch(repo.git('worktree', 'list', '--porcelain'), /locked/);

      await row.hover();
      await row.getByRole('button', { name: 'Remove' }).click();
      assert.deepEqual(await notice(page), { text: 'Close this worktree tab before removing it', error: true });
      await page.getByRole('tab', { name: 'wt-one', exact: true }).hover();
      await page.getByRole('tab', { name: 'wt-one', exact: true }).getByRole('button', { name: 'Close tab' }).click();
      await page.waitForFunction(() => document.querySelectorAll('#repo-tabs-list .repo-tab').length === 1);
      const removal = answerDialogs(page, [true]);
      await row.hover();
      await row.getByRole('button', { name: 'Remove' }).click();
      await page.getByText('Removed worktree wt-one').waitFor();
      assert.deepEqual(removal.map((a) => a.message), [`Remove the clean worktree “wt-one” at:\n${treeDir}\nand its directory? Its local branch will be kept.`]);
      assert.equal(fs.existsSync(treeDir), false);
      assert.equal(repo.git('worktree', 'list', '--porcelain').match(/^worktree /gm).length, 1);
      assert.equal(repo.git('branch', '--list', 'worktree/wt-one').trim(), 'worktree/wt-one', 'the branch is kept');
      await page.locator('#worktree-list', { hasText: 'No linked worktrees' }).waitFor();
    });
  });

  test('an edited tracked file changes the counters; the external terminal opens', async (t) => {
    const repo = makeRepo('watched');
    const marker = path.join(suite.sandbox.root, 'terminal-opened');
    const stub = path.join(suite.sandbox.root, 'fake-terminal');
    fs.writeFileSync(stub, `#!/bin/sh\npwd > '${marker}'\n`, { mode: 0o755 });
    await run({ pickFolder: repo.dir, storage: savedRepo(repo, 'watched'), env: { TERMINAL: stub } }, async ({ page }) => {
      await openSaved(page, 'watched');
      const counters = () => page.evaluate(() => [...document.querySelectorAll('#sb-modified, #sb-added, #sb-deleted')]
        .map((e) => e.textContent).join(' '));
      await page.waitForFunction(() => document.getElementById('sb-modified').textContent === 'M:0');
      assert.equal(await counters(), 'M:0 A:0 D:0');

      const started = Date.now();
      repo.write('tracked.txt', 'changed\n');
      await page.waitForFunction(() => document.getElementById('sb-modified').textContent === 'M:1');
      t.diagnostic(`counters changed ${Date.now() - started} ms after the write`);
      repo.remove('other.txt');
      await page.waitForFunction(() => document.getElementById('sb-deleted').textContent === 'D:1');
      assert.equal(await counters(), 'M:1 A:0 D:1');
      await page.locator('#unstaged-list .file-item[data-path="tracked.txt"]').waitFor();
      await screenshot(page, 'testhost-file-changes');

      await page.locator('#btn-terminal').click();
      await page.getByRole('button', { name: 'Open in external terminal' }).click();
      await page.getByText('Terminal opened').waitFor();
      await waitFor(() => fs.existsSync(marker) && fs.readFileSync(marker, 'utf8') !== '', 'the terminal stub runs');
      assert.equal(fs.readFileSync(marker, 'utf8'), `${repo.dir}\n`);
    });
  });

  test('a local submodule: refused until protocol.file.allow allows it, then added, updated and removed', async () => {
    const library = makeRepo('library');
    const repo = makeRepo('host');
    await run({ pickFolder: repo.dir, storage: savedRepo(repo, 'host') }, async ({ page }) => {
      await openSaved(page, 'host');
      await page.locator('.panel-hdr[data-panel="panel-submodules"] .panel-title').click();
      await page.locator('#submodule-list', { hasText: 'No submodules' }).waitFor();

      const local = 'Local submodule URLs are disabled; set protocol.file.allow=always to allow them';
      answerDialogs(page, [library.dir, 'libs']);
      await page.locator('#btn-add-submodule').click();
      await page.getByText(`Submodule add failed: ${local}`).waitFor();
      assert.equal(fs.existsSync(path.join(repo.dir, '.gitmodules')), false);

      repo.git('config', '--global', 'protocol.file.allow', 'always');
      answerDialogs(page, [library.dir, 'libs']);
      await page.locator('#btn-add-submodule').click();
      await page.getByText('Added submodule libs; stage and commit .gitmodules and the gitlink').waitFor();
      const row = page.locator('#submodule-list .submodule-item[data-path="libs"]');
      await row.locator('.sub-badge', { hasText: 'clean' }).waitFor();
      const head = library.git('rev-parse', 'HEAD').trim();
      assert.equal(await row.locator('.submodule-hash').textContent(), head.slice(0, 7));
      assert.match(repo.git('submodule', 'status'), new RegExp(`^ ${head} libs`));
      await screenshot(page, 'testhost-submodules');

      await row.hover();
      await row.getByRole('button', { name: 'Update' }).click();
      await page.getByText('Updated 1 submodule(s)').waitFor();

      // As the notice after adding says, the addition is committed; then the removal stages its undoing.
      repo.git('commit', '-q', '-m', 'Add the library as a submodule');

      answerDialogs(page, [true]);
      await row.hover();
      await row.getByRole('button', { name: 'Remove' }).click();
      await page.getByText('Removed and staged submodule libs').waitFor();
      assert.match(repo.git('status', '--porcelain'), /^D  libs$/m);
      assert.doesNotMatch(repo.git('show', ':.gitmodules'), /libs/);
    });
  });
});
