// The core script in Chromium: external links, avatars, icons, context menu, view and
// action registries and state reset. Command calls are checked in core-unit.test.mjs.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { browserSession, browserSkip, appReady, UI_ROOT } from './lib/harness.mjs';
import { withFakeBridge, REPO } from './lib/fixtures.mjs';

describe('external links', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  const CASES = [
    ['http://x.org', false, 'Could not open link: Only HTTPS links can be opened externally'],
    ['https://user@x.org', false, 'Could not open link: External links cannot contain embedded credentials'],
    ['https://user:secret@x.org/path', false, 'Could not open link: External links cannot contain embedded credentials'],
    ['https://:secret@x.org', false, 'Could not open link: External links cannot contain embedded credentials'],
    ['mailto:dev@x.org', false, 'Could not open link: Only HTTPS links can be opened externally'],
    ['javascript:alert(1)', false, 'Could not open link: Only HTTPS links can be opened externally'],
    ['/docs/relative', false, 'Could not open link: Link is not a valid web address'],
    ['https://x.org', true, 'Ready'],
    ['HTTPS://X.org/a b', true, 'Ready'],
  ];

  test('only HTTPS links without credentials are opened', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      for (const [url, opened, message] of CASES) {
        const out = await page.evaluate(async (u) => {
          const before = __fake.state.opened.length;
          const result = await openExternalUrl(u);
          const note = document.getElementById('sb-message');
          const shown = { text: note.textContent, error: note.classList.contains('sb-err') };
          toast('Ready');
          return { result, shown, opened: __fake.state.opened.slice(before) };
        }, url);
        assert.equal(out.result, opened, url);
        if (opened) {
          assert.equal(out.opened.length, 1, url);
          assert.equal(out.opened[0], new URL(url).href, 'the normalised address is opened');
        } else {
          assert.deepEqual(out.opened, [], url);
          assert.deepEqual(out.shown, { text: message, error: true }, url);
        }
      }
    });
  });

  test('a refusal by the shell is reported the same way', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const out = await page.evaluate(async () => {
        __fake.state.openError = 'url not allowed on the configured scope';
        const result = await openExternalUrl('https://x.org');
        return { result, text: document.getElementById('sb-message').textContent };
      });
      assert.deepEqual(out, { result: false, text: 'Could not open link: url not allowed on the configured scope' });
    });
  });
});

