/*
 * commit.js: the commit form with the generated message.
 *
 * The commit form turns the staged changes into a commit made by the backend through
 * the git program (hooks run there). It also keeps the page's record of whether the AI
 * backend answers and whether the user is signed in to the account service, which
 * decides whether Generate is offered.
 */
/* exported field, updateCharCount, updateCommitBtn, updateGenerateBtnVisibility, onCommitSummaryInput,
   checkAIStatus, splitCommitMessage, refreshAmendAvailability, onAmendToggle, doCommit, buildCommitPrompt,
   parseCommitMessageResponse, generateCommitMessage */
'use strict';

const SUMMARY_LIMIT = 72;
const SUMMARY_WARN = 50;
const NOTHING_TO_AMEND = 'Nothing to amend: no commits yet';
const AMEND_TITLE = 'Rewrite the last commit with the staged changes and/or a new message';
const PROMPT_FILE_LIMIT = 10;
const PROMPT_DIFF_LIMIT = 1000;
const COMMIT_TYPES = ['feat', 'fix', 'refactor', 'perf', 'test', 'docs', 'chore', 'style'];
const CONVENTIONAL_PREFIX = new RegExp('^(' + COMMIT_TYPES.join('|') + ')(\\([^)]*\\))?:');

// The summary and description saved when amend was switched on, or null.
let amendDraft = null;
let generating = false;

function field(id) {
  return document.getElementById(id);
}

function summaryText() {
  const el = field('commit-summary');
  return el ? el.value : '';
}

function amendChecked() {
  const box = field('amend-cb');
  return Boolean(box && box.checked);
}

function headCommit() {
  return (Array.isArray(S.commits) ? S.commits : []).find((c) => c && c.is_head === true) || null;
}

// ---------------------------------------------------------------------------
// Counter and buttons

function updateCharCount() {
  const counter = field('char-count');
  if (!counter) return;
  const count = summaryText().length;
  counter.textContent = count + '/' + SUMMARY_LIMIT;
  counter.classList.toggle('over', count > SUMMARY_LIMIT);
  counter.classList.toggle('warn', count > SUMMARY_WARN);
}

function updateCommitBtn() {
  const button = field('btn-do-commit');
  if (button) button.disabled = !(summaryText().trim() !== '' && (S.staged.length > 0 || amendChecked()));
  updateGenerateBtnVisibility();
}

function updateGenerateBtnVisibility() {
  const button = field('btn-generate-msg');
  if (!button) return;
  const show = S.staged.length > 0 && summaryText() === '' && !button.classList.contains('generating') && S.aiAvailable === true;
  button.classList.toggle('visible', show);
}

function onCommitSummaryInput() {
  updateCharCount();
  updateCommitBtn();
}

// ---------------------------------------------------------------------------
// AI status

function isSignedIn(session) {
  return Boolean(session) && (session.state === 'signed_in' || session.state === 'renewing');
}

// The session line names the backend chat really goes to (the backend says which: a configured local address answers
// even while the account is signed in). Without an answer, a signed-out user is offered the account.
function aiSessionLine(available, backend, signedIn) {
  if (available) return backend === 'account' ? 'RUVO account connected' : 'Local AI backend connected';
  if (!signedIn) return 'Sign in or create a RUVO account';
  return backend === 'account' ? 'RUVO unavailable · Retry' : 'Local AI backend unavailable · Retry';
}

