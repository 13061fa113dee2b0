// Publishing a branch that was never pushed, against the real backend: Push sends it to the same name on the remote
// git's settings name (or the one the user picks among several) and makes that remote branch its upstream, as
// `git push -u` does. Git itself checks both, on the bare remotes and in the repository.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { browserSkip, screenshot, answerDialogs, noticeShown } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, testHostSuite, waitFor } from './lib/testhost.mjs';

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

describe('publishing a new branch against the real backend', { skip: browserSkip || testhostSkip }, () => {
  const suite = testHostSuite(before, after);

  // A repository whose main is on the bare "origin" and tracks it, plus a bare remote for each name of `others`.
  function makeRepo(name, others = []) {
    const repo = new GitRepo(path.join(suite.sandbox.root, name), suite.sandbox.env);
    repo.write('a.txt', 'one\n');
    repo.git('add', '.');
    repo.git('commit', '-q', '-m', 'First');
    const bares = {};
    for (const remote of ['origin', ...others]) {
      bares[remote] = path.join(suite.sandbox.root, `${name}-${remote}.git`);
      execFileSync('git', ['init', '-q', '--bare', '-b', 'main', bares[remote]], { env: suite.sandbox.env });
      repo.git('remote', 'add', remote, bares[remote]);
    }
    repo.git('push', '-q', '-u', 'origin', 'main');
    return { repo, bares };
  }

  const onRemote = (bare, branch) => {
    try {
      return execFileSync('git', ['-C', bare, 'rev-parse', '--verify', '-q', 'refs/heads/' + branch],
        { env: suite.sandbox.env, encoding: 'utf8' }).trim();
    } catch {
      return null;
    }
  };
  const upstreamOf = (repo, branch) => repo.git('rev-parse', '--abbrev-ref', branch + '@{upstream}').trim();

  const run = (repo, fn) => withTestHostPage(suite.browser, {
    pool: suite.pool,
    env: suite.sandbox.env,
    pickFolder: repo.dir,
    // This user turned auto-fetch off: its notice would replace the messages waited for here.
    storage: { 'ruvo-local-mode': 'yes', 'ruvo-settings': JSON.stringify({ autoFetch: false }) },
  }, async (app) => {
    const { page } = app;
    try {
      await page.keyboard.press('Control+o');
      await noticeShown(page, `Loaded ${path.basename(repo.dir)}`);
      await page.locator('#local-branches .branch-item.current').waitFor();
      await fn(app);
    } catch (err) {
      await screenshot(page, `testhost-publish-${path.basename(repo.dir)}-failure`).catch(() => {});
      throw err;
    }
  });
  // The next notice that contains `text`.
  const message = (page, text) => noticeShown(page, new RegExp(escapeRe(text)));
  // Every dialog the page opens, dismissed: a case that expects none checks the list is empty.
  const recordDialogs = (page) => {
    const seen = [];
    page.on('dialog', (d) => {
      seen.push(d.message());
      d.dismiss().catch(() => {});
    });
    return seen;
  };

  test('a branch made in the page is published by Push, tracks origin, and then pushes as usual', async () => {
    const { repo, bares } = makeRepo('single');
    await run(repo, async ({ page }) => {
      const dialogs = recordDialogs(page);
      await page.keyboard.press('Control+b');
      await page.locator('#branch-name-input').fill('topic/login');
      await page.locator('#btn-do-create-branch').click();
      await message(page, 'Created branch topic/login');
      await page.locator('#local-branches .branch-item.current', { hasText: 'topic/login' }).waitFor();

      await page.locator('#btn-push').click();
      await message(page, 'Published topic/login to origin');
      assert.equal(onRemote(bares.origin, 'topic/login'), repo.git('rev-parse', 'HEAD').trim());
      assert.equal(upstreamOf(repo, 'topic/login'), 'origin/topic/login');
      await page.locator('#remote-branches .branch-name', { hasText: /^origin\/topic\/login$/ }).waitFor({ state: 'attached' });
      await screenshot(page, 'testhost-publish-done-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'testhost-publish-done-1000x700');

      // Tracking now, the next commit goes by the usual push rules.
      repo.write('b.txt', 'two\n');
      repo.git('add', '.');
      repo.git('commit', '-q', '-m', 'Second');
      await page.locator('#push-dropdown').hover();
      await page.locator('#btn-push-default').click();
      await message(page, 'Push complete');
      assert.equal(onRemote(bares.origin, 'topic/login'), repo.git('rev-parse', 'HEAD').trim());
      assert.deepEqual(dialogs, [], 'nothing was asked: origin is the only remote');
    });
  });

  // Where a new branch goes, by what the user did and what git's configuration says.
  const cases = [
    ['several remotes and no default: the user picks one', 'picked', [], (page) => page.locator('#btn-push').click(),
      ['backup'], 'backup'],
    ['remote.pushDefault names the remote', 'default', [['remote.pushDefault', 'backup']],
      (page) => page.locator('#btn-push').click(), [], 'backup'],
    ['the branch has its own push remote', 'own', [['remote.pushDefault', 'origin'], ['branch.topic.pushRemote', 'backup']],
      (page) => page.locator('#btn-push').click(), [], 'backup'],
    ['"Push to backup" from the menu', 'menu', [['remote.pushDefault', 'origin']], async (page) => {
      await page.locator('#push-dropdown').hover();
      await page.locator('#push-remote-actions .tb-menu-item', { hasText: 'Push to backup' }).click();
    }, [], 'backup'],
  ];
  for (const [what, name, settings, push, answers, target] of cases) {
    test(`publishing with ${what}`, async () => {
      const { repo, bares } = makeRepo(name, ['backup']);
      repo.git('checkout', '-q', '-b', 'topic');
      for (const [key, value] of settings) repo.git('config', key, value);
      await run(repo, async ({ page }) => {
        const asked = answerDialogs(page, [...answers]);
        await push(page);
        await message(page, `Published topic to ${target}`);
        assert.deepEqual(asked.map((a) => [a.message, a.value]),
          answers.length ? [['Publish topic to which remote?\nbackup\norigin', 'origin']] : []);
        const other = target === 'origin' ? 'backup' : 'origin';
        assert.equal(onRemote(bares[target], 'topic'), repo.git('rev-parse', 'HEAD').trim());
        assert.equal(onRemote(bares[other], 'topic'), null, `nothing went to ${other}`);
        assert.equal(upstreamOf(repo, 'topic'), `${target}/topic`);
        if (name === 'picked') await screenshot(page, 'testhost-publish-picked-1400x900');
      });
    });
  }

  test('Force Push publishes over a remote branch of the same name, naming it when it asks', async () => {
    const { repo, bares } = makeRepo('forced');
    // origin already has a topic of another history, and the local topic tracks nothing.
    repo.git('checkout', '-q', '-b', 'topic');
    repo.write('a.txt', 'theirs\n');
    repo.git('commit', '-q', '-am', 'Theirs');
    repo.git('push', '-q', 'origin', 'topic');
    const theirs = repo.git('rev-parse', 'HEAD').trim();
    repo.git('reset', '-q', '--hard', 'main');
    repo.write('a.txt', 'ours\n');
    repo.git('commit', '-q', '-am', 'Ours');
    const ours = repo.git('rev-parse', 'HEAD').trim();
    await run(repo, async ({ page }) => {
      await page.locator('#btn-push').click();
      await page.locator('#sb-message', { hasText: /^Push rejected/ }).waitFor();
      assert.equal(onRemote(bares.origin, 'topic'), theirs, 'a plain push overwrites nothing');

      const asked = answerDialogs(page, [true]);
      await page.locator('#push-dropdown').hover();
      await page.locator('#btn-push-force').click();
      await message(page, 'Published topic to origin');
      assert.deepEqual(asked.map((a) => a.message), ['Force push to origin/topic? This rewrites remote history.']);
      assert.equal(onRemote(bares.origin, 'topic'), ours);
      assert.equal(upstreamOf(repo, 'topic'), 'origin/topic');
    });
  });

  // A single-branch clone fetches main only, so no remote-tracking branch ever maps the published one: git records
  // the upstream all the same, and pushes there afterwards, while `@{upstream}` resolves for neither.
  test('publishing from a single-branch clone records the upstream as `git push -u` does, and then pushes', async () => {
    const { bares } = makeRepo('single-source');
    const clone = (name) => {
      const dir = path.join(suite.sandbox.root, name);
      execFileSync('git', ['clone', '-q', '--single-branch', '--branch', 'main', bares.origin, dir], { env: suite.sandbox.env });
      const repo = new GitRepo(dir, suite.sandbox.env);
      repo.git('checkout', '-q', '-b', 'feature/s');
      return repo;
    };
    // What git itself writes, in a clone of the same kind.
    const byGit = clone('single-by-git');
    byGit.git('push', '-q', '-u', 'origin', 'feature/s');
    const recorded = (repo) => ['remote', 'merge'].map((key) => repo.git('config', `branch.feature/s.${key}`).trim());
    assert.deepEqual(recorded(byGit), ['origin', 'refs/heads/feature/s']);
    execFileSync('git', ['-C', bares.origin, 'branch', '-q', '-D', 'feature/s'], { env: suite.sandbox.env });

    const repo = clone('single-clone');
    assert.equal(repo.git('config', '--get-all', 'remote.origin.fetch').trim(), '+refs/heads/main:refs/remotes/origin/main');
    await run(repo, async ({ page }) => {
      await page.locator('#btn-push').click();
      const published = await message(page, 'Published feature/s to origin');
      assert.equal(published.error, false, published.text);
      assert.equal(onRemote(bares.origin, 'feature/s'), repo.git('rev-parse', 'HEAD').trim());
      assert.deepEqual(recorded(repo), recorded(byGit));
      await screenshot(page, 'testhost-publish-single-branch-1400x900');

      // The next commit goes by git's push rules to the recorded branch.
      repo.write('c.txt', 'three\n');
      repo.git('add', '.');
      repo.git('commit', '-q', '-m', 'Third');
      await page.locator('#btn-push').click();
      const pushed = await message(page, 'Push complete');
      assert.equal(pushed.error, false, pushed.text);
      assert.equal(onRemote(bares.origin, 'feature/s'), repo.git('rev-parse', 'HEAD').trim());
      const titles = await page.$$eval('#local-branches .branch-item.current .branch-tracking, #sb-ahead-behind',
        (els) => els.map((el) => el.title).join('\n'));
      assert.doesNotMatch(titles, /class=|code=|reference '/, 'no library text reaches the user');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'testhost-publish-single-branch-1000x700');
    });
  });

  test('choosing no remote publishes nothing', async () => {
    const { repo, bares } = makeRepo('cancelled', ['backup']);
    repo.git('checkout', '-q', '-b', 'topic');
    await run(repo, async ({ page, calls }) => {
      const asked = answerDialogs(page, [false]);
      await page.locator('#btn-push').click();
      await waitFor(() => asked.length === 1, 'the choice of remote');
      await page.waitForFunction(() => document.getElementById('sb-progress').classList.contains('hidden'));
      assert.equal(calls.filter((c) => c.kind === 'invoke' && c.cmd === 'push').length, 0);
      assert.equal(onRemote(bares.origin, 'topic'), null);
      assert.equal(onRemote(bares.backup, 'topic'), null);
    });
  });
});
