// Git-provider sign-in through the page against the real backend: ruvo-testhost with GitHub's OAuth endpoints served
// by oidc-provider (PKCE required) as https://github.com, the profile API as https://api.github.com, the loopback
// callback server on 127.0.0.1:9845 ("FixedPort": these tests never run beside another that binds it) and the token
// kept in a private gnome-keyring. The test completes the authorization at the OAuth server as the person at the
// browser would.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { browserSkip, screenshot, openSidebarPanel, AVATAR_ORIGIN, noticeShown } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, waitFor, testHostSuite } from './lib/testhost.mjs';
import {
  peersSkip, makeTestPki, startPrivateKeyring, startOidcPeer, startJsonPeer, OAuthTestUser,
} from './lib/peers.mjs';

const GITHUB = 'https://github.com';
const OCTO = {
  login: 'octo', id: 42, email: 'octo@example.com', name: 'Octo Cat', avatar_url: `${AVATAR_ORIGIN}/avatar/octo`,
};

// The backend's callback server answers the browser's return from the OAuth server.
function returnToCallback(location) {
  const url = new URL(location);
  assert.equal(`${url.protocol}//${url.host}${url.pathname}`, 'http://localhost:9845/auth/callback');
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: 9845, path: url.pathname + url.search, headers: { Host: url.host } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

describe('Git-provider sign-in against the real backend', { skip: browserSkip || testhostSkip || peersSkip }, () => {
  let pki;
  let keyring;
  let oauth;
  let api;

  const suite = testHostSuite(before, after, {
    setUp: async () => {
      pki = makeTestPki(path.join(suite.sandbox.root, 'pki'), ['github.com', 'api.github.com']);
      keyring = await startPrivateKeyring(suite.sandbox.env);
      oauth = await startOidcPeer({
        pki, issuer: GITHUB, authorizationPath: '/login/oauth/authorize', tokenPath: '/login/oauth/access_token',
        refreshAlways: true,
      });
      api = await startJsonPeer(pki);
      api.answer('GET', '/user', 200, OCTO);
    },
    tearDown: async () => {
      await api?.stop();
      await oauth?.stop();
      await keyring?.stop();
    },
  });

  const hostOptions = () => ({
    env: {
      ...suite.sandbox.env, ...keyring.env, GITHUB_CLIENT_ID: 'ruvo-test-confidential', GITHUB_CLIENT_SECRET: 'ruvo-test-secret',
    },
    args: ['--route', `github.com=127.0.0.1:${oauth.port}`, '--route', `api.github.com=127.0.0.1:${api.port}`,
      '--ca-file', pki.caFile],
  });

  test('sign in with GitHub, see the user, sign out and leave nothing in the keychain', async () => {
    await withTestHostPage(suite.browser, hostOptions(), async ({ page, host }) => {
      const overlay = page.locator('#auth-overlay');
      await page.getByText('Connect to RUVO').first().waitFor();
      // Before any click: GitHub is usable, the providers without a client id are off and say why.
      const github = page.getByRole('button', { name: 'Continue with GitHub' });
      assert.equal(await github.isEnabled(), true);
      for (const name of ['GitLab', 'Bitbucket']) {
        assert.equal(await page.getByRole('button', { name: `Continue with ${name}` }).isDisabled(), true, name);
      }
      assert.equal(await page.getByRole('note').innerText(),
        'GitLab sign-in is not set up in this build.\n' +
        'Bitbucket sign-in is not set up in this build.\n' +
        'Show details');
      await screenshot(page, 'signin-overlay-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'signin-overlay-1000x700');
      await page.setViewportSize({ width: 1400, height: 900 });

      // The click opens GitHub's authorization address in the browser and waits for the sign-in.
      await github.click();
      await page.getByText('Waiting for authentication...').waitFor();
      await waitFor(() => host.reports.some((r) => r.open_url), 'the authorization address is opened');
      const [authorize] = host.reports.filter((r) => r.open_url).map((r) => r.open_url);
      const asked = new URL(authorize);
      assert.equal(`${asked.origin}${asked.pathname}`, `${GITHUB}/login/oauth/authorize`);
      assert.equal(asked.searchParams.get('client_id'), 'ruvo-test-confidential');
      assert.equal(asked.searchParams.get('code_challenge_method'), 'S256');
      await screenshot(page, 'signin-overlay-waiting');

      // The person signs in at the OAuth server, which sends the browser back to the callback server.
      const back = await new OAuthTestUser({ origin: GITHUB, port: oauth.port, pki }).authorize(authorize);
      assert.equal(await returnToCallback(back), 200);
      await page.getByText('Welcome, Octo Cat!').waitFor();
      await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-overlay')).visibility === 'hidden');
      assert.equal(await overlay.isVisible(), false);
      assert.equal(await page.locator('#tb-user-name').textContent(), 'octo');
      assert.ok(keyring.lookup('token_github'), 'the token is kept in the keychain');
      assert.ok(!keyring.lookup('token_github').includes('ruvo-test-secret'));

      // The Profile dialog names the user; its Sign Out signs the provider out.
      await page.getByTitle('Profile').click();
      const profile = page.getByRole('dialog', { name: 'Profile' });
      await profile.getByText('Connected via GitHub').waitFor();
      assert.equal(await profile.getByText('@octo').isVisible(), true);
      await profile.getByRole('button', { name: 'Sign Out' }).click();
      await page.getByRole('button', { name: 'Continue with GitHub' }).waitFor();
      await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-overlay')).visibility !== 'hidden');
      assert.equal(await page.locator('#tb-user-name').textContent(), '...');
      assert.equal(keyring.lookup('token_github'), null, 'the token item is gone');
      assert.equal(keyring.lookup('active_provider'), null, 'the provider item is gone');
    });
  });

  // A repository whose origin is github.com/octo/NAME.
  function hostedRepo(name) {
    const repo = new GitRepo(path.join(suite.sandbox.root, name), suite.sandbox.env);
    repo.write('README.md', `# ${name}\n`);
    repo.git('add', '.');
    repo.git('commit', '-q', '-m', 'First');
    repo.git('remote', 'add', 'origin', `https://github.com/octo/${name}.git`);
    return repo;
  }
  // The API answers octo/NAME's open pull requests with one, numbered `number`, and no issues.
  function answerOnePull(name, number, title, head) {
    const now = new Date().toISOString();
    api.answer('GET', `/repos/octo/${name}/pulls`, 200, [{
      id: number, number, title, body: null, state: 'open', user: { login: 'octo', id: 42 },
      created_at: now, updated_at: now, merged_at: null, closed_at: null, head: { ref: head }, base: { ref: 'main' },
      draft: false, labels: [], html_url: `https://github.com/octo/${name}/pull/${number}`,
    }]);
    api.answer('GET', `/repos/octo/${name}/issues`, 200, []);
  }

  test('a local-Git user signs in from Profile and the hosted lists fill at once', async () => {
    const repo = hostedRepo('shop');
    answerOnePull('shop', 7, 'Cart totals', 'cart');
    const options = {
      ...hostOptions(),
      storage: {
        'ruvo-local-mode': 'yes',
        'ruvo-repos': JSON.stringify([{ name: 'shop', path: repo.dir }]),
        'ruvo-settings': JSON.stringify({ autoFetch: false }),
      },
    };
    await withTestHostPage(suite.browser, options, async ({ page, host }) => {
      await page.locator('#repo-dropdown-list .tb-repo-item', { hasText: 'shop' }).click();
      await noticeShown(page, 'Loaded shop');
      await openSidebarPanel(page, 'panel-pull-requests');
      await page.locator('#pull-request-list', { hasText: 'Sign in to view pull requests' }).waitFor();

      // Profile offers the sign-in that "Continue with local Git" skipped.
      await page.getByTitle('Profile').click();
      const profile = page.getByRole('dialog', { name: 'Profile' });
      assert.equal(await profile.getByRole('button', { name: 'Sign Out' }).isVisible(), false);
      await screenshot(page, 'profile-sign-in-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'profile-sign-in-1000x700');
      await page.setViewportSize({ width: 1400, height: 900 });
      await profile.getByRole('button', { name: 'Sign In' }).click();
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await waitFor(() => host.reports.some((r) => r.open_url), 'the authorization address is opened');
      const authorize = host.reports.find((r) => r.open_url).open_url;
      const back = await new OAuthTestUser({ origin: GITHUB, port: oauth.port, pki }).authorize(authorize);
      assert.equal(await returnToCallback(back), 200);
      await page.getByText('Welcome, Octo Cat!').waitFor();

      // The list fills without a refresh, asked with the new sign-in's token.
      await page.locator('#pull-request-list .pr-item', { hasText: 'Cart totals' }).waitFor();
      const asked = api.requests.filter((r) => r.path.startsWith('/repos/octo/shop/pulls'));
      assert.equal(asked.length, 1);
      assert.match(asked[0].authorization, /^Bearer \S+$/);
      await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-overlay')).visibility === 'hidden');
      await page.getByTitle('Profile').click();
      assert.equal(await profile.getByRole('button', { name: 'Sign In' }).isVisible(), false);
      await profile.getByRole('button', { name: 'Sign Out' }).click();
      await page.locator('#pull-request-list', { hasText: 'Sign in to view pull requests' }).waitFor();
    });
  });

  test('a sign-in GitHub refuses: "Sign in again" waits for the browser, and the new sign-in fills the lists', async () => {
    const repo = hostedRepo('refused');
    answerOnePull('refused', 8, 'Back in', 'back');
    const options = {
      ...hostOptions(),
      storage: {
        'ruvo-repos': JSON.stringify([{ name: 'refused', path: repo.dir }]),
        'ruvo-settings': JSON.stringify({ autoFetch: false }),
      },
    };
    await withTestHostPage(suite.browser, options, async ({ page, host, calls }) => {
      const opened = () => host.reports.filter((r) => r.open_url).length;
      // Completes the sign-in a click started when `before` addresses had been opened.
      const signIn = async (before) => {
        await waitFor(() => opened() > before, 'the authorization address is opened');
        const authorize = host.reports.filter((r) => r.open_url).at(-1).open_url;
        assert.equal(new URL(authorize).origin + new URL(authorize).pathname, `${GITHUB}/login/oauth/authorize`);
        // The person at the browser signs in on GitHub's page, which sends them back to the callback server.
        const back = await new OAuthTestUser({ origin: GITHUB, port: oauth.port, pki }).authorize(authorize);
        assert.equal(await returnToCallback(back), 200);
        await page.getByText('Welcome, Octo Cat!').waitFor();
        await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-overlay')).visibility === 'hidden');
      };
      const storedToken = () => JSON.parse(keyring.lookup('token_github')).access_token;
      const pullsAskedWith = () => api.requests.filter((r) => r.path.startsWith('/repos/octo/refused/pulls'))
        .map((r) => r.authorization);
      let before = opened();
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await signIn(before);
      // GitHub revokes this token: it refuses it on every route, and only it.
      const revoked = storedToken();
      api.refuse(`Bearer ${revoked}`);
      await page.locator('#repo-dropdown-list .tb-repo-item', { hasText: 'refused' }).click();
      await noticeShown(page, 'Loaded refused');

      // The host turns the token away: the list says so and where the way back in is.
      await openSidebarPanel(page, 'panel-pull-requests');
      const list = page.locator('#pull-request-list');
      await list.locator('.hosted-notice', { hasText: 'Could not load PRs' }).waitFor();
      assert.match(await list.innerText(), /Bad credentials\. Use Sign in again in Profile \(top right\)\./);

      // Creating a pull request asks nothing while the refusal stands.
      await page.locator('#btn-new-pull-request-sidebar').click();
      const refusedNotice = page.getByRole('alert').filter({ hasText: 'GitHub refused the sign-in.' });
      await refusedNotice.waitFor();

      // Profile, at the top right, names the refusal and offers the sign-in again.
      await page.getByTitle('Profile').click();
      const profile = page.getByRole('dialog', { name: 'Profile' });
      await profile.getByText('GitHub refused this sign-in. Sign in again to go on.').waitFor();
      await screenshot(page, 'profile-refused-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'profile-refused-1000x700');
      await page.setViewportSize({ width: 1400, height: 900 });
      before = opened();
      await profile.getByRole('button', { name: 'Sign in again' }).click();
      await page.getByText('Waiting for authentication...').waitFor();

      // The refused token is no sign-in: two status polls later the card still waits for the browser.
      const polls = () => calls.filter((c) => c.cmd === 'get_auth_status').length;
      const polled = polls();
      const welcomed = page.getByText('Welcome, Octo Cat!');
      await waitFor(async () => polls() >= polled + 2 || await welcomed.isVisible(), 'two status polls');
      assert.equal(await page.getByText('Waiting for authentication...').isVisible(), true);
      assert.equal(await welcomed.isVisible(), false, 'no welcome before the browser sign-in');
      await signIn(before);

      // Signed in again, the list is asked for at once with the new token and fills; the refusal is gone from Profile
      // and from the notice.
      const renewed = storedToken();
      assert.notEqual(renewed, revoked);
      await list.locator('.pr-item', { hasText: 'Back in' }).waitFor();
      assert.equal(pullsAskedWith().at(-1), `Bearer ${renewed}`);
      assert.equal(await refusedNotice.count(), 0);

      // After F5 and after the panel is opened again, the new sign-in is the one the lists use.
      await page.reload();
      await page.locator('#repo-dropdown-list .tb-repo-item', { hasText: 'refused' }).click();
      await noticeShown(page, 'Loaded refused');
      await openSidebarPanel(page, 'panel-pull-requests');
      await list.locator('.pr-item', { hasText: 'Back in' }).waitFor();
      assert.equal(pullsAskedWith().at(-1), `Bearer ${renewed}`);
      const asked = pullsAskedWith();
      assert.ok(!asked.slice(asked.indexOf(`Bearer ${renewed}`)).includes(`Bearer ${revoked}`),
        'nothing is asked with the refused token after the sign-in');

      await page.getByTitle('Profile').click();
      assert.equal(await profile.getByRole('button', { name: 'Sign in again' }).isVisible(), false);
      await profile.getByRole('button', { name: 'Sign Out' }).click();
      await page.getByRole('button', { name: 'Continue with GitHub' }).waitFor();
      assert.equal(keyring.lookup('token_github'), null);
    });
  });

  test('a sign-in that cannot start shows the backend sentence, and the diagnostics explain the setting', async () => {
    // Something else holds the callback port.
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(9845, '127.0.0.1', resolve));
    try {
      await withTestHostPage(suite.browser, hostOptions(), async ({ page }) => {
        await page.getByRole('button', { name: 'Continue with GitHub' }).click();
        await page.getByText('Authentication failed').waitFor();
        const message = await page.locator('#auth-error-message').textContent();
        assert.match(message, /^Failed to start authentication: /);

        const alerts = [];
        page.on('dialog', async (d) => { alerts.push(d.message()); await d.accept(); });
        await page.getByRole('button', { name: '🔍 Run Diagnostics' }).click();
        await waitFor(() => alerts.length === 1, 'the diagnostics alert');
        assert.equal(alerts[0], [
          '=== OAuth Configuration Diagnostics ===', '',
          'Environment file: NOT FOUND', '',
          'GitHub:', '  Configured: ✅ Yes', '  Client ID: ✅ Set', '  ID Preview: ruvo-tes...', '  Client Secret: ✅ Set', '',
          'GitLab:', '  Configured: ❌ No', '  Client ID: ❌ Not set', '  Client Secret: ❌ Not set', '',
          'Bitbucket:', '  Configured: ❌ No', '  Client ID: ❌ Not set', '  Client Secret: ❌ Not set',
        ].join('\n'));
        assert.ok(!alerts[0].includes('ruvo-test-secret'), 'the secret is never shown');

        await page.getByRole('button', { name: 'Try Again' }).click();
        await page.getByRole('button', { name: 'Continue with GitHub' }).waitFor();
      });
    } finally {
      await new Promise((resolve) => holder.close(resolve));
    }
  });

  test('a return to the page address with code and state completes the sign-in there', async () => {
    await withTestHostPage(suite.browser, hostOptions(), async ({ page, host }) => {
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await waitFor(() => host.reports.some((r) => r.open_url), 'the authorization address is opened');
      const [authorize] = host.reports.filter((r) => r.open_url).map((r) => r.open_url);
      const back = new URL(await new OAuthTestUser({ origin: GITHUB, port: oauth.port, pki }).authorize(authorize));
      // The browser comes back to the page itself, carrying the code and the state.
      const address = new URL(page.url());
      address.search = new URLSearchParams({ code: back.searchParams.get('code'), state: back.searchParams.get('state') });
      await page.goto(address.href);
      await page.getByText('Welcome, Octo Cat!').waitFor();
      assert.equal(new URL(page.url()).search, '', 'the code leaves the page address');
      await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-overlay')).visibility === 'hidden');
      assert.equal(await page.locator('#tb-user-name').textContent(), 'octo');
      assert.ok(keyring.lookup('token_github'), 'the token is kept in the keychain');

      await page.getByTitle('Profile').click();
      await page.getByRole('dialog', { name: 'Profile' }).getByRole('button', { name: 'Sign Out' }).click();
      await page.getByRole('button', { name: 'Continue with GitHub' }).waitFor();
      assert.equal(keyring.lookup('token_github'), null, 'the token item is gone');
    });
  });

  test('a sign-in nobody completes times out after 60 polls, and Try Again offers the providers', async () => {
    await withTestHostPage(suite.browser, { ...hostOptions(), clock: 'running' }, async ({ page, calls }) => {
      const polls = () => calls.filter((c) => c.kind === 'invoke' && c.cmd === 'get_auth_status').length;
      await page.getByRole('button', { name: 'Continue with GitHub' }).click();
      await page.getByText('Waiting for authentication...').waitFor();
      const before = polls();
      // Each jump over one poll period fires the poll once.
      const periods = async (n) => {
        for (let i = 0; i < n; i += 1) await page.clock.fastForward(2000);
      };
      await periods(59);
      await waitFor(() => polls() - before === 59, '59 polls');
      assert.equal(await page.getByText('Waiting for authentication...').isVisible(), true, 'still waiting after 59');
      await periods(1);
      await page.getByText('Authentication timed out. Please try again.').waitFor();
      assert.equal(polls() - before, 60);
      await periods(5);
      // A poll starts its request in the timer turn that fastForward runs, so it would be recorded before a request
      // the page starts afterwards.
      const asked = () => calls.filter((c) => c.kind === 'invoke' && c.cmd === 'get_auth_providers').length;
      const askedBefore = asked();
      await page.evaluate(() => invoke('get_auth_providers'));
      await waitFor(() => asked() > askedBefore, 'the later request is recorded');
      assert.equal(polls() - before, 60, 'no poll after the time-out');
      await page.getByRole('button', { name: 'Try Again' }).click();
      await page.getByRole('button', { name: 'Continue with GitHub' }).waitFor();
    });
  });
});