async function checkAIStatus() {
  const generation = nextRequestNumber('ai-status');
  let available = false;
  let session = { state: 'signed_out' };
  let backend = null;
  try {
    available = (await invoke('check_ai_backend', {})) === true;
    const reply = await invoke('customer_session_status', {});
    if (reply && typeof reply === 'object') session = reply;
    const info = await invoke('get_app_info', {});
    if (info && typeof info === 'object') backend = info.ai_backend;
  } catch (err) {
    console.warn('[Ruvo] AI status check stopped:', errorText(err));
  }
  if (!isLatestRequest('ai-status', generation)) return;
  const signedIn = isSignedIn(session);
  setAiAvailable(available);
  // A backend that does not say which it uses is read as the session suggests.
  setAiBackend(backend === 'local' || backend === 'account' ? backend : signedIn ? 'account' : 'local');
  setCustomerSession(session);
  set('ai-ruvo-session', aiSessionLine(available, S.aiBackend, signedIn));
  for (const id of ['menu-ruvo-sign-out', 'menu-ruvo-account']) {
    const item = field(id);
    if (item) item.disabled = !signedIn;
  }
  Auth.setAccountSignedIn(signedIn, !available && S.aiBackend === 'account');
  updateGenerateBtnVisibility();
  runAction('updateAIBackendLine');
}

// ---------------------------------------------------------------------------
// Amend

/*
 * A commit message as { summary, description }: the summary is the text before the
 * first blank line (a line feed, optional white space, a line feed), the description
 * the rest; a message without a blank line is all summary.
 */
function splitCommitMessage(message) {
  const text = typeof message === 'string' ? message : '';
  const blank = /\n[ \t\r\f\v]*\n/.exec(text);
  if (!blank) return { summary: text.replace(/\n+$/, ''), description: '' };
  return {
    summary: text.slice(0, blank.index).replace(/\n+$/, ''),
    description: text.slice(blank.index + blank[0].length).replace(/^\s+/, ''),
  };
}

function setFormText(summary, description) {
  const s = field('commit-summary');
  const d = field('commit-desc');
  if (s) s.value = summary;
  if (d) d.value = description;
}

function dropAmend() {
  const box = field('amend-cb');
  if (box) box.checked = false;
  if (amendDraft) setFormText(amendDraft.summary, amendDraft.description);
  amendDraft = null;
}

function refreshAmendAvailability() {
  const box = field('amend-cb');
  if (!box) return;
  const label = box.closest('label') || box;
  const head = headCommit();
  box.disabled = !head;
  label.title = head ? AMEND_TITLE : NOTHING_TO_AMEND;
  if (!head && box.checked) {
    dropAmend();
    updateCharCount();
    updateCommitBtn();
  }
}

function onAmendToggle() {
  const box = field('amend-cb');
  if (!box) return;
  if (box.checked) {
    const head = headCommit();
    if (!head) {
      box.checked = false;
      toast(NOTHING_TO_AMEND, true);
    } else {
      amendDraft = { summary: summaryText(), description: field('commit-desc') ? field('commit-desc').value : '' };
      const parts = splitCommitMessage(head.message);
      setFormText(parts.summary, parts.description);
    }
  } else if (amendDraft) {
    setFormText(amendDraft.summary, amendDraft.description);
    amendDraft = null;
  }
  updateCharCount();
  updateCommitBtn();
}

// ---------------------------------------------------------------------------
// Committing

// Git's own words for a commit without a configured name or e-mail.
const MISSING_IDENTITY = /'user\.(name|email)' was not found/;

// Settings → Git with the name field focused, where the identity is written into Git's configuration.
function openIdentitySettings() {
  showModal('modal-settings');
  runAction('switchSettingsTab', 'git');
  const name = field('setting-git-name');
  if (name) name.focus();
}

// What the commit form was last filled with from an operation in progress: { repo, key, summary, description }.
let operationMessageFilled = null;

function operationMessageKey(repo, operation) {
  const known = operation && typeof operation === 'object' && hasValue(operation.operation) && hasValue(operation.message);
  return known ? repo + '\0' + operation.operation + '\0' + String(operation.message) : null;
}

/*
 * The form follows the operation in progress (`operation` as the backend read it, null when none): its prepared
 * message fills an empty form, and once that operation has ended, finished or aborted, the message goes again, as
 * git drops MERGE_MSG, unless the user has changed it meanwhile.
 */
