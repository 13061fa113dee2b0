/*
 * history-search.js: the history search box and its result list (loaded commits only).
 */
'use strict';

const SEARCH_SHOWN = 20;

function activeHistoryFilter() {
  const active = document.querySelector('.filter-btns .filter-btn.active');
  return active ? active.dataset.filter : 'all';
}

// The loaded commits reachable from the current branch's tip, following every parent.
function currentBranchCommitHashes() {
  const set = new Set();
  const branch = S.branch;
  if (!hasValue(branch)) return set;
  let tip = S.commits.find((c) => Array.isArray(c.branches) && c.branches.includes(branch));
  if (!tip && String(branch).startsWith('detached @ ')) {
    const prefix = String(branch).slice('detached @ '.length);
    if (prefix) tip = S.commits.find((c) => String(c.hash).startsWith(prefix));
  }
  if (!tip) return set;
  const byHash = new Map(S.commits.map((c) => [c.hash, c]));
  const stack = [tip.hash];
  while (stack.length) {
    const hash = stack.pop();
    if (set.has(hash) || !byHash.has(hash)) continue;
    set.add(hash);
    for (const parent of byHash.get(hash).parents || []) stack.push(parent);
  }
  return set;
}

function commitSearchText(c) {
  return [c.hash, c.short_hash, c.message, c.author, c.email, ...(c.branches || []), ...(c.tags || [])]
    .filter((part) => hasValue(part)).join(' ').toLocaleLowerCase();
}

function removeSearchResults(field) {
  const list = historyEl('history-search-results');
  if (list) list.remove();
  // A box never opened has no state to report.
  if (field && field.hasAttribute('aria-expanded')) field.setAttribute('aria-expanded', 'false');
}

function keepSearchFocus(button) {
  button.addEventListener('mousedown', (event) => event.preventDefault());
}

function searchResultButton(commit, repo, field) {
  const button = makeElement('button', 'history-search-result');
  button.type = 'button';
  button.setAttribute('role', 'option');
  const title = String(commit.message || '').split('\n')[0] || '(no commit message)';
  button.append(makeElement('span', 'title', title),
    makeElement('span', 'meta', (commit.short_hash || shortHash(commit.hash)) + ' · ' + (commit.author || '') + ' · '
      + relTime(commit.timestamp)));
  keepSearchFocus(button);
  button.addEventListener('click', () => {
    if (S.repo !== repo) return;
    removeSearchResults(field);
    runAction('showCommitChanges', commit);
  });
  return button;
}

function renderCommitSearchResults(query) {
  const field = historyEl('history-search');
  const box = field ? field.closest('.search-box') : null;
  if (!field || !box) return;
  const term = String(query || '').trim().toLocaleLowerCase();
  if (!S.repo || term === '') {
    removeSearchResults(field);
    return;
  }
  const repo = S.repo;
  let list = historyEl('history-search-results');
  if (!list) {
    list = makeElement('div', 'history-search-results');
    list.id = 'history-search-results';
    list.setAttribute('role', 'listbox');
    box.appendChild(list);
  }
  list.replaceChildren();
  const current = activeHistoryFilter() === 'current';
  const scope = current ? currentBranchCommitHashes() : null;
  const matches = S.commits.filter((c) => c && (!scope || scope.has(c.hash)) && commitSearchText(c).includes(term));
  if (matches.length === 0) {
    list.appendChild(makeElement('div', 'history-search-empty',
      current ? 'No matching commits on the current branch' : 'No matching commits in loaded history'));
  }
  for (const c of matches.slice(0, SEARCH_SHOWN)) list.appendChild(searchResultButton(c, repo, field));
  if (matches.length > SEARCH_SHOWN) {
    list.appendChild(makeElement('div', 'history-search-more', 'Showing 20 of ' + matches.length + ' matching loaded commits'));
  }
  if (!S.commitsExhausted) {
    const older = makeElement('button', 'history-search-older', 'Search older history');
    older.type = 'button';
    keepSearchFocus(older);
    older.addEventListener('click', async () => {
      older.disabled = true;
      older.textContent = 'Loading history…';
      // Loading the page shows its own progress strip.
      try {
        await callAction('loadMoreCommits');
      } finally {
        if (S.repo === repo) renderCommitSearchResults(field.value);
      }
    });
    list.appendChild(older);
  }
  field.setAttribute('aria-expanded', 'true');
}

// The search box's keys and the history filter buttons.
function setupHistorySearch() {
  const field = historyEl('history-search');
  if (field) {
    field.addEventListener('input', () => renderCommitSearchResults(field.value));
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        removeSearchResults(field);
      } else if (event.key === 'Enter') {
        const first = document.querySelector('#history-search-results .history-search-result');
        if (first) {
          event.preventDefault();
          first.click();
        }
      }
    });
  }
  for (const button of document.querySelectorAll('.filter-btns .filter-btn[data-filter]')) {
    button.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.filter-btns .filter-btn')) other.classList.toggle('active', other === button);
      renderCommitSearchResults(field ? field.value : '');
    });
  }
}

setupHistorySearch();
registerAction('renderCommitSearchResults', renderCommitSearchResults);
