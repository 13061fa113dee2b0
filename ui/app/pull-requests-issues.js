/*
 * pull-requests-issues.js: the Pull Requests and Issues panels: the hosted repository's lists (with a state
 * filter), creating a pull request or an issue, and merging a pull request from its row's menu.
 * Lists load only while a Git provider is signed in; a reply is drawn only when it is the newest for the
 * repository still open and the sign-in state is unchanged.
 */
/* exported formatDate */
'use strict';

let pullRequestStateFilter = 'open';
let issueStateFilter = 'open';

const HOSTED_STATE_FILTERS = ['open', 'closed', 'all'];
const MERGE_METHODS = [
  ['merge', 'Create a merge commit'],
  ['squash', 'Squash and merge'],
  ['rebase', 'Rebase and merge'],
];
const BITBUCKET_ISSUES_TEXT = 'Bitbucket Cloud removed its native issue tracker API';
// Profile opens from the user's name at the top right; it offers Sign In, and Sign in again after a refusal.
const SIGN_IN_HINT = 'Sign in to GitHub, GitLab or Bitbucket from Profile (top right).';
const SIGN_IN_AGAIN = 'Use Sign in again in Profile (top right).';

// The age of a date text: "today", "yesterday", "3 days ago", "1 week ago", "2 weeks ago", else the local date.
function formatDate(value) {
  if (!hasValue(value)) return '';
  const date = new Date(String(value));
  if (Number.isNaN(date.getTime())) return 'unknown date';
  const days = Math.floor((Date.now() - date.getTime()) / 86400000);
  if (days < 0 || days >= 30) return date.toLocaleDateString();
  if (days === 0) return 'today';
  if (days === 1) return 'yesterday';
  if (days < 7) return days + ' days ago';
  const weeks = Math.floor(days / 7);
  return weeks === 1 ? '1 week ago' : weeks + ' weeks ago';
}

// A provider's refusal as the sentence it holds. The backend hands on the provider's JSON body after its own words
// ("Validation failed: {...}"); the provider's messages say what happened (GitHub's `errors[].message`, else its
// `message`; Bitbucket's `error.message`; GitLab's `message` as a text or a list).
function providerSentence(text) {
  const at = text.indexOf('{');
  if (at < 0) return text;
  let body;
  try {
    body = JSON.parse(text.slice(at));
  } catch (_) {
    return text;
  }
  if (!body || typeof body !== 'object') return text;
  const found = [];
  const add = (message) => {
    if (typeof message === 'string' && message.trim() !== '') found.push(message.trim());
  };
  if (Array.isArray(body.errors)) for (const entry of body.errors) add(entry && entry.message);
  if (found.length === 0 && body.error && typeof body.error === 'object') add(body.error.message);
  if (found.length === 0 && Array.isArray(body.message)) body.message.forEach(add);
  if (found.length === 0) add(body.message);
  if (found.length === 0) return text;
  return found.map((m) => (/[.!?]$/.test(m) ? m : m + '.')).join(' ');
}

// A failure's text with the provider's JSON body replaced by the sentence it holds; the backend's own words in front
// of the body ("Authentication failed:") stay.
function withProviderSentence(text) {
  const sentence = providerSentence(text);
  if (sentence === text) return text;
  const lead = text.slice(0, text.indexOf('{')).trim();
  return lead === '' ? sentence : lead + ' ' + sentence;
}

function hostedAuthor(record) {
  const author = record && record.author && typeof record.author === 'object' ? record.author : {};
  return hasValue(author.name) ? String(author.name) : String(author.username || '');
}

// The list's notice for a failure: the Part's words first, then the backend's sentence when it helps.
function hostedFailureNotice(kind, text) {
  if (kind === 'issues' && text.includes(BITBUCKET_ISSUES_TEXT)) {
    return ['Bitbucket Cloud issues are no longer available. Use Jira or another issue tracker.', null];
  }
  if (text.includes('not initialized') || text.includes('Not authenticated')) {
    return [kind === 'issues' ? 'Sign in to view issues' : 'Sign in to view pull requests', SIGN_IN_HINT];
  }
  if (text.includes('No supported GitHub, GitLab, or Bitbucket repository remote is configured')) {
    return ['No remote repository found', 'Add a remote on GitHub, GitLab or Bitbucket to see its ' +
      (kind === 'issues' ? 'issues' : 'pull requests') + ' here.'];
  }
  const detail = withProviderSentence(text);
  return [kind === 'issues' ? 'Could not load issues' : 'Could not load PRs',
    isRefusedSignIn(text) ? detail + ' ' + SIGN_IN_AGAIN : detail];
}

