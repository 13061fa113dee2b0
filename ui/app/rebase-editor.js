/*
 * rebase-editor.js: the interactive rebase editor (open, reorder, apply).
 */
'use strict';

const REBASE_ACTIONS = [['pick', 'Pick'], ['reword', 'Reword'], ['squash', 'Squash'], ['fixup', 'Fixup'], ['drop', 'Drop']];
const REBASE_CONFIRM = 'Rewrite the current branch history with this rebase? The worktree must be clean. '
  + 'Conflicts pause the operation until you resolve and stage them, continue, or abort.';

// The editor's state: set on opening, read on applying.
let activeRebaseBase = null;
let activeRebaseRepo = null;
let activeRebaseBranch = null;
let activeRebaseHead = null;

// The current branch's full name and the HEAD commit's hash as the page knows them.
function currentBranchTip() {
  const branch = S.branches.find((b) => b && b.is_head && !b.is_remote);
  const head = S.commits.find((c) => c && c.is_head);
  return { branch: branch && hasValue(branch.full_name) ? branch.full_name : null, head: head ? head.hash : null };
}

function updateRebaseOrderControls(list) {
  const rows = [...list.querySelectorAll('.rebase-todo-row')];
  rows.forEach((row, i) => {
    const [up, down] = row.querySelectorAll('.rebase-order-button');
    if (up) up.disabled = i === 0;
    if (down) down.disabled = i === rows.length - 1;
  });
}

function rebaseTodoRow(entry, list) {
  const row = makeElement('div', 'rebase-todo-row');
  row.dataset.hash = entry.hash;
  const short = entry.short_hash || shortHash(entry.hash);
  const up = makeElement('button', 'btn btn-sm rebase-order-button', '↑');
  up.type = 'button';
  up.title = 'Replay earlier';
  up.setAttribute('aria-label', 'Move ' + short + ' earlier');
  const down = makeElement('button', 'btn btn-sm rebase-order-button', '↓');
  down.type = 'button';
  down.title = 'Replay later';
  down.setAttribute('aria-label', 'Move ' + short + ' later');
  const code = makeElement('code', 'rebase-todo-hash', short);
  const message = makeElement('span', 'rebase-todo-message', entry.message || '');
  const select = makeElement('select', 'rebase-action');
  for (const [value, label] of REBASE_ACTIONS) {
    const option = makeElement('option', '', label);
    option.value = value;
    select.appendChild(option);
  }
  select.value = 'pick';
  const reword = makeElement('input', 'input rebase-reword hidden');
  reword.type = 'text';
  reword.placeholder = 'New commit message';
  reword.setAttribute('aria-label', 'New message for ' + short);
  select.addEventListener('change', () => reword.classList.toggle('hidden', select.value !== 'reword'));
  up.addEventListener('click', () => {
    const before = row.previousElementSibling;
    if (before) list.insertBefore(row, before);
    updateRebaseOrderControls(list);
  });
  down.addEventListener('click', () => {
    const after = row.nextElementSibling;
    if (after) list.insertBefore(after, row);
    updateRebaseOrderControls(list);
  });
  row.append(up, down, code, message, select, reword);
  return row;
}

async function openInteractiveRebase(base, expectedRepo) {
  const baseHash = base && typeof base === 'object' ? base.hash : base;
  const repo = hasValue(expectedRepo) ? expectedRepo : S.repo;
  if (!repo || repo !== S.repo || !hasValue(baseHash)) return;
  const noted = currentBranchTip();
  if (!noted.branch || !noted.head) {
    toast('Could not identify the current branch tip for the rebase', true);
    return;
  }
  progress('Loading rebase commits...');
  try {
    const todo = await invoke('get_rebase_todo', { baseCommit: baseHash, expectedRepo: repo });
    if (S.repo !== repo) return;
    hideProgress();
    const now = currentBranchTip();
    if (now.branch !== noted.branch || now.head !== noted.head) {
      toast('The current branch or its tip changed while preparing the rebase; reopen the rebase editor', true);
      return;
    }
    const entries = Array.isArray(todo) ? todo : [];
    if (entries.length === 0) {
      toast('There are no non-merge commits to rebase', true);
      return;
    }
    activeRebaseBase = baseHash;
    activeRebaseRepo = repo;
    activeRebaseBranch = noted.branch;
    activeRebaseHead = noted.head;
    const list = historyEl('rebase-todo-list');
    const help = historyEl('rebase-todo-help');
    if (!list) return;
    list.replaceChildren();
    if (help) {
      help.textContent = 'Base ' + String(baseHash).slice(0, 7) + '. Commits replay oldest first in the order shown; '
        + 'use the arrows to reorder. Merge commits are omitted. Conflicts pause the rebase; resolve and stage them, '
        + 'then use Continue Operation or Abort Operation. Keep the worktree clean, including untracked files.';
    }
    for (const entry of entries) list.appendChild(rebaseTodoRow(entry, list));
    updateRebaseOrderControls(list);
    const apply = historyEl('btn-apply-rebase');
    if (apply) apply.onclick = () => applyInteractiveRebase();
    showModal('modal-rebase-todo');
  } catch (err) {
    if (S.repo !== repo) return;
    failWith('Could not prepare rebase: ' + errorText(err));
  }
}

async function applyInteractiveRebase() {
  const repo = activeRebaseRepo;
  if (!repo || repo !== S.repo || !activeRebaseBranch || !activeRebaseHead) return;
  const list = historyEl('rebase-todo-list');
  if (!list) return;
  const operations = [...list.querySelectorAll('.rebase-todo-row')].map((row) => {
    const action = row.querySelector('.rebase-action').value;
    const field = row.querySelector('.rebase-reword');
    return { commitHash: row.dataset.hash, action, message: action === 'reword' ? field.value.trim() : null };
  });
  const firstKept = operations.find((op) => op.action !== 'drop');
  if (firstKept && (firstKept.action === 'squash' || firstKept.action === 'fixup')) {
    toast('The first kept commit cannot be squashed or fixed up', true);
    return;
  }
  if (operations.some((op) => op.action === 'reword' && op.message === '')) {
    toast('Enter a non-empty message for every reworded commit', true);
    return;
  }
  if (!window.confirm(REBASE_CONFIRM) || S.repo !== repo) return;
  const opened = conflictOpenings();
  progress('Rebasing commits...');
  try {
    await invoke('interactive_rebase', {
      baseCommit: activeRebaseBase, operations, expectedBranch: activeRebaseBranch, expectedHead: activeRebaseHead,
      expectedRepo: repo,
    });
    if (S.repo !== repo) return;
    hideProgress();
    closeModals();
    toast('Interactive rebase complete');
    await refreshAfterGitMutation(repo, 'Interactive rebase');
  } catch (err) {
    if (S.repo !== repo) return;
    hideProgress();
    const text = errorText(err);
    await refreshAfterFailedGitOperation(repo, 'Interactive rebase');
    if (S.repo !== repo) return;
    if (/conflict/i.test(text)) {
      toast('Interactive rebase paused for conflict resolution', true);
      closeModals();
      await callAction('openFirstConflict', repo, opened);
    } else {
      toast('Interactive rebase failed: ' + text, true);
    }
  }
}

registerAction('openInteractiveRebase', openInteractiveRebase);
registerAction('applyInteractiveRebase', applyInteractiveRebase);
