/*
 * history.js: the commit history's pages (the first 100 commits, then more by `afterHash`) and the
 * small helpers the history's other scripts share (commit-details.js, history-diffs.js,
 * working-directory.js, commit-menu.js).
 *
 * Every request notes the repository (and a request number) before its first call
 * and drops its reply when either changed meanwhile, so a late reply never paints
 * another repository's data; the other history scripts do the same.
 */
/* exported historyEl, shortHash, loadCommits, loadMoreCommits, updateLoadMoreButton, preloadCommitAvatars,
   setHistoryText, setHistoryTitle, showHistoryEl, commitTitle, diffLineText */
'use strict';

let commitGraphRepoPath = null;
const loadMoreCommitsPromises = new Map();

function historyEl(id) {
  return document.getElementById(id);
}

function setHistoryText(id, text) {
  const el = historyEl(id);
  if (el) el.textContent = text;
}

// The full text of a line that may end in an ellipsis, shown on hover.
function setHistoryTitle(id, text) {
  const el = historyEl(id);
  if (el) el.title = text;
}

function showHistoryEl(id, shown) {
  const el = historyEl(id);
  if (el) el.classList.toggle('hidden', !shown);
}

function commitTitle(commit) {
  return String((commit && commit.message) || '').split('\n')[0];
}

function shortHash(hash) {
  return String(hash || '').slice(0, 7);
}

function historySearchText() {
  const field = historyEl('history-search');
  return field ? field.value : '';
}

// A diff line's text without its line end.
function diffLineText(content) {
  return String(content === undefined || content === null ? '' : content).replace(/\r?\n$/, '');
}

// ---------------------------------------------------------------------------
// Paging

function forgetHistory(repo) {
  commitGraphRepoPath = repo;
  setRepoData({ commits: [], commitsExhausted: true, commitsVersion: S.commitsVersion + 1 });
  runAction('renderGraph');
  runAction('renderCommitSearchResults', '');
}

function setGraphSkeletonShown(shown) {
  const box = historyEl('graph-skeleton');
  if (!box) return;
  if (shown) renderGraphSkeleton();
  box.classList.toggle('hidden', !shown);
}

async function loadCommits() {
  const n = nextRequestNumber('commit-graph');
  const repo = S.repo;
  if (!repo) {
    forgetHistory(null);
    updateLoadMoreButton();
    return;
  }
  const switched = repo !== commitGraphRepoPath;
  if (switched) {
    runAction('keepGraphPlace');
    forgetHistory(repo);
  }
  updateLoadMoreButton();
  if (S.commits.length === 0) setGraphSkeletonShown(true);
  const limit = S.commitLimit;
  try {
    const page = await invoke('get_commit_graph', { offset: 0, limit, expectedRepo: repo });
    if (!isLatestRequest('commit-graph', n) || S.repo !== repo) return;
    const commits = Array.isArray(page) ? page : [];
    setRepoData({ commits, commitsExhausted: commits.length < limit, commitsVersion: S.commitsVersion + 1 });
    preloadCommitAvatars(commits);
    runAction('renderGraph');
    runAction('placeGraphAfterReload', switched);
    if (hasAction('showHeadLabel')) runAction('showHeadLabel');
    runAction('renderCommitSearchResults', historySearchText());
    updateLoadMoreButton();
    runAction('refreshAmendAvailability');
  } catch (err) {
    console.warn('[Ruvo] the commit graph could not be loaded:', errorText(err));
  } finally {
    if (isLatestRequest('commit-graph', n) && S.repo === repo) setGraphSkeletonShown(false);
  }
}

function loadMoreCommits() {
  const repo = S.repo;
  if (!repo) return Promise.resolve();
  const running = loadMoreCommitsPromises.get(repo);
  if (running) return running;
  const firstPage = latestRequestNumber('commit-graph');
  const limit = S.commitLimit;
  const task = (async () => {
    const button = historyEl('btn-load-more-commits');
    if (button) {
      button.disabled = true;
      button.textContent = 'Loading…';
    }
    progress('Loading older commits...');
    try {
      const last = S.commits[S.commits.length - 1];
      const args = { limit, expectedRepo: repo };
      if (last && last.hash) args.afterHash = last.hash;
      const page = await invoke('get_commit_graph', args);
      if (S.repo !== repo || !isLatestRequest('commit-graph', firstPage)) return;
      const older = Array.isArray(page) ? page : [];
      setRepoData({
        commits: S.commits.concat(older),
        commitsExhausted: older.length < limit,
        commitsVersion: S.commitsVersion + 1,
      });
      preloadCommitAvatars(older);
      runAction('renderGraph');
      runAction('renderCommitSearchResults', historySearchText());
      updateLoadMoreButton();
    } catch (err) {
      if (S.repo === repo) toast('Could not load older history: ' + errorText(err), true);
    } finally {
      if (S.repo === repo) hideProgress();
    }
  })();
  loadMoreCommitsPromises.set(repo, task);
  updateLoadMoreButton();
  return task.finally(() => {
    if (loadMoreCommitsPromises.get(repo) === task) loadMoreCommitsPromises.delete(repo);
    updateLoadMoreButton();
  });
}

function updateLoadMoreButton() {
  const button = historyEl('btn-load-more-commits');
  if (!button) return;
  button.classList.toggle('hidden', !(S.commits.length > 0 && !S.commitsExhausted));
  const loading = Boolean(S.repo) && loadMoreCommitsPromises.has(S.repo);
  button.disabled = loading;
  button.textContent = loading ? 'Loading…' : 'Load more commits';
}

function preloadCommitAvatars(commits) {
  const seen = new Map();
  for (const c of Array.isArray(commits) ? commits : []) {
    if (c && c.email && !seen.has(c.email)) seen.set(c.email, c.author);
  }
  for (const [email, author] of seen) {
    const url = getAvatarUrl(email, author);
    if (!url || AvatarCache.has(email)) continue;
    const img = new Image();
    img.crossOrigin = 'anonymous';
    AvatarCache.set(email, img);
    img.onload = () => {
      AvatarCache.set(email, img);
      runAction('scheduleGraphRender');
    };
    img.onerror = () => AvatarCache.set(email, 'failed');
    img.src = url;
  }
}

registerAction('loadCommits', loadCommits);
registerAction('loadMoreCommits', loadMoreCommits);
registerView('history', {
  reset: () => {
    commitGraphRepoPath = null;
    updateLoadMoreButton();
  },
  render: updateLoadMoreButton,
});
