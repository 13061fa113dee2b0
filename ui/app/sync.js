/*
 * sync.js: fetch, pull and push (the toolbar menus and their commands).
 */
/* exported loadFetchRemoteMenu, setupToolbarDropdowns, isGitAuthenticationError, gitFetchDefault, gitFetch,
   gitFetchAll, gitPull, gitPullWithRebase, gitPullFFOnly, gitPush */
'use strict';

function remoteMenuEntry(label, onSelect) {
  const item = document.createElement('button');
  item.type = 'button';
  item.className = 'tb-menu-item';
  item.setAttribute('role', 'menuitem');
  item.textContent = label;
  if (onSelect) {
    item.addEventListener('click', () => {
      const menu = item.closest('.tb-dropdown');
      if (menu) menu.classList.remove('open');
      onSelect();
    });
  } else {
    item.disabled = true;
  }
  return item;
}

// The names of a remote listing.
function remoteNames(remotes) {
  return (Array.isArray(remotes) ? remotes : []).map((r) => (r && typeof r === 'object' ? r.name : r)).filter(hasValue).map(String);
}

async function loadFetchRemoteMenu(configuredRemotes = null) {
  // Any newer fill of the menus, also one with the remotes given, makes a listing still on its way stale.
  const request = nextRequestNumber('remote-menus');
  const repo = S.repo;
  const fetchBox = field('fetch-remote-actions');
  const pushBox = field('push-remote-actions');
  if (fetchBox) fetchBox.textContent = '';
  if (pushBox) pushBox.textContent = '';
  if ((!fetchBox && !pushBox) || !repo) return;
  let remotes = configuredRemotes;
  if (!Array.isArray(remotes)) {
    try {
      remotes = await invoke('list_remotes', { expectedRepo: repo });
    } catch (err) {
      if (isLatestRequest('remote-menus', request) && S.repo === repo) console.warn('[Ruvo] remotes could not be listed:', errorText(err));
      return;
    }
  }
  if (!isLatestRequest('remote-menus', request) || S.repo !== repo) return;
  const names = remoteNames(remotes);
  if (names.length === 0) {
    if (fetchBox) fetchBox.appendChild(remoteMenuEntry('No remotes configured', null));
    if (pushBox) pushBox.appendChild(remoteMenuEntry('No remotes configured', null));
    return;
  }
  for (const name of names) {
    if (fetchBox) {
      const plain = remoteMenuEntry('Fetch ' + name, () => gitFetch(name, false));
      plain.dataset.remote = name;
      plain.dataset.prune = 'false';
      const pruning = remoteMenuEntry('Fetch ' + name + ' and Prune Deleted Branches', () => gitFetch(name, true));
      pruning.dataset.remote = name;
      pruning.dataset.prune = 'true';
      fetchBox.append(plain, pruning);
    }
    if (pushBox) {
      const push = remoteMenuEntry('Push to ' + name, () => gitPush(name));
      push.dataset.remote = name;
      pushBox.appendChild(push);
    }
  }
}

const TOOLBAR_DROPDOWNS = ['fetch-dropdown', 'pull-dropdown', 'push-dropdown'];

function setupToolbarDropdowns() {
  const menus = TOOLBAR_DROPDOWNS.map((id) => field(id)).filter(Boolean);
  for (const menu of menus) {
    menu.addEventListener('mouseenter', () => {
      for (const other of menus) other.classList.toggle('open', other === menu);
    });
    menu.addEventListener('mouseleave', () => menu.classList.remove('open'));
    for (const item of menu.querySelectorAll('.tb-menu-item')) {
      item.addEventListener('click', () => menu.classList.remove('open'));
    }
  }
}

function isGitAuthenticationError(text) {
  const lower = String(text || '').toLowerCase();
  return ['authentication', 'credentials', '401', '403'].some((word) => lower.includes(word));
}

async function gitFetchDefault() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  let remotes;
  try {
    remotes = await invoke('list_remotes', { expectedRepo: repo });
  } catch (err) {
    if (S.repo === repo) toast('Could not find a configured remote: ' + errorText(err), true);
    return;
  }
  if (S.repo !== repo) return;
  const names = remoteNames(remotes);
  if (names.length === 0) {
    toast('This repository has no remotes configured', true);
    return;
  }
  await gitFetch(names.includes('origin') ? 'origin' : names[0], false);
}

