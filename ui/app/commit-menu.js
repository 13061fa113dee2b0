/*
 * commit-menu.js: a commit's context menu in the history: checkout, branch and tag here,
 * cherry-pick, revert, reset and undo of the last commit.
 */
/* exported checkoutCommit, showCommitContextMenu */
'use strict';

const RESET_PROMPT = 'Reset modes: soft keeps changes staged, mixed keeps them unstaged, hard resets tracked files. ' +
  'Every mode moves HEAD to the selected commit. Untracked files are usually preserved, but files blocking the ' +
  'target tree may be overwritten or removed.';
const HARD_RESET_CONFIRM = 'Hard reset moves HEAD and discards staged and tracked working-tree changes. Untracked ' +
  'files are usually preserved, but files blocking the target tree may be overwritten or removed. Continue?';

// The mainline parent for a merge commit: a number, or null when the user stopped.
function askMainline(commit, question) {
  const parents = commit.parents;
  const lines = parents.map((p, i) => (i + 1) + ': ' + String(p).slice(0, 12));
  const answer = window.prompt(question + '\n' + lines.join('\n'), '1');
  if (answer === null) return null;
  const m = /^[+-]?\d+/.exec(answer.trim());
  const n = m ? parseInt(m[0], 10) : NaN;
  if (!Number.isInteger(n) || n < 1 || n > parents.length) {
    toast('Choose a parent number from 1 to ' + parents.length + '.', true);
    return null;
  }
  return n;
}

function isMerge(commit) {
  return Array.isArray(commit.parents) && commit.parents.length > 1;
}

function openFirstConflictIfAny(err, repo, opened) {
  if (/conflict/i.test(errorText(err))) runAction('openFirstConflict', repo, opened);
}

