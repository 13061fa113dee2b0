// The chat panel's edge cases in Chromium against the fake bridge, which plays the backend: it holds the chat
// command's reply and emits the chat events in orders a real backend makes rarely.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, browserSkip, appReady, LOCAL_MODE, noticeShown } from './lib/harness.mjs';
import { withFakeBridge, REPO } from './lib/fixtures.mjs';

const notice = (page) => page.evaluate(() => {
  const el = document.getElementById('sb-message');
  return { text: el.textContent, error: el.classList.contains('sb-err') };
});
const emit = (page, name, payload) => page.evaluate(([n, p]) => __fake.emit(n, p), [name, payload]);
const pending = (page, cmd) => page.evaluate((c) => __fake.pending(c), cmd);
const release = (page, cmd) => page.evaluate((c) => __fake.release(c), cmd);
const answers = (page) => page.locator('#ai-msgs .ai-msg.assistant:not(.ai-typing)');

async function ask(page, text) {
  const input = page.getByRole('textbox', { name: 'Message', exact: true });
  await input.fill(text);
  await input.press('Enter');
}

async function waitHeld(page, cmd, count = 1) {
  await page.waitForFunction(([c, n]) => __fake.pending(c) === n, [cmd, count]);
}

describe('chat panel', { skip: browserSkip }, () => {
  const session = browserSession({ before, after });
  const start = ({ fixtures = {}, storage = {}, openRepo = null } = {}) => ({
    ...withFakeBridge({
      openRepo,
      fixtures: { check_ai_backend: { result: true }, customer_session_status: { result: { state: 'signed_out' } }, ...fixtures },
    }),
    storage: { ...LOCAL_MODE, 'ai-panel-collapsed': 'false', ...storage },
  });
  const holding = async (page, cmd) => {
    await appReady(page);
    await page.evaluate((c) => __fake.hold(c), cmd);
  };

  test('model before any piece, a second send while the call is open, the stored conversation', async () => {
    await session.run(start({ fixtures: { stream_chat: { result: 'Final **text**' } } }), async ({ page }) => {
      await holding(page, 'stream_chat');
      await emit(page, 'ai-chat-chunk', 'ignored: no stream is active');
      await ask(page, 'first question');
      await waitHeld(page, 'stream_chat');
      assert.equal(await page.locator('#ai-msgs .ai-typing .ai-dots span').count(), 3, 'the typing bubble shows');
      await emit(page, 'ai-chat-model', '');
      assert.equal(await answers(page).count(), 0, 'an empty model id changes nothing');
      await emit(page, 'ai-chat-model', 'Anthropic-CLAUDE-3');
      assert.equal(await answers(page).count(), 1);
      assert.equal(await page.locator('#ai-msgs .ai-typing').count(), 0, 'the typing bubble gives way');
      assert.equal(await answers(page).locator('.ai-msg-text').textContent(), '');
      assert.equal(await answers(page).locator('.ai-model.cloud').textContent(), 'Answered by Anthropic-CLAUDE-3');
      await emit(page, 'ai-chat-chunk', 'Final ');
      await emit(page, 'ai-chat-chunk', '**text**');
      assert.equal(await answers(page).locator('.ai-msg-text strong').textContent(), 'text');
      await emit(page, 'ai-chat-done', null);
      assert.equal(await page.locator('#ai-msgs .ai-cursor').count(), 0);

      // "ai-chat-done" came, but the call has not returned: a second message waits.
      assert.equal(await page.getByRole('button', { name: 'Send' }).isDisabled(), true, 'Send says so');
      await ask(page, 'too early');
      assert.equal(await page.getByRole('textbox', { name: 'Message', exact: true }).inputValue(), 'too early');
      assert.equal(await pending(page, 'stream_chat'), 1);
      await page.getByRole('button', { name: 'New chat' }).click();
      assert.deepEqual(await notice(page), { text: 'Wait for the current AI request before starting a new chat', error: false });
      await emit(page, 'ai-chat-chunk', 'late piece');
      assert.equal(await answers(page).locator('.ai-msg-text').textContent(), 'Final text', 'late events are ignored');

      await release(page, 'stream_chat');
      await page.getByRole('button', { name: 'Send' }).click();
      await waitHeld(page, 'stream_chat');
      const history = await page.evaluate(() => __fake.calls('stream_chat').map((c) => c.args));
      assert.deepEqual(history[1], {
        message: 'too early',
        history: [{ role: 'user', content: 'first question' }, { role: 'assistant', content: 'Final **text**' },
          { role: 'user', content: 'too early' }],
        expectedRepo: null,
      });
      await release(page, 'stream_chat');
      await answers(page).nth(1).locator('.ai-msg-text', { hasText: 'Final text' }).waitFor();
    });
  });

  test('no piece then done, neither event, and the two error forms', async () => {
    await session.run(start({ fixtures: { stream_chat: { result: 'Returned text' } } }), async ({ page }) => {
      await holding(page, 'stream_chat');
      await ask(page, 'one');
      await waitHeld(page, 'stream_chat');
      await emit(page, 'ai-chat-done', null);
      await answers(page).getByText('No response from the AI backend.').waitFor();
      await release(page, 'stream_chat');
      await page.waitForFunction(() => __fake.pending('stream_chat') === 0);

      await ask(page, 'two');
      await waitHeld(page, 'stream_chat');
      await release(page, 'stream_chat');
      await answers(page).nth(1).getByText('Returned text').waitFor();
      assert.equal(await page.locator('#ai-msgs .ai-cursor').count(), 0);

      await page.evaluate(() => __fake.setFixture('stream_chat', { error: 'Sign in to RUVO to use the assistant' }));
      await ask(page, 'three');
      await waitHeld(page, 'stream_chat');
      await emit(page, 'ai-chat-chunk', 'partial');
      await release(page, 'stream_chat');
      await page.locator('#ai-msgs .ai-msg.error').getByText('Sign in to RUVO to use the assistant. Use Help → Sign in to RUVO AI.').waitFor();
      assert.equal(await answers(page).getByText('partial').count(), 1, 'the partial text stays');
      assert.equal(await page.locator('#ai-msgs .ai-cursor').count(), 0, 'its cursor goes');

      await page.evaluate(() => __fake.setFixture('stream_chat', { error: 'Brain returned 502 Bad Gateway: upstream' }));
      await ask(page, 'four');
      await waitHeld(page, 'stream_chat');
      await release(page, 'stream_chat');
      await page.locator('#ai-msgs .ai-msg.error').getByText('AI request failed: Brain returned 502 Bad Gateway: upstream').waitFor();
      assert.equal(await page.evaluate(() => __fake.calls('stream_chat').length), 4, 'a failed request is not sent again');
    });
  });

  test('agent mode needs a repository and sends it; the tool rows and the session line', async () => {
    await session.run(start({ fixtures: { agent_chat: { result: 'Done' } } }), async ({ page }) => {
      await holding(page, 'agent_chat');
      await page.getByRole('combobox', { name: 'Assistant mode' }).selectOption('agent');
      await ask(page, 'edit something');
      assert.deepEqual(await notice(page), { text: 'Open a repository to use local agent tools', error: true });
      assert.equal(await page.getByRole('textbox', { name: 'Message', exact: true }).inputValue(), 'edit something');
      assert.equal(await page.evaluate(() => __fake.calls('agent_chat').length), 0);
    });
    const repos = { 'ruvo-repos': JSON.stringify([{ name: 'ruvo-demo', path: REPO }]) };
    await session.run(start({ fixtures: { agent_chat: { result: 'Done' } }, storage: repos }), async ({ page }) => {
      await holding(page, 'agent_chat');
      await page.locator('.tb-repo-item', { hasText: 'ruvo-demo' }).click();
      await noticeShown(page, 'Loaded ruvo-demo');
      await page.getByRole('combobox', { name: 'Assistant mode' }).selectOption('agent');
      await ask(page, 'edit something');
      await waitHeld(page, 'agent_chat');
      const before = await page.locator('#ai-ruvo-session').textContent();
      await emit(page, 'ai-tool-status', { tool: 'write_file', state: 'running' });
      assert.equal(await page.locator('#ai-ruvo-session').textContent(), 'write_file · running');
      await emit(page, 'ai-tool-status', { tool: 'write_file', state: 'failed' });
      await emit(page, 'ai-tool-status', { tool: 'write_file', state: 'running' });
      await emit(page, 'ai-tool-status', { tool: 'write_file', state: 'completed' });
      assert.deepEqual(await page.locator('#ai-msgs .ai-tool').evaluateAll((rows) => rows.map((r) => r.className)),
        ['ai-tool failed', 'ai-tool completed'], 'each call has its own row');
      await emit(page, 'ai-chat-chunk', 'Done');
      await emit(page, 'ai-chat-done', null);
      assert.equal(await page.locator('#ai-ruvo-session').textContent(), before, 'the session line is given back');
      await release(page, 'agent_chat');
      const sent = await page.evaluate(() => __fake.calls('agent_chat')[0].args);
      assert.equal(sent.expectedRepo, REPO);
    });
  });

  test('saved titles: at most 20, unreadable records skipped, New Chat after a chat saves one', async () => {
    const old = Array.from({ length: 20 }, (_, i) => ({ id: i, title: `old ${i}`, timestamp: new Date(Date.UTC(2024, 0, 20 - i)).toISOString() }));
    const stored = [...old.slice(0, 3), { id: 99, title: 'no date' }, { id: 98, title: 'bad date', timestamp: 'soon' }, ...old.slice(3)];
    await session.run(start({ fixtures: { stream_chat: { result: 'ok' } }, storage: { 'ruvo-ai-history': JSON.stringify(stored) } }), async ({ page }) => {
      await appReady(page);
      await page.getByText('Recent Chats').click();
      const titles = () => page.locator('#ai-history-list .ai-history-title').allTextContents();
      assert.deepEqual(await titles(), old.map((r) => r.title), 'records without a readable date are not shown');
      await ask(page, 'A question that is longer than thirty characters');
      await answers(page).getByText('ok').waitFor();
      await page.waitForFunction(() => !document.querySelector('#ai-msgs .ai-typing'));
      await page.getByRole('button', { name: 'New chat' }).click();
      await page.getByText('New chat started').waitFor();
      const now = await titles();
      assert.equal(now.length, 20);
      assert.equal(now[0], 'A question that is longer than...');
      assert.equal(now[19], 'old 18', 'the oldest is dropped');
    });
    await session.run(start({ storage: { 'ruvo-ai-history': '{"not": "a list"}' } }), async ({ page }) => {
      await appReady(page);
      await page.getByText('Recent Chats').click();
      assert.equal(await page.locator('#ai-history-list').textContent(), 'No chat history');
    });
  });

  test('the session line: sign-in when signed out, the plan when signed in and up, a notice when down', async () => {
    const calls = (page, cmd) => page.evaluate((c) => __fake.calls(c).length, cmd);
    await session.run(start({ fixtures: { check_ai_backend: { result: false }, start_customer_sign_in: { error: 'offline' } } }), async ({ page }) => {
      await appReady(page);
      await page.locator('#ai-backend-line').waitFor();
      assert.equal(await page.locator('#ai-backend-line').textContent(),
        'No AI backend answers. Start one, or sign in to RUVO AI, then send your message.');
      await page.getByRole('button', { name: 'Sign in or create a RUVO account' }).last().click();
      await page.waitForFunction(() => __fake.calls('start_customer_sign_in').length === 1);
    });
    const signedIn = { customer_session_status: { result: { state: 'signed_in' } } };
    await session.run(start({ fixtures: { ...signedIn, check_ai_backend: { result: false } } }), async ({ page }) => {
      await appReady(page);
      // Signed in, only the service is down: the line does not ask for a backend of one's own.
      await page.locator('#ai-backend-line').waitFor();
      assert.equal(await page.locator('#ai-backend-line').textContent(), 'RUVO is temporarily unavailable. Try again shortly.');
      await page.getByRole('button', { name: 'RUVO unavailable · Retry' }).click();
      await noticeShown(page, 'RUVO is temporarily unavailable. Try again shortly.');
      assert.equal(await calls(page, 'customer_account_status'), 0);
    });
    await session.run(start({ fixtures: { ...signedIn, customer_account_status: { error: 'offline' } } }), async ({ page }) => {
      await appReady(page);
      // Signed in and up: the account record is asked for once, for who is signed in; the line asks again.
      await page.waitForFunction(() => __fake.calls('customer_account_status').length === 1);
      await page.getByRole('button', { name: 'RUVO account connected' }).click();
      await page.waitForFunction(() => __fake.calls('customer_account_status').length === 2);
    });
  });
});
