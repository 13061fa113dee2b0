// The Pull Requests and Issues panels and the Repository Details dialog against the real backend: ruvo-testhost signed
// in to GitHub with a test token, api.github.com routed to a loopback mock built from GitHub's own OpenAPI description
// (it validates every request and records it), and repositories made with the real git whose origin names GitHub.
// Provider failures the mock cannot give (401, rate limit) come from a small peer of this file speaking GitHub's
// documented error format.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { spawn, execFileSync } from 'node:child_process';
import { browserSkip, screenshot, answerDialogs, openSidebarPanel, REPO_ROOT, noticeShown, noticeMark } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, testHostSuite, waitFor } from './lib/testhost.mjs';
import { makeTestPki, startPrivateKeyring } from './lib/peers.mjs';

const PEER_SCRIPT = path.join(REPO_ROOT, 'tests/support/github_openapi_peer.mjs');
const peerSkip = fs.existsSync(path.join(REPO_ROOT, 'node_modules/@stoplight/prism-cli'))
  ? false : 'the npm packages (Prism) are not installed';
const TOKEN = 'ghp_uiTestTokenNotASecret0123456789';

async function startGithubMock(pki) {
  const child = spawn(process.execPath, [PEER_SCRIPT, '--cert', pki.certFile, '--key', pki.keyFile],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const port = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`the GitHub mock ended (${code}): ${errors}`)));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      try {
        resolve(JSON.parse(line).port);
      } catch {
        // not the start line
      }
    });
  });
  const ca = fs.readFileSync(pki.caFile);
  return {
    port,
    // Every exchange the mock has seen, in order.
    exchanges: () => new Promise((resolve, reject) => {
      https.get({ host: '127.0.0.1', port, path: '/__ruvo/requests', servername: 'api.github.com', ca,
        headers: { host: 'api.github.com' } }, (res) => {
        let body = '';
        res.on('data', (chunk) => { body += chunk; });
        res.on('end', () => resolve(JSON.parse(body)));
      }).on('error', reject);
    }),
    stop: () => new Promise((resolve) => {
      child.on('exit', resolve);
      child.stdin.end();
    }),
  };
}

