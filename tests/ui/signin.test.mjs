// The sign-in overlay in Chromium, driven by clicks, against the fake bridge with the
// backend's own sentences (today the sign-in commands answer "not implemented yet").
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserSession, browserSkip, appReady, screenshot, overlayHidden, waitOverlayHidden, waitFor, LOCAL_MODE, AVATAR_ORIGIN,
} from './lib/harness.mjs';
import { withFakeBridge } from './lib/fixtures.mjs';

const NOT_CONFIGURED = 'Git-provider sign-in is not configured. Continue with local Git or sign in to RUVO AI.';
const SIGNED_OUT = { result: { authenticated: false, provider: null, user: null } };
const ADA = { id: 7, username: 'ada', email: 'ada@example.com', name: 'Ada Lovelace', avatar_url: 'https://avatars.example/ada.png' };
const signedIn = (user = ADA, provider = 'github') => ({ result: { authenticated: true, provider, user } });

const shownPanel = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#auth-overlay .auth-panel')].filter((p) => !p.classList.contains('hidden')).map((p) => p.id));
const calls = (page, cmd) => page.evaluate((c) => __fake.calls(c).length, cmd);
const stored = (page) => page.evaluate(() => localStorage.getItem('ruvo-local-mode'));

// Avatars come from an outside address: answer it here so nothing leaves the machine.
async function serveAvatars(page) {
  await page.route('https://avatars.example/**', (route) => route.fulfill({
    status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>',
  }));
}