describe('core helpers', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('avatar addresses: provider user first, then the e-mail digest', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const inputs = ['', 'abc', 'dev@example.com', 'é', 'x'.repeat(55), 'x'.repeat(56), 'x'.repeat(64), 'ü'.repeat(100)];
      const digests = await page.evaluate((list) => list.map((s) => md5Hex(s)), inputs);
      assert.deepEqual(digests, inputs.map((s) => crypto.createHash('md5').update(s, 'utf8').digest('hex')));

      const urls = await page.evaluate(() => {
        const out = {};
        out.messy = getAvatarUrl('  Dev@Example.COM ', 'Dev');
        out.clean = getAvatarUrl('dev@example.com', 'Dev');
        out.none = getAvatarUrl('', 'Dev');
        // Asked before and after signing in and out: the answer follows the signed-in user.
        out.beforeSignIn = getAvatarUrl(' me@X.org', 'Someone');
        Auth.user = { email: 'Me@x.org', name: 'Me Myself', username: 'me', avatar_url: 'https://avatars.example/me.png' };
        out.byEmail = getAvatarUrl(' me@X.org', 'Someone');
        out.byName = getAvatarUrl('other@x.org', ' me myself ');
        out.byUsername = getAvatarUrl('', 'ME');
        out.stranger = getAvatarUrl('stranger@x.org', 'Stranger');
        Auth.user = null;
        out.afterSignOut = getAvatarUrl(' me@X.org', 'Someone');
        return out;
      });
      const digest = crypto.createHash('md5').update('dev@example.com').digest('hex');
      assert.equal(urls.messy, `https://www.gravatar.com/avatar/${digest}?d=identicon&s=64`);
      assert.equal(urls.clean, urls.messy);
      assert.equal(urls.none, null);
      assert.equal(urls.byEmail, 'https://avatars.example/me.png');
      const mine = crypto.createHash('md5').update('me@x.org').digest('hex');
      assert.equal(urls.beforeSignIn, `https://www.gravatar.com/avatar/${mine}?d=identicon&s=64`);
      assert.equal(urls.afterSignOut, urls.beforeSignIn);
      assert.equal(urls.byName, 'https://avatars.example/me.png');
      assert.equal(urls.byUsername, 'https://avatars.example/me.png');
      assert.match(urls.stranger, /^https:\/\/www\.gravatar\.com\/avatar\/[0-9a-f]{32}\?d=identicon&s=64$/);
    });
  });

  test('icons are inlined at start, each file of the page fetched once, and then follow the text colour', async () => {
    const html = fs.readFileSync(path.join(UI_ROOT, 'index.html'), 'utf8');
    const marked = [...html.matchAll(/<img [^>]*data-inline="([^"]+\.svg)"/g)].map((m) => m[1]);
    const app = await session.open({ ...withFakeBridge(), waitForLoad: false });
    try {
      const { page } = app;
      const fetched = [];
      const requested = [];
      page.on('request', (r) => {
        const file = new URL(r.url()).pathname.slice(1);
        requested.push(file);
        if (r.resourceType() === 'fetch' && r.url().endsWith('.svg')) fetched.push(file);
      });
      await page.goto(session.server.url);
      await appReady(page);
      await page.evaluate(() => initInlineIcons());
      const after = await page.evaluate(() => ({
        left: document.querySelectorAll('img[data-inline]').length,
        // The repository tab strip draws its own icons (of the same files).
        inlined: document.querySelectorAll('svg[data-inlined]:not(#repo-tabs-list *)').length,
        classes: document.querySelector('#btn-settings svg').getAttribute('class'),
        colour: getComputedStyle(document.querySelector('#sb-branch svg')).color,
        barText: getComputedStyle(document.querySelector('.statusbar')).color,
        scripts: document.querySelectorAll('svg script, svg [onload]').length,
      }));
      assert.ok(marked.length > 60, `${marked.length} icons to inline`);
      assert.equal(after.left, 0);
      assert.equal(after.inlined, marked.length);
      assert.deepEqual(fetched.sort(), [...new Set(marked)].sort(), 'every icon file fetched once');
      // An icon to inline is not also loaded as an image: no file of the page is asked for twice.
      assert.deepEqual(requested.filter((file, i) => requested.indexOf(file) !== i), [], 'no file requested twice');
      assert.equal(after.classes, 'ic');
      assert.equal(after.colour, after.barText);
      assert.equal(after.scripts, 0);
      assert.deepEqual(await app.allProblems(), []);
    } finally {
      await app.close();
    }
  });

  test('context menu items, separators and placement inside the window', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const out = await page.evaluate(() => {
        const menu = document.getElementById('ctx-menu');
        const items = document.getElementById('ctx-items');
        const picked = [];
        const a = appendContextMenuItem(items, 'Checkout <b>main</b>', () => picked.push('a'));
        appendContextMenuSeparator(items);
        const b = appendContextMenuItem(items, 'Delete', () => picked.push('b'), { danger: true });
        positionContextMenu(menu, { clientX: window.innerWidth - 1, clientY: window.innerHeight - 1 });
        const corner = menu.getBoundingClientRect().toJSON();
        positionContextMenu(menu, { clientX: 0, clientY: 0 });
        const origin = menu.getBoundingClientRect().toJSON();
        b.click();
        return {
          corner, origin, picked, hidden: menu.style.display,
          classes: [a.className, b.className], label: a.textContent, bold: items.querySelectorAll('b').length,
          sep: items.querySelector('.ctx-sep').getAttribute('role'),
          size: [window.innerWidth, window.innerHeight],
        };
      });
      const [w, h] = out.size;
      assert.equal(Math.round(out.corner.right), w - 8);
      assert.equal(Math.round(out.corner.bottom), h - 8);
      assert.deepEqual([out.origin.left, out.origin.top], [8, 8]);
      assert.ok(out.corner.width >= 170);
      assert.deepEqual(out.picked, ['b']);
      assert.equal(out.hidden, 'none');
      assert.deepEqual(out.classes, ['ctx-item', 'ctx-item danger']);
      assert.equal(out.label, 'Checkout <b>main</b>');
      assert.equal(out.bold, 0);
      assert.equal(out.sep, 'separator');
    });
  });

  test('switching repositories resets per-repository state and redraws the registered views', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const out = await page.evaluate((repo) => {
        const drawn = [];
        registerView('branches', { reset: () => drawn.push('reset branches'), render: () => drawn.push('render branches') });
        registerView('tags', { render: () => { throw new Error('broken view'); } });
        registerView('graph', { render: () => drawn.push('render graph ' + S.commits.length) });
        registerView('files', { reset: () => drawn.push('reset files') });
        const sequence = beginRepoRequest();
        setRepo(repo);
        setBranch('main');
        setRepoData({ commits: [{ hash: 'a' }], branches: [{ name: 'main' }], staged: [['a', 'index_added', 'file']],
          selectedCommit: { hash: 'a' }, commitLimit: 300, commitsExhausted: true, changesViewMode: 'blame' });
        S.expandedUntrackedDirs.set(repo, new Set(['notes/']));
        setCurrentDiff({ path: 'a' }, [{}]);
        let unknownKey = null;
        try { setRepoData({ repo: '/elsewhere' }); } catch (err) { unknownKey = err.message; }
        const version = S.commitsVersion;
        const errors = [];
        const original = console.error;
        console.error = (...a) => errors.push(a.map(String).join(' '));
        resetActiveRepositoryState();
        console.error = original;
        return {
          repo: S.repo, current: isCurrentRepoRequest(sequence), older: isCurrentRepoRequest(sequence - 1), branch: S.branch,
          commits: S.commits.length, branches: S.branches.length, staged: S.staged.length,
          submodules: S.submodules, selected: S.selectedCommit, limit: S.commitLimit, exhausted: S.commitsExhausted,
          mode: S.changesViewMode, expanded: S.expandedUntrackedDirs.size, hunks: currentHunks.length,
          diff: currentDiff, versionStep: S.commitsVersion - version, drawn, errors, unknownKey,
        };
      }, REPO);
      assert.deepEqual(out, {
        repo: REPO, current: true, older: false, branch: null, commits: 0, branches: 0, staged: 0, submodules: [], selected: null,
        limit: 100, exhausted: false, mode: 'blame', expanded: 1, hunks: 0, diff: null, versionStep: 1,
        drawn: ['reset branches', 'reset files', 'render branches', 'render graph 0'],
        errors: ['[Ruvo] view tags failed: Error: broken view'],
        unknownKey: 'Unknown repository state: repo',
      });
    });
  });

  test('actions run when registered and do nothing, silently, before', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const out = await page.evaluate(async () => {
        const errors = [];
        const original = console.error;
        console.error = (...a) => errors.push(a.map(String).join(' '));
        const r = {};
        r.absent = [runAction('openRepoViaPicker'), hasAction('openRepoViaPicker')];
        const got = [];
        registerAction('openRepoViaPicker', (...args) => { got.push(args); return 'opened'; });
        r.present = [runAction('openRepoViaPicker', 1, 'two'), hasAction('openRepoViaPicker'), got];
        registerAction('failing', () => { throw new Error('boom'); });
        r.thrown = runAction('failing');
        registerAction('rejecting', async () => { throw new Error('later'); });
        r.rejected = await runAction('rejecting');
        registerAction('async', async (x) => x * 2);
        r.async = await runAction('async', 21);
        try { registerAction('no-function', 'x'); } catch (err) { r.notAFunction = err.message; }
        console.error = original;
        r.errors = errors;
        return r;
      });
      assert.deepEqual(out, {
        absent: [undefined, false], present: ['opened', true, [[1, 'two']]], thrown: undefined, rejected: undefined, async: 42,
        notAFunction: 'Action no-function needs a function',
        errors: ['[Ruvo] action failing failed: Error: boom', '[Ruvo] action rejecting failed: Error: later'],
      });
    });
  });

  test('discard confirmation follows the stored setting', async () => {
    const CASES = [
      [JSON.stringify({ confirmDiscard: false }), null, true],
      [JSON.stringify({ confirmDiscard: true }), 'accept', true],
      [JSON.stringify({ confirmDiscard: 'false' }), 'dismiss', false],
      [null, 'accept', true],
      ['{not json', 'dismiss', false],
    ];
    await session.run(withFakeBridge(), async ({ page }) => {
      const asked = [];
      let answer = null;
      page.on('dialog', async (d) => {
        asked.push([d.type(), d.message()]);
        await (answer === 'accept' ? d.accept() : d.dismiss());
      });
      for (const [stored, reply, expected] of CASES) {
        answer = reply;
        asked.length = 0;
        const result = await page.evaluate((value) => {
          if (value === null) localStorage.removeItem('ruvo-settings');
          else localStorage.setItem('ruvo-settings', value);
          return confirmDiscardAction('Discard changes to app.cpp?');
        }, stored);
        assert.equal(result, expected, String(stored));
        assert.deepEqual(asked, reply ? [['confirm', 'Discard changes to app.cpp?']] : [], String(stored));
      }
    });
  });

  test('loading skeletons', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      const out = await page.evaluate(() => {
        const box = document.createElement('div');
        showSkeletonRows(box, 6);
        const widths = [...box.querySelectorAll('.skel-bar')].map((b) => b.style.width);
        showSkeletonRows(box);
        const defaultRows = box.querySelectorAll('.skel-row').length;
        renderGraphSkeleton();
        renderGraphSkeleton();
        return { widths, defaultRows, graphRows: document.querySelectorAll('#graph-skeleton .graph-skel-row').length };
      });
      assert.deepEqual(out.widths, ['80%', '60%', '80%', '40%', '80%', '60%']);
      assert.equal(out.defaultRows, 4);
      assert.equal(out.graphRows, 8);
    });
  });
});