function syncCommitFormWithOperation(repo, operation) {
  if (S.repo !== repo) return;
  const key = operationMessageKey(repo, operation);
  const filled = operationMessageFilled;
  if (filled && filled.repo === repo && filled.key !== key) {
    operationMessageFilled = null;
    if (!amendChecked() && formShows(filled)) {
      setFormText('', '');
      updateCharCount();
      updateCommitBtn();
    }
  }
  if (key === null || amendChecked() || (operationMessageFilled && operationMessageFilled.key === key)) return;
  const parts = splitCommitMessage(String(operation.message));
  // The form already says what the operation now holds (an edit a refused Continue left there): it counts as filled.
  if (formMessage() === commitMessage(parts.summary.trim(), parts.description.trim())) {
    operationMessageFilled = { repo, key, ...formTexts() };
    return;
  }
  const typed = formTexts();
  if (typed.summary.trim() !== '' || typed.description.trim() !== '') return;
  setFormText(parts.summary, parts.description);
  operationMessageFilled = { repo, key, ...formTexts() };
  updateCharCount();
  updateCommitBtn();
}

// Per repository, the form as it stood when a wait of the program's own rebase was first seen.
const ownRebaseForms = new Map();

/*
 * While the program's own rebase waits (`waiting`), each of its commits keeps its own message: the form says so, and
 * what was typed meanwhile goes once the rebase has ended, as a prepared message goes after the other operations.
 */
function followOwnRebase(repo, waiting) {
  if (S.repo !== repo) return;
  document.getElementById('commit-own-rebase-note')?.classList.toggle('hidden', !waiting);
  if (waiting) {
    if (!ownRebaseForms.has(repo)) ownRebaseForms.set(repo, formTexts());
    return;
  }
  const seen = ownRebaseForms.get(repo);
  ownRebaseForms.delete(repo);
  if (!seen || amendChecked() || formShows(seen)) return;
  setFormText('', '');
  updateCharCount();
  updateCommitBtn();
}

// The form's summary and description as typed.
function formTexts() {
  const desc = field('commit-desc');
  return { summary: summaryText(), description: desc ? desc.value : '' };
}

function formShows(texts) {
  const now = formTexts();
  return now.summary === texts.summary && now.description === texts.description;
}

// A commit message from a trimmed summary and description: the description after a blank line, when there is one.
function commitMessage(summary, description) {
  return description !== '' ? summary + '\n\n' + description : summary;
}

// The message the form holds, empty when it has no summary.
function formMessage() {
  const { summary, description } = formTexts();
  return summary.trim() === '' ? '' : commitMessage(summary.trim(), description.trim());
}

/*
 * The message a Continue of `repo`'s operation commits in place of git's prepared one: what the form shows when it
 * was filled with the prepared message and the user has changed it since; null when git's own message goes.
 */
function editedOperationMessage(repo) {
  const filled = operationMessageFilled;
  if (!filled || filled.repo !== repo || S.repo !== repo || amendChecked() || formShows(filled)) return null;
  const message = formMessage();
  return message === '' ? null : message;
}

// After a Continue committed `message` from the form, the form is cleared as after a commit, unless it changed since.
function clearCommittedOperationMessage(repo, message) {
  if (S.repo !== repo || formMessage() !== message) return;
  operationMessageFilled = null;
  setFormText('', '');
  updateCharCount();
  updateCommitBtn();
}

// The settings' identity for new commits: trimmed, empty as null.
function commitIdentity() {
  try {
    const raw = localStorage.getItem('ruvo-settings');
    const settings = raw ? JSON.parse(raw) : null;
    const pick = (value) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);
    return settings && typeof settings === 'object'
      ? { name: pick(settings.gitName), email: pick(settings.gitEmail) } : { name: null, email: null };
  } catch (err) {
    console.warn('[Ruvo] settings could not be read for the commit author:', err);
    return { name: null, email: null };
  }
}

function signingChoice() {
  const select = field('commit-signing-mode');
  const mode = select ? select.value : 'default';
  return mode === 'sign' ? true : mode === 'unsigned' ? false : null;
}