describe('sign-in overlay at start', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('first start shows it; "Continue with local Git" hides it for good', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await appReady(page);
      assert.deepEqual(await shownPanel(page), ['auth-login-panel']);
      assert.ok(await page.getByText('Connect to RUVO', { exact: true }).isVisible());
      assert.equal(await overlayHidden(page), false);
      await screenshot(page, 'signin-first-start-1400');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'signin-first-start-1000');

      await page.getByRole('button', { name: 'Continue with local Git' }).click();
      await waitOverlayHidden(page);
      assert.equal(await stored(page), 'yes');

      await page.reload();
      await appReady(page);
      await waitOverlayHidden(page); // the overlay hides (after its fade) once the start knows local mode
      assert.ok(await page.getByRole('button', { name: 'File', exact: true }).isVisible());
    });
  });

  const SESSIONS = [
    ['signed_in', true], ['renewing', true], ['signed_out', false], ['expired', false],
  ];
  for (const [state, hides] of SESSIONS) {
    test(`an account session "${state}" ${hides ? 'hides' : 'keeps'} the overlay without storing local mode`, async () => {
      const fixtures = { customer_session_status: { result: { state, expires_at: null, renewable: true } } };
      await session.run(withFakeBridge({ fixtures }), async ({ page }) => {
        await appReady(page);
        if (hides) await waitOverlayHidden(page);
        assert.equal(await overlayHidden(page), hides);
        assert.equal(await stored(page), null);
      });
    });
  }

  test('a provider that is not configured has its button disabled with the tooltip', async () => {
    const fixtures = {
      get_auth_providers: { result: [
        { id: 'github', name: 'GitHub', configured: false, error_message: 'GITHUB_CLIENT_ID not set' },
        { id: 'gitlab', name: 'GitLab', configured: true, error_message: null },
      ] },
    };
    await session.run(withFakeBridge({ fixtures }), async ({ page }) => {
      await appReady(page);
      const buttons = await page.$$eval('#auth-providers [data-provider]', (els) =>
        els.map((b) => [b.dataset.provider, b.disabled, b.title]));
      assert.deepEqual(buttons, [['github', true, NOT_CONFIGURED], ['gitlab', false, ''], ['bitbucket', false, '']]);
      // The reason is shown before any click, and the button is described by it.
      const note = page.getByRole('note');
      assert.equal(await note.locator('#auth-provider-reason-github').textContent(),
        'GitHub sign-in is not set up in this build.');
      assert.doesNotMatch(await note.textContent(), /CLIENT_ID/, 'the setting\'s name is for Diagnostics');
      assert.ok(await note.isVisible());
      assert.equal(await page.getByRole('button', { name: 'Continue with GitHub' }).getAttribute('aria-describedby'),
        'auth-provider-reason-github');
      await page.getByRole('button', { name: 'Continue with GitLab' }).hover();
      await screenshot(page, 'signin-provider-not-configured');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'signin-provider-not-configured-1000x700');
      // The backend's reason is one click away, in Diagnostics.
      await page.evaluate(() => __fake.setFixture('get_auth_diagnostics', { result: {
        github: { configured: false, client_id_set: false, client_secret_set: false, error: 'GITHUB_CLIENT_ID not set' },
        env_file_found: false,
      } }));
      const alerts = [];
      page.on('dialog', async (d) => { alerts.push(d.message()); await d.accept(); });
      await note.getByRole('button', { name: 'Show details' }).click();
      await waitFor(() => alerts.length === 1, 'one alert is shown');
      assert.match(alerts[0], /GitHub:\n {2}Configured: ❌ No\n[^]*Error: GITHUB_CLIENT_ID not set/);
    });
  });

  test('with today\'s backend every provider stays usable and a click shows the backend\'s sentence', async () => {
    await session.run(withFakeBridge(), async ({ page }) => {
      await appReady(page);
      assert.deepEqual(await page.$$eval('#auth-providers [data-provider]', (els) => els.map((b) => b.disabled)),
        [false, false, false]);
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await page.getByText('Command start_oauth_login is not implemented yet').waitFor();
      assert.deepEqual(await shownPanel(page), ['auth-error-panel']);
      assert.ok(await page.getByText('Authentication failed').isVisible());

      const alerts = [];
      page.on('dialog', async (d) => { alerts.push(d.message()); await d.accept(); });
      await page.getByRole('button', { name: '🔍 Run Diagnostics' }).click();
      await page.waitForFunction(() => __fake.calls('get_auth_diagnostics').length === 1);
      await waitFor(() => alerts.length === 1, 'one alert is shown');
      assert.deepEqual(alerts, ['Failed to run diagnostics: Command get_auth_diagnostics is not implemented yet']);

      await page.getByRole('button', { name: 'Try Again' }).click();
      assert.deepEqual(await shownPanel(page), ['auth-login-panel']);
    });
  });

  test('the diagnostics alert lists the configuration', async () => {
    const fixtures = {
      start_oauth_login: { error: 'Provider github not configured. Environment variable GITHUB_CLIENT_ID not set.' },
      get_auth_diagnostics: { result: {
        github: { configured: true, client_id_set: true, client_secret_set: false, client_id_preview: 'Iv1.abcd...', error: 'Client secret missing' },
        gitlab: { configured: false, client_id_set: false, client_secret_set: false, client_id_preview: 'hidden', error: 'x' },
        bitbucket: { configured: true, client_id_set: true, client_secret_set: true, client_id_preview: null, error: null },
        env_file_found: true, env_file_path: '/home/dev/.config/ruvo/.env',
      } },
    };
    await session.run(withFakeBridge({ fixtures }), async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await page.getByText('Provider github not configured. Environment variable GITHUB_CLIENT_ID not set.').waitFor();
      const alerts = [];
      page.on('dialog', async (d) => { alerts.push(d.message()); await d.accept(); });
      await page.getByRole('button', { name: '🔍 Run Diagnostics' }).click();
      await waitFor(() => alerts.length === 1, 'one alert is shown');
      assert.equal(alerts[0], [
        '=== OAuth Configuration Diagnostics ===', '',
        'Environment file: Found', 'Path: /home/dev/.config/ruvo/.env', '',
        'GitHub:', '  Configured: ✅ Yes', '  Client ID: ✅ Set', '  ID Preview: Iv1.abcd...',
        '  Client Secret: ❌ Not set', '  Error: Client secret missing', '',
        'GitLab:', '  Configured: ❌ No', '  Client ID: ❌ Not set', '  Client Secret: ❌ Not set', '',
        'Bitbucket:', '  Configured: ✅ Yes', '  Client ID: ✅ Set', '  Client Secret: ✅ Set',
      ].join('\n'));
    });
  });
});

