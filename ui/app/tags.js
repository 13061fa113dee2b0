/*
 * tags.js: the Tags panel and the tag actions (create, push, delete).
 */
'use strict';

const BAD_TAG_NAME = 'This tag name is not valid UTF-8; manage it in a terminal';

function tagRow(tag, repo) {
  const row = makeElement('div', 'list-item tag-item');
  const usable = tag.name_is_utf8 !== false;
  row.append(makeIcon('icons/sidebar/tags.svg'));
  if (usable) {
    row.title = hasValue(tag.message) && tag.message !== '' ? tag.message : String(tag.oid || '');
    row.appendChild(makeElement('span', 'title', tag.name));
  } else {
    row.title = 'Unsupported tag name; manage it in a terminal';
    const name = makeElement('span', 'title tag-unsupported', 'unsupported name');
    name.title = 'Use a terminal to manage this ref';
    row.appendChild(name);
  }
  if (tag.is_annotated) row.appendChild(makeElement('span', 'meta tag-annotated', 'annotated'));
  const actions = makeElement('span', 'row-actions');
  const buttons = [
    makeButton('Push', 'btn btn-sm', () => pushTag(tag.name, repo)),
    makeButton('Delete Remote', 'btn btn-sm', () => deleteRemoteTag(tag.name, repo)),
    makeButton('×', 'btn btn-sm', () => deleteTag(tag.name, repo)),
  ];
  buttons[2].setAttribute('aria-label', 'Delete tag ' + (usable ? tag.name : 'unsupported name'));
  for (const button of buttons) {
    if (!usable) {
      button.disabled = true;
      button.title = BAD_TAG_NAME;
    }
    actions.appendChild(button);
  }
  row.appendChild(actions);
  return row;
}

function renderTags() {
  const list = opsEl('tag-list');
  const tags = Array.isArray(S.tags) ? S.tags : [];
  const pushAll = opsEl('btn-push-tags');
  if (pushAll) pushAll.disabled = tags.length === 0;
  showCount(['sidebar-tag-count', 'badge-tags'], tags.length);
  if (!list) return;
  list.replaceChildren();
  if (tags.length === 0) {
    list.appendChild(opsEmptyState('No tags'));
    return;
  }
  const repo = S.repo;
  for (const tag of tags) list.appendChild(tagRow(tag, repo));
}

// Only the newest reply for the still-open repository is drawn.
async function loadTags() {
  const repo = S.repo;
  if (!repo) return;
  showPlaceholders(opsEl('tag-list'), 2);
  try {
    const reply = await invokeCurrent('list_tags', { expectedRepo: repo }, 'tag-list');
    if (reply === DROPPED) return;
    setRepoData({ tags: Array.isArray(reply) ? reply : [] });
    renderTags();
  } catch (err) {
    logListFailure('tags', err);
  }
}

async function reloadTagsAndHistory(repo) {
  if (S.repo !== repo) return;
  await Promise.all([callAction('loadTags'), callAction('loadCommits')].map((p) => p.catch((err) => logListFailure('tags', err))));
}

async function handleTag() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  const name = window.prompt('Tag name:', '');
  if (name === null || name === '' || S.repo !== repo) return;
  const typeAnswer = window.prompt('Tag type: lightweight or annotated', 'lightweight');
  if (typeAnswer === null || S.repo !== repo) return;
  const type = typeAnswer.trim().toLowerCase();
  if (type === '') return;
  if (type !== 'lightweight' && type !== 'annotated') {
    toast("Choose 'lightweight' or 'annotated'", true);
    return;
  }
  const targetAnswer = window.prompt('Tag target (branch, commit, or revision)', 'HEAD');
  if (targetAnswer === null || targetAnswer.trim() === '' || S.repo !== repo) return;
  const target = targetAnswer.trim();
  progress('Creating tag...');
  try {
    if (type === 'annotated') {
      const message = window.prompt('Annotated tag message:', '');
      if (message === null || message.trim() === '' || S.repo !== repo) {
        if (S.repo === repo) hideProgress();
        return;
      }
      await invoke('create_annotated_tag', { name, target, message, expectedRepo: repo });
    } else {
      await invoke('create_lightweight_tag', { name, target, expectedRepo: repo });
    }
    if (S.repo !== repo) return;
    await reloadTagsAndHistory(repo);
    if (S.repo !== repo) return;
    hideProgress();
    toast('Tag ' + name + ' created');
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Failed to create tag: ' + errorText(err));
  }
}

async function pushTags() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  progress('Pushing tags...');
  try {
    await invoke('push_tags', { remoteName: null, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast('Tags pushed');
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Failed to push tags: ' + errorText(err));
  }
}

async function remoteTagAction(name, repo, ask, busy, command, done, failed) {
  if (!repo || repo !== S.repo) return;
  if (!window.confirm(ask) || S.repo !== repo) return;
  progress(busy);
  try {
    await invoke(command, { name, remoteName: null, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    toast(done);
  } catch (err) {
    if (S.repo !== repo) return;
    failWith(failed + errorText(err));
  }
}

function pushTag(name, repo) {
  return remoteTagAction(name, repo, 'Push tag "' + name + '" to the configured push remote?', 'Pushing tag ' + name + '...',
    'push_tag', 'Pushed tag ' + name, 'Failed to push tag ' + name + ': ');
}

function deleteRemoteTag(name, repo) {
  return remoteTagAction(name, repo,
    'Delete published tag "' + name + '" from the configured push remote? This affects everyone using that remote.',
    'Deleting remote tag ' + name + '...', 'delete_remote_tag', 'Deleted remote tag ' + name,
    'Failed to delete remote tag ' + name + ': ');
}

async function deleteTag(name, repo) {
  if (!repo || repo !== S.repo) return;
  if (!window.confirm("Delete local tag '" + name + "'? This does not remove it from any remote.") || S.repo !== repo) return;
  try {
    await invoke('delete_tag', { name, expectedRepo: repo });
    if (S.repo !== repo) return;
    await reloadTagsAndHistory(repo);
    if (S.repo !== repo) return;
    toast('Deleted tag ' + name);
  } catch (err) {
    if (S.repo !== repo) return;
    toast('Failed to delete tag: ' + errorText(err), true);
  }
}

registerAction('loadTags', loadTags);
registerAction('handleTag', handleTag);
registerAction('pushTags', pushTags);
registerView('tags', {
  reset: () => {
    nextRequestNumber('tag-list');
    renderTags();
  },
});
