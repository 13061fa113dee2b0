/*
 * reflog.js: the reflog list and recovering an entry as a branch.
 */
'use strict';

const REFLOG_LIMIT = 30;

function reflogLine(entry, number) {
  const date = new Date(Number(entry.timestamp) * 1000).toLocaleString();
  const message = String(entry.message || '').replace(/\s+/g, ' ').trim() || '(no reflog message)';
  return number + '. ' + date + ' ' + String(entry.new_oid).slice(0, 8) + ' ' + message;
}

async function showReflog() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  progress('Loading HEAD reflog...');
  try {
    const reply = await invoke('get_reflog', { limit: REFLOG_LIMIT, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    const entries = Array.isArray(reply) ? reply : [];
    if (entries.length === 0) {
      toast('The HEAD reflog is empty', true);
      return;
    }
    const lines = entries.map((e, i) => reflogLine(e, i + 1));
    const answer = window.prompt('HEAD reflog (newest first). Choose an entry number to recover as a new local branch:\n\n'
      + lines.join('\n'), '1');
    if (answer === null || S.repo !== repo) return;
    const match = /^[+-]?\d+/.exec(answer.trim());
    const number = match ? parseInt(match[0], 10) : NaN;
    if (!(number >= 1 && number <= entries.length)) {
      toast('Choose an entry number from 1 to ' + entries.length + '.', true);
      return;
    }
    const entry = entries[number - 1];
    const oid8 = String(entry.new_oid).slice(0, 8);
    const name = window.prompt('Create a recovery branch at ' + oid8 + ':', 'recovery/' + oid8);
    if (name === null || name.trim() === '' || S.repo !== repo) return;
    const branchName = name.trim();
    await invoke('create_branch_at', { branchName, commitHash: entry.new_oid, expectedRepo: repo });
    if (S.repo !== repo) return;
    await Promise.all([callAction('loadBranches'), callAction('loadCommits')]);
    if (S.repo !== repo) return;
    toast('Recovered ' + oid8 + ' as ' + branchName);
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Could not recover reflog entry: ' + errorText(err));
  }
}

registerAction('showReflog', showReflog);
