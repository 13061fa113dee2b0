// Help's update items against the real backend: ruvo-testhost with a save panel that confirms one file, and a
// loopback distributor that signs its answers (ruvo-test-distributor, built beside the host).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { launchBrowser, browserSkip, screenshot, LOCAL_MODE } from './lib/harness.mjs';
import { testhostSkip, isolatedEnvironment, withTestHostPage, TESTHOST } from './lib/testhost.mjs';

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
  let sandbox;
  let browser;
  let distributor;

  before(async () => {
    sandbox = isolatedEnvironment();
    distributor = await startDistributor();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    distributor?.stop();
    sandbox?.cleanup();
  });

  test('check, download over an existing file, and send the heartbeat', async () => {
    const downloads = path.join(sandbox.root, 'Downloads');
    fs.mkdirSync(downloads);
    const chosen = path.join(downloads, 'ruvo-update.bin');
    fs.writeFileSync(chosen, 'an older download');
    const env = { ...sandbox.env, RUVO_DISTRIBUTOR_URL: distributor.base_url, RUVO_RELEASE_PUBLIC_KEY: distributor.public_key };
    await withTestHostPage(browser, { env, saveFile: chosen, storage: LOCAL_MODE }, async ({ page, host }) => {
      const status = page.locator('#sb-message');
      const help = async (name) => {
        await page.getByRole('button', { name: 'Help', exact: true }).click();
        await page.getByRole('menuitem', { name }).click();
      };

      await help('Check updates');
      await page.getByText('Verified release 1.0.5 available').waitFor();

      await help('Download verified update…');
      await page.getByText(`Verified download saved to ${chosen}`).waitFor();
      await screenshot(page, 'testhost-updates-downloaded');
      const digest = crypto.createHash('sha256').update(fs.readFileSync(chosen)).digest('hex');
      assert.equal(digest, distributor.artifact_sha256, 'the chosen file holds the signed artifact');
      assert.deepEqual(fs.readdirSync(downloads), ['ruvo-update.bin'], 'no temporary file is left');
      assert.deepEqual(host.reports.filter((r) => r.save_panel), [{ save_panel: 'Save verified RUVO update' }]);

      await help('Send anonymous heartbeat');
      await page.getByText('Anonymous heartbeat sent').waitFor();
      assert.equal(await status.textContent(), 'Anonymous heartbeat sent');
    });
  });
});
