// The page's command calls without a browser: ui/app/core.js and commands.js run in a
// Node VM context with the fake bridge, the way the page's first scripts run in the window.
// Checks that repository-bound commands carry the expected repository (the same set
// as the backend's command table), that rejections carry the backend's sentence and
// that stale replies are dropped.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { UI_ROOT, REPO_ROOT } from './lib/harness.mjs';
import { withFakeBridge, REPO, OTHER_REPO } from './lib/fixtures.mjs';
import { REPOSITORY_BOUND_COMMANDS as FAKE_BRIDGE_BOUND } from './lib/fake-bridge.mjs';

const CORE = ['core.js', 'commands.js'].map((name) => ({ name, text: fs.readFileSync(path.join(UI_ROOT, 'app', name), 'utf8') }));

// The commands the backend's command table binds to the open repository (any lock policy but none).
function backendBoundCommands() {
  const table = fs.readFileSync(path.join(REPO_ROOT, 'src/commands/command_table.cpp'), 'utf8');
  return [...table.matchAll(/\{"([a-z_]+)", LockPolicy::repo_(?:read|write)\b/g)].map((m) => m[1]);
}

/*
 * Runs fn(core) with core.evaluate(fn, arg) evaluating a function inside a fresh context
 * that holds the bridge (when given) and those scripts, like page.evaluate does in a page.
 */
async function withCore({ bridge = null, bridgeArg = undefined }, fn) {
  const context = vm.createContext({
    console: { log() {}, warn() {}, error: (...a) => { throw new Error(a.join(' ')); } },
    queueMicrotask, setTimeout, clearTimeout, URL, TextEncoder, Promise, JSON,
  });
  context.window = context;
  if (bridge) vm.runInContext(`(${bridge})(${JSON.stringify(bridgeArg)})`, context);
  for (const { name, text } of CORE) vm.runInContext(text, context, { filename: name });
  const core = {
    // Values come back as copies made in this realm, as page.evaluate returns them.
    evaluate: async (f, arg) => structuredClone(
      await vm.runInContext(`(${f})(${arg === undefined ? '' : JSON.stringify(arg)})`, context)),
  };
  await fn(core);
}

describe('command calls', () => {

  test('repository-bound commands carry the expected repository, others never do', async () => {
    await withCore(withFakeBridge(), async (page) => {
      const result = await page.evaluate(async ({ repo, other }) => {
        const out = {};
        const settle = (p) => p.then((value) => ({ value }), (err) => ({ error: String(err) }));
        setRepo(repo);
        const args = { includeUntracked: true };
        out.status = await settle(invoke('get_status'));
        out.statusWithArgs = await settle(invoke('get_status', args));
        out.callerArgsUntouched = !('expectedRepo' in args);
        out.statusNull = await settle(invoke('get_status', null));
        out.statusEmptyCaller = await settle(invoke('get_status', { expectedRepo: '' }));
        out.statusForOther = await settle(invoke('get_status', { expectedRepo: other }));
        out.auth = await settle(invoke('get_auth_status'));
        out.authWithArgs = await settle(invoke('get_auth_status', { expectedRepo: other }));
        setRepo(null);
        out.statusNoRepo = await settle(invoke('get_status'));
        out.authNoRepo = await settle(invoke('get_auth_status'));
        out.calls = __fake.calls();
        return out;
      }, { repo: REPO, other: OTHER_REPO });

      assert.equal(result.status.value.length, 4);
      assert.ok(result.callerArgsUntouched, 'the caller\'s object is not changed');
      assert.equal(result.statusForOther.error, 'Operation cancelled because the active repository changed');
      assert.deepEqual(result.auth, { error: 'Command get_auth_status is not implemented yet' });
      assert.equal(result.statusNoRepo.error, 'Repository identity is required for this operation');
      assert.deepEqual(result.calls, [
        { cmd: 'get_status', args: { expectedRepo: REPO } },
        { cmd: 'get_status', args: { includeUntracked: true, expectedRepo: REPO } },
        { cmd: 'get_status', args: { expectedRepo: REPO } },
        { cmd: 'get_status', args: { expectedRepo: REPO } },
        { cmd: 'get_status', args: { expectedRepo: OTHER_REPO } },
        { cmd: 'get_auth_status', args: {} },
        { cmd: 'get_auth_status', args: { expectedRepo: OTHER_REPO } },
        { cmd: 'get_status', args: {} },
        { cmd: 'get_auth_status', args: {} },
      ]);
    });
  });

  // The backend's command table is the one source: the page's list and the tests' fake bridge must equal it.
  test('the fake bridge guards exactly the backend\'s repository commands', () => {
    assert.deepEqual([...FAKE_BRIDGE_BOUND].sort(), backendBoundCommands().sort());
    assert.equal(new Set(FAKE_BRIDGE_BOUND).size, FAKE_BRIDGE_BOUND.length, 'no command listed twice');
  });

  test('the page binds exactly the backend\'s repository commands, except the chat that passes its own', async () => {
    await withCore(withFakeBridge(), async (page) => {
      const pageSet = await page.evaluate(() => [...REPOSITORY_BOUND_COMMANDS].sort());
      const expected = backendBoundCommands().filter((c) => c !== 'agent_chat').sort();
      assert.ok(expected.length > 90, `${expected.length} bound commands in the backend's table`);
      assert.deepEqual(pageSet, expected);

      const calls = await page.evaluate(async ({ commands, repo }) => {
        setRepo(repo);
        await Promise.allSettled(commands.map((c) => invoke(c, { probe: 1 })));
        await Promise.allSettled([invoke('agent_chat', { message: 'hi', history: [], expectedRepo: null })]);
        return __fake.calls();
      }, { commands: expected, repo: REPO });
      for (const call of calls.slice(0, -1)) {
        assert.deepEqual(call.args, { probe: 1, expectedRepo: REPO }, call.cmd);
      }
      assert.deepEqual(calls.at(-1), { cmd: 'agent_chat', args: { message: 'hi', history: [], expectedRepo: null } });
    });
  });

  test('a rejected command carries the backend\'s sentence', async () => {
    await withCore(withFakeBridge(), async (page) => {
      const failure = await page.evaluate(async (repo) => {
        setRepo(repo);
        try {
          await invoke('checkout_branch', { name: 'x' });
          return null;
        } catch (err) {
          return { name: err.name, message: err.message, text: String(err), joined: 'Checkout failed: ' + err,
            isError: err instanceof Error, errorText: errorText(err) };
        }
      }, REPO);
      const sentence = "Cannot check out branch '<img src=x onerror=alert(1)>': it is already checked out in another worktree";
      assert.deepEqual(failure, {
        name: 'CommandError', message: sentence, text: sentence, joined: 'Checkout failed: ' + sentence,
        isError: true, errorText: sentence,
      });
      const unknown = await page.evaluate(() => invoke('no_such_command').catch((e) => e.message));
      assert.equal(unknown, 'Command no_such_command not found');
    });
  });

  test('replies for a repository the page has left, or for an older request, are dropped', async () => {
    await withCore(withFakeBridge(), async (page) => {
      const out = await page.evaluate(async ({ repo, other }) => {
        const r = {};
        setRepo(repo);

        // The user switches repositories while get_status is on its way.
        __fake.hold('get_status');
        const stale = invokeCurrent('get_status', {}, 'status');
        setRepo(other);
        __fake.setOpenRepo(other);
        __fake.releaseAll('get_status');
        r.switched = (await stale) === DROPPED;

        // Same repository, but a newer branch request overtook this one.
        __fake.hold('get_branches');
        const first = invokeCurrent('get_branches', {}, 'branches');
        const second = invokeCurrent('get_branches', {}, 'branches');
        __fake.release('get_branches', 1);
        __fake.release('get_branches', 0);
        r.older = (await first) === DROPPED;
        r.newer = (await second).length;

        // A failure that arrives after a switch is dropped without a notice.
        __fake.hold('checkout_branch');
        const failing = invokeCurrent('checkout_branch', { name: 'x' });
        setRepo(repo);
        __fake.releaseAll('checkout_branch');
        r.staleFailure = (await failing) === DROPPED;

        // A failure for the current repository still rejects.
        __fake.setOpenRepo(repo);
        r.currentFailure = await invokeCurrent('checkout_branch', { name: 'x' }).then(() => null, (e) => e.message);
        r.calls = __fake.calls().map((c) => c.args.expectedRepo);
        return r;
      }, { repo: REPO, other: OTHER_REPO });
      assert.equal(out.switched, true);
      assert.equal(out.older, true);
      assert.equal(out.newer, 3);
      assert.equal(out.staleFailure, true);
      assert.match(out.currentFailure, /^Cannot check out branch/);
      // Each call named the repository that was open when it was sent.
      assert.deepEqual(out.calls, [REPO, OTHER_REPO, OTHER_REPO, OTHER_REPO, REPO]);
    });
  });

  test('without the bridge the page still loads and commands fail with a clear sentence', async () => {
    await withCore({}, async (page) => {
      const failure = await page.evaluate(() => invoke('get_auth_status').then(() => null, (e) => e.message));
      assert.equal(failure, 'The Ruvo backend is not available in this window');
      assert.equal(await page.evaluate(() => typeof listen('clone-progress', () => {})), 'function');
    });
  });
});