async function doCommit() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  const message = formMessage();
  const amend = amendChecked();
  const signCommit = signingChoice();
  const signoffBox = field('commit-signoff');
  const signoff = Boolean(signoffBox && signoffBox.checked);
  if (message === '') {
    toast('Please enter a commit message', true);
    return;
  }
  if (S.staged.length === 0 && !amend) {
    toast('No staged files to commit', true);
    return;
  }
  progress(amend ? 'Amending...' : 'Committing...');
  const identity = amend ? { name: null, email: null } : commitIdentity();
  try {
    const hash = await invoke('commit', {
      message, authorName: identity.name, authorEmail: identity.email, amend, signCommit, signoff, expectedRepo: repo,
    });
    if (S.repo !== repo) return;
    setFormText('', '');
    const box = field('amend-cb');
    if (box) box.checked = false;
    amendDraft = null;
    updateCharCount();
    // The notice shows at once; the strip would hide it until the views have reloaded.
    hideProgress();
    toast((amend ? 'Amended: ' : 'Committed: ') + String(hash || '').slice(0, 7));
    await refreshAfterGitMutation(repo, 'Commit');
  } catch (err) {
    if (S.repo !== repo) return;
    const text = errorText(err);
    failWith((amend ? 'Amend failed: ' : 'Commit failed: ') + text);
    // Without a name or e-mail Git cannot record the commit: the identity form opens, and the message stays in
    // the form for the next try.
    if (MISSING_IDENTITY.test(text)) openIdentitySettings();
    await refreshAfterFailedGitOperation(repo, amend ? 'Amend' : 'Commit');
  } finally {
    if (S.repo === repo) {
      hideProgress();
      updateCommitBtn();
    }
  }
}

// ---------------------------------------------------------------------------
// The prompt for a generated message