// A small GitHub of this file, in GitHub's documented formats, for what the description's fixed examples cannot
// show: a list that changes (a new pull request on top, a merged one gone from the open list) and the refusals
// (401, rate limit). `reply` picks "live", "unauthorized" or "rate"; `seen` records each request.
async function startScriptedGithub(pki) {
  const user = { login: 'mona', id: 2, avatar_url: null };
  const pull = (number, title, head, days) => ({
    id: 9000 + number, number, title, body: null, state: 'open', user,
    created_at: new Date(Date.now() - days * 86400000).toISOString(), updated_at: new Date().toISOString(),
    merged_at: null, closed_at: null, head: { ref: head }, base: { ref: 'main' }, draft: false, labels: [],
    assignees: [], requested_reviewers: [], comments: 2, commits: 1, additions: 10, deletions: 3,
    html_url: `https://github.com/mona/shop/pull/${number}`,
  });
  const issue = (number, title, labels, days) => ({
    id: 7000 + number, number, title, body: null, state: 'open', user, labels,
    assignees: number % 2 ? [user] : [], comments: number, created_at: new Date(Date.now() - days * 86400000).toISOString(),
    updated_at: new Date().toISOString(), closed_at: null, html_url: `https://github.com/mona/shop/issues/${number}`,
  });
  const peer = {
    reply: 'live',
    // Set: a new pull request is refused as GitHub refuses a second one for the same head and base.
    refuseCreate: false,
    issues: [issue(5, 'Prices round wrong', [{ id: 1, name: 'bug', color: 'd73a4a' }, { id: 2, name: 'odd', color: 'zzz' }], 1),
      issue(4, 'Gift cards', [{ id: 3, name: 'feature', color: 'a2eeef' }, { id: 4, name: 'ui', color: '0e8a16' },
        { id: 6, name: 'docs', color: '0075ca' }, { id: 7, name: 'later', color: 'cccccc' }], 8)],
    seen: [],
    pulls: [pull(12, 'Cart totals', 'cart', 3), pull(11, 'Fix checkout', 'checkout', 9), pull(10, 'Tidy styles', 'css', 40)],
    pull,
    issue,
  };
  const server = https.createServer({ cert: fs.readFileSync(pki.certFile), key: fs.readFileSync(pki.keyFile) }, (req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      peer.seen.push({ method: req.method, target: req.url, body });
      const json = (status, value, headers = {}) => {
        res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', ...headers });
        res.end(JSON.stringify(value));
      };
      if (peer.reply === 'unauthorized') {
        json(401, { message: 'Bad credentials', documentation_url: 'https://docs.github.com/rest', status: '401' });
        return;
      }
      if (peer.reply === 'rate') {
        json(403, { message: 'API rate limit exceeded for user ID 2.', documentation_url: 'https://docs.github.com/rest' }, {
          'x-ratelimit-limit': '5000', 'x-ratelimit-remaining': '0', 'x-ratelimit-used': '5000',
          'x-ratelimit-reset': String(Math.floor(Date.now() / 1000) + 600), 'x-ratelimit-resource': 'core',
        });
        return;
      }
      const url = new URL(req.url, 'https://api.github.com');
      const merge = url.pathname.match(/^\/repos\/mona\/shop\/pulls\/(\d+)\/merge$/);
      if (req.method === 'GET' && url.pathname === '/repos/mona/shop/pulls') {
        const state = url.searchParams.get('state');
        json(200, peer.pulls.filter((p) => state === 'all' || p.state === state));
      } else if (req.method === 'POST' && url.pathname === '/repos/mona/shop/pulls' && peer.refuseCreate) {
        const asked = JSON.parse(body);
        json(422, { message: 'Validation Failed', errors: [{ resource: 'PullRequest', code: 'custom',
          message: `A pull request already exists for mona:${asked.head}.` }],
        documentation_url: 'https://docs.github.com/rest/pulls/pulls#create-a-pull-request', status: '422' });
      } else if (req.method === 'POST' && url.pathname === '/repos/mona/shop/pulls') {
        const asked = JSON.parse(body);
        const created = { ...pull(13, asked.title, asked.head, 0), body: asked.body, base: { ref: asked.base } };
        peer.pulls.unshift(created);
        json(201, created);
      } else if (req.method === 'GET' && url.pathname === '/repos/mona/shop/issues') {
        json(200, peer.issues);
      } else if (req.method === 'POST' && url.pathname === '/repos/mona/shop/issues') {
        const asked = JSON.parse(body);
        const created = { ...issue(6, asked.title, asked.labels.map((name, i) => ({ id: 10 + i, name, color: 'ededed' })), 0),
          body: asked.body };
        peer.issues.unshift(created);
        json(201, created);
      } else if (req.method === 'PUT' && merge) {
        const found = peer.pulls.find((p) => p.number === Number(merge[1]));
        Object.assign(found, { state: 'closed', merged_at: new Date().toISOString() });
        json(200, { sha: '6dcb09b5b57875f334f61aebed695e2e4193db5e', merged: true, message: 'Pull Request successfully merged' });
      } else {
        json(404, { message: 'Not Found', documentation_url: 'https://docs.github.com/rest' });
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  peer.port = server.address().port;
  peer.stop = () => new Promise((resolve) => server.close(resolve));
  return peer;
}

// The members of a request body the user typed (the client adds its own defaults beside them).
const typed = (body, keys) => Object.fromEntries(keys.map((k) => [k, JSON.parse(body)[k]]));
const rowTexts = (page, list) => page.$$eval(`#${list} .list-item`, (rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));

describe('pull requests, issues and repository details against the real backend', {
  skip: browserSkip || testhostSkip || peerSkip,
}, () => {
  let pki;
  let mock;
  let scripted;
  let tokenFile;

  const suite = testHostSuite(before, after, {
    setUp: async () => {
      pki = makeTestPki(path.join(suite.sandbox.root, 'pki'), ['api.github.com']);
      tokenFile = path.join(suite.sandbox.root, 'github-token');
      fs.writeFileSync(tokenFile, TOKEN + '\n');
      [mock, scripted] = await Promise.all([startGithubMock(pki), startScriptedGithub(pki)]);
    },
    tearDown: async () => {
      await mock?.stop();
      await scripted?.stop();
    },
  });
  const { pool } = suite;

  // A repository on feature/login; with a remote the branch was pushed there (it has its upstream) unless `pushed`
  // is false.
  function makeRepo(name, remote, { pushed = true } = {}) {
    const repo = new GitRepo(path.join(suite.sandbox.root, name), suite.sandbox.env);
    repo.write('README.md', '# ' + name + '\n');
    repo.git('add', '.');
    repo.git('commit', '-q', '-m', 'First');
    repo.git('branch', '-M', 'feature/login');
    if (remote) repo.git('remote', 'add', 'origin', remote);
    if (remote && pushed) {
      repo.git('update-ref', 'refs/remotes/origin/feature/login', 'HEAD');
      repo.git('branch', '--set-upstream-to=origin/feature/login');
    }
    return repo;
  }

  // Signed in to GitHub (unless `signedIn` is false) with api.github.com served by `port`.
  const run = ({ repos, port = mock.port, signedIn = true, viewport, env = {}, clock = false }, fn) => withTestHostPage(suite.browser, {
    pool,
    env: { ...suite.sandbox.env, ...env },
    viewport,
    clock,
    args: ['--route', `api.github.com=127.0.0.1:${port}`, '--ca-file', pki.caFile,
      ...(signedIn ? ['--provider-token', `github=${tokenFile}`] : [])],
    storage: {
      ...(signedIn ? {} : { 'ruvo-local-mode': 'yes' }),
      'ruvo-repos': JSON.stringify(repos.map((r) => ({ name: path.basename(r.dir), path: r.dir }))),
      'ruvo-settings': JSON.stringify({ autoFetch: false }),
    },
  }, fn);

  async function openSaved(page, name) {
    await page.locator('#repo-dropdown-list .tb-repo-item', { hasText: name }).click();
    await noticeShown(page, `Loaded ${name}`);
  }

  const since = async (before) => (await mock.exchanges()).slice(before);
  // The exchanges after `before`, once there is at least one.
  async function arriving(before) {
    let sent = [];
    await waitFor(async () => (sent = await since(before)).length > 0, 'a request reaches the mock');
    return sent;
  }

  test('pull requests: the list, the state filter, a new pull request and merging with each method', async () => {
    const repo = makeRepo('hello', 'https://github.com/octocat/Hello-World.git');
    await run({ repos: [repo] }, async ({ page, host }) => {
      const start = (await mock.exchanges()).length;
      await openSaved(page, 'hello');
      await openSidebarPanel(page, 'panel-pull-requests');
      const row = page.locator('#pull-request-list .pr-item').first();
      await row.waitFor();
      // The mock answers with the description's example pull request.
      const [first] = await rowTexts(page, 'pull-request-list');
      assert.match(first, /^#1347 Amazing new feature merged octocat new-topic → master \S+ 💬 0$/);
      assert.equal(await page.locator('#badge-prs').innerText(), '1');
      let sent = (await since(start)).filter((x) => x.target.includes('/pulls'));
      assert.deepEqual(sent.map((x) => [x.method, x.target.split('?')[0], x.status]),
        [['GET', '/repos/octocat/Hello-World/pulls', 200]]);
      assert.match(sent[0].target, /[?&]state=open(&|$)/);
      assert.equal(sent[0].headers.authorization, 'Bearer ' + TOKEN);
      await screenshot(page, 'hosting-pull-requests-1400x900');

      // The state filter asks the host again with the chosen state.
      let mark = (await mock.exchanges()).length;
      await page.locator('#pr-state-filter').selectOption('closed');
      sent = await arriving(mark);
      assert.equal(sent[0].status, 200);
      assert.equal(sent.length, 1);
      assert.match(sent[0].target, /^\/repos\/octocat\/Hello-World\/pulls\?.*state=closed/);
      await page.locator('#pr-state-filter').selectOption('open');

      // "+" asks title, description and base; the head is the current branch; exactly what was typed is sent.
      mark = (await mock.exchanges()).length;
      const asked = answerDialogs(page, ['  Add the login form  ', 'Line one\nline two', 'develop']);
      await page.locator('#btn-new-pull-request-sidebar').click();
      await page.getByText('PR #1347 created!').waitFor();
      assert.deepEqual(asked.map((a) => [a.type, a.message, a.value]), [
        ['prompt', 'Pull Request title:', ''],
        ['prompt', 'Description (optional):', ''],
        ['prompt', 'Base branch:', 'main'],
      ]);
      await waitFor(() => host.reports.some((r) => r.open_url), 'the new pull request opens in the browser');
      sent = await since(mark);
      const create = sent.find((x) => x.method === 'POST');
      assert.equal(create.target, '/repos/octocat/Hello-World/pulls');
      assert.equal(create.status, 201);
      assert.deepEqual(typed(create.body, ['title', 'body', 'head', 'base']),
        { title: '  Add the login form  ', body: 'Line one\nline two', head: 'feature/login', base: 'develop' });
      assert.ok(sent.some((x) => x.method === 'GET' && x.target.startsWith('/repos/octocat/Hello-World/pulls?')),
        'the list is fetched again after creating');
      assert.ok(host.reports.some((r) => r.open_url === 'https://github.com/octocat/Hello-World/pull/1347'));

      await page.setViewportSize({ width: 1000, height: 700 });
      await openSidebarPanel(page, 'panel-pull-requests');
      await screenshot(page, 'hosting-pull-requests-1000x700');
    });
  });

  test('pull requests on a changing list: a new one on top, merged with each method from its menu', async () => {
    const repo = makeRepo('shop', 'https://github.com/mona/shop.git');
    scripted.reply = 'live';
    await run({ repos: [repo], port: scripted.port }, async ({ page }) => {
      await openSaved(page, 'shop');
      await openSidebarPanel(page, 'panel-pull-requests');
      await page.locator('#pull-request-list .pr-item').first().waitFor();
      const parts = await page.$$eval('#pull-request-list .pr-item', (rows) => rows.map((row) =>
        [...row.querySelectorAll('.hosted-number, .title, .hosted-state, .hosted-author, .hosted-branches, .hosted-date')]
          .map((el) => el.textContent)));
      assert.deepEqual(parts.map((p) => p.slice(0, 5)), [
        ['#12', 'Cart totals', 'open', 'mona', 'cart → main'],
        ['#11', 'Fix checkout', 'open', 'mona', 'checkout → main'],
        ['#10', 'Tidy styles', 'open', 'mona', 'css → main'],
      ]);
      assert.deepEqual(parts.map((p) => p[5]).slice(0, 2), ['3 days ago', '1 week ago']);
      assert.match(parts[2][5], /\d/, 'a date 40 days back is shown as the date');
      assert.equal(await page.locator('#sidebar-pr-count').innerText(), '3');

      answerDialogs(page, ['Gift cards', 'As asked in #4', true]);
      await page.locator('#btn-new-pull-request-sidebar').click();
      await page.getByText('PR #13 created!').waitFor();
      await page.locator('#pull-request-list .pr-item[data-number="13"]').waitFor();
      assert.deepEqual(await page.$$eval('#pull-request-list .pr-item', (rows) => rows.map((r) => r.dataset.number)),
        ['13', '12', '11', '10'], 'the new pull request is on top');
      const created = scripted.seen.find((x) => x.method === 'POST');
      assert.deepEqual(typed(created.body, ['title', 'body', 'head', 'base']), { title: 'Gift cards', body: 'As asked in #4', head: 'feature/login', base: 'main' });
      assert.equal(await page.locator('#badge-prs').innerText(), '4');

      // Merging from the row's menu, once with each method; the merged one leaves the open list.
      for (const [number, label, method] of [[13, 'Create a merge commit', 'merge'], [12, 'Squash and merge', 'squash'],
        [11, 'Rebase and merge', 'rebase']]) {
        const mark = scripted.seen.length;
        const confirmations = answerDialogs(page, [true]);
        await page.getByRole('button', { name: `Actions for pull request #${number}` }).click();
        await page.locator('#ctx-menu').getByRole('menuitem', { name: label }).click();
        await page.getByText(`PR #${number} merged`).waitFor();
        assert.match(confirmations[0].message, new RegExp(`^Merge pull request #${number} “.*” into main`));
        await page.locator(`#pull-request-list .pr-item[data-number="${number}"]`).waitFor({ state: 'detached' });
        const sent = scripted.seen.slice(mark);
        const put = sent.find((x) => x.method === 'PUT');
        assert.equal(put.target, `/repos/mona/shop/pulls/${number}/merge`);
        assert.equal(JSON.parse(put.body).merge_method, method);
        assert.ok(sent.some((x) => x.method === 'GET' && x.target.startsWith('/repos/mona/shop/pulls?')));
      }
      // A merge the user does not confirm sends nothing.
      const mark = scripted.seen.length;
      const declined = answerDialogs(page, [false]);
      await page.getByRole('button', { name: 'Actions for pull request #10' }).click();
      await page.locator('#ctx-menu').getByRole('menuitem', { name: 'Squash and merge' }).click();
      await waitFor(() => declined.length === 1, 'the confirmation');
      assert.deepEqual(scripted.seen.slice(mark), []);

      // The merged ones are in the closed list.
      await page.locator('#pr-state-filter').selectOption('closed');
      await page.locator('#pull-request-list .pr-item[data-number="13"]').waitFor();
      assert.equal(await page.locator('#pull-request-list .pr-item .pr-state.merged').count(), 3);
      await screenshot(page, 'hosting-pull-requests-merged-1400x900');
    });
  });

  // How many rows of `rows` are wholly in view inside the section `panel` (its body within the scrolled sidebar).
  const rowsInView = (page, panel, rows) => page.evaluate(([id, selector]) => {
    const body = document.querySelector(`#${id} .panel-body`).getBoundingClientRect();
    const box = document.querySelector('.sidebar-panels').getBoundingClientRect();
    const top = Math.max(body.top, box.top);
    const bottom = Math.min(body.bottom, box.bottom);
    return [...document.querySelectorAll(selector)].filter((row) => {
      const r = row.getBoundingClientRect();
      return r.height > 0 && r.top >= top - 0.5 && r.bottom <= bottom + 0.5;
    }).length;
  }, [panel, rows]);
  // The height of the section's body in view.
  const bodyInView = (page, panel) => page.evaluate((id) => {
    const body = document.querySelector(`#${id} .panel-body`).getBoundingClientRect();
    const box = document.querySelector('.sidebar-panels').getBoundingClientRect();
    return Math.max(0, Math.min(body.bottom, box.bottom) - Math.max(body.top, box.top));
  }, panel);

  test('an opened list has room for five rows at 1400×900 and three at 1000×700, in every sidebar section', async () => {
    const repo = makeRepo('many', 'https://github.com/mona/shop.git');
    scripted.reply = 'live';
    const kept = [scripted.pulls, scripted.issues];
    scripted.pulls = Array.from({ length: 8 }, (_, i) => scripted.pull(30 + i, `Change number ${i}`, `topic-${i}`, i));
    scripted.issues = Array.from({ length: 8 }, (_, i) =>
      scripted.issue(40 + i, `Issue number ${i}`, [{ id: 1, name: 'bug', color: 'd73a4a' }], i));
    try {
      for (const [width, height, wanted] of [[1400, 900, 5], [1000, 700, 3]]) {
        await run({ repos: [repo], port: scripted.port, viewport: { width, height } }, async ({ page }) => {
          await openSaved(page, 'many');
          let rowHeight = 0;
          for (const [panel, list, filter] of [['panel-pull-requests', 'pull-request-list', 'pr-state-filter'],
            ['panel-issues', 'issue-list', 'issue-state-filter']]) {
            await openSidebarPanel(page, panel);
            await page.locator(`#${list} .list-item`).nth(7).waitFor();
            await screenshot(page, `hosting-${panel}-${width}x${height}`);
            const shown = await rowsInView(page, panel, `#${list} .list-item`);
            const row = (await page.locator(`#${list} .list-item`).first().boundingBox()).height;
            assert.ok(shown >= wanted, `${panel} at ${width}×${height}: ${shown} whole rows of ${row}px in view (body ` +
              `${await bodyInView(page, panel)}px), wanted ${wanted}`);
            const select = await page.locator('#' + filter).boundingBox();
            assert.ok(select && select.height >= 20, 'the state filter shows whole');
            rowHeight = Math.max(rowHeight, row);
          }
          // Every other section, opened the same way, has room for as many rows of that height.
          const others = await page.$$eval('.sidebar-panel', (els) => els.map((e) => e.id)
            .filter((id) => !['panel-local', 'panel-pull-requests', 'panel-issues'].includes(id)));
          for (const panel of others) {
            await openSidebarPanel(page, panel);
            const room = await bodyInView(page, panel);
            assert.ok(room >= wanted * rowHeight, `${panel} at ${width}×${height}: ${room}px, wanted ${wanted} × ${rowHeight}px`);
          }
        });
      }
    } finally {
      [scripted.pulls, scripted.issues] = kept;
    }
  });

  test('a pull request the host refuses says why in a notice that stays until dismissed', async () => {
    const repo = makeRepo('duplicate', 'https://github.com/mona/shop.git');
    scripted.reply = 'live';
    scripted.refuseCreate = true;
    try {
      await run({ repos: [repo], port: scripted.port, clock: 'running' }, async ({ page }) => {
        await openSaved(page, 'duplicate');
        answerDialogs(page, ['Cart totals again', '', true]);
        await page.locator('#btn-new-pull-request-sidebar').click();
        const notice = page.getByRole('alert');
        await notice.getByText('Failed to create PR: A pull request already exists for mona:feature/login.').waitFor();
        assert.doesNotMatch(await notice.textContent(), /[{}"]|Validation/, 'a sentence, not the provider\'s JSON');
        await screenshot(page, 'hosting-pr-refused-1400x900');
        await page.setViewportSize({ width: 1000, height: 700 });
        await screenshot(page, 'hosting-pr-refused-1000x700');
        // Long after a status-bar notice would have gone, it is still there; × dismisses it.
        await page.clock.fastForward(60_000);
        assert.ok(await notice.isVisible());
        await notice.getByRole('button', { name: 'Dismiss' }).click();
        await notice.waitFor({ state: 'hidden' });
      });
    } finally {
      scripted.refuseCreate = false;
    }
  });

  // The branch is not where the pull request goes: never pushed, or pushed only to another remote than the hosted
  // one. Either way no prompt comes and nothing reaches the host; Push sends the branch to the hosted remote (a
  // branch never pushed is published there and tracks it), and then the pull request can be made.
  const notOnHost = [
    ['never pushed', 'unpushed', () => {}, 'The branch feature/login is not on the host yet. Push it first, then create '
      + 'the pull request.', 'unpushed', 'origin/feature/login', 'panel'],
    ['pushed only to another remote', 'forked', (repo) => {
      const fork = path.join(suite.sandbox.root, 'forked-fork.git');
      repo.git('init', '-q', '--bare', fork);
      repo.git('remote', 'add', 'fork', fork);
      repo.git('push', '-q', '-u', 'fork', 'feature/login');
    }, 'The branch feature/login is not on the host yet: its upstream is fork/feature/login. Push it to origin first, '
      + 'then create the pull request.', 'other-remote', 'fork/feature/login', 'offer'],
  ];
  for (const [what, name, prepare, sentence, shot, upstream, via] of notOnHost) {
    test(`a pull request from a branch ${what}: a notice offers Push and nothing is sent to the host`, async () => {
      const repo = makeRepo(name, 'https://github.com/mona/shop.git', { pushed: false });
      // Pushing goes to a bare repository of this test, never out.
      const bare = path.join(suite.sandbox.root, name + '-remote.git');
      repo.git('init', '-q', '--bare', bare);
      repo.git('remote', 'set-url', '--push', 'origin', bare);
      prepare(repo);
      scripted.reply = 'live';
      const git = (args) => execFileSync('git', args, { env: suite.sandbox.env, encoding: 'utf8' }).trim();
      const kept = scripted.pulls.slice();
      await run({ repos: [repo], port: scripted.port }, async ({ page, calls }) => {
        await openSaved(page, name);
        const mark = scripted.seen.length;
        // No prompt comes: an unexpected dialog would fail the test.
        await page.locator('#btn-new-pull-request-sidebar').click();
        const notice = page.getByRole('alert');
        await notice.getByText(sentence).waitFor();
        assert.deepEqual(scripted.seen.slice(mark).filter((x) => x.method === 'POST'), [], 'nothing is sent to the host');
        await screenshot(page, `hosting-pr-${shot}-1400x900`);
        await page.setViewportSize({ width: 1000, height: 700 });
        await screenshot(page, `hosting-pr-${shot}-1000x700`);
        await notice.getByRole('button', { name: 'Push' }).click();
        await waitFor(() => calls.some((c) => c.kind === 'invoke' && c.cmd === 'push'), 'Push is the next step');
        const push = calls.find((c) => c.kind === 'invoke' && c.cmd === 'push');
        assert.equal(push.args.remoteName, 'origin', 'the branch goes to the hosted remote');
        const offer = page.getByRole('status').filter({ hasText: 'The branch feature/login is on origin now. Create its pull request?' });
        await offer.waitFor();
        assert.ok(await offer.evaluate((el) => el.classList.contains('notice-success')), 'the offer is not styled as a problem');
        assert.equal(git(['-C', bare, 'rev-parse', 'feature/login']), repo.git('rev-parse', 'HEAD').trim());
        assert.equal(repo.git('rev-parse', '--abbrev-ref', 'feature/login@{upstream}').trim(), upstream);
        await screenshot(page, `hosting-pr-${shot}-pushed-1000x700`);

        // The pull request is made from the offer, or from the panel's "+" with the offer still up: either way the
        // offer is done and goes.
        answerDialogs(page, ['Log in with a code', '', true]);
        if (via === 'offer') await offer.getByRole('button', { name: 'Create Pull Request' }).click();
        else await page.locator('#btn-new-pull-request-sidebar').click();
        await page.getByText('PR #13 created!').waitFor();
        await offer.waitFor({ state: 'detached' });
        assert.equal(await page.locator('#notice-bar').isVisible(), false, 'no notice offers it any more');
        const created = scripted.seen.slice(mark).find((x) => x.method === 'POST');
        assert.deepEqual(typed(created.body, ['title', 'head', 'base']), { title: 'Log in with a code', head: 'feature/login', base: 'main' });
      }).finally(() => {
        scripted.pulls = kept;
      });
    });
  }

  test('issues: the state filter and a new issue with labels, validated by the mock', async () => {
    const repo = makeRepo('issues', 'git@github.com:octocat/Hello-World.git');
    await run({ repos: [repo] }, async ({ page }) => {
      await openSaved(page, 'issues');
      await openSidebarPanel(page, 'panel-issues');
      // The description's example issue is a pull request (it has `pull_request`), which the issue list leaves out.
      await page.locator('#issue-list', { hasText: 'No open issues' }).waitFor();
      let mark = (await mock.exchanges()).length;
      await page.locator('#issue-state-filter').selectOption('all');
      let sent = await arriving(mark);
      assert.match(sent[0].target, /^\/repos\/octocat\/Hello-World\/issues\?.*state=all/);
      assert.equal(sent[0].status, 200);
      await page.locator('#issue-list', { hasText: 'No issues' }).waitFor();

      mark = (await mock.exchanges()).length;
      const asked = answerDialogs(page, ['Crash on start', '', ' bug , ui,, ']);
      await page.locator('#btn-new-issue-sidebar').click();
      await page.getByText('Issue #1347 created!').waitFor();
      assert.deepEqual(asked.map((a) => a.message),
        ['Issue title:', 'Description (optional):', 'Labels (comma-separated, optional):']);
      sent = await since(mark);
      const create = sent.find((x) => x.method === 'POST');
      assert.equal(create.target, '/repos/octocat/Hello-World/issues');
      assert.equal(create.status, 201);
      assert.deepEqual(typed(create.body, ['title', 'body', 'labels']), { title: 'Crash on start', body: '', labels: ['bug', 'ui'] });

    });
  });

  test('issues on a changing list: labels, assignees, ages and a new issue on top', async () => {
    const repo = makeRepo('shop-issues', 'https://github.com/mona/shop.git');
    scripted.reply = 'live';
    await run({ repos: [repo], port: scripted.port }, async ({ page }) => {
      await openSaved(page, 'shop-issues');
      await openSidebarPanel(page, 'panel-issues');
      await page.locator('#issue-list .issue-item').first().waitFor();
      const rows = () => page.$$eval('#issue-list .issue-item', (items) => items.map((row) => ({
        text: [...row.querySelectorAll('.hosted-number, .title, .hosted-state, .hosted-author, .hosted-date')]
          .map((el) => el.textContent),
        meta: row.querySelector('.hosted-meta').textContent,
        labels: [...row.querySelectorAll('.issue-label')].map((el) => [el.textContent, el.style.background]),
      })));
      // Every label of every row shows whole inside its row, and each title has the row's width beside its number.
      const labelsWhole = async (size) => {
        const seen = await page.$$eval('#issue-list .issue-item', (items) => items.map((row) => {
          const box = row.getBoundingClientRect();
          // The details line cuts what runs past its end: a label is seen only inside it.
          const line = row.querySelector('.hosted-meta').getBoundingClientRect();
          const inside = (el) => {
            const r = el.getBoundingClientRect();
            return r.width > 0 && r.left >= box.left - 0.5 && r.right <= Math.min(box.right, line.right) + 0.5
              && r.bottom <= box.bottom + 0.5 && el.scrollWidth <= el.clientWidth;
          };
          const title = row.querySelector('.title');
          const number = row.querySelector('.hosted-number');
          return {
            labels: [...row.querySelectorAll('.issue-label')].map((el) => [el.textContent, inside(el)]),
            titleRoom: Math.round(box.right - number.getBoundingClientRect().right - title.getBoundingClientRect().width),
          };
        }));
        for (const row of seen) {
          assert.deepEqual(row.labels.filter(([, whole]) => !whole), [], `labels cut at ${size}`);
          assert.ok(row.titleRoom < 40, `the title keeps the row's width at ${size}: ${row.titleRoom}px unused`);
        }
      };
      const [five, four] = await rows();
      assert.deepEqual(five.text, ['#5', 'Prices round wrong', 'open', 'mona', 'yesterday']);
      assert.match(five.meta, /💬 5.*👤 1/);
      assert.deepEqual(five.labels, [['bug', 'rgb(215, 58, 74)'], ['odd', 'var(--text-3)']]);
      assert.deepEqual(four.text, ['#4', 'Gift cards', 'open', 'mona', '1 week ago']);
      // Three labels by name; the fourth is counted, and named by the count's tooltip.
      assert.deepEqual(four.labels.map(([name]) => name), ['feature', 'ui', 'docs', '+1']);
      assert.equal(await page.locator('#issue-list .issue-item[data-number="4"] .issue-label.more').getAttribute('title'), 'later');
      assert.doesNotMatch(four.meta, /👤/);
      assert.equal(await page.locator('#badge-issues').innerText(), '2');
      await labelsWhole('1400×900');
      await screenshot(page, 'hosting-issues-1400x900');

      const asked = answerDialogs(page, ['Export to CSV', 'For the accountants', 'feature, export ,']);
      await page.locator('#btn-new-issue-sidebar').click();
      await page.getByText('Issue #6 created!').waitFor();
      assert.equal(asked.length, 3);
      await page.locator('#issue-list .issue-item[data-number="6"]').waitFor();
      assert.deepEqual(await page.$$eval('#issue-list .issue-item', (items) => items.map((r) => r.dataset.number)), ['6', '5', '4']);
      const created = scripted.seen.filter((x) => x.method === 'POST').at(-1);
      assert.deepEqual(typed(created.body, ['title', 'body', 'labels']), { title: 'Export to CSV', body: 'For the accountants', labels: ['feature', 'export'] });

      await page.setViewportSize({ width: 1000, height: 700 });
      await openSidebarPanel(page, 'panel-issues');
      await labelsWhole('1000×700');
      await screenshot(page, 'hosting-issues-1000x700');

      // Long names give way to the count after them: its pill is seen whole at the default sidebar width.
      scripted.issues.push(scripted.issue(3, 'Onboarding', ['enhancement', 'documentation', 'good first issue', 'later']
        .map((name, i) => ({ id: 20 + i, name, color: 'a2eeef' })), 9));
      await page.locator('#issue-state-filter').selectOption('all');
      const more = page.locator('#issue-list .issue-item[data-number="3"] .issue-label.more');
      await more.waitFor();
      for (const [width, height] of [[1000, 700], [1400, 900]]) {
        await page.setViewportSize({ width, height });
        await more.scrollIntoViewIfNeeded();
        const [whole, seen] = await more.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const line = el.closest('.hosted-meta').getBoundingClientRect();
          return [r.width, Math.min(r.right, line.right) - Math.max(r.left, line.left)];
        });
        assert.ok(whole > 10 && seen >= whole - 0.5, `"+1" shows ${seen} of its ${whole} px at ${width}×${height}`);
        await screenshot(page, `hosting-issues-long-labels-${width}x${height}`);
      }
    });
  });

  test('repository details show the hosted repository', async () => {
    const repo = makeRepo('details', 'https://github.com/octocat/Hello-World.git');
    await run({ repos: [repo] }, async ({ page }) => {
      await openSaved(page, 'details');
      await page.locator('#btn-actions').click();
      await page.locator('#act-repo-details').click();
      await page.locator('#repo-details-content:not(.hidden)').waitFor();
      const field = (id) => page.locator('#' + id).innerText();
      assert.equal(await field('repo-details-name'), 'octocat/Hello-World');
      assert.equal(await field('repo-details-description'), 'This your first repo!');
      assert.equal(await field('repo-details-branch'), 'master');
      assert.equal(await field('repo-details-visibility'), 'public');
      assert.match(await field('repo-details-owner'), /octocat/);
      assert.equal(await field('repo-details-stars'), '80');
      assert.equal(await field('repo-details-forks'), '9');
      assert.match(await field('repo-details-created'), /2011/);
      assert.match(await field('repo-details-updated'), /2011/);
      assert.equal(await field('repo-details-status'), '');
      await screenshot(page, 'hosting-repo-details-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'hosting-repo-details-1000x700');
    });
  });

  test('the panels say what is missing: no hosted remote, Bitbucket issues, signed out', async () => {
    const plain = makeRepo('plain', 'https://example.com/team/plain.git');
    const bucket = makeRepo('bucket', 'https://bitbucket.org/team/bucket.git');
    await run({ repos: [plain] }, async ({ page }) => {
      await openSaved(page, 'plain');
      await openSidebarPanel(page, 'panel-pull-requests');
      await page.locator('#pull-request-list', { hasText: 'No remote repository found' }).waitFor();
      await openSidebarPanel(page, 'panel-issues');
      await page.locator('#issue-list', { hasText: 'No remote repository found' }).waitFor();
    });
    await run({ repos: [bucket] }, async ({ page }) => {
      await openSaved(page, 'bucket');
      await openSidebarPanel(page, 'panel-issues');
      await page.locator('#issue-list', {
        hasText: 'Bitbucket Cloud issues are no longer available. Use Jira or another issue tracker.',
      }).waitFor();
    });
    const repo = makeRepo('signed-out', 'https://github.com/octocat/Hello-World.git');
    await run({ repos: [repo], signedIn: false }, async ({ page }) => {
      const mark = (await mock.exchanges()).length;
      await openSaved(page, 'signed-out');
      await openSidebarPanel(page, 'panel-pull-requests');
      await page.locator('#pull-request-list', { hasText: 'Sign in to view pull requests' }).waitFor();
      await openSidebarPanel(page, 'panel-issues');
      await page.locator('#issue-list', { hasText: 'Sign in to view issues' }).waitFor();
      await screenshot(page, 'hosting-signed-out-1400x900');
      assert.match(await page.locator('#pull-request-list').innerText(), /from Profile \(top right\)/);
      const clicked = await noticeMark(page);
      await page.locator('#btn-new-pull-request-sidebar').click();
      assert.equal((await noticeShown(page, /^(?!Ready$)/, { since: clicked })).text, 'Please sign in to create a PR');
      assert.deepEqual(await since(mark), [], 'nothing is asked of the host while signed out');
    });
  });

  test('signing out empties the lists at once and asks the host nothing more', async () => {
    const keyring = await startPrivateKeyring(suite.sandbox.env);
    try {
      const repo = makeRepo('signing-out', 'https://github.com/mona/shop.git');
      scripted.reply = 'live';
      await run({ repos: [repo], port: scripted.port, env: keyring.env }, async ({ page }) => {
        await openSaved(page, 'signing-out');
        await openSidebarPanel(page, 'panel-pull-requests');
        await page.locator('#pull-request-list .pr-item').first().waitFor();
        await openSidebarPanel(page, 'panel-issues');
        await page.locator('#issue-list .issue-item').first().waitFor();
        const mark = scripted.seen.length;

        await page.getByTitle('Profile').click();
        await page.getByRole('dialog', { name: 'Profile' }).getByRole('button', { name: 'Sign Out' }).click();
        await page.getByRole('button', { name: 'Continue with local Git' }).click();
        await page.locator('#issue-list', { hasText: 'Sign in to view issues' }).waitFor();
        // Only one list stays open at a time in this window: the pull requests' was folded when Issues opened.
        await page.getByRole('dialog', { name: 'Profile' }).getByRole('button', { name: 'Close' }).last().click();
        await openSidebarPanel(page, 'panel-pull-requests');
        await page.locator('#pull-request-list', { hasText: 'Sign in to view pull requests' }).waitFor();
        assert.equal(await page.locator('#pull-request-list .pr-item').count(), 0);
        assert.equal(await page.locator('#badge-prs').textContent(), '0');
        assert.deepEqual(scripted.seen.slice(mark), [], 'nothing is asked of the host after signing out');
      });
    } finally {
      await keyring.stop();
    }
  });

  test('a provider refusal shows its sentence in the panel', async () => {
    const repo = makeRepo('refused', 'https://github.com/octocat/Hello-World.git');
    for (const [reply, sentence] of [
      ['unauthorized', /^Authentication failed: Bad credentials\. Use Sign in again in Profile \(top right\)\.$/m],
      ['rate', /Rate limit exceeded/]]) {
      scripted.reply = reply;
      await run({ repos: [repo], port: scripted.port }, async ({ page }) => {
        await openSaved(page, 'refused');
        await openSidebarPanel(page, 'panel-pull-requests');
        const list = page.locator('#pull-request-list');
        await list.locator('.hosted-notice', { hasText: 'Could not load PRs' }).waitFor();
        assert.match(await list.innerText(), sentence);
        assert.doesNotMatch(await list.innerText(), new RegExp(TOKEN));
        assert.doesNotMatch(await list.innerText(), /[{}"]/, 'a sentence, not the provider\'s JSON');
        await openSidebarPanel(page, 'panel-issues');
        await page.locator('#issue-list .hosted-notice', { hasText: 'Could not load issues' }).waitFor();
        assert.match(await page.locator('#issue-list').innerText(), sentence);
        assert.doesNotMatch(await page.locator('#issue-list').innerText(), /[{}"]/);
        if (reply === 'rate') await screenshot(page, 'hosting-rate-limited-1400x900');
        if (reply === 'unauthorized') {
          // "+" knows the refusal already: no questions, nothing sent, and the way back in at hand.
          const mark = scripted.seen.length;
          await page.locator('#btn-new-pull-request-sidebar').click();
          const notice = page.getByRole('alert').filter({ hasText: 'GitHub refused the sign-in. Sign in again, then create the pull request.' });
          await notice.getByRole('button', { name: 'Sign in again' }).waitFor();
          assert.deepEqual(scripted.seen.slice(mark), [], 'nothing is asked of the host');
          await screenshot(page, 'hosting-unauthorized-create-1400x900');
          await notice.getByRole('button', { name: 'Dismiss' }).click();
          await screenshot(page, 'hosting-unauthorized-1400x900');
          await page.setViewportSize({ width: 1000, height: 700 });
          await screenshot(page, 'hosting-unauthorized-1000x700');
        }
      });
    }
    assert.ok(scripted.seen.length > 0);
  });
});
