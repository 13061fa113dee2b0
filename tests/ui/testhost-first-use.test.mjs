// What a new user meets first in the window, against the real backend: ruvo-testhost serves the page and carries
// its calls to the dispatcher; the repositories are made with the real git and checked with it after the clicks.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, browserSkip, screenshot } from './lib/harness.mjs';
import { testhostSkip, isolatedEnvironment, GitRepo, withTestHostPage, openRepositoryFromMenu } from './lib/testhost.mjs';

const SCREENS = process.env.RUVO_SCREENS_DIR || '';

// Also keeps a copy where the reviewers look at the window, when a folder is named for it.
async function keepScreenshot(page, name) {
  await screenshot(page, name);
  if (SCREENS) {
    fs.mkdirSync(SCREENS, { recursive: true });
    await page.screenshot({ path: path.join(SCREENS, name + '.png') });
  }
}

const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});

// Answers the next dialogs in order: a string fills a prompt, true accepts, false dismisses.
function answerDialogs(page, answers) {
  const handler = async (dialog) => {
    const answer = answers.shift();
    if (answer === false || answer === undefined) await dialog.dismiss();
    else if (answer === true) await dialog.accept(dialog.type() === 'prompt' ? dialog.defaultValue() : undefined);
    else await dialog.accept(answer);
    if (answers.length === 0) page.off('dialog', handler);
  };
  page.on('dialog', handler);
}

function commitFile(repo, file, content, message) {
  repo.write(file, content);
  repo.git('add', '--', file);
  repo.git('commit', '-q', '-m', message);
}

// Two branches that change the same line of f.txt; HEAD is main.
function divergedRepo(dir, env) {
  const repo = new GitRepo(dir, env);
  commitFile(repo, 'f.txt', 'base\n', 'Base');
  repo.git('checkout', '-q', '-b', 'topic');
  commitFile(repo, 'f.txt', 'topic\n', 'Topic change');
  repo.git('checkout', '-q', 'main');
  commitFile(repo, 'f.txt', 'main\n', 'Main change');
  return repo;
}

function conflicting(repo, ...args) {
  assert.throws(() => repo.git(...args), undefined, `git ${args[0]} stops at a conflict`);
}

// The graph's scroll position and what of it shows loaded rows.
const graphView = (page) => page.evaluate(() => {
  const container = document.querySelector('.graph-container');
  const top = GRAPH.OY + graphYOffset();
  const firstRow = Math.floor((container.scrollTop - top) / GRAPH.ROW_H);
  const lastRow = Math.floor((container.scrollTop + container.clientHeight - top) / GRAPH.ROW_H);
  return { scrollTop: container.scrollTop, firstRow, lastRow, loaded: S.commits.length };
});

// Scrolls the graph as a wheel does, to the end of what is loaded.
async function scrollGraphToEnd(page) {
  const box = await page.locator('.graph-container').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 200; i++) {
    const before = await page.evaluate(() => document.querySelector('.graph-container').scrollTop);
    await page.mouse.wheel(0, 4000);
    await page.waitForTimeout(30);
    const after = await page.evaluate(() => document.querySelector('.graph-container').scrollTop);
    if (after === before) return after;
  }
  throw new Error('the graph did not reach its end');
}