const FILE_CATEGORIES = [
  ['Source code', /\.(js|ts|jsx|tsx|py|rs|go|java|rb|php)$|^src\/|^lib\/|^app\//i],
  ['Tests', /\.(test|spec)\.|^tests\/|^__tests__\/|^e2e\/|\.test\.|[/]test[/]/i],
  ['Config', /\.(json|yaml|yml|toml|ini|conf|config)$|package\.json|tsconfig|eslint|prettier/i],
  ['Documentation', /\.(md|txt|rst)$|^docs\/|^README|CHANGELOG|LICENSE/i],
  ['Styles', /\.(css|scss|sass|less|styl)$|style/i],
  ['Assets', /\.(png|jpg|jpeg|gif|svg|ico|woff|woff2|ttf|eot)$|^assets\/|^public\//i],
];

const CODE_PATTERNS = {
  functions: /\b(function|def|fn|const|let|var)\s+\w+\s*\(/,
  classes: /\b(class|interface|type|struct|enum)\s+\w+/,
  components: /\b(component|Component|React\.createClass|Vue\.component)/i,
  imports: /^(import|from|require|use|using)\s/,
  endpoints: /\b(router\.(get|post|put|delete|patch)|@Get|@Post|app\.(get|post))/i,
  removedFunctions: /\b(function|def|fn)\s+\w+/,
};

function changeLabel(status) {
  if (status === 'added') return 'ADDED';
  if (status === 'deleted') return 'DELETED';
  if (status === 'renamed') return 'RENAMED';
  return 'MODIFIED';
}

// The file's hunks in unified-diff form; a line's own terminator is dropped before joining.
function unifiedDiffText(file) {
  const out = [];
  for (const hunk of Array.isArray(file.hunks) ? file.hunks : []) {
    out.push(hunk && typeof hunk.header === 'string' ? stripLineEnd(hunk.header) : '');
    for (const line of hunk && Array.isArray(hunk.lines) ? hunk.lines : []) {
      const sign = line.line_type === 'add' ? '+' : line.line_type === 'del' ? '-' : ' ';
      out.push(sign + stripLineEnd(line.content));
    }
  }
  return out.join('\n');
}

function fileFacts(file) {
  const path = String(file.path);
  const diff = unifiedDiffText(file);
  const lines = diff === '' ? [] : diff.split('\n');
  const added = lines.filter((l) => l.startsWith('+') && !l.startsWith('+++')).map((l) => l.slice(1));
  const removed = lines.filter((l) => l.startsWith('-') && !l.startsWith('---')).map((l) => l.slice(1));
  const count = (list, re) => list.filter((l) => re.test(l)).length;
  return {
    path,
    status: file.status,
    label: changeLabel(file.status),
    diff,
    functions: count(added, CODE_PATTERNS.functions),
    classes: count(added, CODE_PATTERNS.classes),
    components: count(added, CODE_PATTERNS.components),
    imports: count(added, CODE_PATTERNS.imports),
    endpoints: count(added, CODE_PATTERNS.endpoints),
    removedFunctions: count(removed, CODE_PATTERNS.removedFunctions),
  };
}

function keyChanges(f) {
  const parts = [];
  if (f.functions > 0) parts.push(f.functions + ' new function(s)');
  if (f.classes > 0) parts.push(f.classes + ' new class(es)');
  if (f.components > 0) parts.push(f.components + ' new component(s)');
  if (f.endpoints > 0) parts.push(f.endpoints + ' API endpoint(s)');
  if (f.removedFunctions > 0) parts.push('removed ' + f.removedFunctions + ' function(s)');
  return parts.length > 0 ? parts.join(', ') : 'various modifications';
}

const PROMPT_INSTRUCTIONS = [
  '## ANALYSIS INSTRUCTIONS',
  '',
  '1. **Understand the Intent**',
  '   - What is the primary purpose of these changes?',
  '   - Is this a new feature, a bug fix, a refactoring, a performance improvement or documentation?',
  '   - Do the changes contain independent pieces of work?',
  '',
  '2. **Determine Commit Type**',
  '   - feat: a new feature for the user',
  '   - fix: a bug fix',
  '   - refactor: a code change that neither fixes a bug nor adds a feature',
  '   - perf: a change that improves performance',
  '   - test: adding or correcting tests',
  '   - docs: documentation only',
  '   - chore: build process, tooling, dependencies or other maintenance',
  '   - style: formatting and white space, no change in meaning',
  '',
  '3. **Scope Selection**',
  '   - Choose a scope from the main component or area touched (e.g. auth, api, ui, db, config, tests).',
  '',
  '4. **Summary Line Rules**',
  '   - At most 72 characters',
  '   - Imperative mood ("add", not "added" or "adds")',
  '   - No period at the end',
  '   - Specific about what changed',
  '',
  '5. **Extended Description**',
  '   - Explain why the change was made',
  '   - Mention breaking changes, related issues and side effects',
  '',
  '6. **Split Detection**',
  '   - Changes that touch unrelated areas',
  '   - Features mixed with bug fixes',
  '   - Logic changes mixed with formatting',
];

const PROMPT_RESPONSE_FORMAT = [
  '## RESPONSE FORMAT',
  '',
  'Return ONLY one valid JSON object. Do not wrap it in a code block and write nothing before or after it. Use this structure:',
  '{',
  '  "summary": "type(scope): description",',
  '  "description": "Extended description, or an empty string",',
  '  "type": "feat|fix|refactor|perf|test|docs|chore|style",',
  '  "scope": "scope",',
  '  "breaking": false,',
  '  "shouldSplit": false,',
  '  "splitReason": "",',
  '  "suggestions": [',
  '    { "files": ["path"], "summary": "type(scope): description", "description": "", "type": "feat" }',
  '  ]',
  '}',
  '',
  'Guidelines:',
  '- Set shouldSplit to true only for truly unrelated changes; style and script changes that work together are not split.',
  '- Leave description empty when the summary says it all.',
  '- Set breaking to true only for backward-incompatible changes.',
];

// The prompt for a commit message from the staged file diffs.
function buildCommitPrompt(files) {
  const facts = (Array.isArray(files) ? files : []).filter((f) => f && typeof f === 'object').map(fileFacts);
  const byStatus = (s) => facts.filter((f) => f.status === s).length;
  const total = (key) => facts.reduce((sum, f) => sum + f[key], 0);
  const out = [
    'You are an expert Git commit message generator. Analyze the following staged changes thoroughly and generate a high-quality commit message.',
    '',
    '## CHANGE OVERVIEW',
    '**Files Changed:** ' + facts.length,
    '- Added: ' + byStatus('added'),
    '- Modified: ' + byStatus('modified'),
    '- Deleted: ' + byStatus('deleted'),
    '- Renamed: ' + byStatus('renamed'),
    '',
    '**File Categories:**',
  ];
  for (const [label, re] of FILE_CATEGORIES) {
    const paths = facts.filter((f) => re.test(f.path)).map((f) => f.path);
    if (paths.length > 0) out.push('- ' + label + ': ' + paths.join(', '));
  }
  out.push('', '**Code Patterns Detected:**');
  const patterns = [
    ['functions', ' new function(s) added'], ['classes', ' new class/interface(s) added'],
    ['components', ' new component(s) added'], ['endpoints', ' new API endpoint(s)'],
    ['imports', ' new import(s)'], ['removedFunctions', ' function(s) removed'],
  ];
  for (const [key, text] of patterns) if (total(key) > 0) out.push('- ' + total(key) + text);
  if (byStatus('deleted') > 0) out.push('- Files have been deleted');
  if (byStatus('renamed') > 0) out.push('- Files have been renamed/moved');
  out.push('', '## DETAILED CHANGES', '');
  facts.slice(0, PROMPT_FILE_LIMIT).forEach((f, i) => {
    if (i > 0) out.push('', '---', '');
    out.push('FILE: ' + f.path + ' (' + f.label + ')', 'KEY CHANGES: ' + keyChanges(f), '```diff',
      f.diff.slice(0, PROMPT_DIFF_LIMIT));
    if (f.diff.length > PROMPT_DIFF_LIMIT) out.push('... (truncated)');
    out.push('```');
  });
  if (facts.length > PROMPT_FILE_LIMIT) out.push('... and ' + (facts.length - PROMPT_FILE_LIMIT) + ' more files');
  out.push('', ...PROMPT_INSTRUCTIONS, '', ...PROMPT_RESPONSE_FORMAT);
  return out.join('\n');
}

// ---------------------------------------------------------------------------
// Reading the model's answer

function proseAnswer(text) {
  const lines = text.trim().split('\n').filter((l) => l.trim() !== '');
  const prefixed = lines.find((l) => CONVENTIONAL_PREFIX.test(l.trim()));
  let summary;
  if (prefixed) summary = prefixed.trim();
  else {
    const cleaned = lines.length > 0 ? lines[0].replace(/^[\s\-*#`]+/, '').slice(0, SUMMARY_LIMIT) : '';
    summary = cleaned !== '' ? cleaned : 'Update files';
  }
  return {
    summary,
    description: lines.slice(1).join('\n').trim(),
    type: 'chore',
    scope: '',
    breaking: false,
    shouldSplit: false,
    suggestions: [],
  };
}

// The message record from the model's answer: its JSON object, else a best effort from the prose.
function parseCommitMessageResponse(content) {
  const text = typeof content === 'string' ? content : '';
  const fenced = /```(?:json)?([\s\S]*?)```/.exec(text);
  const body = fenced ? fenced[1].trim() : text;
  const open = body.indexOf('{');
  const close = body.lastIndexOf('}');
  if (open >= 0 && close > open) {
    try {
      const value = JSON.parse(body.slice(open, close + 1));
      if (value && typeof value === 'object' && !Array.isArray(value)) return value;
      console.warn('[Ruvo] the generated message is not a JSON object');
    } catch (err) {
      console.warn('[Ruvo] the generated message is not valid JSON:', err);
    }
  }
  return proseAnswer(text);
}

function splitSuggestions(result) {
  return result.suggestions.map((s, i) => {
    const item = s && typeof s === 'object' ? s : {};
    const files = Array.isArray(item.files) && item.files.length > 0 ? item.files.join(', ') : 'various files';
    let text = '[' + (i + 1) + '] ' + (item.summary ?? '') + '\n   Files: ' + files;
    if (hasValue(item.description)) text += '\n   ' + item.description;
    return text;
  }).join('\n\n');
}

function fillGeneratedMessage(result, model) {
  const summary = field('commit-summary');
  const desc = field('commit-desc');
  if (summary) summary.value = String(result.summary);
  updateCharCount();
  updateCommitBtn();
  let description = typeof result.description === 'string' ? result.description : '';
  const split = result.shouldSplit === true && Array.isArray(result.suggestions) && result.suggestions.length > 0;
  const label = hasValue(model) ? ' (' + model + ')' : '';
  if (split) {
    let block = '⚠️ AI recommends splitting into ' + result.suggestions.length + ' commits:\n\n' + splitSuggestions(result);
    if (hasValue(result.splitReason)) block = '💡 Why split: ' + result.splitReason + '\n\n' + block;
    description = description !== '' ? description + '\n\n' + block : block;
    toast('AI suggests splitting these changes' + label);
  } else {
    toast('Commit message generated' + label);
  }
  if (description !== '' && desc) desc.value = description;
  if (summary) {
    summary.focus();
    summary.select();
  }
}

function generateErrorMessage(err) {
  const lower = errorText(err).toLowerCase();
  if (lower.includes('failed to verify model') || lower.includes('ollama')) {
    return 'Ollama is not running. Please start it first: ollama serve';
  }
  if (['connection refused', 'not connected', 'python brain', 'port 9846'].some((w) => lower.includes(w))) {
    return 'AI backend not available. Please start the Python server: ./scripts/dev.sh';
  }
  const own = err && typeof err === 'object' && typeof err.message === 'string' && err.message !== '' ? err.message : lower;
  return 'Failed to generate commit message: ' + own;
}

async function generateCommitMessage() {
  const repo = S.repo;
  if (!repo) {
    toast('Open a repository first', true);
    return;
  }
  if (S.staged.length === 0) {
    toast('No staged changes to analyze', true);
    return;
  }
  const button = field('btn-generate-msg');
  if (generating) return;
  generating = true;
  if (button) button.classList.add('generating');
  updateGenerateBtnVisibility();
  progress('Analyzing changes with AI...');
  try {
    const files = await invoke('get_working_diff', { staged: true, expectedRepo: repo });
    if (S.repo !== repo) return;
    if (!Array.isArray(files) || files.length === 0) {
      toast('No changes to analyze', true);
      return;
    }
    const reply = await invoke('complete_chat', { message: buildCommitPrompt(files) });
    if (S.repo !== repo) return;
    const answer = reply && typeof reply === 'object' ? reply : {};
    const result = parseCommitMessageResponse(typeof answer.content === 'string' ? answer.content : '');
    if (hasValue(result.summary)) fillGeneratedMessage(result, answer.model_id);
    else toast('Could not generate commit message', true);
  } catch (err) {
    if (S.repo === repo) toast(generateErrorMessage(err), true);
    // The backend may have gone: look again, so the status line and Generate follow at once.
    checkAIStatus();
  } finally {
    generating = false;
    if (button) button.classList.remove('generating');
    if (S.repo === repo) hideProgress();
    updateGenerateBtnVisibility();
  }
}

registerAction('updateCharCount', updateCharCount);
registerAction('updateCommitBtn', updateCommitBtn);
registerAction('syncCommitFormWithOperation', syncCommitFormWithOperation);
registerAction('followOwnRebase', followOwnRebase);
registerAction('editedOperationMessage', editedOperationMessage);
registerAction('clearCommittedOperationMessage', clearCommittedOperationMessage);
registerAction('updateGenerateBtnVisibility', updateGenerateBtnVisibility);
registerAction('onCommitSummaryInput', onCommitSummaryInput);
registerAction('checkAIStatus', checkAIStatus);
registerAction('onAmendToggle', onAmendToggle);
registerAction('refreshAmendAvailability', refreshAmendAvailability);
registerAction('doCommit', doCommit);
registerAction('generateCommitMessage', generateCommitMessage);
