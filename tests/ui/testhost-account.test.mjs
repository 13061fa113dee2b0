// The RUVO account through the page against the real backend: ruvo-testhost with the account service (oidc-provider
// with the device grant) reached as https://account.ruvo.example, a customer gateway with a canned account record
// reached as https://gateway.ruvo.example, and the session kept in a private gnome-keyring. The test approves the
// device code itself, as the person at the browser would.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browserSkip, screenshot, LOCAL_MODE } from './lib/harness.mjs';
import {
  testhostSkip, withTestHostPage, waitFor, startScriptedAi, GitRepo, openRepositoryFromMenu, testHostSuite,
} from './lib/testhost.mjs';
import {
  peersSkip, makeTestPki, startPrivateKeyring, startOidcPeer, startJsonPeer, OAuthTestUser,
} from './lib/peers.mjs';

const ACCOUNT = 'https://account.ruvo.example';
const RECORD = {
  unlimited: false, plan: 'Pro', status: 'active', requests_used: 12, monthly_requests: 500, period: 'month',
  expires_at: 1924992000,  // 2031-01-01 at noon UTC
  name: 'Ada Lovelace', email: 'ada@ruvo.example',
};

// Starts the account sign-in from the Help menu and approves its code as the person at the browser; resolves once
// the page says the account is signed in.
async function signInFromHelpMenu(page, issuer, pki) {
  await page.getByRole('button', { name: 'Help', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Sign in or create a RUVO account' }).click();
  const dialog = page.getByRole('dialog', { name: 'Sign in or create a RUVO account' });
  const code = (await dialog.locator('strong').textContent()).trim();
  await new OAuthTestUser({ origin: ACCOUNT, port: issuer.port, pki }).approveDevice(code);
  await page.getByText('Signed in to RUVO AI').waitFor();
  await dialog.waitFor({ state: 'detached' });
}

// Waits for the newest answer's model line to read `text`, and for the answer to finish.
async function lastAnswerModel(page, text) {
  const bubble = page.locator('#ai-msgs .ai-msg.assistant:not(.ai-typing)').last();
  await bubble.locator('.ai-model', { hasText: text }).waitFor();
  await page.waitForFunction(() => !document.querySelector('#ai-msgs .ai-cursor'));
  return bubble;
}

// An answer in the OpenAI event-stream form, one piece per event.
function eventStream(pieces) {
  const events = pieces.map((content) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`);
  return events.join('') + 'data: [DONE]\n\n';
}

describe('the RUVO account against the real backend', { skip: browserSkip || testhostSkip || peersSkip }, () => {
  let pki;
  let keyring;
  let issuer;
  let gateway;

  const suite = testHostSuite(before, after, {
    setUp: async () => {
      pki = makeTestPki(path.join(suite.sandbox.root, 'pki'), ['account.ruvo.example', 'gateway.ruvo.example']);
      keyring = await startPrivateKeyring(suite.sandbox.env);
      issuer = await startOidcPeer({ pki, issuer: ACCOUNT });
      gateway = await startJsonPeer(pki);
      gateway.answer('GET', '/v1/customer/account', 200, RECORD);
    },
    tearDown: async () => {
      await gateway?.stop();
      await issuer?.stop();
      await keyring?.stop();
    },
  });

  test('device-code sign-in, the plan dialog and sign-out', async () => {
    const env = { ...suite.sandbox.env, ...keyring.env, RUVO_ACCOUNT_CLIENT_ID: 'ruvo-test-public' };
    const args = ['--route', `account.ruvo.example=127.0.0.1:${issuer.port}`,
      '--route', `gateway.ruvo.example=127.0.0.1:${gateway.port}`, '--ca-file', pki.caFile];
    await withTestHostPage(suite.browser, { env, args }, async ({ page, host }) => {
      const help = page.getByRole('button', { name: 'Help', exact: true });
      const menuItem = (name) => page.getByRole('menuitem', { name });
      const accountItemsEnabled = async () =>
        [await page.locator('#menu-ruvo-sign-out').isEnabled(), await page.locator('#menu-ruvo-account').isEnabled()];
      assert.deepEqual(await accountItemsEnabled(), [false, false], 'signed out: the account items are off');

      // The overlay's account button: the overlay goes, the device-code dialog comes and the browser opens.
      await page.getByRole('button', { name: 'Sign in or create a RUVO account' }).first().click();
      const dialog = page.getByRole('dialog', { name: 'Sign in or create a RUVO account' });
      await dialog.getByText('Connect to RUVO').waitFor();
      const code = (await dialog.locator('strong').textContent()).trim();
      assert.match(code, /^[A-Z]{4}-?[A-Z]{4}$/, 'the user code is shown');
      assert.equal(await dialog.locator('p').textContent(),
        `Sign in or create your account in the browser, then enter code ${code}. Only approve if this code matches.`);
      await waitFor(() => host.reports.some((r) => r.open_url), 'the verification address is opened');
      const opened = host.reports.filter((r) => r.open_url).map((r) => r.open_url);
      assert.deepEqual(opened, [`${ACCOUNT}/device`], 'the verification address on the account service is opened once');
      await screenshot(page, 'account-device-code-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'account-device-code-1000x700');
      await page.setViewportSize({ width: 1400, height: 900 });

      // "Open sign-in page" opens it again.
      await dialog.getByRole('button', { name: 'Open sign-in page' }).click();
      await waitFor(() => host.reports.filter((r) => r.open_url).length === 2, 'the address is opened again');

      // The person approves the code at the account service; the next poll finds the session.
      await new OAuthTestUser({ origin: ACCOUNT, port: issuer.port, pki }).approveDevice(code);
      await page.getByText('Signed in to RUVO AI').waitFor();
      await dialog.waitFor({ state: 'detached' });
      assert.ok(keyring.lookup('ruvo_customer_access'), 'the session is kept in the keyring');
      await page.waitForFunction(() => !document.getElementById('menu-ruvo-account').disabled);
      assert.deepEqual(await accountItemsEnabled(), [true, true], 'signed in: the account items are on');

      // The plan dialog shows the gateway's record.
      await help.click();
      await menuItem('RUVO plan and usage').click();
      const plan = page.getByRole('dialog', { name: 'RUVO plan and usage' });
      await plan.getByText('Your RUVO plan').waitFor();
      const until = await page.evaluate((s) => new Date(s * 1000).toLocaleDateString(), RECORD.expires_at);
      assert.equal(await plan.locator('p').textContent(),
        `Pro plan (active): 12 of 500 requests used this month. Valid until ${until}.`);
      const asked = gateway.requests.filter((r) => r.path === '/v1/customer/account');
      assert.equal(asked.length, 1);
      assert.match(asked[0].authorization, /^Bearer \S+$/, 'the gateway is asked with the session token');
      await screenshot(page, 'account-plan-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'account-plan-1000x700');
      await page.setViewportSize({ width: 1400, height: 900 });
      // "Manage plan with support" hands a new e-mail to the mail application through the shell.
      await plan.getByRole('button', { name: 'Manage plan with support' }).click();
      await waitFor(() => host.reports.some((r) => r.open_url?.startsWith('mailto:')), 'the mail address is opened');
      assert.deepEqual(host.reports.filter((r) => r.open_url?.startsWith('mailto:')),
        [{ open_url: 'mailto:support@ruvo.example?subject=RUVO%20plan' }]);
      assert.ok(!(await page.locator('#sb-message').textContent()).startsWith('Could not open link'));
      await plan.getByRole('button', { name: 'Close' }).click();
      await plan.waitFor({ state: 'detached' });

      // Sign-out: the session leaves the keyring and the account items go off again.
      await help.click();
      await menuItem('Sign out of RUVO AI').click();
      await page.getByText('Signed out of RUVO on this device').waitFor();
      assert.equal(keyring.lookup('ruvo_customer_access'), null, 'the session item is gone');
      await page.waitForFunction(() => document.getElementById('menu-ruvo-account').disabled);
      assert.deepEqual(await accountItemsEnabled(), [false, false], 'signed out again: the account items are off');
    });
  });

  test('Cancel and Escape end the device sign-in without a poll or an error', async () => {
    const env = { ...suite.sandbox.env, ...keyring.env, RUVO_ACCOUNT_CLIENT_ID: 'ruvo-test-public' };
    const args = ['--route', `account.ruvo.example=127.0.0.1:${issuer.port}`, '--ca-file', pki.caFile];
    await withTestHostPage(suite.browser, { env, args, storage: LOCAL_MODE }, async ({ page, calls }) => {
      const sent = (cmd) => calls.filter((c) => c.kind === 'invoke' && c.cmd === cmd).length;
      const dialog = page.getByRole('dialog', { name: 'Sign in or create a RUVO account' });
      for (const end of ['Cancel', 'Escape']) {
        await page.getByRole('button', { name: 'Help', exact: true }).click();
        await page.getByRole('menuitem', { name: 'Sign in or create a RUVO account' }).click();
        await dialog.locator('strong').waitFor();
        if (end === 'Cancel') await dialog.getByRole('button', { name: 'Cancel' }).click();
        else await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        await waitFor(() => sent('cancel_customer_sign_in') >= (end === 'Cancel' ? 1 : 3), `${end} cancels at the backend`);
      }
      assert.equal(sent('start_customer_sign_in'), 2, 'each click started one sign-in');
      assert.equal(sent('poll_customer_sign_in'), 0, 'no poll follows a cancel');
      assert.equal(await page.locator('#sb-message').textContent(), 'Ready', 'a cancel shows no notice');
      assert.equal(keyring.lookup('ruvo_customer_access'), null);
    });
  });

  test('after the account sign-in a chat answer streams through the account\'s gateway', async () => {
    const env = { ...suite.sandbox.env, ...keyring.env, RUVO_ACCOUNT_CLIENT_ID: 'ruvo-test-public' };
    const args = ['--route', `account.ruvo.example=127.0.0.1:${issuer.port}`,
      '--route', `gateway.ruvo.example=127.0.0.1:${gateway.port}`, '--ca-file', pki.caFile];
    gateway.answer('GET', '/v1/customer/health', 200, { status: 'ok' });
    gateway.answer('POST', '/v1/customer/chat/completions', 200, eventStream(['Through **the**', ' account.']),
      { 'Content-Type': 'text/event-stream', 'x-litellm-model-id': 'ruvo-gateway-model' });
    const storage = { ...LOCAL_MODE, 'ai-panel-collapsed': 'false' };
    await withTestHostPage(suite.browser, { env, args, storage }, async ({ page }) => {
      await signInFromHelpMenu(page, issuer, pki);
      // The account is who is signed in: the title bar, the session line and Profile name it and offer its items.
      await page.locator('#ai-ruvo-session', { hasText: 'RUVO account connected' }).waitFor();
      await page.locator('#tb-user-name', { hasText: RECORD.name }).waitFor();
      await page.getByRole('button', { name: 'Help', exact: true }).click();
      assert.equal(await page.getByRole('menuitem', { name: 'Sign in or create a RUVO account' }).count(), 0,
        'signed in: the Help menu no longer offers the sign-in');
      await page.keyboard.press('Escape');
      await page.getByTitle('Profile').click();
      const profile = page.getByRole('dialog', { name: 'Profile' });
      assert.deepEqual(await page.$$eval('#oauth-display-fullname, #oauth-display-username, #oauth-display-email',
        (els) => els.map((e) => e.textContent)), [RECORD.name, 'Connected to RUVO AI', RECORD.email]);
      assert.ok(await profile.getByRole('button', { name: 'Sign out of RUVO AI' }).isVisible());
      await screenshot(page, 'account-profile-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'account-profile-1000x700');
      await page.setViewportSize({ width: 1400, height: 900 });
      await profile.getByRole('button', { name: 'RUVO plan and usage' }).click();
      const plan = page.getByRole('dialog', { name: 'RUVO plan and usage' });
      await plan.getByText('Your RUVO plan').waitFor();
      await plan.getByRole('button', { name: 'Close' }).click();
      await plan.waitFor({ state: 'detached' });

      const input = page.getByRole('textbox', { name: 'Message', exact: true });
      await input.click();
      await input.fill('Who answers?');
      await input.press('Enter');
      const bubble = await lastAnswerModel(page, 'Answered by ruvo-gateway-model');
      assert.equal(await bubble.locator('.ai-msg-text').textContent(), 'Through the account.');
      assert.equal(await bubble.locator('.ai-msg-text strong').textContent(), 'the');
      const asked = gateway.requests.filter((r) => r.path === '/v1/customer/chat/completions');
      assert.equal(asked.length, 1, 'the chat went to the account\'s gateway');
      assert.match(asked[0].authorization, /^Bearer \S+$/, 'with the session token');
      await screenshot(page, 'account-chat-1400x900');

      // Signing out from Profile: the identity goes and the Help menu offers the sign-in again.
      await page.getByTitle('Profile').click();
      await profile.getByRole('button', { name: 'Sign out of RUVO AI' }).click();
      await page.getByText('Signed out of RUVO on this device').waitFor();
      await page.waitForFunction(() => document.getElementById('tb-user-name').textContent === 'Local Git');
      await page.getByRole('button', { name: 'Help', exact: true }).click();
      await page.getByRole('menuitem', { name: 'Sign in or create a RUVO account' }).waitFor();
      await page.keyboard.press('Escape');
    });
  });

  test('with a local backend configured, the signed-in account does not answer: the line names the local backend', async () => {
    const ai = await startScriptedAi(suite.sandbox.root);
    const repo = new GitRepo(path.join(suite.sandbox.root, 'local-ai-project'), suite.sandbox.env);
    repo.write('README.md', '# Project\n');
    repo.git('add', '.');
    repo.git('commit', '-q', '-m', 'Initial commit');
    repo.write('README.md', '# Project\n\nSays hello.\n');
    try {
      await ai.script({ health: 200, stream: { model: 'local-model', texts: ['From here.'] } });
      const env = { ...suite.sandbox.env, ...keyring.env, RUVO_ACCOUNT_CLIENT_ID: 'ruvo-test-public', RUVO_AI_URL: ai.url };
      const args = ['--route', `account.ruvo.example=127.0.0.1:${issuer.port}`,
        '--route', `gateway.ruvo.example=127.0.0.1:${gateway.port}`, '--ca-file', pki.caFile];
      const storage = { ...LOCAL_MODE, 'ai-panel-collapsed': 'false' };
      await withTestHostPage(suite.browser, { env, args, storage, pickFolder: repo.dir }, async ({ page }) => {
        await signInFromHelpMenu(page, issuer, pki);
        const line = page.locator('#ai-ruvo-session');
        await page.waitForFunction(() => !document.getElementById('menu-ruvo-account').disabled);
        await line.filter({ hasText: 'Local AI backend connected' }).waitFor();
        const chats = () => gateway.requests.filter((r) => r.path === '/v1/customer/chat/completions').length;
        const chatsBefore = chats();
        const input = page.getByRole('textbox', { name: 'Message', exact: true });
        await input.click();
        await input.fill('Who answers?');
        await input.press('Enter');
        await lastAnswerModel(page, 'Answered by local-model');
        assert.equal(chats(), chatsBefore, 'the account\'s gateway was not asked');
        await screenshot(page, 'account-local-backend-1400x900');

        await openRepositoryFromMenu(page, 'local-ai-project');
        await page.locator('#btn-stage-all').click();
        const generate = page.getByRole('button', { name: 'Generate' });
        await generate.waitFor();
        // The local backend stops answering: the failed send turns the line and Generate follows.
        await ai.script({ health: 503, stream: { status: 503, body: '{"error":"down"}' } });
        await input.fill('Still there?');
        await input.press('Enter');
        await page.locator('#ai-msgs .ai-msg.assistant.error').waitFor();
        await line.filter({ hasText: 'Local AI backend unavailable · Retry' }).waitFor();
        assert.equal(await page.locator('#ai-backend-line').textContent(),
          'The local AI backend does not answer. Start it, then send your message.');
        await generate.waitFor({ state: 'hidden' });
        await screenshot(page, 'account-local-backend-down-1400x900');
        await page.setViewportSize({ width: 1000, height: 700 });
        await screenshot(page, 'account-local-backend-down-1000x700');
      });
    } finally {
      await ai.stop();
    }
  });
});