describe('provider sign-in', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const fixtures = {
    get_auth_status: SIGNED_OUT,
    start_oauth_login: { result: { url: 'https://github.com/login/oauth/authorize?client_id=x&state=y' } },
  };

  test('opens the address, polls every 2 s, welcomes the user and hides the overlay 1.5 s later', async () => {
    await session.run({ ...withFakeBridge({ fixtures }), clock: true }, async ({ page }) => {
      await serveAvatars(page);
      await appReady(page);
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await page.getByText('Waiting for authentication...').waitFor();
      assert.deepEqual(await page.evaluate(() => __fake.state.opened),
        ['https://github.com/login/oauth/authorize?client_id=x&state=y']);
      assert.deepEqual(await page.evaluate(() => __fake.calls('start_oauth_login').map((c) => c.args)), [{ provider: 'github' }]);
      await screenshot(page, 'signin-waiting');

      const before = await calls(page, 'get_auth_status');
      await page.clock.runFor(1999);
      assert.equal(await calls(page, 'get_auth_status'), before);
      await page.clock.runFor(1);
      assert.equal(await calls(page, 'get_auth_status'), before + 1);

      await page.evaluate((reply) => __fake.setFixture('get_auth_status', reply), signedIn());
      await page.clock.runFor(2000);
      await page.getByText('Welcome, Ada Lovelace!').waitFor();
      assert.deepEqual(await shownPanel(page), ['auth-success-panel']);
      // A first sign-in is not welcomed "back".
      assert.equal(await page.locator('#auth-success-panel h2').textContent(), 'Signed in');
      await screenshot(page, 'signin-welcome');
      await page.clock.runFor(1499);
      assert.equal(await page.locator('#auth-overlay').evaluate((el) => el.classList.contains('hidden')), false);
      await page.clock.runFor(1);
      await waitOverlayHidden(page);
      assert.equal(await page.locator('#tb-user-name').innerText(), 'ada');
      assert.equal(await page.locator('#tb-user-avatar img').getAttribute('src'), ADA.avatar_url);
      const polls = await calls(page, 'get_auth_status');
      await page.clock.runFor(10000);
      assert.equal(await calls(page, 'get_auth_status'), polls, 'polling stopped');
      assert.equal(await stored(page), null, 'a provider sign-in stores no local mode');

      // The Profile dialog shows the same user.
      await page.locator('#tb-user-display').click();
      assert.deepEqual(await page.$$eval(
        ['#oauth-display-fullname', '#oauth-display-username', '#oauth-display-email', '#oauth-provider'].join(','),
        (els) => els.map((e) => e.textContent)), ['Ada Lovelace', '@ada', 'ada@example.com', 'Connected via GitHub']);
      assert.equal(await page.locator('#oauth-provider').getAttribute('data-provider'), 'github');
      assert.equal(await page.locator('#profile-name-input').inputValue(), 'Ada Lovelace');
    });
  });

  test('60 polls without a sign-in end in the time-out; Try Again shows the providers', async () => {
    await session.run({ ...withFakeBridge({ fixtures }), clock: true }, async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'Continue with Bitbucket' }).click();
      await page.getByText('Waiting for authentication...').waitFor();
      const before = await calls(page, 'get_auth_status');
      await page.clock.runFor(59 * 2000);
      assert.deepEqual(await shownPanel(page), ['auth-loading-panel']);
      await page.clock.runFor(2000);
      await page.getByText('Authentication timed out. Please try again.').waitFor();
      assert.equal(await calls(page, 'get_auth_status'), before + 60);
      await page.clock.runFor(20000);
      assert.equal(await calls(page, 'get_auth_status'), before + 60, 'no poll after the time-out');
      await page.getByRole('button', { name: 'Try Again' }).click();
      assert.deepEqual(await shownPanel(page), ['auth-login-panel']);
      assert.ok(await page.getByRole('button', { name: 'Continue with Bitbucket' }).isVisible());
    });
  });

  test('Cancel returns to the login panel and no poll follows', async () => {
    await session.run({ ...withFakeBridge({ fixtures }), clock: true }, async ({ page }) => {
      await appReady(page);
      await page.getByRole('button', { name: 'Continue with GitLab' }).click();
      await page.getByText('Waiting for authentication...').waitFor();
      await page.clock.runFor(4000);
      await page.getByRole('button', { name: 'Cancel' }).click();
      assert.deepEqual(await shownPanel(page), ['auth-login-panel']);
      const polls = await calls(page, 'get_auth_status');
      await page.clock.runFor(30000);
      assert.equal(await calls(page, 'get_auth_status'), polls);
    });
  });

  const CALLBACK_USERS = [
    [ADA, 'Welcome, Ada Lovelace!'],
    [{ ...ADA, name: null }, 'Welcome, ada!'],
    [{ ...ADA, name: '', username: '' }, 'Welcome, User!'],
  ];
  for (const [user, welcome] of CALLBACK_USERS) {
    test(`a callback in the page address completes the sign-in: ${welcome}`, async () => {
      // No avatar: its request would go out during the load, before a route for it could be set.
      const withUser = { ...fixtures, complete_oauth_login: signedIn({ ...user, avatar_url: null }, 'gitlab') };
      // Page time stands still, so the welcome (shown 1.5 s) cannot pass unseen on a loaded machine.
      const run = { ...withFakeBridge({ fixtures: withUser }), query: '?code=c0de&state=st4te', clock: 'frozen' };
      await session.run(run, async ({ page }) => {
        await page.getByText(welcome).waitFor();
        assert.deepEqual(await page.evaluate(() => __fake.calls('complete_oauth_login').map((c) => c.args)),
          [{ code: 'c0de', stateToken: 'st4te' }]);
        assert.equal(new URL(page.url()).search, '', 'the address keeps only its path');
        await page.clock.runFor(1500);
        await waitOverlayHidden(page);
      });
    });
  }

  test('an address with a code but no state starts nothing; a refused completion shows its sentence', async () => {
    await session.run({ ...withFakeBridge({ fixtures }), query: '?code=c0de' }, async ({ page }) => {
      await appReady(page);
      assert.equal(await calls(page, 'complete_oauth_login'), 0);
      assert.deepEqual(await shownPanel(page), ['auth-login-panel']);
    });
    const refused = { ...fixtures, complete_oauth_login: { error: 'CSRF token mismatch - possible security attack' } };
    await session.run({ ...withFakeBridge({ fixtures: refused }), query: '?code=c0de&state=bad' }, async ({ page }) => {
      await page.getByText('CSRF token mismatch - possible security attack').waitFor();
      assert.deepEqual(await shownPanel(page), ['auth-error-panel']);
    });
    const notDone = { ...fixtures, complete_oauth_login: SIGNED_OUT };
    await session.run({ ...withFakeBridge({ fixtures: notDone }), query: '?code=c0de&state=s' }, async ({ page }) => {
      await page.getByText('Authentication was not completed').waitFor();
    });
  });

  test('an avatar over plain HTTP is not shown', async () => {
    const http = { get_auth_status: signedIn({ ...ADA, avatar_url: 'http://avatars.example/ada.png' }) };
    await session.run(withFakeBridge({ fixtures: http }), async ({ page }) => {
      await appReady(page);
      await waitOverlayHidden(page);
      assert.equal(await page.locator('#tb-user-name').innerText(), 'ada');
      assert.equal(await page.locator('#tb-user-avatar img').getAttribute('src'), 'icons/status/avatar.svg');
    });
  });

  test('an avatar that does not load gives way to the default one, in the title bar and in Profile', async () => {
    // The harness lets no image of the avatar service load.
    const gone = { get_auth_status: signedIn({ ...ADA, avatar_url: `${AVATAR_ORIGIN}/avatar/gone` }) };
    await session.run(withFakeBridge({ fixtures: gone }), async ({ page }) => {
      await appReady(page);
      await waitOverlayHidden(page);
      await page.locator('#tb-user-display').click();
      for (const id of ['tb-user-avatar', 'oauth-avatar']) {
        await page.waitForFunction((el) => document.querySelector(`#${el} img`).getAttribute('src') === 'icons/status/avatar.svg', id);
      }
      assert.ok(await page.locator('#oauth-avatar img').evaluate((img) => img.complete && img.naturalWidth > 0));
      await screenshot(page, 'signin-profile-avatar-gone');
    });
  });
});