// The host turned the signed-in provider's token away (the backend's words for a 401).
function isRefusedSignIn(text) {
  return text.startsWith('Authentication failed');
}

function showHostedNotice(listId, title, detail) {
  const list = opsEl(listId);
  if (!list) return;
  const notice = opsEmptyState(title);
  notice.classList.add('hosted-notice');
  if (hasValue(detail)) notice.appendChild(makeElement('div', 'hosted-notice-detail', detail));
  list.replaceChildren(notice);
}

function emptyListText(kind, filter) {
  const what = kind === 'issues' ? 'issues' : 'pull requests';
  return filter === 'all' ? 'No ' + what : 'No ' + filter + ' ' + what;
}

function stateWord(value, known) {
  const word = String(value || '').toLowerCase();
  return known.includes(word) ? word : 'open';
}

function openHostedUrl(url) {
  if (hasValue(url)) openExternalUrl(url);
}

// The row of a pull request or an issue (`kind` 'pr' or 'issue'), whose state is one of `states`: its state marker, its
// number and title, and the start of its details line (the state, the author), which the caller goes on with. A click
// opens the item's page.
function hostedRow(kind, item, states) {
  const state = stateWord(item.state, states);
  const row = makeElement('div', 'list-item ' + kind + '-item');
  row.dataset.number = String(item.number);
  row.title = item.title || '';
  const marker = makeElement('span', kind + '-state ' + state, '');
  marker.title = state;
  const info = makeElement('div', 'hosted-info');
  const head = makeElement('div', 'hosted-head');
  head.append(makeElement('span', 'hosted-number', '#' + item.number), makeElement('span', 'title', item.title || ''));
  const meta = makeElement('div', 'hosted-meta');
  meta.append(makeElement('span', 'hosted-state', state), makeElement('span', 'hosted-author', hostedAuthor(item)));
  info.append(head, meta);
  row.append(marker, info);
  row.addEventListener('click', () => openHostedUrl(item.url));
  return { row, meta, state };
}

// ---------------------------------------------------------------------------
// Pull requests

function pullRequestRow(pr, repo) {
  const { row, meta, state } = hostedRow('pr', pr, ['open', 'closed', 'merged']);
  meta.append(makeElement('span', 'hosted-branches', (pr.source_branch || '?') + ' → ' + (pr.target_branch || '?')),
    makeElement('span', 'hosted-date', formatDate(pr.created_at)),
    makeElement('span', '', '💬 ' + (Number(pr.comments_count) || 0)));
  if (pr.additions > 0 || pr.deletions > 0) {
    meta.append(makeElement('span', 'hosted-added', '+' + (Number(pr.additions) || 0)),
      makeElement('span', 'hosted-removed', '−' + (Number(pr.deletions) || 0)));
  }
  if (state === 'open') {
    const menuButton = makeButton('⋯', 'icon-btn hosted-menu-btn', (event) => showPullRequestMenu(event, pr, repo),
      { title: 'Merge…' });
    menuButton.setAttribute('aria-label', 'Actions for pull request #' + pr.number);
    row.appendChild(menuButton);
    row.addEventListener('contextmenu', (event) => showPullRequestMenu(event, pr, repo));
  }
  return row;
}

// Draws a hosted list from its entry of HOSTED_LISTS: the count, then a row for each item or what the list is without.
function renderHostedList(kind, rowFor) {
  const hosted = HOSTED_LISTS[kind];
  const list = opsEl(hosted.list);
  if (!list) return;
  const items = Array.isArray(S[hosted.key]) ? S[hosted.key] : [];
  showCount([hosted.count, hosted.badge], items.length);
  if (items.length === 0) {
    list.replaceChildren(opsEmptyState(emptyListText(kind, hosted.filter())));
    return;
  }
  list.replaceChildren(...items.map(rowFor));
}

function renderPullRequests() {
  const repo = S.repo;
  renderHostedList('pulls', (pr) => pullRequestRow(pr, repo));
}

