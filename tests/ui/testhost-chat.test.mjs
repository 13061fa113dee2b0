// The AI chat panel and the generated commit message against the real backend: ruvo-testhost with RUVO_AI_URL on
// a scripted AI backend (ruvo-scripted-ai in its "control" mode, whose script each test rewrites).
import { describe, test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSkip, screenshot, LOCAL_MODE } from './lib/harness.mjs';
import {
  testhostSkip, GitRepo, withTestHostPage, testHostSuite, openRepositoryFromMenu, waitFor, startScriptedAi,
} from './lib/testhost.mjs';

const STREAMED_PIECES = ['The **first** part', ' of the answer,', ' then `code`', ' and the end.'];

// The texts the last assistant bubble showed, sampled until its cursor is gone (the answer finished).
async function watchAnswer(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const seen = [];
    const list = document.getElementById('ai-msgs');
    const sample = () => {
      const bubbles = list.querySelectorAll('.ai-msg.assistant:not(.ai-typing)');
      const last = bubbles[bubbles.length - 1];
      if (!last) return false;
      const text = last.querySelector('.ai-msg-text').textContent;
      if (seen[seen.length - 1] !== text) seen.push(text);
      return !last.querySelector('.ai-cursor');
    };
    const observer = new MutationObserver(() => {
      if (sample()) {
        observer.disconnect();
        resolve(seen);
      }
    });
    observer.observe(list, { childList: true, subtree: true, characterData: true });
  }));
}

// As a user does: once Send is enabled again (the last call has returned), types the message and presses Enter.
async function ask(page, text) {
  await page.waitForFunction(() => !document.getElementById('btn-ai-send').disabled);
  const input = page.getByRole('textbox', { name: 'Message', exact: true });
  await input.click();
  await input.fill(text);
  await input.press('Enter');
}

const lastAnswer = (page) => page.locator('#ai-msgs .ai-msg.assistant:not(.ai-typing)').last();

