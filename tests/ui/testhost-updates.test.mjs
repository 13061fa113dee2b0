// Help's update items against the real backend: ruvo-testhost with a save panel that confirms one file, and a
// loopback distributor that signs its answers (ruvo-test-distributor, built beside the host).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { browserSkip, screenshot, LOCAL_MODE, CLOCK_START, noticeShown } from './lib/harness.mjs';
import { testhostSkip, withTestHostPage, waitFor, TESTHOST, testHostSuite } from './lib/testhost.mjs';

async function startDistributor() {
  const child = spawn(path.join(path.dirname(TESTHOST), 'ruvo-test-distributor'), ['--size', '300000'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    child.on('error', reject);
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  });
  return { ...JSON.parse(line), stop: () => child.kill('SIGTERM') };
}

describe('update items against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let distributor;
  let stranger;  // another distributor: its key did not sign the first one's answers

  const suite = testHostSuite(before, after, {
    setUp: async () => {
      distributor = await startDistributor();
      stranger = await startDistributor();
    },
    tearDown: async () => {
      distributor?.stop();
      stranger?.stop();
    },
  });

  const help = async (page, name) => {
    await page.getByRole('button', { name: 'Help', exact: true }).click();
    await page.getByRole('menuitem', { name }).click();
  };
  const sent = (calls, cmd) => calls.filter((c) => c.kind === 'invoke' && c.cmd === cmd).length;

  test('check, download over an existing file, and send the heartbeat', async () => {
    const downloads = path.join(suite.sandbox.root, 'Downloads');
    fs.mkdirSync(downloads);
    const chosen = path.join(downloads, 'ruvo-update.bin');
    fs.writeFileSync(chosen, 'an older download');
    const env = { ...suite.sandbox.env, RUVO_DISTRIBUTOR_URL: distributor.base_url, RUVO_RELEASE_PUBLIC_KEY: distributor.public_key };
    await withTestHostPage(suite.browser, { env, saveFile: chosen, storage: LOCAL_MODE }, async ({ page, host }) => {
      const status = page.locator('#sb-message');

      await help(page, 'Check updates');
      await page.getByText('Verified release 1.0.5 available').waitFor();

      await help(page, 'Download verified update…');
      // The saved path stays in the notice bar (the status bar says it too, for a while).
      await page.locator('#notice-bar').getByText(`Verified download saved to ${chosen}`).waitFor();
      // It reports a success: it reads as one (the error style and the alert role are for problems).
      assert.equal(await page.locator('#notice-bar').getAttribute('role'), 'status');
      assert.ok(await page.locator('#notice-bar').evaluate((el) => el.classList.contains('notice-success')));
      await screenshot(page, 'testhost-updates-downloaded');
      const digest = crypto.createHash('sha256').update(fs.readFileSync(chosen)).digest('hex');
      assert.equal(digest, distributor.artifact_sha256, 'the chosen file holds the signed artifact');
      assert.deepEqual(fs.readdirSync(downloads), ['ruvo-update.bin'], 'no temporary file is left');
      assert.deepEqual(host.reports.filter((r) => r.save_panel), [{ save_panel: 'Save verified RUVO update' }]);

      // "Show in folder" opens the folder the program saved to (the page names no path), and the path stays in view.
      const notice = page.locator('#notice-bar');
      await notice.getByRole('button', { name: 'Show in folder' }).click();
      await waitFor(() => host.reports.some((r) => r.show_folder), 'the folder is opened');
      assert.deepEqual(host.reports.filter((r) => r.show_folder), [{ show_folder: downloads }]);
      assert.ok(await notice.getByText(`Verified download saved to ${chosen}`).isVisible(), 'the path stays in view');
      // A file gone from there is not shown: the notice says so and nothing is opened.
      fs.rmSync(chosen);
      await notice.getByRole('button', { name: 'Show in folder' }).click();
      await page.locator('#sb-message.sb-err', { hasText: `The saved update is no longer at ${chosen}` }).waitFor();
      assert.equal(host.reports.filter((r) => r.show_folder).length, 1);
      await screenshot(page, 'testhost-updates-saved-gone-1400x900');
      await page.setViewportSize({ width: 1000, height: 700 });
      await screenshot(page, 'testhost-updates-saved-gone-1000x700');
      await page.setViewportSize({ width: 1400, height: 900 });

      await help(page, 'Send anonymous heartbeat');
      await page.getByText('Anonymous heartbeat sent').waitFor();
      assert.equal(await status.textContent(), 'Anonymous heartbeat sent');
    });
  });

  test('Help → About shows the version the checks send and the build', async () => {
    await withTestHostPage(suite.browser, { env: suite.sandbox.env, storage: LOCAL_MODE }, async ({ page }) => {
      await help(page, 'About Ruvo');
      const about = page.getByRole('dialog', { name: 'About Ruvo' });
      await about.getByText('Version 1.0.4').waitFor();
      assert.match(await about.getByText(/^Build /).textContent(), /^Build linux-(x86_64|aarch64) (debug|release)$/);
      await about.getByRole('button', { name: 'Close' }).click();
      await about.waitFor({ state: 'detached' });
    });
  });

  test('answers signed with another key are refused with the sentence in an error notice', async () => {
    const saved = path.join(suite.sandbox.root, 'refused.bin');
    const env = { ...suite.sandbox.env, RUVO_DISTRIBUTOR_URL: distributor.base_url, RUVO_RELEASE_PUBLIC_KEY: stranger.public_key };
    await withTestHostPage(suite.browser, { env, saveFile: saved, storage: LOCAL_MODE }, async ({ page, host }) => {
      const status = page.locator('#sb-message');
      for (const item of ['Check updates', 'Download verified update…']) {
        await help(page, item);
        assert.deepEqual(await noticeShown(page, /Release metadata signature verification failed/),
          { text: 'Release metadata signature verification failed', error: true });
        await page.locator('#sb-message:not(.sb-err)').waitFor();
      }
      assert.equal(fs.existsSync(saved), false, 'nothing is saved from a refused answer');
      assert.deepEqual(host.reports.filter((r) => r.save_panel), [], 'no save panel is offered for a refused answer');
    });
  });

  test('the daily check: once at start, then not again until a day has passed, on any start or hour', async () => {
    const env = { ...suite.sandbox.env, RUVO_DISTRIBUTOR_URL: distributor.base_url, RUVO_RELEASE_PUBLIC_KEY: distributor.public_key };
    const notice = 'Verified update 1.0.5 available. Help → Download verified update.';
    const storedCheck = (page) => page.evaluate(() => localStorage.getItem('ruvo-update-checked'));
    let firstCheck;
    const opened = Date.now();
    // Turned on, never checked: the start checks and remembers when.
    await withTestHostPage(suite.browser, { env, storage: { ...LOCAL_MODE, 'ruvo-update-notifications': 'yes' } },
      async ({ page, calls }) => {
        await page.getByText(notice).waitFor();
        assert.equal(sent(calls, 'check_release_update'), 1);
        firstCheck = Number(await storedCheck(page));
        assert.ok(firstCheck >= opened && firstCheck <= Date.now(), 'the time of the check is stored');
      });
    // The next start within the day checks nothing.
    await withTestHostPage(suite.browser, {
      env, storage: { ...LOCAL_MODE, 'ruvo-update-notifications': 'yes', 'ruvo-update-checked': String(firstCheck) },
    }, async ({ page, calls }) => {
      await help(page, 'Disable update notifications');
      await page.getByText('Update notifications disabled').waitFor();
      assert.equal(await storedCheck(page), String(firstCheck), 'a start within the day does not check');
      assert.equal(sent(calls, 'check_release_update'), 0, 'a start within the day does not check');
      assert.equal(await page.evaluate(() => localStorage.getItem('ruvo-update-notifications')), 'no');
    });
    // A start 22.5 hours after the last check: neither the start nor the first hourly run checks; the run after the
    // day has passed checks once, and the one after that does not.
    const hour = 3_600_000;
    const lastCheck = String(CLOCK_START - 22.5 * hour);
    await withTestHostPage(suite.browser, {
      env, clock: true,
      storage: { ...LOCAL_MODE, 'ruvo-update-notifications': 'yes', 'ruvo-update-checked': lastCheck },
    }, async ({ page, calls }) => {
      // The page stores the time of a check before it asks, in the turn that decides (the start, or the timer that
      // runFor fires): the old time still stored once that turn is over proves it asked nothing.
      const checkedNothing = async (why) => {
        assert.equal(await storedCheck(page), lastCheck, why);
        assert.equal(sent(calls, 'check_release_update'), 0, why);
      };
      await checkedNothing('the start within the day does not check');
      await page.clock.runFor(hour);
      await checkedNothing('the hourly run within the day does not check');
      await page.clock.runFor(hour);
      await page.getByText(notice).waitFor();
      assert.equal(sent(calls, 'check_release_update'), 1, 'the first run after a day checks');
      assert.ok(Number(await storedCheck(page)) > CLOCK_START, 'and stores the new time');
      const checked = await storedCheck(page);
      await page.clock.runFor(hour);
      assert.equal(await storedCheck(page), checked, 'the hour after it does not check again');
      assert.equal(sent(calls, 'check_release_update'), 1, 'the hour after it does not check again');
    });
  });
});
