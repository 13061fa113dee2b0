// File-change refresh, the Settings and Profile dialogs (identity, remotes, the
// configuration viewer) and the external terminal, in Chromium against the fake
// bridge, driven by clicks, typing and dialog answers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, screenshot, LOCAL_MODE, answerDialogs, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO, OTHER_REPO } from './lib/fixtures.mjs';

const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const sent = (page, cmd) => page.evaluate((c) => __fake.calls(c).map((x) => x.args), cmd);
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) || 'null'), key);
const modalOpen = (page, id) => page.evaluate((m) => document.getElementById('modal-overlay').classList.contains('show')
  && document.getElementById(m).classList.contains('open'), id);


const REMOTES = [
  { name: 'origin', url: 'https://github.com/ruvo/demo.git', push_url: null },
  { name: 'mirror', url: null, push_url: 'https://***@push.example.com/<demo>.git' },
];
const CONFIG = [
  { key: 'user.name', key_is_redacted: false, value: 'Ada', value_is_redacted: false, level: 'global' },
  { key: 'core.editor', key_is_redacted: false, value: 'vim', value_is_redacted: false, level: 'local' },
  { key: 'http.extraheader', key_is_redacted: false, value: '', value_is_redacted: true, level: 'global' },
  { key: 'url.https://***@example.com/.insteadof', key_is_redacted: true, value: 'gh:', value_is_redacted: false, level: 'global' },
];