describe('AI chat panel against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let ai;
  let repo;
  let env;

  const suite = testHostSuite(before, after, {
    setUp: async () => {
      ai = await startScriptedAi(suite.sandbox.root);
      env = { ...suite.sandbox.env, RUVO_AI_URL: ai.url };
    },
    tearDown: () => ai?.stop(),
  });
  const { pool } = suite;

  // Each case gets its own repository, in a folder of its own so that its name stays "project".
  let caseNumber = 0;
  beforeEach(() => {
    caseNumber += 1;
    repo = new GitRepo(path.join(suite.sandbox.root, `case-${caseNumber}`, 'project'), suite.sandbox.env);
    repo.write('README.md', '# Project\n\nSays hello.\n');
    repo.git('add', '.');
    repo.git('commit', '-q', '-m', 'Initial commit');
  });

  test('a streamed answer grows piece by piece, names its model and its chat title survives a reload', async () => {
    await ai.script({ health: 200, stream: { model: 'ruvo-chat-model-7', texts: STREAMED_PIECES, pause_ms: 350 } });
    for (const viewport of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
      await withTestHostPage(suite.browser, { pool, env, storage: { ...LOCAL_MODE, 'ai-panel-collapsed': 'false' }, viewport }, async ({ page, calls }) => {
        await page.locator('#ai-ruvo-session', { hasText: 'Local AI backend connected' }).waitFor();
        assert.ok(await page.locator('#ai-backend-line').isHidden(), 'a backend answers: no offline line');
        const answer = watchAnswer(page);
        await ask(page, 'What does this repository do?');
        await page.locator('#ai-msgs .ai-cursor').waitFor();
        await screenshot(page, `chat-streaming-${viewport.width}x${viewport.height}`);
        const seen = await answer;
        const final = 'The first part of the answer, then code and the end.';
        const intermediate = seen.filter((t) => t !== '' && t !== final);
        assert.ok(intermediate.length >= 2, `at least two intermediate states: ${JSON.stringify(seen)}`);
        assert.equal(seen[seen.length - 1], final);
        for (const state of intermediate) assert.ok(final.startsWith(state), `a state is a prefix of the answer: ${state}`);
        const bubble = lastAnswer(page);
        assert.equal(await bubble.locator('.ai-msg-text strong').textContent(), 'first');
        assert.equal(await bubble.locator('.ai-msg-text code').textContent(), 'code');
        assert.equal(await bubble.locator('.ai-model').textContent(), 'Answered by ruvo-chat-model-7');
        assert.equal(await bubble.locator('.ai-model.cloud').count(), 0);
        assert.equal(await page.locator('#ai-msgs .ai-msg.user').textContent(), 'What does this repository do?');
        const sent = calls.filter((c) => c.cmd === 'stream_chat');
        assert.deepEqual(sent.map((c) => c.args.history), [[{ role: 'user', content: 'What does this repository do?' }]]);
        await screenshot(page, `chat-streamed-${viewport.width}x${viewport.height}`);

        if (viewport.width !== 1400) return;
        await page.getByRole('button', { name: 'New chat' }).click();
        await page.getByText('New chat started').waitFor();
        await page.getByText('How can I help you today?').waitFor();
        await page.reload();
        await page.waitForSelector('body[data-ready]', { state: 'attached' });
        await page.getByText('Recent Chats').click();
        await page.locator('#ai-history-list .ai-history-title', { hasText: 'What does this repository do?'.slice(0, 30) + '...' }).waitFor();
        const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('ruvo-ai-history')));
        assert.equal(stored.length, 1);
        assert.equal(stored[0].title, 'What does this repository do?'.slice(0, 30) + '...');
      });
    }
  });

  test('the history sent is cut to 12 messages and 40,000 bytes, always starting with a user message', async () => {
    await ai.script({ health: 200, stream: { model: 'm', texts: ['ok'] } });
    await withTestHostPage(suite.browser, { pool, env, storage: LOCAL_MODE }, async ({ page, calls }) => {
      await page.locator('#ai-ruvo-session', { hasText: 'Local AI backend connected' }).waitFor();
      const answered = (n) => page.waitForFunction((count) => document.querySelectorAll('#ai-msgs .ai-msg.assistant:not(.ai-typing)').length === count
        && !document.querySelector('#ai-msgs .ai-cursor'), n);
      for (let i = 1; i <= 7; i++) {
        await ask(page, `question ${i}`);
        await answered(i);
        await page.waitForFunction(() => !document.querySelector('#ai-msgs .ai-typing'));
      }
      const histories = calls.filter((c) => c.cmd === 'stream_chat').map((c) => c.args.history);
      assert.equal(histories[5].length, 11);
      const seventh = histories[6];
      assert.equal(seventh.length, 11, '13 messages lose the oldest, then the assistant message that led');
      assert.deepEqual(seventh[0], { role: 'user', content: 'question 2' });
      assert.deepEqual(seventh[seventh.length - 1], { role: 'user', content: 'question 7' });

      const big = 'é'.repeat(15_000); // 30,000 UTF-8 bytes
      await ask(page, big);
      await answered(8);
      await ask(page, 'after the big one');
      await answered(9);
      const last = calls.filter((c) => c.cmd === 'stream_chat').map((c) => c.args.history).pop();
      assert.ok(Buffer.byteLength(JSON.stringify(last)) <= 40_000, 'the history fits 40,000 bytes');
      assert.equal(last[0].role, 'user');
      assert.equal(last[last.length - 1].content, 'after the big one');
      await page.waitForFunction(() => !document.querySelector('#ai-msgs .ai-typing'));
      const huge = 'x'.repeat(41_000);
      await ask(page, huge);
      await answered(10);
      const alone = calls.filter((c) => c.cmd === 'stream_chat').map((c) => c.args.history).pop();
      assert.deepEqual(alone, [{ role: 'user', content: huge }], 'a message over the limit is sent alone');
    });
  });

  test('an agent turn shows each tool running, then done, and the final answer', async () => {
    await ai.script({ health: 200 });
    for (const viewport of [{ width: 1400, height: 900 }, { width: 1000, height: 700 }]) {
      // The command runs until the test has seen it running and lets it go by making this file, however long that
      // takes. It is in the repository's git folder, which the command's sandbox shows and `git status` does not.
      const release = path.join(repo.dir, '.git', `release-${viewport.width}`);
      await withTestHostPage(suite.browser, { pool, env, pickFolder: repo.dir, storage: { ...LOCAL_MODE, 'ai-panel-collapsed': 'false' }, viewport }, async ({ page, calls }) => {
        await openRepositoryFromMenu(page, 'project');
        await ai.script({
          completions: [
            { tool: 'read_file', arguments: { path: 'README.md' } },
            { tool: 'run_command', arguments: { command: `until [ -e '${release}' ]; do sleep 0.05; done; git status --short` } },
            { model: 'ruvo-agent-model', content: 'The README says **hello** and the tree is clean.' },
          ],
        });
        await page.getByRole('combobox', { name: 'Assistant mode' }).selectOption('agent');
        await page.evaluate(() => {
          window.__toolRows = [];
          new MutationObserver(() => {
            const rows = [...document.querySelectorAll('#ai-msgs .ai-tool')]
              .map((r) => r.querySelector('.ai-tool-name').textContent + '·' + r.querySelector('.ai-tool-state').textContent);
            if (JSON.stringify(rows) !== JSON.stringify(window.__toolRows[window.__toolRows.length - 1])) window.__toolRows.push(rows);
          }).observe(document.getElementById('ai-msgs'), { childList: true, subtree: true, characterData: true, attributes: true });
        });
        await ask(page, 'Read the README and check the tree');
        await page.locator('#ai-msgs .ai-tool.running', { hasText: 'run_command' }).waitFor();
        assert.match(await page.locator('#ai-ruvo-session').textContent(), /^run_command · running$/);
        await screenshot(page, `chat-agent-running-${viewport.width}x${viewport.height}`);
        fs.writeFileSync(release, '');
        await lastAnswer(page).locator('.ai-msg-text', { hasText: 'The README says hello and the tree is clean.' }).waitFor();
        await page.waitForFunction(() => !document.querySelector('#ai-msgs .ai-cursor'));
        const rows = await page.evaluate(() => window.__toolRows);
        const flat = rows.map((r) => r.join(' | '));
        for (const step of ['read_file·running', 'read_file·completed | run_command·running',
          'read_file·completed | run_command·completed']) {
          assert.ok(flat.some((r) => r.replaceAll(' ', '') === step.replaceAll(' ', '')), `seen ${step} in ${JSON.stringify(flat)}`);
        }
        const bubble = lastAnswer(page);
        assert.equal(await bubble.locator('.ai-msg-text strong').textContent(), 'hello');
        assert.equal(await bubble.locator('.ai-model').textContent(), 'Answered by ruvo-agent-model');
        assert.notEqual(await page.locator('#ai-ruvo-session').textContent(), 'run_command · completed', 'the session line is given back');
        const sent = calls.find((c) => c.cmd === 'agent_chat');
        assert.equal(sent.args.expectedRepo, repo.dir);
        assert.deepEqual(sent.args.history, [{ role: 'user', content: 'Read the README and check the tree' }]);
        await screenshot(page, `chat-agent-done-${viewport.width}x${viewport.height}`);
      });
    }
  });

  test('the status line names the local backend, and it and Generate follow a backend that stops answering', async () => {
    await ai.script({ health: 200, stream: { model: 'm', texts: ['ok'] } });
    repo.write('README.md', '# Project\n\nSays hello twice.\n');
    await withTestHostPage(suite.browser, { pool, env, pickFolder: repo.dir, storage: { ...LOCAL_MODE, 'ai-panel-collapsed': 'false' } }, async ({ page }) => {
      const line = page.locator('#ai-ruvo-session');
      await line.filter({ hasText: 'Local AI backend connected' }).waitFor();
      await openRepositoryFromMenu(page, 'project');
      await page.locator('#btn-stage-all').click();
      const generate = page.getByRole('button', { name: 'Generate' });
      await generate.waitFor();

      // The backend stops answering: the next send fails, the line says so at once and Generate goes.
      await ai.script({ health: 503, stream: { status: 503, body: '{"error":"down"}' } });
      await ask(page, 'still there?');
      await page.locator('#ai-msgs .ai-msg.assistant.error').waitFor();
      await line.filter({ hasText: 'Sign in or create a RUVO account' }).waitFor();
      assert.equal(await page.locator('#ai-backend-line').textContent(),
        'No AI backend answers. Start one, or sign in to RUVO AI, then send your message.');
      await generate.waitFor({ state: 'hidden' });
      await screenshot(page, 'chat-backend-gone-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'chat-backend-gone-1000x700');
    });
    repo.git('reset', '-q', '--hard');
    await ai.script({ health: 200 });
  });

  test('a failing backend ends in an error bubble with its sentence; New Chat and Clear', async () => {
    await withTestHostPage(suite.browser, { pool, env, storage: LOCAL_MODE }, async ({ page }) => {
      await page.locator('#ai-ruvo-session', { hasText: 'Local AI backend connected' }).waitFor();
      await ai.script({ stream: { status: 500, body: '{"error":"model overloaded"}' } });
      await ask(page, 'first try');
      const error = page.locator('#ai-msgs .ai-msg.assistant.error').last();
      await error.waitFor();
      assert.match(await error.textContent(), /^AI request failed: .*500.*model overloaded/);

      await ai.script({ stream: { model: 'm', texts: ['Half an ', 'answer'], pause_ms: 100, cut: true } });
      await ask(page, 'second try');
      await page.locator('#ai-msgs .ai-msg.assistant.error').nth(1).waitFor();
      const cut = await page.locator('#ai-msgs .ai-msg.assistant.error').nth(1).textContent();
      assert.match(cut, /^AI request failed: \S/, cut);
      assert.equal(await page.locator('#ai-msgs .ai-cursor').count(), 0, 'no cursor is left behind');
      const partial = page.locator('#ai-msgs .ai-msg.assistant:not(.error)', { hasText: 'Half an answer' });
      if (await partial.count() > 0) {
        assert.equal(await partial.locator('.ai-cursor').count(), 0);
        assert.equal(await partial.locator('.ai-model:visible').count(), 0, 'a cut answer does not say who answered it');
      }

      // New Chat: the panel starts over and the conversation is forgotten.
      await ai.script({ stream: { model: 'm', texts: ['fresh'] } });
      await page.getByRole('button', { name: 'New chat' }).click();
      await page.getByText('How can I help you today?').waitFor();
      assert.equal(await page.locator('#ai-msgs .ai-msg').count(), 0);

      // Clear with an empty panel asks nothing (an unexpected dialog would fail the test).
      await page.getByRole('button', { name: 'Clear chat' }).click();
      await page.getByText('New chat started').waitFor();

      await page.getByRole('button', { name: 'Explain this codebase' }).click();
      assert.equal(await page.getByRole('textbox', { name: 'Message', exact: true }).inputValue(), 'Explain this codebase');
      await page.getByRole('textbox', { name: 'Message', exact: true }).press('Enter');
      await lastAnswer(page).locator('.ai-msg-text', { hasText: 'fresh' }).waitFor();
      const asked = [];
      page.once('dialog', async (dialog) => {
        asked.push(dialog.message());
        await dialog.dismiss();
      });
      await page.getByRole('button', { name: 'Clear chat' }).click();
      await waitFor(() => asked.length === 1, 'Clear asks first');
      assert.deepEqual(asked, ['Clear current chat?']);
      assert.equal(await page.locator('#ai-msgs .ai-msg').count(), 2, 'a dismissed Clear keeps the chat');
      page.once('dialog', (dialog) => dialog.accept());
      await page.getByRole('button', { name: 'Clear chat' }).click();
      await page.getByText('How can I help you today?').waitFor();
      await page.getByText('Recent Chats').click();
      await page.locator('#ai-history-list .ai-history-title', { hasText: 'Explain this codebase...' }).waitFor();
    });
  });

  test('hostile model text becomes inert text; only HTTPS links open, through the shell', async () => {
    const hostile = [
      '<script>window.__pwned = 1</script> <img src=x onerror="window.__pwned = 2">',
      '[click me](javascript:window.__pwned=3) [plain](http://127.0.0.1/x) [docs](https://ruvo.example/docs/?a=1&b=2)',
      '**bold *nested* `code`** <a href="https://evil.example" onclick="window.__pwned=4">a</a>',
      '```html\n<b onmouseover="x()">**not bold**</b>\n```',
      '<svg/onload=window.__pwned=5> "quotes" & \'apostrophes\'',
    ].join('\n');
    await ai.script({ health: 200, stream: { model: 'Claude-Sonnet', texts: [hostile.slice(0, 40), hostile.slice(40)] } });
    await withTestHostPage(suite.browser, { pool, env, storage: LOCAL_MODE }, async ({ page, host }) => {
      await page.locator('#ai-ruvo-session', { hasText: 'Local AI backend connected' }).waitFor();
      await ask(page, 'say something nasty');
      await page.waitForFunction(() => document.querySelector('#ai-msgs .ai-model') && !document.querySelector('#ai-msgs .ai-cursor'));
      const text = lastAnswer(page).locator('.ai-msg-text');
      const dom = await text.evaluate((el) => ({
        tags: [...el.querySelectorAll('*')].map((e) => e.localName),
        attributes: [...el.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => a.name)),
        text: el.textContent,
        pwned: window.__pwned,
        links: [...el.querySelectorAll('a')].map((a) => ({ text: a.textContent, title: a.title, href: a.getAttribute('href') })),
        pre: el.querySelector('pre code')?.textContent,
        strong: [...el.querySelectorAll('strong')].map((s) => s.innerHTML),
      }));
      assert.equal(dom.pwned, undefined, 'nothing in the answer ran');
      assert.deepEqual([...new Set(dom.tags)].sort(), ['a', 'br', 'code', 'em', 'pre', 'strong']);
      assert.deepEqual([...new Set(dom.attributes)].sort(), ['class', 'role', 'tabindex', 'title']);
      assert.deepEqual(dom.links, [{ text: 'docs', title: 'https://ruvo.example/docs/?a=1&b=2', href: null }]);
      assert.ok(dom.text.includes('<script>window.__pwned = 1</script>'), 'tags show as text');
      assert.ok(dom.text.includes('[click me](javascript:window.__pwned=3)'), 'a javascript: link stays text');
      assert.ok(dom.text.includes('<svg/onload=window.__pwned=5> "quotes" & \'apostrophes\''));
      assert.equal(dom.pre, '<b onmouseover="x()">not bold</b>', 'code keeps markup as text');
      assert.deepEqual(dom.strong[0], 'bold <em>nested</em> <code>code</code>');
      assert.equal(await lastAnswer(page).locator('.ai-model.cloud').count(), 1, 'a Claude model is marked cloud');

      await text.getByRole('link', { name: 'docs' }).click();
      await waitFor(() => host.reports.some((r) => r.open_url), 'the shell is asked to open the link');
      assert.deepEqual(host.reports.filter((r) => r.open_url), [{ open_url: 'https://ruvo.example/docs/?a=1&b=2' }]);
    });
  });

  test('without a backend the panel says so where the user types, and sending fails visibly', async () => {
    const gone = await startScriptedAi(suite.sandbox.root);
    await gone.stop();
    await withTestHostPage(suite.browser, { pool, env: { ...suite.sandbox.env, RUVO_AI_URL: gone.url }, storage: LOCAL_MODE }, async ({ page }) => {
      const line = page.locator('#ai-backend-line');
      await line.waitFor();
      assert.equal(await line.textContent(), 'No AI backend answers. Start one, or sign in to RUVO AI, then send your message.');
      await ask(page, 'anyone there?');
      const error = page.locator('#ai-msgs .ai-msg.assistant.error');
      await error.waitFor();
      assert.match(await error.textContent(), /^AI request failed: \S/);
      assert.equal(await page.getByRole('textbox', { name: 'Message', exact: true }).inputValue(), '');
    });
  });

  test('the panel remembers that the user closed it', async () => {
    await withTestHostPage(suite.browser, { pool, env, storage: LOCAL_MODE }, async ({ page }) => {
      const panel = page.locator('#ai-panel');
      assert.doesNotMatch(await panel.getAttribute('class'), /collapsed/);
      await page.getByRole('button', { name: 'Toggle AI Assistant' }).click();
      await page.waitForFunction(() => document.getElementById('ai-panel').classList.contains('collapsed'));
      await page.reload();
      await page.waitForSelector('body[data-ready]', { state: 'attached' });
      assert.match(await panel.getAttribute('class'), /collapsed/);
    });
  });
});