// The two hosted lists: where each is drawn, what it is asked with, the kind of its requests, and what its "+" button
// sends and says.
const HOSTED_LISTS = {
  pulls: {
    key: 'pullRequests', list: 'pull-request-list', count: 'sidebar-pr-count', badge: 'badge-prs',
    signIn: 'Sign in to view pull requests', command: 'get_pull_requests',
    filter: () => pullRequestStateFilter, render: () => renderPullRequests(), request: 'pull-request-list',
    create: {
      signIn: 'Please sign in to create a PR', progress: 'Creating Pull Request...', command: 'create_pull_request',
      created: 'PR', operation: 'Creating the pull request', failure: 'Failed to create PR: ',
    },
  },
  issues: {
    key: 'issues', list: 'issue-list', count: 'sidebar-issue-count', badge: 'badge-issues',
    signIn: 'Sign in to view issues', command: 'get_issues',
    filter: () => issueStateFilter, render: () => renderIssues(), request: 'issue-list',
    create: {
      signIn: 'Please sign in to create an issue', progress: 'Creating Issue...', command: 'create_issue',
      created: 'Issue', operation: 'Creating the issue', failure: 'Failed to create issue: ',
    },
  },
};

async function loadHostedList(kind) {
  const hosted = HOSTED_LISTS[kind];
  const repo = S.repo;
  if (!repo) return;
  const n = nextRequestNumber(hosted.request);
  const signedIn = Auth.authenticated;
  const current = () => isLatestRequest(hosted.request, n) && S.repo === repo && Auth.authenticated === signedIn;
  const clear = () => {
    setRepoData({ [hosted.key]: [] });
    showCount([hosted.count, hosted.badge], 0);
  };
  if (!signedIn) {
    clear();
    showHostedNotice(hosted.list, hosted.signIn, SIGN_IN_HINT);
    return;
  }
  showPlaceholders(opsEl(hosted.list), 3);
  try {
    await invoke('init_repo_manager');
    if (!current()) return;
    const items = await invoke(hosted.command, { stateFilter: hosted.filter(), expectedRepo: repo });
    if (!current()) return;
    setRepoData({ [hosted.key]: Array.isArray(items) ? items : [] });
    hosted.render();
    Auth.noteRefusal(false);
  } catch (err) {
    if (!current()) return;
    clear();
    const text = errorText(err);
    const [title, detail] = hostedFailureNotice(kind, text);
    showHostedNotice(hosted.list, title, detail);
    if (isRefusedSignIn(text)) Auth.noteRefusal(true);
  }
}

// The open repository a "+" button may create in, or null after saying what is missing.
function hostedCreateTarget(kind) {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return null;
  }
  if (!Auth.authenticated) {
    toast(HOSTED_LISTS[kind].create.signIn, true);
    return null;
  }
  // A refusal the lists already met would only come back after the questions.
  if (Auth.refusedProvider !== null) {
    stickyNotice(providerDisplayName(Auth.refusedProvider) + ' refused the sign-in. Sign in again, then create the ' +
      (kind === 'issues' ? 'issue' : 'pull request') + '.', [['Sign in again', () => Auth.signInAgain()]],
      { about: REFUSED_SIGN_IN_NOTICE });
    return null;
  }
  return repo;
}

// Sends a new pull request or issue with what the user typed, reloads its list and opens the new one in the browser.
async function submitHostedItem(kind, repo, args) {
  const create = HOSTED_LISTS[kind].create;
  if (S.repo !== repo) return;
  progress(create.progress);
  let item;
  try {
    item = await invoke(create.command, { ...args, expectedRepo: repo });
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    stickyNotice(create.failure + providerSentence(errorText(err)));
    return;
  }
  if (S.repo !== repo) return;
  // The strip hides the status line: it goes once the host has the item, so the notice shows while the list reloads.
  hideProgress();
  if (kind === 'pulls') dismissNotice(pullRequestOffer(repo, args.head));
  toast(create.created + ' #' + (item && item.number) + ' created!');
  await refreshAfterGitMutation(repo, create.operation, () => loadHostedList(kind));
  if (item && hasValue(item.url) && S.repo === repo) openHostedUrl(item.url);
}

function loadPullRequests() {
  return loadHostedList('pulls');
}

function setPullRequestStateFilter(value) {
  pullRequestStateFilter = HOSTED_STATE_FILTERS.includes(value) ? value : 'open';
  return loadPullRequests();
}

function showPullRequestMenu(event, pr, repo) {
  event.preventDefault();
  event.stopPropagation();
  if (!S.repo || S.repo !== repo) return;
  const menu = document.getElementById('ctx-menu');
  const items = document.getElementById('ctx-items');
  if (!menu || !items) return;
  items.textContent = '';
  for (const [method, label] of MERGE_METHODS) {
    appendContextMenuItem(items, label, () => mergePullRequest(pr, method, repo));
  }
  appendContextMenuSeparator(items);
  appendContextMenuItem(items, 'Open on host', () => openHostedUrl(pr.url));
  positionContextMenu(menu, event);
}

