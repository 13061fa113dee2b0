// The Files panel, Search in Files and the terminal against the real backend: the
// embedded page served by ruvo-testhost, a repository made with the real git, and
// shell commands run by the real runner.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browserSkip, screenshot } from './lib/harness.mjs';
import { testhostSkip, GitRepo, withTestHostPage, openRepositoryFromMenu, testHostSuite } from './lib/testhost.mjs';

describe('files and terminal against the real backend', { skip: browserSkip || testhostSkip }, () => {
  let repo;

  const suite = testHostSuite(before, after, {
    setUp: () => {
      repo = new GitRepo(path.join(suite.sandbox.root, 'project'), suite.sandbox.env);
      repo.write('README.md', '# Project\n');
      repo.write('docs/guide.md', 'Read me.\n');
      repo.write('src/main.cpp', '#include "util.hpp"\n\nint needle = 1;\n\nint main() { return 0; }\n');
      repo.write('src/util.hpp', '#pragma once\n');
      repo.git('add', '.');
      repo.git('commit', '-q', '-m', 'Initial files');
    },
  });

  test('browse, preview, search and run commands in a real repository', async () => {
    await withTestHostPage(suite.browser, { env: suite.sandbox.env, pickFolder: repo.dir, storage: { 'ruvo-local-mode': 'yes' } }, async (app) => {
      const { page, calls } = app;
      const sent = (cmd) => calls.filter((c) => c.kind === 'invoke' && c.cmd === cmd).map((c) => c.args);
      await openRepositoryFromMenu(page, 'project');

      // Files: the root, then src, then a file's preview naming its language.
      await page.locator('#panel-files .panel-hdr').click();
      await page.getByRole('button', { name: 'Expand folder src' }).click();
      await page.getByRole('button', { name: 'Preview file main.cpp' }).waitFor();
      assert.deepEqual(await page.$$eval('#repository-file-tree .file-tree-name', (els) => els.map((e) => e.textContent)),
        ['docs', 'src', 'main.cpp', 'util.hpp', 'README.md']);
      assert.deepEqual(sent('list_files'), [{ directory: '.', expectedRepo: repo.dir }, { directory: 'src', expectedRepo: repo.dir }]);
      await screenshot(page, 'testhost-files-tree');
      await page.getByRole('button', { name: 'Preview file main.cpp' }).click();
      await page.getByText('Starting at line 1 · C++ · 5 lines').waitFor();
      assert.equal(await page.locator('#repo-file-preview-content').textContent(), '#include "util.hpp"\n\nint needle = 1;\n\nint main() { return 0; }\n');
      await page.locator('#modal-repo-file-preview .modal-close').click();

      // Search: the word's line, opened in the preview from there.
      await page.keyboard.press('Control+Shift+F');
      await page.locator('#file-search-query').fill('needle');
      await page.getByText('1 matching line', { exact: true }).waitFor();
      const result = page.locator('#file-search-results [role="option"]');
      assert.deepEqual(await result.evaluateAll((els) => els.map((e) => e.textContent)), ['src/main.cpp:3int needle = 1;']);
      await screenshot(page, 'testhost-files-search');
      await result.click();
      await page.getByText('Starting at line 3 · C++ · 3 lines').waitFor();
      assert.equal(await page.locator('#repo-file-preview-content').textContent(), 'int needle = 1;\n\nint main() { return 0; }\n');
      assert.deepEqual(sent('read_file').slice(-1), [{ path: 'src/main.cpp', maxLines: 1000, startLine: 3, expectedRepo: repo.dir }]);
      await page.locator('#modal-repo-file-preview .modal-close').click();

      // Terminal: ls in the project, cd on the page, pwd in the new folder, a non-zero exit.
      await page.locator('#btn-terminal').click();
      const input = page.locator('#terminal-input');
      const lines = () => page.$$eval('#terminal-scroll .term-line', (els) => els.map((e) => e.textContent));
      const run = async (line, last) => {
        await input.fill(line);
        await input.press('Enter');
        await page.waitForFunction((text) => {
          const rows = [...document.querySelectorAll('#terminal-scroll .term-line')];
          return rows.length > 0 && rows[rows.length - 1].textContent === text;
        }, last);
      };
      await run('ls', 'src');
      assert.deepEqual(await lines(), [`${repo.dir} > ls`, 'README.md', 'docs', 'src']);
      await run('cd src', `${repo.dir} > cd src`);
      assert.equal(await page.locator('#terminal-prompt-label').textContent(), `${repo.dir}/src >`);
      await run('pwd', path.join(repo.dir, 'src'));
      await run('echo oops >&2; exit 3', '[process exited with code 3]');
      assert.deepEqual((await lines()).slice(-3), [`${repo.dir}/src > echo oops >&2; exit 3`, 'oops', '[process exited with code 3]']);
      assert.equal(await page.locator('#terminal-scroll .term-stderr').textContent(), 'oops');
      assert.deepEqual(sent('run_in_terminal').map((a) => [a.command, a.cwd, a.expectedRepo]), [
        ['ls', repo.dir, repo.dir], ['pwd', path.join(repo.dir, 'src'), repo.dir],
        ['echo oops >&2; exit 3', path.join(repo.dir, 'src'), repo.dir],
      ]);
      await screenshot(page, 'testhost-terminal');

    });
  });
});