// The graph node of the loaded commit with this subject, scrolled into view, in page coordinates.
async function graphNode(page, subject) {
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

describe('what a new user meets first, against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let sandbox;
  let browser;

  before(async () => {
    sandbox = isolatedEnvironment();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    sandbox?.cleanup();
  });

  const run = ({ pickFolder = null, storage = { 'ruvo-local-mode': 'yes' }, env = {}, viewport } = {}, fn) =>
    withTestHostPage(browser, { env: { ...sandbox.env, ...env }, pickFolder, storage, viewport }, fn);

  const saved = (repos) => ({
    'ruvo-local-mode': 'yes',
    'ruvo-repos': JSON.stringify(repos.map(([name, repo]) => ({ name, path: repo.dir }))),
  });

  async function openSaved(page, name) {
    await page.locator('#repo-dropdown-list .tb-repo-item', { hasText: name }).click();
    await page.getByText(`Loaded ${name}`).waitFor();
  }

  test('a first commit without a Git identity opens the identity form and then commits the same message', async () => {
    const repo = new GitRepo(path.join(sandbox.root, 'nobody'), sandbox.env);
    repo.git('config', '--unset', 'user.name');
    repo.git('config', '--unset', 'user.email');
    repo.write('hello.txt', 'hello\n');
    repo.git('add', 'hello.txt');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'nobody');
      await page.locator('#commit-summary').fill('My first commit');
      await page.locator('#btn-do-commit').click();

      await page.locator('#modal-settings').waitFor({ state: 'visible' });
      await page.locator('#settings-git').waitFor({ state: 'visible' });
      const said = await notice(page);
      assert.ok(said.error);
      assert.match(said.text, /^Commit failed: Git does not know who you are yet: 'user\.name' was not found/);
      assert.doesNotMatch(said.text, /class=|code=/);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'setting-git-name');

      await page.locator('#setting-git-name').fill('Ann Example');
      await page.locator('#setting-git-email').fill('ann@example.org');
      await page.locator('#git-config-scope').selectOption('local');
      await page.locator('#btn-apply-git-identity').click();
      await page.getByText('Repository Git identity updated').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('#modal-settings').waitFor({ state: 'hidden' });

      // The message is still there: committing again is one click.
      assert.equal(await page.locator('#commit-summary').inputValue(), 'My first commit');
      await page.locator('#btn-do-commit').click();
      await page.getByText(/^Committed: [0-9a-f]{7}$/).waitFor();
      assert.equal(repo.git('log', '-1', '--format=%an <%ae>|%s'), 'Ann Example <ann@example.org>|My first commit\n');
    });
  });

  test('after F5 deep in history the graph shows commits, keeps the selected one in view, and each tab its place', async () => {
    const deep = new GitRepo(path.join(sandbox.root, 'deep'), sandbox.env);
    for (let i = 1; i <= 260; i++) commitFile(deep, 'n.txt', `${i}\n`, `Commit number ${i}`);
    const small = new GitRepo(path.join(sandbox.root, 'small'), sandbox.env);
    for (let i = 1; i <= 3; i++) commitFile(small, `s${i}.txt`, `${i}\n`, `Small ${i}`);

    for (const [width, height] of [[1400, 900], [1000, 700]]) {
      await run({ storage: saved([['deep', deep], ['small', small]]), viewport: { width, height } }, async ({ page }) => {
        await openSaved(page, 'deep');
        await page.waitForFunction(() => S.commits.length === 100);
        await scrollGraphToEnd(page);
        await page.getByRole('button', { name: 'Load more commits' }).click();
        await page.waitForFunction(() => S.commits.length === 200);
        await scrollGraphToEnd(page);
        assert.ok((await graphView(page)).firstRow > 150);

        // Nothing selected: F5 goes back to the top.
        await page.keyboard.press('F5');
        await page.waitForFunction(() => S.commits.length === 100);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
        let view = await graphView(page);
        assert.equal(view.scrollTop, 0, 'a reload without a selection starts at the top');
        await keepScreenshot(page, `first-use-graph-after-f5-${width}`);

        // A commit selected through its menu stays in view through "Create branch at this commit…" and F5.
        await scrollGraphToEnd(page);
        const p = await graphNode(page, 'Commit number 175');
        await page.mouse.click(p.x + 200, p.y, { button: 'right' });
        answerDialogs(page, [`at-175-${width}`]);
        await page.getByRole('menuitem', { name: 'Create branch at this commit…' }).click();
        await page.waitForFunction((b) => S.branches.some((x) => x.name === b), `at-175-${width}`);
        await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
        const inView = () => page.evaluate(() => {
          const container = document.querySelector('.graph-container');
          const row = S.commits.findIndex((c) => S.selectedCommit && c.hash === S.selectedCommit.hash);
          const y = GRAPH.OY + graphYOffset() + row * GRAPH.ROW_H;
          return row >= 0 && y >= container.scrollTop && y <= container.scrollTop + container.clientHeight;
        });
        assert.ok(await inView(), 'the selected commit is in view after the branch was made');
        await page.evaluate(() => {
          const c = document.querySelector('.graph-container');
          c.scrollTop = c.scrollHeight;
        });
        await page.keyboard.press('F5');
        await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
        await page.waitForFunction(() => S.commits.length === 100);
        assert.ok(await inView(), 'the selected commit is in view after F5');
        view = await graphView(page);
        assert.ok(view.firstRow < view.loaded, `the graph shows loaded rows (${JSON.stringify(view)})`);

        // Each tab keeps its own place; a short history is not shown scrolled away.
        const deepPlace = (await graphView(page)).scrollTop;
        await openSaved(page, 'small');
        await page.waitForFunction(() => S.commits.length === 3);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
        view = await graphView(page);
        assert.equal(view.scrollTop, 0);
        assert.ok(view.firstRow <= 0 && view.lastRow >= 2, JSON.stringify(view));
        await page.getByRole('tab', { name: 'deep', exact: true }).click();
        await page.waitForFunction(() => S.commits.length >= 100);
        await page.waitForFunction((place) => Math.abs(document.querySelector('.graph-container').scrollTop - place) <= 1,
          deepPlace);
      });
    }
  });

  test('"Checkout commit" labels the breadcrumb and status bar "detached @ <short id>", also after F5', async () => {
    const repo = new GitRepo(path.join(sandbox.root, 'detach'), sandbox.env);
    for (let i = 1; i <= 4; i++) commitFile(repo, 'f.txt', `${i}\n`, `Step ${i}`);
    const target = repo.git('rev-parse', 'HEAD~2').trim();
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'detach');
      await page.waitForFunction(() => S.commits.length === 4);
      assert.equal(await page.locator('#crumb-branch').textContent(), 'main');
      const p = await graphNode(page, 'Step 2');
      await page.mouse.click(p.x + 200, p.y, { button: 'right' });
      answerDialogs(page, [true]);
      await page.getByRole('menuitem', { name: 'Checkout commit' }).click();
      const label = `detached @ ${target.slice(0, 7)}`;
      await page.waitForFunction((l) => document.getElementById('crumb-branch').textContent === l
        && document.getElementById('sb-branch-name').textContent === l, label);
      assert.equal(repo.git('rev-parse', 'HEAD').trim(), target);
      await page.keyboard.press('F5');
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      assert.equal(await page.locator('#crumb-branch').textContent(), label);
      assert.equal(await page.locator('#sb-branch-name').textContent(), label);
    });
  });

  test('a merge stopped at a conflict is resolved, shown in progress with its message, and continued to the commit', async () => {
    const repo = divergedRepo(path.join(sandbox.root, 'merging'), sandbox.env);
    conflicting(repo, 'merge', 'topic');
    for (const [width, height] of [[1400, 900], [1000, 700]]) {
      if (width === 1000) {
        repo.git('merge', '--abort');
        conflicting(repo, 'merge', 'topic');
      }
      await run({ pickFolder: repo.dir, viewport: { width, height } }, async ({ page }) => {
        await openRepositoryFromMenu(page, 'merging');
        await page.locator('#conflicts-list .file-item', { hasText: 'f.txt' }).click();
        await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
        await page.locator('#conflict-result').fill('main and topic\n');
        await page.locator('#btn-mark-resolved').click();
        await page.getByText('Resolved: f.txt').waitFor();

        // Nothing is left to resolve, and the window says what is still in progress.
        const banner = page.locator('#rebase-recovery-notice');
        await banner.waitFor({ state: 'visible' });
        assert.match(await banner.innerText(), /Merge in progress/);
        await banner.getByRole('button', { name: 'Continue' }).waitFor();
        await banner.getByRole('button', { name: 'Abort' }).waitFor();
        await page.waitForFunction(() => document.getElementById('commit-summary').value === "Merge branch 'topic'");
        await keepScreenshot(page, `first-use-merge-resolved-${width}`);
        if (width === 1400) return;

        await banner.getByRole('button', { name: 'Continue' }).click();
        await banner.waitFor({ state: 'hidden' });
        await page.waitForFunction(() => S.commits.length > 0 && S.commits[0].message.startsWith("Merge branch 'topic'"));
        assert.equal(repo.git('log', '-1', '--format=%s|%p').split('|')[1].trim().split(' ').length, 2);
        assert.equal(repo.git('show', 'HEAD:f.txt'), 'main and topic\n');
        assert.equal(repo.git('status', '--porcelain'), '');
        await keepScreenshot(page, `first-use-merge-committed-${width}`);
      });
    }
  });

  test('a revert stopped at a conflict is committed from the form with the message git prepared', async () => {
    const repo = divergedRepo(path.join(sandbox.root, 'reverting'), sandbox.env);
    commitFile(repo, 'f.txt', 'later\n', 'Later change');
    conflicting(repo, 'revert', '--no-edit', 'HEAD~1');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'reverting');
      await page.locator('#conflicts-list .file-item', { hasText: 'f.txt' }).click();
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.locator('#conflict-result').fill('reverted\n');
      await page.locator('#btn-mark-resolved').click();
      const banner = page.locator('#rebase-recovery-notice');
      await banner.waitFor({ state: 'visible' });
      assert.match(await banner.innerText(), /Revert in progress/);
      await page.waitForFunction(() => document.getElementById('commit-summary').value === 'Revert "Main change"');
      assert.match(await page.locator('#commit-desc').inputValue(), /^This reverts commit [0-9a-f]{40}\.$/);
      await page.locator('#btn-do-commit').click();
      await page.getByText(/^Committed: [0-9a-f]{7}$/).waitFor();
      await banner.waitFor({ state: 'hidden' });
      assert.equal(repo.git('log', '-1', '--format=%s'), 'Revert "Main change"\n');
      assert.equal(repo.git('status', '--porcelain'), '');
    });
  });

  test("git's own rebase stopped at a conflict is continued from the page once it is resolved there", async () => {
    const repo = divergedRepo(path.join(sandbox.root, 'rebasing'), sandbox.env);
    repo.git('checkout', '-q', 'topic');
    conflicting(repo, 'rebase', 'main');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'rebasing');
      await page.locator('#conflicts-list .file-item', { hasText: 'f.txt' }).click();
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.locator('#conflict-result').fill('rebased\n');
      await page.locator('#btn-mark-resolved').click();
      const banner = page.locator('#rebase-recovery-notice');
      await banner.waitFor({ state: 'visible' });
      assert.match(await banner.innerText(), /Rebase in progress/);
      await banner.getByRole('button', { name: 'Continue' }).click();
      await banner.waitFor({ state: 'hidden' });
      assert.equal(repo.git('symbolic-ref', '--short', 'HEAD'), 'topic\n');
      assert.equal(repo.git('log', '--format=%s', '-2'), 'Topic change\nMain change\n');
      assert.equal(repo.git('show', 'HEAD:f.txt'), 'rebased\n');
    });
  });

  test('a pull stopped by a conflict: the next pull names the paused rebase, the page continues it', async () => {
    const upstream = new GitRepo(path.join(sandbox.root, 'pull-upstream'), sandbox.env);
    commitFile(upstream, 'shared.txt', 'base\n', 'Base');
    const repo = new GitRepo(path.join(sandbox.root, 'pulling'), sandbox.env);
    repo.git('remote', 'add', 'origin', upstream.dir);
    repo.git('fetch', '-q', 'origin');
    repo.git('reset', '-q', '--hard', 'origin/main');
    repo.git('branch', '-q', '--set-upstream-to', 'origin/main');
    commitFile(repo, 'shared.txt', 'local\n', 'Local edit');
    commitFile(upstream, 'shared.txt', 'upstream\n', 'Upstream edit');
    const settings = { 'ruvo-local-mode': 'yes', 'ruvo-settings': JSON.stringify({ autoFetch: false }) };
    await run({ pickFolder: repo.dir, storage: settings }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'pulling');
      await page.locator('#btn-pull').hover();
      await page.getByRole('menuitem', { name: 'Pull (Rebase)' }).click();
      await page.locator('#conflicts-list .file-item', { hasText: 'shared.txt' }).waitFor();
      await page.locator('#conflicts-list .file-item', { hasText: 'shared.txt' }).click();
      await page.waitForFunction(() => !document.getElementById('conflict-result').disabled);
      await page.locator('#conflict-result').fill('both\n');
      await page.locator('#btn-mark-resolved').click();
      const banner = page.locator('#rebase-recovery-notice');
      await banner.waitFor({ state: 'visible' });

      await page.locator('#btn-pull').click();
      await page.getByText('Pull failed: Cannot pull while a Ruvo interactive rebase is awaiting recovery. '
        + 'Continue or abort the rebase first.').waitFor();
      await banner.getByRole('button', { name: 'Continue' }).click();
      await page.getByText('Rebase complete; restored the original branch').waitFor();
      assert.equal(repo.git('log', '--format=%s', '-2'), 'Local edit\nUpstream edit\n');
      assert.equal(repo.git('status', '--porcelain'), '');
      assert.doesNotMatch(repo.git('status'), /cherry-pick/);
    });
  });

  test('the terminal says "no repository" once the last tab is closed, and runs nothing there', async () => {
    const repo = new GitRepo(path.join(sandbox.root, 'closing'), sandbox.env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'closing');
      await page.locator('#btn-terminal').click();
      assert.equal(await page.locator('#terminal-cwd-label').textContent(), repo.dir);
      await page.getByRole('tab', { name: 'closing', exact: true }).hover();
      await page.getByRole('tab', { name: 'closing', exact: true }).getByRole('button', { name: 'Close tab' }).click();
      await page.waitForFunction(() => S.repo === null);
      await page.waitForFunction(() => document.getElementById('terminal-cwd-label').textContent === 'no repository');
      await page.locator('#terminal-input').fill('pwd');
      await page.locator('#terminal-input').press('Enter');
      await page.getByText('No repository loaded — open a repository first.').waitFor();
      assert.equal(await page.locator('#terminal-scroll').getByText(repo.dir).count(), 0);
    });
  });

  test('the whole UNCOMMITTED row goes back to the working directory, whose counts follow the status', async () => {
    const repo = new GitRepo(path.join(sandbox.root, 'working'), sandbox.env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    commitFile(repo, 'b.txt', 'b\n', 'Second');
    repo.write('a.txt', 'a changed\n');
    repo.git('add', 'a.txt');
    repo.write('b.txt', 'b changed\n');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'working');
      await page.waitForFunction(() => S.commits.length === 2 && S.staged.length === 1 && S.unstaged.length === 1);
      const p = await graphNode(page, 'First');
      await page.mouse.click(p.x, p.y);
      await page.locator('#main-content[data-view="diff"]').waitFor();
      assert.equal(await page.locator('#changes-hdr-title').innerText(), 'First');

      // The row's label, well right of its circle.
      const label = await page.evaluate(() => {
        const container = document.querySelector('.graph-container');
        const rect = container.getBoundingClientRect();
        const msgX = GRAPH.OX + (getGraphLayout().maxLane + 1) * GRAPH.LANE_W + 10;
        return { x: rect.left + msgX + 40 - container.scrollLeft, y: rect.top + GRAPH.OY + GRAPH.UNCOMMITTED_SPACING / 2 - container.scrollTop };
      });
      await page.locator('#btn-back-to-graph').click();
      await page.mouse.click(label.x, label.y);
      await page.waitForFunction(() => document.getElementById('changes-hdr-title').textContent === 'Working Directory');
      assert.equal(await page.locator('#changes-stats').textContent(), '1 staged • 1 unstaged');

      await page.locator('#btn-stage-all').click();
      await page.waitForFunction(() => S.staged.length === 2);
      await page.waitForFunction(() => document.getElementById('changes-stats').textContent === '2 staged • 0 unstaged');
    });
  });

  test('submodules: a nested path is made, a never-committed one removed, a local URL refused with the way out', async () => {
    const library = new GitRepo(path.join(sandbox.root, 'library'), sandbox.env);
    commitFile(library, 'README', 'library\n', 'Library');
    const repo = new GitRepo(path.join(sandbox.root, 'nesting'), sandbox.env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'nesting');
      await page.locator('.panel-hdr[data-panel="panel-submodules"] .panel-title').click();
      await page.locator('#submodule-list', { hasText: 'No submodules' }).waitFor();

      answerDialogs(page, [library.dir, 'libs/sub']);
      await page.locator('#btn-add-submodule').click();
      await page.getByText('for this repository only, run: git config protocol.file.allow always').waitFor();
      assert.equal(fs.existsSync(path.join(repo.dir, 'libs')), false);

      repo.git('config', 'protocol.file.allow', 'always');
      answerDialogs(page, [library.dir, 'libs/sub']);
      await page.locator('#btn-add-submodule').click();
      await page.getByText('Added submodule libs/sub; stage and commit .gitmodules and the gitlink').waitFor();
      assert.equal(fs.readFileSync(path.join(repo.dir, 'libs/sub/README'), 'utf8'), 'library\n');

      // Never committed: removing it undoes the addition.
      const row = page.locator('#submodule-list .submodule-item[data-path="libs/sub"]');
      answerDialogs(page, [true]);
      await row.hover();
      await row.getByRole('button', { name: 'Remove' }).click();
      await page.getByText('Removed and staged submodule libs/sub').waitFor();
      assert.equal(fs.existsSync(path.join(repo.dir, 'libs/sub')), false);
      assert.equal(repo.git('ls-files', '--stage', 'libs'), '');
    });
  });

  test('auto-fetch runs after an open as Settings shows it, before any settings were saved', async () => {
    const origin = new GitRepo(path.join(sandbox.root, 'upstream'), sandbox.env);
    commitFile(origin, 'a.txt', 'a\n', 'Upstream first');
    const repo = new GitRepo(path.join(sandbox.root, 'fetching'), sandbox.env);
    repo.git('remote', 'add', 'origin', origin.dir);
    repo.git('fetch', '-q', 'origin');
    repo.git('reset', '-q', '--hard', 'origin/main');
    commitFile(origin, 'b.txt', 'b\n', 'Upstream second');
    const tip = origin.git('rev-parse', 'HEAD').trim();
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'fetching');
      await page.getByText('Auto-fetch complete').waitFor();
      assert.equal(repo.git('rev-parse', 'origin/main').trim(), tip);
      await page.locator('#btn-settings').click();
      assert.equal(await page.locator('#setting-auto-fetch').isChecked(), true);
    });
  });

  test('at 1000×700 the AI panel starts collapsed, the branch list stays in view, and the choice is remembered', async () => {
    const repo = new GitRepo(path.join(sandbox.root, 'narrow'), sandbox.env);
    for (let i = 1; i <= 30; i++) commitFile(repo, 'f.txt', `${i}\n`, `Narrow ${i}`);
    for (const name of ['alpha', 'beta', 'gamma']) repo.git('branch', name);
    await run({ pickFolder: repo.dir, viewport: { width: 1000, height: 700 } }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'narrow');
      await page.waitForFunction(() => S.commits.length === 30);
      assert.ok(await page.locator('#ai-panel').evaluate((el) => el.classList.contains('collapsed')), 'the AI panel starts collapsed');
      const rows = await page.evaluate(() => Math.floor(document.querySelector('.graph-container').clientHeight / GRAPH.ROW_H));
      assert.ok(rows >= 12, `the graph shows ${rows} rows`);
      await page.locator('#local-branches .branch-item', { hasText: 'gamma' }).waitFor();
      assert.ok(await page.locator('#local-branches .branch-item', { hasText: 'gamma' }).isVisible());
      const box = await page.locator('#local-branches .branch-item', { hasText: 'gamma' }).boundingBox();
      assert.ok(box && box.y + box.height <= 700, 'the branch list is in view');
      await keepScreenshot(page, 'first-use-narrow-1000');

      // The user's choice wins over the width.
      await page.locator('#btn-toggle-ai').click();
      assert.ok(await page.locator('#ai-panel').evaluate((el) => !el.classList.contains('collapsed')));
      await page.reload();
      await page.waitForFunction(() => typeof S === 'object');
      assert.ok(await page.locator('#ai-panel').evaluate((el) => !el.classList.contains('collapsed')), 'the choice is remembered');
    });
  });

  test('at 1400×900 a long subject gets the free width, shows whole on hover, and the columns can be widened', async () => {
    const repo = new GitRepo(path.join(sandbox.root, 'wide'), sandbox.env);
    const subject = 'Explain in one long subject line why the parser now keeps comments between attributes';
    commitFile(repo, 'f.txt', '1\n', subject);
    commitFile(repo, 'f.txt', '2\n', 'Short one');
    await run({ pickFolder: repo.dir }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'wide');
      await page.waitForFunction(() => S.commits.length === 2);
      await keepScreenshot(page, 'first-use-wide-1400');
      const shown = await page.evaluate((s) => {
        const ctx = S.ctx;
        const container = document.querySelector('.graph-container');
        ctx.font = GRAPH_FONTS.msg;
        const commit = S.commits.find((c) => c.message.startsWith(s));
        const time = graphTimeText(commit.timestamp);
        ctx.font = GRAPH_FONTS.ts;
        const timeX = rowTimeX(ctx, time, container.scrollLeft + container.clientWidth);
        ctx.font = GRAPH_FONTS.msg;
        return rowMessage(ctx, commit, timeX, messageX(getGraphLayout()));
      }, subject);
      assert.equal(shown, subject, 'the whole subject fits at 1400 px');

      // Hover names the whole subject.
      const p = await graphNode(page, subject);
      await page.mouse.move(p.x + 250, p.y);
      await page.waitForFunction((s) => document.getElementById('graph-canvas').title === s, subject);

      // The branch column is widened by dragging its edge in the header.
      const handle = page.locator('.graph-col-resizer').first();
      const before = await page.evaluate(() => graphColumnLeft());
      const hb = await handle.boundingBox();
      await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
      await page.mouse.down();
      await page.mouse.move(hb.x + hb.width / 2 + 60, hb.y + hb.height / 2, { steps: 4 });
      await page.mouse.up();
      const afterLeft = await page.evaluate(() => graphColumnLeft());
      assert.ok(afterLeft >= before + 50, `the column moved from ${before} to ${afterLeft}`);
    });
  });

  test("a linked worktree's tab lists the main worktree, which opens as its own tab", async () => {
    const repo = new GitRepo(path.join(sandbox.root, 'mainline'), sandbox.env);
    commitFile(repo, 'a.txt', 'a\n', 'First');
    const linked = path.join(sandbox.root, 'mainline-side');
    repo.git('worktree', 'add', '-q', '-b', 'side', linked);
    await run({ storage: saved([['mainline-side', { dir: linked }]]) }, async ({ page }) => {
      await openSaved(page, 'mainline-side');
      await page.locator('.panel-hdr[data-panel="panel-worktrees"] .panel-title').click();
      const main = page.locator('#worktree-list .worktree-item', { hasText: 'mainline (main)' });
      await main.waitFor();
      assert.equal(await main.getByRole('button', { name: 'Remove' }).count(), 0);
      assert.equal(await main.getByRole('button', { name: 'Lock' }).count(), 0);
      await main.click();
      await page.getByText('Loaded mainline').waitFor();
      await page.waitForFunction(() => S.branch === 'main');
    });
  });
});