async function mergePullRequest(pr, method, repo) {
  if (!S.repo || S.repo !== repo) return;
  const entry = MERGE_METHODS.find(([m]) => m === method);
  if (!entry) return;
  const ask = 'Merge pull request #' + pr.number + ' “' + (pr.title || '') + '” into ' + (pr.target_branch || '?') +
    ' (' + entry[1].toLowerCase() + ')?';
  if (!window.confirm(ask) || S.repo !== repo) return;
  progress('Merging pull request #' + pr.number + '...');
  let result;
  try {
    result = await invoke('merge_pull_request', { number: pr.number, method, expectedRepo: repo });
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    stickyNotice('Failed to merge PR: ' + providerSentence(errorText(err)));
    return;
  }
  if (S.repo !== repo) return;
  // As after creating one: the outcome shows while the list reloads.
  hideProgress();
  if (result && result.merged === false) {
    toast('Failed to merge PR: ' + (hasValue(result.message) ? result.message : 'the host did not merge it'), true);
  } else {
    toast('PR #' + pr.number + ' merged');
  }
  await loadPullRequests();
}

// The public hosts of the three services; a remote pointing elsewhere is not where a pull request goes.
const HOSTED_REMOTE_HOSTS = ['github.com', 'gitlab.com', 'bitbucket.org'];

// The host and path pieces of a remote address, in its URL or its scp-like ("git@host:owner/name") form.
function remoteAddressParts(address) {
  const text = String(address || '');
  try {
    const url = new URL(text);
    return { host: url.hostname.toLowerCase(), segments: url.pathname.split('/').filter(Boolean) };
  } catch (_) {
    const at = text.lastIndexOf('@');
    const rest = at < 0 ? '' : text.slice(at + 1);
    const colon = rest.indexOf(':');
    if (colon < 0) return null;
    return { host: rest.slice(0, colon).toLowerCase(), segments: rest.slice(colon + 1).split('/').filter(Boolean) };
  }
}

function isHostedAddress(address) {
  const parts = remoteAddressParts(address);
  return Boolean(parts) && HOSTED_REMOTE_HOSTS.includes(parts.host) && parts.segments.length >= 2;
}

// The remote a pull request goes to, chosen as the backend chooses it: "origin" when it points at a hosting service,
// else the first such remote by name.
function hostedRemoteName(remotes) {
  const list = (Array.isArray(remotes) ? remotes : []).filter((r) => r && hasValue(r.name) && isHostedAddress(r.url));
  if (list.some((r) => r.name === 'origin')) return 'origin';
  const names = list.map((r) => String(r.name)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return names.length > 0 ? names[0] : null;
}

// Why the host cannot have the current branch, or null when it can: without an upstream it was never pushed, and an
// upstream on another remote than the hosted one is not where the pull request is opened.
function branchMissingOnHost(remote) {
  const branches = Array.isArray(S.branches) ? S.branches : [];
  const head = branches.find((b) => b && b.is_head === true && b.is_remote !== true);
  if (!head) return null;
  const upstream = hasValue(head.upstream) ? String(head.upstream) : '';
  // Pushed there without tracking it (its upstream is elsewhere): the host has it all the same.
  if (remote !== null && branches.some((b) => b && b.is_remote === true && b.name === remote + '/' + head.name)) return null;
  const first = 'The branch ' + head.name + ' is not on the host yet';
  if (upstream === '') return first + '. Push it first, then create the pull request.';
  if (remote === null || upstream.startsWith(remote + '/')) return null;
  return first + ': its upstream is ' + upstream + '. Push it to ' + remote + ' first, then create the pull request.';
}

// What the offer to create a branch's pull request is about: made another way (the panel's "+"), it goes.
function pullRequestOffer(repo, branch) {
  return 'pull-request\n' + repo + '\n' + branch;
}

// The notice's Push: the branch goes to the hosted remote (published there when it never was), and then the pull
// request can be made from it.
async function pushForPullRequest(remote, repo) {
  const branch = S.branch;
  const pushed = await callAction('gitPush', remote);
  if (pushed !== true || S.repo !== repo) return;
  const where = remote === null ? 'the host' : remote;
  stickyNotice('The branch ' + branch + ' is on ' + where + ' now. Create its pull request?',
    [['Create Pull Request', () => runAction('createNewPullRequest')]], { success: true, about: pullRequestOffer(repo, branch) });
}

async function createNewPullRequest() {
  const repo = hostedCreateTarget('pulls');
  if (!repo) return;
  let remotes;
  try {
    remotes = await invoke('list_remotes', { expectedRepo: repo });
  } catch (err) {
    if (S.repo === repo) toast('Could not read the remotes: ' + errorText(err), true);
    return;
  }
  if (S.repo !== repo) return;
  const remote = hostedRemoteName(remotes);
  const missing = branchMissingOnHost(remote);
  if (missing) {
    stickyNotice(missing, [['Push', () => pushForPullRequest(remote, repo)]]);
    return;
  }
  const title = window.prompt('Pull Request title:', '');
  if (!title) return;
  const body = window.prompt('Description (optional):', '') || '';
  const base = window.prompt('Base branch:', 'main') || 'main';
  const head = hasValue(S.branch) ? S.branch : 'main';
  await submitHostedItem('pulls', repo, { title, body, head, base });
}

// ---------------------------------------------------------------------------
// Issues

// The labels an issue row shows by name; the row has room for three beside its details.
const LABELS_SHOWN = 3;

// Whether dark text reads better on the label colour (#rgb or #rrggbb; other lengths keep light text).
function lightLabelColor(hex) {
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join('') : hex.slice(0, 6);
  if (full.length !== 6) return false;
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16));
  return 0.299 * r + 0.587 * g + 0.114 * b > 160;
}