describe('settings, profile and file changes', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ fixtures = {}, storage = {}, clock = false } = {}) => ({
    ...withFakeBridge({
      fixtures: {
        list_remotes: { result: REMOTES },
        list_git_config: { result: CONFIG },
        open_external_terminal: { result: null },
        ...fixtures,
      },
    }),
    storage: { ...LOCAL_MODE, ...storage },
    clock,
  });
  const openDemo = async (page) => {
    await appReady(page);
    await page.keyboard.press('Control+o');
    await page.waitForFunction((repo) => S.repo === repo && document.querySelector('#sb-progress.hidden'), REPO);
  };
  const openSettingsTab = async (page, tab) => {
    await page.locator('#btn-settings').click();
    await page.locator('#modal-settings .settings-tab', { hasText: tab }).click();
  };

  test('file changes: other repositories, the 500 ms batch and what each path reloads', async () => {
    await session.run(start({ clock: true }), async ({ page }) => {
      await openDemo(page);
      // The views this page reloads record their loads (history, branches and the file tree come later).
      await page.evaluate(() => {
        window.__reloads = [];
        for (const [name, view] of [['loadCommits', 'history'], ['loadBranches', 'branches'], ['loadRepositoryFileTree', 'tree']]) {
          registerAction(name, () => { window.__reloads.push(view); });
        }
      });
      const emit = (events, project = REPO) => page.evaluate(([p, list]) => __fake.emit('file-changes', {
        project_path: p, timestamp: 1, count: list.length,
        events: list.map((e) => (typeof e === 'string' ? { change_type: 'modified', path: e, timestamp: 1, metadata: {} } : e)),
      }), [project, events]);
      const reloads = async (run) => {
        const statusBefore = (await sent(page, 'get_status')).length;
        await page.evaluate(() => { window.__reloads = []; });
        await run();
        await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
        const statusLoads = (await sent(page, 'get_status')).length - statusBefore;
        const others = await page.evaluate(() => window.__reloads.slice().sort());
        return [...Array(statusLoads).fill('status'), ...others];
      };
      const rescan = { change_type: 'unknown', path: REPO, timestamp: 1, metadata: { rescan: 'true' } };

      const cases = [
        ['another repository', () => emit([`${OTHER_REPO}/a.txt`], OTHER_REPO), []],
        ['the open repository, written with a trailing slash', () => emit([`${REPO}/src/app.cpp`], `${REPO}/`), ['status']],
        ['a branch moved', () => emit([`${REPO}/.git/refs/heads/main`]), ['branches', 'history']],
        ['HEAD and ORIG_HEAD', () => emit([`${REPO}/.git/HEAD`, `${REPO}/.git/ORIG_HEAD`]), ['branches', 'history']],
        ['the index lock', () => emit([`${REPO}/.git/index.lock`]), ['status']],
        ['inside node_modules only', () => emit([`${REPO}/node_modules/left-pad/index.js`, `${REPO}/web/Build/out.js`]), []],
        ['a backslash path', () => emit([`${REPO}\\src\\app.cpp`]), ['status']],
        ['a rescan with a file beside it', () => emit([rescan, `${REPO}/src/app.cpp`, `${REPO}/.git/index`]),
          ['status', 'branches', 'history']],
      ];
      for (const [name, act, expected] of cases) {
        const got = await reloads(async () => {
          await act();
          await page.clock.runFor(499);
          assert.deepEqual(await page.evaluate(() => window.__reloads), [], `${name}: nothing before 500 ms`);
          await page.clock.runFor(1);
        });
        assert.deepEqual(got, expected, name);
      }

      // Events 400 ms apart make one batch, handled 500 ms after the last.
      const got = await reloads(async () => {
        await emit([`${REPO}/a.txt`]);
        await page.clock.runFor(400);
        await emit([`${REPO}/.git/refs/heads/main`]);
        await page.clock.runFor(499);
        assert.deepEqual(await page.evaluate(() => window.__reloads), []);
        await page.clock.runFor(1);
      });
      assert.deepEqual(got, ['status', 'branches', 'history']);

      // With the Files panel open, a working-tree change reloads the file tree too; a rescan also does.
      await page.locator('.panel-hdr[data-panel="panel-files"] .panel-title').click();
      assert.deepEqual(await reloads(async () => {
        await emit([`${REPO}/src/app.cpp`]);
        await page.clock.runFor(500);
      }), ['status', 'tree']);
      assert.deepEqual(await reloads(async () => {
        await emit([rescan]);
        await page.clock.runFor(500);
      }), ['status', 'branches', 'history', 'tree']);
    });
  });

  test('file changes of a repository kept inside a folder named "build" still reload the status', async () => {
    const nested = '/home/dev/build/site';
    await session.run(start({
      clock: true,
      fixtures: {
        pick_folder: { result: nested },
        initialize_project: { result: { path: nested, name: 'site', git_branch: 'main' } },
      },
    }), async ({ page }) => {
      await appReady(page);
      await page.keyboard.press('Control+o');
      await page.waitForFunction((repo) => S.repo === repo && document.querySelector('#sb-progress.hidden'), nested);
      const statusLoads = () => sent(page, 'get_status').then((calls) => calls.length);
      for (const [file, reloads] of [[`${nested}/index.html`, 1], [`${nested}/dist/bundle.js`, 0]]) {
        const before = await statusLoads();
        await page.evaluate(([root, path]) => __fake.emit('file-changes', {
          project_path: root, timestamp: 1, count: 1, events: [{ change_type: 'modified', path, timestamp: 1, metadata: {} }],
        }), [nested, file]);
        await page.clock.runFor(500);
        await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
        assert.equal(await statusLoads() - before, reloads, file);
      }
    });
  });

  test('Settings: save, restore at the next start, and reset', async () => {
    await session.run(start(), async ({ page }) => {
      await appReady(page);
      await openSettingsTab(page, 'General');
      await page.locator('#setting-font-size').selectOption('14');
      await page.getByLabel('Auto-fetch when opening a repository').uncheck();
      await page.locator('#modal-settings .settings-tab', { hasText: 'Git' }).click();
      await page.getByLabel('Default Author Name').fill(' Ada Lovelace ');
      await page.getByLabel('Default Author Email').fill('ada@example.com');
      await screenshot(page, 'settings-git-no-repo-1400');
      await page.locator('#modal-settings .settings-tab', { hasText: 'AI' }).click();
      await page.getByLabel('Model').selectOption('codellama:7b');
      await page.getByLabel('Enable AI Assistant').uncheck();
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      assert.deepEqual(await notice(page), { text: 'Settings saved', error: false });
      assert.equal(await modalOpen(page, 'modal-settings'), false);
      const saved = {
        fontSize: '14', gitName: ' Ada Lovelace ', gitEmail: 'ada@example.com', aiModel: 'codellama:7b',
        aiEnabled: false, autoFetch: false, confirmDiscard: true,
      };
      assert.deepEqual(await stored(page, 'ruvo-settings'), saved);
      const form = () => page.evaluate(() => ({
        font: document.documentElement.style.fontSize,
        size: document.getElementById('setting-font-size').value,
        name: document.getElementById('setting-git-name').value,
        model: document.getElementById('setting-ai-model').value,
        checks: ['setting-ai-enabled', 'setting-auto-fetch', 'setting-confirm-discard'].map((id) => document.getElementById(id).checked),
      }));
      assert.deepEqual(await form(), { font: '14px', size: '14', name: ' Ada Lovelace ', model: 'codellama:7b', checks: [false, false, true] });

      await page.reload();
      await appReady(page);
      assert.deepEqual(await form(), { font: '14px', size: '14', name: ' Ada Lovelace ', model: 'codellama:7b', checks: [false, false, true] });

      await page.locator('#btn-settings').click();
      const asked = answerDialogs(page, [false, true]);
      await page.getByRole('button', { name: 'Reset', exact: true }).click();
      assert.deepEqual(await stored(page, 'ruvo-settings'), saved, 'a declined reset changes nothing');
      await page.getByRole('button', { name: 'Reset', exact: true }).click();
      await page.getByText('Settings reset to defaults').waitFor();
      assert.deepEqual(asked.map((a) => a.message), ['Reset all settings to defaults?', 'Reset all settings to defaults?']);
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-settings')), null);
      assert.equal(await modalOpen(page, 'modal-settings'), true, 'the dialog stays open');
      assert.deepEqual(await form(), { font: '13px', size: '13', name: '', model: 'deepseek-coder:6.7b', checks: [true, true, true] });
      await screenshot(page, 'settings-general-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'settings-general-1000');
    });
  });

  test('Git identity: the scope follows the open repository; apply and remove in both scopes', async () => {
    const byKey = (replies) => ({ byArg: 'key', replies });
    await session.run(start({
      fixtures: {
        set_git_config: byKey({ 'user.name': { result: null }, 'user.email': { error: 'could not lock config file' } }),
        unset_git_config: { result: null },
      },
    }), async ({ page }) => {
      await appReady(page);
      await openSettingsTab(page, 'Git');
      const controls = () => page.evaluate(() => ({
        scope: document.getElementById('git-config-scope').value,
        localDisabled: document.querySelector('#git-config-scope option[value="local"]').disabled,
        applyDisabled: document.getElementById('btn-apply-git-identity').disabled,
      }));
      assert.deepEqual(await controls(), { scope: 'global', localDisabled: true, applyDisabled: false });
      await page.getByRole('button', { name: 'Apply identity to Git config' }).click();
      assert.deepEqual(await notice(page), { text: 'Enter both a default author name and email first.', error: true });
      await page.getByRole('button', { name: 'Close', exact: true }).first().click();

      await openDemo(page);
      await openSettingsTab(page, 'Git');
      assert.deepEqual(await controls(), { scope: 'global', localDisabled: false, applyDisabled: false });
      await page.getByLabel('Git configuration scope').selectOption('local');
      await page.getByLabel('Default Author Name').fill('  Ada  ');
      await page.getByLabel('Default Author Email').fill('ada@example.com');
      await page.getByRole('button', { name: 'Apply identity to Git config' }).click();
      await page.getByText('Git user.name was saved, but user.email failed: could not lock config file').waitFor();
      assert.deepEqual(await sent(page, 'set_git_config'), [
        { key: 'user.name', value: 'Ada', global: false, expectedRepo: REPO },
        { key: 'user.email', value: 'ada@example.com', global: false, expectedRepo: REPO },
      ]);
      assert.ok(await page.locator('#sb-progress').isHidden());

      await page.evaluate(() => __fake.setFixture('set_git_config', { result: null }));
      await page.getByLabel('Git configuration scope').selectOption('global');
      const asked = answerDialogs(page, [false, true]);
      await page.getByRole('button', { name: 'Apply identity to Git config' }).click();
      await page.getByRole('button', { name: 'Apply identity to Git config' }).click();
      await page.getByText('Global Git identity updated').waitFor();
      assert.deepEqual(asked.map((a) => a.message), Array(2).fill(
        'Apply this identity to your global Git config? It will affect all repositories that do not override it.'));
      assert.deepEqual((await sent(page, 'set_git_config')).slice(2).map((a) => a.global), [true, true]);

      // Removing twice works: the button comes back after the first removal.
      await page.getByLabel('Git configuration scope').selectOption('local');
      const removals = answerDialogs(page, [true, true]);
      for (let i = 0; i < 2; i++) {
        await page.getByRole('button', { name: 'Remove identity from selected scope' }).click();
        await page.getByText('Repository Git identity removed; global identity will apply when configured').waitFor();
        await page.waitForFunction(() => !document.getElementById('btn-remove-git-identity').disabled);
        await page.evaluate(() => toast('Ready'));
      }
      assert.deepEqual(removals.map((a) => a.message), Array(2).fill("Remove user.name and user.email from this repository's Git config?"));
      assert.deepEqual((await sent(page, 'unset_git_config')).map((a) => `${a.key} ${a.global}`),
        ['user.name false', 'user.email false', 'user.name false', 'user.email false']);

      await page.evaluate(() => __fake.setFixture('unset_git_config', {
        byArg: 'key', replies: { 'user.name': { result: null }, 'user.email': { error: 'permission denied' } },
      }));
      await page.getByLabel('Git configuration scope').selectOption('global');
      answerDialogs(page, [true]);
      await page.getByRole('button', { name: 'Remove identity from selected scope' }).click();
      await page.getByText('Removed user.name, but could not finish removing the Git identity: permission denied').waitFor();
      assert.ok(await page.getByRole('button', { name: 'Remove identity from selected scope' }).isEnabled());
    });
  });

  test('Remotes: rows, add, rename with problems, push URLs and removal', async () => {
    await session.run(start({
      fixtures: {
        add_remote: { result: null },
        rename_remote: { result: ['Fetch refspec +refs/heads/*:refs/remotes/<x>/* was left unchanged'] },
        set_remote_url: { error: 'URLs with credentials are refused' },
        set_remote_push_url: { result: null },
        remove_remote: { result: null },
      },
    }), async ({ page }) => {
      await appReady(page);
      await openSettingsTab(page, 'Git');
      assert.equal(await page.locator('#remote-settings-list').textContent(), 'Open a repository to manage remotes.');
      assert.ok(await page.getByRole('button', { name: 'Add Remote' }).isDisabled());
      await page.getByRole('button', { name: 'Close', exact: true }).first().click();

      await openDemo(page);
      await openSettingsTab(page, 'Git');
      await page.locator('.remote-row').first().waitFor();
      const rows = await page.$$eval('.remote-row', (els) => els.map((el) => ({
        text: [...el.querySelectorAll('.remote-name, .remote-url')].map((e) => e.textContent),
        title: el.querySelector('.remote-url').title,
        buttons: [...el.querySelectorAll('button')].map((b) => b.textContent),
      })));
      assert.deepEqual(rows, [
        { text: ['origin', 'https://github.com/ruvo/demo.git'], title: 'https://github.com/ruvo/demo.git',
          buttons: ['Rename', 'Change URL', 'Set Push URL', 'Remove'] },
        { text: ['mirror', '(no fetch URL)', 'Push: https://***@push.example.com/<demo>.git'], title: '',
          buttons: ['Rename', 'Change URL', 'Change Push URL', 'Remove'] },
      ]);
      await screenshot(page, 'settings-remotes-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'settings-remotes-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      await page.getByLabel('Remote name').fill('upstream');
      await page.getByRole('button', { name: 'Add Remote' }).click();
      assert.deepEqual(await notice(page), { text: 'Enter both a remote name and URL', error: true });
      await page.getByLabel('Remote URL').fill(' https://example.com/up.git ');
      const listed = (await sent(page, 'list_remotes')).length;
      await page.getByRole('button', { name: 'Add Remote' }).click();
      await page.getByText('Added remote upstream').waitFor();
      assert.deepEqual(await sent(page, 'add_remote'), [{ name: 'upstream', url: 'https://example.com/up.git', expectedRepo: REPO }]);
      assert.deepEqual([await page.getByLabel('Remote name').inputValue(), await page.getByLabel('Remote URL').inputValue()], ['', '']);
      assert.ok((await sent(page, 'list_remotes')).length > listed);

      const row = (name) => page.locator('.remote-row', { has: page.locator('.remote-name', { hasText: name }) });
      const asked = answerDialogs(page, ['github', 'https://user:secret@example.com/x.git', '  ', 'ssh://git@example.com/demo.git', true]);
      await row('origin').getByRole('button', { name: 'Rename' }).click();
      assert.deepEqual(await noticeShown(page, /^Renamed remote origin to github, but some refspecs need attention: /), {
        text: 'Renamed remote origin to github, but some refspecs need attention: Fetch refspec +refs/heads/*:refs/remotes/<x>/* was left unchanged',
        error: true,
      });
      await row('origin').getByRole('button', { name: 'Change URL' }).click();
      await page.getByText('Failed to update remote URL: URLs with credentials are refused').waitFor();
      await row('mirror').getByRole('button', { name: 'Change Push URL' }).click();
      await page.getByText('Push URL override cleared for mirror').waitFor();
      await row('origin').getByRole('button', { name: 'Set Push URL' }).click();
      await page.getByText('Updated origin push URL').waitFor();
      await row('mirror').getByRole('button', { name: 'Remove' }).click();
      await page.getByText('Removed remote mirror').waitFor();

      const advice = 'Do not include credentials; use a Git credential helper, SSH agent, or Ruvo sign-in.';
      assert.deepEqual(asked, [
        { type: 'prompt', message: 'Rename remote origin:', value: 'origin' },
        { type: 'prompt', message: `Enter the new fetch URL for origin. ${advice}`, value: '' },
        { type: 'prompt', message: `Enter the new push URL for mirror. ${advice} Leave blank to use the fetch URL.`,
          value: 'https://push.example.com/<demo>.git' },
        { type: 'prompt', message: `Enter a dedicated push URL for origin. ${advice} Leave blank to keep using the fetch URL.`, value: '' },
        { type: 'confirm', message: 'Remove remote mirror from this repository?', value: '' },
      ]);
      assert.deepEqual(await sent(page, 'rename_remote'), [{ oldName: 'origin', newName: 'github', expectedRepo: REPO }]);
      assert.deepEqual(await sent(page, 'set_remote_push_url'), [
        { name: 'mirror', url: null, expectedRepo: REPO },
        { name: 'origin', url: 'ssh://git@example.com/demo.git', expectedRepo: REPO },
      ]);
      assert.deepEqual(await sent(page, 'remove_remote'), [{ name: 'mirror', expectedRepo: REPO }]);
    });
  });

  test('Profile: both fields needed, saved into Settings; the configuration viewer and its filter', async () => {
    const storage = { 'ruvo-settings': JSON.stringify({ autoFetch: false, fontSize: '12' }) };
    await session.run(start({ storage }), async ({ page }) => {
      // No repository open: nothing titled for one shows, and nothing is asked of the backend.
      await appReady(page);
      await page.locator('#tb-user-display').click();
      await page.getByText('Open a repository to see its effective Git configuration.').waitFor();
      const profile = page.locator('#modal-profile');
      assert.equal(await profile.getByText('Repository Settings').isVisible(), false);
      assert.equal(await profile.getByRole('button', { name: 'Save Changes' }).isVisible(), false);
      await profile.getByRole('button', { name: 'Close' }).last().click();
      await openDemo(page);
      await page.locator('#tb-user-display').click();
      await page.getByText('4 configuration entries').waitFor();
      assert.ok(await profile.getByText('Repository Settings').isVisible());
      const rows = await page.$$eval('#git-config-viewer-list .git-config-row', (els) => els.map((el) =>
        [...el.children].map((c) => `${c.textContent}|${c.title}|${c.className}`)));
      assert.deepEqual(rows[2], ['http.extraheader||git-config-key', '[redacted]|Sensitive value redacted|git-config-value',
        'global||git-config-level level-global']);
      assert.deepEqual(rows[3][0], 'url.https://***@example.com/.insteadof|Credential-bearing config key redacted|git-config-key');
      assert.deepEqual(await sent(page, 'list_git_config'), [{ expectedRepo: REPO }]);
      await screenshot(page, 'profile-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'profile-1000');
      await page.setViewportSize({ width: 1400, height: 900 });

      const filter = page.getByLabel('Filter Git configuration');
      for (const [text, status, count] of [['global', '3 configuration entries', 3], [' VIM ', '1 configuration entry', 1],
        ['nothing-like-this', 'No configuration entries match this filter.', 0], ['', '4 configuration entries', 4]]) {
        await filter.fill(text);
        assert.equal(await page.locator('#git-config-viewer-status').textContent(), status, text);
        assert.equal(await page.locator('#git-config-viewer-list .git-config-row').count(), count, text);
      }

      await page.getByLabel('Commit Author Email').fill('ada@example.com');
      await page.getByRole('button', { name: 'Save Changes' }).click();
      assert.deepEqual(await notice(page), { text: 'Please enter both name and email', error: true });
      assert.equal(await stored(page, 'ruvo-profile'), null);
      assert.deepEqual(await stored(page, 'ruvo-settings'), { autoFetch: false, fontSize: '12' });

      await page.getByLabel('Commit Author Name').fill(' Ada ');
      await page.getByRole('button', { name: 'Save Changes' }).click();
      assert.deepEqual(await notice(page), { text: 'Profile saved', error: false });
      assert.equal(await modalOpen(page, 'modal-profile'), false);
      assert.deepEqual(await stored(page, 'ruvo-profile'), { name: 'Ada', email: 'ada@example.com' });
      assert.deepEqual(await stored(page, 'ruvo-settings'), { autoFetch: false, fontSize: '12', gitName: 'Ada', gitEmail: 'ada@example.com' });
      await openSettingsTab(page, 'Git');
      assert.equal(await page.getByLabel('Default Author Name').inputValue(), 'Ada');
      assert.equal(await page.getByLabel('Default Author Email').inputValue(), 'ada@example.com');
    });
  });

  test('the configuration viewer when empty and when it fails', async () => {
    for (const [reply, status] of [[{ result: [] }, 'No Git configuration entries found.'],
      [{ error: 'config file is not valid <utf8>' }, 'Could not load Git configuration: config file is not valid <utf8>']]) {
      await session.run(start({ fixtures: { list_git_config: reply } }), async ({ page }) => {
        await openDemo(page);
        await page.locator('#tb-user-display').click();
        await page.locator('#git-config-viewer-status', { hasText: status }).waitFor();
        assert.equal(await page.locator('#git-config-viewer-list .git-config-row').count(), 0);
      });
    }
  });

  test('the external terminal: opened, failed, and without a repository', async () => {
    await session.run(start(), async ({ page }) => {
      await appReady(page);
      await page.locator('#btn-terminal').click();
      const external = page.getByRole('button', { name: 'Open in external terminal' });
      await external.click();
      assert.deepEqual(await notice(page), { text: 'Open a repository first', error: true });
      await openDemo(page);
      await external.click();
      await page.getByText('Terminal opened').waitFor();
      await page.evaluate(() => __fake.setFixture('open_external_terminal', { error: 'Could not open Terminal: no terminal emulator found (set TERMINAL)' }));
      await external.click();
      assert.deepEqual(await noticeShown(page, 'Failed to open terminal. Install the app for full access.'), { text: 'Failed to open terminal. Install the app for full access.', error: true });
      assert.deepEqual(await sent(page, 'open_external_terminal'), [{ expectedRepo: REPO }, { expectedRepo: REPO }]);
    });
  });
});
