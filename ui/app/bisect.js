/*
 * bisect.js: the bisect prompt (start, good, bad, skip, reset).
 */
'use strict';

const BISECT_ACTIVE_PROMPT = 'Bisect is active. Enter G to mark good, B to mark bad, S to skip an untestable commit, or R to reset:';

// The last two non-empty lines of a bisect reply, as one notice.
function bisectNotice(reply) {
  const text = typeof reply === 'string' && reply !== '' ? reply : 'Bisect updated';
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  return lines.length ? lines.slice(-2).join(' ') : 'Bisect updated';
}

async function bisectCommand(repo, active) {
  if (!active) {
    const head = S.commits.find((c) => c && c.is_head);
    const bad = window.prompt('Known bad commit or ref:', head ? head.hash : '');
    if (bad === null || bad.trim() === '' || S.repo !== repo) return undefined;
    const good = window.prompt('Known good commit or ref:', '');
    if (good === null || good.trim() === '' || S.repo !== repo) return undefined;
    return invoke('bisect_start', { badRef: bad.trim(), goodRef: good.trim(), expectedRepo: repo });
  }
  const answer = window.prompt(BISECT_ACTIVE_PROMPT, '');
  if (answer === null || S.repo !== repo) return undefined;
  const choice = answer.trim().toLowerCase();
  if (choice === '') return undefined;
  if (choice === 'g' || choice === 'good') return invoke('bisect_mark', { good: true, expectedRepo: repo });
  if (choice === 'b' || choice === 'bad') return invoke('bisect_mark', { good: false, expectedRepo: repo });
  if (choice === 's' || choice === 'skip') return invoke('bisect_skip', { expectedRepo: repo });
  if (choice === 'r' || choice === 'reset') return invoke('bisect_reset', { expectedRepo: repo });
  toast('Choose G (good), B (bad), S (skip), or R (reset).', true);
  return undefined;
}

async function handleBisect() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  try {
    const active = await invoke('bisect_status', { expectedRepo: repo });
    if (S.repo !== repo) return;
    progress(active === true ? 'Updating bisect...' : 'Starting bisect...');
    const reply = await bisectCommand(repo, active === true);
    if (S.repo !== repo) return;
    if (reply === undefined) {
      hideProgress();
      return;
    }
    await Promise.all([callAction('loadBranches'), callAction('loadCommits'), callAction('loadStatus')]);
    if (S.repo !== repo) return;
    hideProgress();
    toast(bisectNotice(reply));
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Bisect failed: ' + errorText(err));
    await refreshAfterFailedGitOperation(repo, 'Bisect');
  }
}

registerAction('handleBisect', handleBisect);