async function gitFetch(remote, prune) {
  const repo = S.repo;
  if (!repo) return;
  progress(prune ? 'Fetching and pruning ' + remote + '...' : 'Fetching from ' + remote + '...');
  try {
    await invoke('fetch', { remoteName: remote, prune: prune === true, expectedRepo: repo });
    if (S.repo !== repo) return;
    // The notice shows at once; the strip would hide it until the views have reloaded.
    hideProgress();
    toast(prune ? 'Fetched from ' + remote + ' and pruned stale branches' : 'Fetched from ' + remote);
    await refreshAfterGitMutation(repo, 'Fetch from ' + remote);
  } catch (err) {
    if (S.repo !== repo) return;
    const text = errorText(err);
    if (isGitAuthenticationError(text)) failWith("Fetch authentication failed. Check this remote's Git credential helper or SSH agent settings.");
    else failWith('Fetch failed: ' + text);
    await refreshAfterFailedGitOperation(repo, 'Fetch from ' + remote);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

async function gitFetchAll(prune) {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  progress(prune ? 'Fetching and pruning all remotes...' : 'Fetching from all remotes...');
  try {
    await invoke('fetch', { remoteName: null, prune: prune === true, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast(prune ? 'Fetched all remotes and pruned stale branches' : 'Fetched all remotes');
    await refreshAfterGitMutation(repo, 'Fetch all remotes');
  } catch (err) {
    if (S.repo !== repo) return;
    const text = errorText(err);
    if (text.toLowerCase().includes('successfully fetched:')) {
      failWith('Some remotes failed, but successful updates were refreshed. ' + text);
      await refreshAfterGitMutation(repo, 'Partial fetch all remotes');
      return;
    }
    if (isGitAuthenticationError(text)) failWith("Fetch authentication failed. Check each remote's Git credential helper or SSH agent settings.");
    else failWith('Fetch all failed: ' + text);
    await refreshAfterFailedGitOperation(repo, 'Fetch all remotes');
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

const PULL_MODES = {
  config: { args: { rebase: false, ffOnly: false, useConfig: true }, progress: 'Pulling...', done: 'Pull complete', label: 'Pull' },
  rebase: { args: { rebase: true, useConfig: false }, progress: 'Pulling with rebase...', done: 'Pull with rebase complete', label: 'Pull with rebase' },
  ffOnly: { args: { ffOnly: true, useConfig: false }, progress: 'Pulling (fast-forward only)...', done: 'Pull complete', label: 'Fast-forward pull' },
};

async function runPull(modeName) {
  const repo = S.repo;
  if (!repo) return;
  const mode = PULL_MODES[modeName];
  const opened = conflictOpenings();
  progress(mode.progress);
  let interactive = false;
  try {
    await invoke('pull', { ...mode.args, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast(mode.done);
    await refreshAfterGitMutation(repo, mode.label);
  } catch (err) {
    if (S.repo !== repo) return;
    await refreshAfterFailedGitOperation(repo, mode.label);
    if (S.repo !== repo) return;
    const text = errorText(err);
    const lower = text.toLowerCase();
    if (modeName === 'config' && lower.includes('interactive needs an interactive todo editor')) {
      interactive = true;
    } else if (modeName !== 'ffOnly' && lower.includes('conflict')) {
      failWith('Pull failed: Merge conflicts detected');
      await callAction('openFirstConflict', repo, opened);
    } else if (modeName === 'ffOnly' && lower.includes('not possible to fast-forward')) {
      toast('Pull failed: Cannot fast-forward. Try merge or rebase.', true);
    } else if (isGitAuthenticationError(text)) {
      toast("Pull authentication failed. Check this remote's Git credential helper or SSH agent settings.", true);
    } else {
      toast('Pull failed: ' + text, true);
    }
  } finally {
    if (S.repo === repo) hideProgress();
  }
  if (interactive && S.repo === repo) await prepareInteractivePull(repo);
}

function gitPull() {
  return runPull('config');
}

function gitPullWithRebase() {
  return runPull('rebase');
}

function gitPullFFOnly() {
  return runPull('ffOnly');
}

function headLocalBranch() {
  return S.branches.find((b) => b && b.is_head === true && !b.is_remote) || null;
}

// The configured pull mode is an interactive rebase: fetch, then hand over to the rebase editor.
async function prepareInteractivePull(repo) {
  const head = headLocalBranch();
  if (!head || !hasValue(head.upstream)) {
    toast('Interactive pull needs an upstream configured for the current branch', true);
    return;
  }
  const branch = head.name;
  const upstream = head.upstream;
  const yes = window.confirm('Fetch the upstream remote if applicable, then open the rebase todo editor for ' + branch + ' against ' + upstream + '? Applying the todo rewrites local commits.');
  if (!yes || S.repo !== repo) return;
  progress('Fetching before interactive pull...');
  try {
    const remotes = await invoke('list_remotes', { expectedRepo: repo });
    if (S.repo !== repo) return;
    const names = remoteNames(remotes);
    const remote = names.filter((n) => upstream.startsWith(n + '/')).sort((a, b) => b.length - a.length)[0] || null;
    const local = S.branches.some((b) => b && !b.is_remote && b.name === upstream);
    if (!remote && !local) {
      toast('Could not identify the remote for upstream ' + upstream, true);
      return;
    }
    if (remote) {
      await invoke('fetch', { remoteName: remote, prune: false, expectedRepo: repo });
      if (S.repo !== repo) return;
    }
    await loadBranches();
    if (S.repo !== repo) return;
    const now = headLocalBranch();
    if (!now || now.name !== branch || now.upstream !== upstream) {
      toast('The current branch or its upstream changed during fetch; interactive pull stopped', true);
      return;
    }
    if (!(now.behind > 0)) {
      toast('Already up to date');
      return;
    }
    hideProgress();
    await callAction('openInteractiveRebase', upstream);
  } catch (err) {
    if (S.repo !== repo) return;
    await refreshAfterFailedGitOperation(repo, 'Interactive pull preparation');
    if (S.repo !== repo) return;
    const text = errorText(err);
    if (isGitAuthenticationError(text)) toast("Interactive pull fetch authentication failed. Check the remotes' credential helpers or SSH agent settings.", true);
    else toast('Could not prepare interactive pull: ' + text, true);
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

// The current branch when it was never pushed (no upstream configured at all), else null. A configured upstream
// that cannot be read is left to the backend's own push rules.
async function unpublishedHeadBranch(repo) {
  let branches;
  try {
    branches = await invoke('get_branches', { expectedRepo: repo });
  } catch (err) {
    console.warn('[Ruvo] branches could not be read before pushing:', errorText(err));
    return null;
  }
  const head = (Array.isArray(branches) ? branches : []).find((b) => b && b.is_head === true && b.is_remote !== true);
  if (!head || !hasValue(head.name) || hasValue(head.upstream) || hasValue(head.sync_error)) return null;
  return String(head.name);
}

// Where a branch without an upstream goes when the user named no remote, in git's order: its push remote, the
// repository's default push remote, its own remote; else the only remote there is, and with several the user
// chooses. Null when there is none or the user cancelled (the reason is already shown).
async function publishRemoteFor(branch, repo) {
  for (const key of ['branch.' + branch + '.pushRemote', 'remote.pushDefault', 'branch.' + branch + '.remote']) {
    const value = await invoke('get_git_config', { key, expectedRepo: repo });
    if (S.repo !== repo) return null;
    if (hasValue(value) && String(value) !== '.') return String(value);
  }
  const names = remoteNames(await invoke('list_remotes', { expectedRepo: repo }));
  if (S.repo !== repo) return null;
  if (names.length === 0) {
    toast('This repository has no remotes configured', true);
    return null;
  }
  if (names.length === 1) return names[0];
  const answer = window.prompt('Publish ' + branch + ' to which remote?\n' + names.join('\n'), names.includes('origin') ? 'origin' : names[0]);
  if (answer === null || S.repo !== repo) return null;
  const chosen = names.find((n) => n === answer.trim());
  if (!chosen) toast('Choose one of the listed remotes', true);
  return chosen || null;
}

function showPushFailure(text) {
  const lower = text.toLowerCase();
  if (lower.includes('force-with-lease rejected')) toast(text, true);
  else if (lower.includes('rejected')) toast('Push rejected. Fetch and integrate the remote changes, or use Force Push only if you intend to rewrite remote history.', true);
  else if (isGitAuthenticationError(text)) toast("Push authentication failed. Check this remote's Git credential helper or SSH agent settings.", true);
  else toast('Push failed: ' + text, true);
}

// One push call; a refusal reloads the local views (a failed push can still have moved refs) and says why. Resolves
// true when the push went through and the project is still the one it was for.
async function sendPush(args, repo) {
  try {
    await invoke('push', { ...args, expectedRepo: repo });
  } catch (err) {
    if (S.repo !== repo) return false;
    await refreshAfterFailedGitOperation(repo, 'Push');
    if (S.repo === repo) showPushFailure(errorText(err));
    return false;
  }
  return S.repo === repo;
}

/*
 * A first push, as `git push -u` makes it: the branch goes to the same name on the remote, and that remote branch
 * becomes its upstream. The upstream is recorded as git records it, in the branch's remote and merge entries, whether
 * or not a remote-tracking branch maps it (a single-branch clone fetches one branch only). Resolves true once the
 * branch is there.
 */
async function publishBranch(branch, remote, repo, flags) {
  progress('Publishing ' + branch + ' to ' + remote + '...');
  const ref = 'refs/heads/' + branch;
  if (!(await sendPush({ remoteName: remote, refspec: ref + ':' + ref, ...flags }, repo))) return false;
  let recorded = true;
  try {
    for (const [key, value] of [['remote', remote], ['merge', ref]]) {
      await invoke('set_git_config', { key: 'branch.' + branch + '.' + key, value, global: false, expectedRepo: repo });
      if (S.repo !== repo) return false;
    }
  } catch (err) {
    // The library's own words name files and codes: the console has them, the user a sentence.
    console.warn('[Ruvo] the upstream of ' + branch + ' could not be recorded:', errorText(err));
    recorded = false;
  }
  if (S.repo !== repo) return false;
  hideProgress();
  if (recorded) toast('Published ' + branch + ' to ' + remote);
  else toast('Published ' + branch + ' to ' + remote + ", but its upstream could not be recorded in this repository's Git configuration. Check that .git/config can be written.", true);
  await refreshAfterGitMutation(repo, 'Publish ' + branch);
  return true;
}

// Resolves true when the push went through. A branch never pushed has no upstream for the push rules to follow: it
// is published instead, and a forced push asks first with the remote branch it would overwrite.
async function gitPush(remote = null, force = false, forceWithLease = false) {
  const repo = S.repo;
  if (!repo) return false;
  const lease = forceWithLease === true;
  const forced = force === true && !lease;
  const unpublished = await unpublishedHeadBranch(repo);
  if (S.repo !== repo) return false;
  let publishTo = null;
  if (unpublished !== null) {
    try {
      publishTo = hasValue(remote) ? String(remote) : await publishRemoteFor(unpublished, repo);
    } catch (err) {
      if (S.repo === repo) toast('Could not choose a remote for ' + unpublished + ': ' + errorText(err), true);
      return false;
    }
    if (publishTo === null || S.repo !== repo) return false;
  }
  if (lease || forced) {
    const mode = lease ? 'Force push with lease' : 'Force push';
    let target = hasValue(remote) ? remote : 'the configured upstream';
    if (unpublished !== null) target = publishTo + '/' + unpublished;
    const protection = lease ? ' The push will stop if the remote branch changed since your last fetch.' : ' This rewrites remote history.';
    if (!window.confirm(mode + ' to ' + target + '?' + protection) || S.repo !== repo) return false;
  }
  progress(lease ? 'Force pushing with lease...' : (forced ? 'Force pushing...' : 'Pushing...'));
  try {
    if (unpublished !== null) return await publishBranch(unpublished, publishTo, repo, { force: forced, forceWithLease: lease });
    const args = { remoteName: hasValue(remote) ? remote : null, refspec: null, force: forced, forceWithLease: lease };
    if (!(await sendPush(args, repo))) return false;
    const label = lease ? 'Force push with lease' : (forced ? 'Force push' : 'Push');
    hideProgress();
    toast(label + ' complete');
    await refreshAfterGitMutation(repo, label);
    return true;
  } finally {
    if (S.repo === repo) hideProgress();
  }
}

registerAction('loadFetchRemoteMenu', loadFetchRemoteMenu);
registerAction('setupToolbarDropdowns', setupToolbarDropdowns);
registerAction('gitFetchDefault', gitFetchDefault);
registerAction('gitFetchAll', gitFetchAll);
registerAction('gitFetch', gitFetch);
registerAction('gitPull', gitPull);
registerAction('gitPullWithRebase', gitPullWithRebase);
registerAction('gitPullFFOnly', gitPullFFOnly);
registerAction('gitPush', gitPush);