function labelBadge(label) {
  const badge = makeElement('span', 'issue-label', label && label.name);
  // A long name is cut to leave room for the others: the tooltip gives it whole.
  badge.title = String(label && label.name);
  const color = label && typeof label.color === 'string' ? label.color : '';
  const valid = /^[0-9a-fA-F]{3,8}$/.test(color);
  badge.style.background = valid ? '#' + color : 'var(--text-3)';
  if (valid && lightLabelColor(color)) badge.classList.add('on-light');
  return badge;
}

function issueRow(issue) {
  const { row, meta } = hostedRow('issue', issue, ['open', 'closed']);
  meta.append(makeElement('span', 'hosted-date', formatDate(issue.created_at)),
    makeElement('span', '', '💬 ' + (Number(issue.comments_count) || 0)));
  const assignees = Array.isArray(issue.assignees) ? issue.assignees.length : 0;
  if (assignees > 0) meta.appendChild(makeElement('span', '', '👤 ' + assignees));
  // Labels are what issues are scanned by: they lead the details line, so a narrow row cuts the details instead.
  const labels = Array.isArray(issue.labels) ? issue.labels.filter((l) => l && hasValue(l.name)) : [];
  if (labels.length > 0) {
    const box = makeElement('div', 'issue-labels');
    box.append(...labels.slice(0, LABELS_SHOWN).map(labelBadge));
    // More would be cut off at the row's end: a count says they are there, its tooltip names them.
    const rest = labels.slice(LABELS_SHOWN);
    if (rest.length > 0) {
      const more = makeElement('span', 'issue-label more', '+' + rest.length);
      more.title = rest.map((l) => String(l.name)).join(', ');
      box.appendChild(more);
    }
    meta.prepend(box);
  }
  return row;
}

function renderIssues() {
  renderHostedList('issues', (issue) => issueRow(issue));
}

function loadIssues() {
  return loadHostedList('issues');
}

function setIssueStateFilter(value) {
  issueStateFilter = HOSTED_STATE_FILTERS.includes(value) ? value : 'open';
  return loadIssues();
}

async function createNewIssue() {
  const repo = hostedCreateTarget('issues');
  if (!repo) return;
  const title = window.prompt('Issue title:', '');
  if (!title) return;
  const body = window.prompt('Description (optional):', '') || '';
  const labelText = window.prompt('Labels (comma-separated, optional):', '') || '';
  const labels = labelText.split(',').map((l) => l.trim()).filter((l) => l !== '');
  await submitHostedItem('issues', repo, { title, body, labels });
}

registerAction('loadPullRequests', loadPullRequests);
registerAction('loadIssues', loadIssues);
registerAction('createNewPullRequest', createNewPullRequest);
registerAction('createNewIssue', createNewIssue);
registerAction('setPullRequestStateFilter', setPullRequestStateFilter);
registerAction('setIssueStateFilter', setIssueStateFilter);
registerView('pull-requests', {
  reset: () => {
    nextRequestNumber(HOSTED_LISTS.pulls.request);
    renderPullRequests();
  },
});
registerView('issues', {
  reset: () => {
    nextRequestNumber(HOSTED_LISTS.issues.request);
    renderIssues();
  },
});
