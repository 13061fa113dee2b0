// The branch and network views sort failures by words inside the backend's sentences:
// each word must still be in the sentence of the backend source that produces it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { REPO_ROOT } from './lib/harness.mjs';

// [word, source file, exact case]; the page compares the others lower-cased.
const WORDS = [
  ['conflict', 'src/git/integrate/merge.cpp', false],
  ['not fully merged', 'src/git/refs/branches.cpp', true],
  ['Remote branch was deleted, but', 'src/git/transfer/remote_branch_deletion.cpp', true],
  ['successfully fetched:', 'src/git/transfer/fetch.cpp', false],
  ['not possible to fast-forward', 'src/git/transfer/pull.hpp', false],
  ['interactive needs an interactive todo editor', 'src/git/transfer/pull.cpp', false],
  ['rejected', 'src/git/transfer/push.cpp', false],
  ['force-with-lease rejected', 'src/git/transfer/push_negotiation.cpp', false],
  ['authentication', 'src/git/transfer/fetch.hpp', false],
];

test('the backend sentences keep the words the page sorts failures by', () => {
  for (const [word, file, exact] of WORDS) {
    const source = fs.readFileSync(path.join(REPO_ROOT, file), 'utf8');
    const literals = [...source.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
    const found = literals.some((text) => (exact ? text.includes(word) : text.toLowerCase().includes(word)));
    assert.ok(found, `a string of ${file} holds "${word}"`);
  }
});

test('a refused password is recognised by any of its words', () => {
  const fetchSource = fs.readFileSync(path.join(REPO_ROOT, 'src/git/transfer/fetch.cpp'), 'utf8');
  for (const word of ['authentication', 'credentials', '403']) {
    assert.ok(fetchSource.includes(`"${word}"`), `fetch still classifies "${word}"`);
  }
});