async function pickOrRevert(commit, repo, revert) {
  const short = shortHash(commit.hash);
  let mainline = null;
  if (isMerge(commit)) {
    mainline = askMainline(commit, revert
      ? 'This is a merge commit. Select the mainline parent to keep when reverting:'
      : 'This is a merge commit. Select the mainline parent whose changes should be included:');
    if (mainline === null) return;
  }
  if (S.repo !== repo) return;
  const question = revert ? 'Revert commit ' + short + '? A new revert commit will be created.'
    : mainline === null ? 'Cherry-pick commit ' + short + '?'
      : 'Cherry-pick commit ' + short + ' using mainline parent ' + mainline + '?';
  if (!window.confirm(question) || S.repo !== repo) return;
  const opened = conflictOpenings();
  progress(revert ? 'Reverting...' : 'Cherry-picking...');
  try {
    await invoke(revert ? 'revert_commit' : 'cherry_pick_commit', { commitHash: commit.hash, mainline, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast((revert ? 'Reverted ' : 'Cherry-picked ') + short);
    await refreshAfterGitMutation(repo, (revert ? 'Revert ' : 'Cherry-pick ') + short);
  } catch (err) {
    if (S.repo !== repo) return;
    failWith((revert ? 'Revert failed: ' : 'Cherry-pick failed: ') + errorText(err));
    await refreshAfterFailedGitOperation(repo, revert ? 'Revert' : 'Cherry-pick');
    if (S.repo === repo) openFirstConflictIfAny(err, repo, opened);
  }
}

async function createBranchAtCommit(commit, repo) {
  const answer = window.prompt('New branch name', '');
  if (answer === null || answer.trim() === '' || S.repo !== repo) return;
  const name = answer.trim();
  progress('Creating branch at commit...');
  try {
    await invoke('create_branch_at', { branchName: name, commitHash: commit.hash, expectedRepo: repo });
    if (S.repo !== repo) return;
    await callAction('loadBranches');
    if (S.repo !== repo) return;
    hideProgress();
    toast('Created branch ' + name + ' at ' + shortHash(commit.hash));
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Could not create branch: ' + errorText(err));
  }
}

async function resetToCommit(commit, repo) {
  const answer = window.prompt(RESET_PROMPT, 'mixed');
  if (answer === null) return;
  const mode = answer.trim().toLowerCase();
  if (mode === '' || S.repo !== repo) return;
  if (!['soft', 'mixed', 'hard'].includes(mode)) {
    toast('Choose soft, mixed, or hard reset', true);
    return;
  }
  if (mode === 'hard' && (!window.confirm(HARD_RESET_CONFIRM) || S.repo !== repo)) return;
  progress('Resetting current branch (' + mode + ')...');
  try {
    await invoke('reset', { commit: commit.hash, mode, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Reset current branch to ' + shortHash(commit.hash) + ' (' + mode + ')');
    await refreshAfterGitMutation(repo, 'Reset');
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Reset failed: ' + errorText(err));
    await refreshAfterFailedGitOperation(repo, 'Reset');
  }
}

async function checkoutCommit(hash) {
  const repo = S.repo;
  if (!repo || !hasValue(hash)) return;
  if (!window.confirm('Checkout this commit? This will detach HEAD.') || S.repo !== repo) return;
  progress('Checking out...');
  try {
    await invoke('checkout_commit', { hash, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Checked out ' + shortHash(hash));
    await refreshAfterGitMutation(repo, 'Commit checkout');
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Checkout failed: ' + errorText(err));
    await refreshAfterFailedGitOperation(repo, 'Commit checkout');
  }
}

async function tagCommit(commit, repo) {
  const name = window.prompt('Tag name (at ' + shortHash(commit.hash) + '):');
  if (name === null || name === '' || S.repo !== repo) return;
  progress('Creating tag...');
  try {
    await invoke('create_lightweight_tag', { name, target: commit.hash, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Created tag ' + name);
    await refreshAfterGitMutation(repo, 'Creating tag ' + name);
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Tag failed: ' + errorText(err));
  }
}

async function undoLastCommit(repo) {
  if (!window.confirm('Undo the last commit? Changes are kept in the working directory (mixed reset).') || S.repo !== repo) return;
  progress('Undoing last commit...');
  try {
    await invoke('reset_to_parent', { n: 1, mode: 'mixed', expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Last commit undone (changes kept unstaged)');
    await refreshAfterGitMutation(repo, 'Undo last commit');
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Undo failed: ' + errorText(err));
    await refreshAfterFailedGitOperation(repo, 'Undo last commit');
  }
}

function showCommitContextMenu(event, commit) {
  const repo = S.repo;
  const menu = historyEl('ctx-menu');
  const items = historyEl('ctx-items');
  if (!repo || !menu || !items || !commit) return;
  items.replaceChildren();
  appendContextMenuItem(items, 'Cherry-pick', () => pickOrRevert(commit, repo, false));
  appendContextMenuItem(items, 'Revert', () => pickOrRevert(commit, repo, true));
  appendContextMenuItem(items, 'Create branch at this commit…', () => createBranchAtCommit(commit, repo));
  appendContextMenuItem(items, 'Reset current branch to this commit…', () => resetToCommit(commit, repo));
  if (!commit.is_head) {
    appendContextMenuItem(items, 'Interactive rebase onto this commit…', () => {
      if (S.repo === repo) runAction('openInteractiveRebase', commit);
    });
  }
  appendContextMenuItem(items, 'Checkout commit', () => {
    if (S.repo === repo) checkoutCommit(commit.hash);
  });
  appendContextMenuItem(items, 'Create tag here', () => tagCommit(commit, repo));
  if (commit.is_head) {
    appendContextMenuSeparator(items);
    appendContextMenuItem(items, 'Undo last commit', () => undoLastCommit(repo), { danger: true });
  }
  positionContextMenu(menu, event);
}

registerAction('checkoutCommit', checkoutCommit);
registerAction('showCommitContextMenu', showCommitContextMenu);