describe('sign-out and page start', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });

  test('Sign Out in the Profile dialog shows the overlay again and resets the user', async () => {
    const fixtures = { get_auth_status: signedIn({ ...ADA, avatar_url: null }), logout: { result: null } };
    await session.run(withFakeBridge({ fixtures }), async ({ page }) => {
      await appReady(page);
      await waitOverlayHidden(page);
      await page.locator('#tb-user-display').click();
      await page.getByRole('button', { name: 'Sign Out' }).click();
      await page.getByText('Connect to RUVO', { exact: true }).waitFor();
      assert.deepEqual(await shownPanel(page), ['auth-login-panel']);
      assert.deepEqual(await page.$$eval('#tb-user-name, #oauth-display-fullname, #oauth-provider', (els) =>
        els.map((e) => e.textContent)), ['...', '...', '...']);
      assert.equal(await page.locator('#oauth-provider').getAttribute('data-provider'), null);
      assert.equal(await page.locator('#tb-user-avatar img').getAttribute('src'), 'icons/status/avatar.svg');
    });
  });

  test('a failed sign-out is an alert with the backend\'s sentence, and local mode survives sign-out', async () => {
    const fixtures = { get_auth_status: signedIn({ ...ADA, avatar_url: null }) };
    await session.run({ ...withFakeBridge({ fixtures }), storage: LOCAL_MODE }, async ({ page }) => {
      await appReady(page);
      const alerts = [];
      page.on('dialog', async (d) => { alerts.push(d.message()); await d.accept(); });
      await page.locator('#tb-user-display').click();
      await page.getByRole('button', { name: 'Sign Out' }).click();
      await waitFor(() => alerts.length === 1, 'one alert is shown');
      assert.deepEqual(alerts, ['Failed to log out: Command logout is not implemented yet']);
      await page.evaluate(() => __fake.setFixture('logout', { result: null }));
      await page.getByRole('button', { name: 'Sign Out' }).click();
      // Local mode has no provider user: the title bar and Profile say so instead of "...".
      await page.waitForFunction(() => document.getElementById('tb-user-name').textContent === 'Local Git');
      assert.deepEqual(await page.$$eval('#oauth-display-fullname, #oauth-display-username, #oauth-display-email, #oauth-provider',
        (els) => els.map((e) => e.textContent)), ['Local Git', '', '', 'No Git provider connected']);
      await waitOverlayHidden(page); // local mode keeps the overlay hidden
    });
  });

  // What setupApp does once: bind the controls (one click opens a menu and toggles a
  // panel: bound twice, it would undo itself) and mark the page ready.
  async function assertSetUpOnce(page) {
    await appReady(page);
    await page.getByRole('button', { name: 'Continue with local Git' }).click();
    await waitOverlayHidden(page);
    await page.getByRole('button', { name: 'File', exact: true }).click();
    assert.ok(await page.getByRole('menuitem', { name: 'Open Repository… Ctrl+O' }).isVisible());
    await page.keyboard.press('Escape');
    await page.locator('#btn-toggle-ai').click();
    assert.equal(await page.locator('#ai-panel').evaluate((el) => el.classList.contains('collapsed')), true);
    assert.equal(await page.locator('svg[data-inlined]').count() > 60, true, 'icons were inlined');
  }

  test('the page starts once when the sign-in start works', async () => {
    await session.run(withFakeBridge(), async ({ page }) => assertSetUpOnce(page));
  });

  test('the page starts once when the sign-in start fails', async () => {
    // Break the overlay's markup before the page's start handlers run.
    const breakOverlay = () => document.addEventListener('DOMContentLoaded', () => document.getElementById('auth-providers').remove());
    const app = await session.open(withFakeBridge());
    try {
      await app.page.addInitScript(breakOverlay);
      await app.page.reload();
      await assertSetUpOnce(app.page);
      const problems = await app.allProblems();
      assert.equal(problems.length, 1, problems.join('\n'));
      assert.match(problems[0], /^console error: \[Ruvo\] sign-in start failed: TypeError/);
    } finally {
      await app.close();
    }
  });
});