describe('Generate in the commit form against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let ai;
  let repo;

  const suite = testHostSuite(before, after, {
    setUp: async () => {
      ai = await startScriptedAi(suite.sandbox.root);
    },
    tearDown: () => ai?.stop(),
  });
  const { pool } = suite;

  // Each case gets its own repository, in a folder of its own so that its name stays "project".
  let caseNumber = 0;
  beforeEach(() => {
    caseNumber += 1;
    repo = new GitRepo(path.join(suite.sandbox.root, `case-${caseNumber}`, 'project'), suite.sandbox.env);
    repo.write('src/app.js', 'export const a = 1;\n');
    repo.git('add', '.');
    repo.git('commit', '-q', '-m', 'Initial commit');
    repo.write('src/app.js', 'export const a = 1;\nfunction greet(name) {\n  return name;\n}\n');
    repo.git('add', '.');
  });

  const env = () => ({ ...suite.sandbox.env, RUVO_AI_URL: ai.url });
  const clear = async (page) => {
    await page.locator('#commit-summary').fill('');
    await page.locator('#commit-desc').fill('');
  };

  test('a JSON answer and a plain-lines answer fill the summary and the description', async () => {
    await ai.script({
      health: 200,
      completions: [{ model: 'ruvo-commit-model', content: '```json\n{"summary":"feat(app): add greet","description":"Adds a greeting helper.","type":"feat","shouldSplit":false}\n```' }],
    });
    await withTestHostPage(suite.browser, { pool, env: env(), pickFolder: repo.dir, storage: LOCAL_MODE }, async ({ page, calls }) => {
      await openRepositoryFromMenu(page, 'project');
      const generate = page.getByRole('button', { name: 'Generate' });
      await generate.click();
      await page.getByText('Commit message generated (ruvo-commit-model)').waitFor();
      assert.equal(await page.locator('#commit-summary').inputValue(), 'feat(app): add greet');
      assert.equal(await page.locator('#commit-desc').inputValue(), 'Adds a greeting helper.');
      const prompt = calls.find((c) => c.cmd === 'complete_chat').args.message;
      assert.match(prompt, /FILE: src\/app\.js \(MODIFIED\)/);
      assert.match(prompt, /\+function greet\(name\) \{/);
      assert.match(prompt, /- 1 new function\(s\) added/);

      const long = 'Here is what changed in this commit, described at rather too much length for a summary line';
      await ai.script({ completions: [{ content: long + '\nIt adds greet.\nNothing else.' }] });
      await clear(page);
      await generate.click();
      await page.getByText('Commit message generated').waitFor();
      assert.equal(await page.locator('#commit-summary').inputValue(), long.slice(0, 72));
      assert.equal(await page.locator('#commit-desc').inputValue(), 'It adds greet.\nNothing else.');

      await ai.script({ completions: [{ content: 'Sure! Here you go:\nfix(app): return the name\nBecause callers need it.' }] });
      await clear(page);
      await generate.click();
      await page.waitForFunction(() => document.getElementById('commit-summary').value !== '');
      assert.equal(await page.locator('#commit-summary').inputValue(), 'fix(app): return the name');
      assert.equal(await page.locator('#commit-desc').inputValue(), 'fix(app): return the name\nBecause callers need it.');
    });
  });

  test('Generate is hidden while the backend is down and shows within one status period after it comes up', async () => {
    await ai.script({ health: 503 });
    // The page clock stands still after the load: only the periods the test runs can check the status again.
    await withTestHostPage(suite.browser, { pool, env: env(), pickFolder: repo.dir, storage: LOCAL_MODE, clock: true }, async ({ page }) => {
      await openRepositoryFromMenu(page, 'project');
      await page.locator('#staged-list .file-item', { hasText: 'app.js' }).waitFor();
      await page.locator('#ai-backend-line').waitFor();
      assert.ok(await page.locator('#btn-generate-msg').isHidden(), 'Generate is hidden while the backend is down');
      await ai.script({ health: 200 });
      await page.clock.runFor(30_000);
      await page.locator('#btn-generate-msg').waitFor({ state: 'visible' });
      await page.locator('#ai-backend-line').waitFor({ state: 'hidden' });
      await ai.script({ health: 503 });
      await page.clock.runFor(30_000);
      await page.locator('#btn-generate-msg').waitFor({ state: 'hidden' });
    });
  });
});
