/*
 * file-search.js: the Search in Files dialog.
 *
 * The dialog is bound to the repository it was opened for and searches only that
 * one. Typing searches 300 ms after the last change; at most one search is in
 * flight, and changes made meanwhile collapse into one follow-up search when it
 * ends. A reply is shown only while its request is the newest, the repository is
 * unchanged and the fields still hold what was sent.
 */
/* exported openFileSearch, scheduleFileSearch, runFileSearch */
'use strict';

const FILE_SEARCH_DELAY_MS = 300;
const FILE_SEARCH_SHOWN_UNITS = 600;
const FILE_SEARCH_EMPTY_QUERY = 'Enter text to search the current repository.';
const FILE_SEARCH_INCOMPLETE = 'The search was incomplete or a limit was reached; refine the query or suffix';

let fileSearchRepo = null;
let fileSearchDebounce = null;
let fileSearchRunning = false;
let fileSearchQueued = false;

function fileSearchCheckbox(id) {
  const box = document.getElementById(id);
  return Boolean(box) && box.checked === true;
}

// What the fields ask for now (query and suffix trimmed).
function fileSearchInputs() {
  return {
    query: val('file-search-query'),
    suffix: val('file-search-pattern'),
    caseSensitive: fileSearchCheckbox('file-search-case-sensitive'),
    includeIgnored: fileSearchCheckbox('file-search-include-ignored'),
  };
}

function sameFileSearchInputs(a, b) {
  return a.query === b.query && a.suffix === b.suffix && a.caseSensitive === b.caseSensitive &&
    a.includeIgnored === b.includeIgnored;
}

function cancelFileSearchTimer() {
  if (fileSearchDebounce !== null) clearTimeout(fileSearchDebounce);
  fileSearchDebounce = null;
}

function clearFileSearchResults() {
  const results = document.getElementById('file-search-results');
  if (results) results.replaceChildren();
}

function hideFileSearchSelection() {
  const selection = document.getElementById('file-search-selection');
  if (!selection) return;
  selection.textContent = '';
  selection.classList.add('hidden');
}

function fileSearchDialogOpen() {
  const dialog = document.getElementById('modal-file-search');
  return Boolean(dialog) && dialog.classList.contains('open');
}

// Opens the dialog for the open repository with empty fields.
function openFileSearch() {
  if (!S.repo) {
    toast('Open a repository before searching its files', true);
    return;
  }
  fileSearchRepo = S.repo;
  nextRequestNumber('file-search');
  fileSearchQueued = false;
  cancelFileSearchTimer();
  for (const id of ['file-search-query', 'file-search-pattern']) {
    const field = document.getElementById(id);
    if (field) field.value = '';
  }
  for (const id of ['file-search-case-sensitive', 'file-search-include-ignored']) {
    const box = document.getElementById(id);
    if (box) box.checked = false;
  }
  clearFileSearchResults();
  hideFileSearchSelection();
  set('file-search-status', 'Searching ' + fileSearchRepo + ' · enter text to find');
  showModal('modal-file-search');
}

// Any change of a field or check box: search 300 ms after the last one.
function scheduleFileSearch() {
  cancelFileSearchTimer();
  const sequence = nextRequestNumber('file-search');
  if (!val('file-search-query')) {
    clearFileSearchResults();
    hideFileSearchSelection();
    set('file-search-status', FILE_SEARCH_EMPTY_QUERY);
    return;
  }
  fileSearchDebounce = setTimeout(() => {
    fileSearchDebounce = null;
    runFileSearch(sequence);
  }, FILE_SEARCH_DELAY_MS);
}

// Enter in the query field and the Search button: search at once.
function searchFilesNow() {
  cancelFileSearchTimer();
  runFileSearch(nextRequestNumber('file-search'));
}

function fileSearchResultStatus(count, truncated) {
  if (count === 0) {
    return truncated ? 'No matches found in the scanned portion. ' + FILE_SEARCH_INCOMPLETE + '.' : 'No matching lines found.';
  }
  if (truncated) return 'Showing ' + count + ' matches. ' + FILE_SEARCH_INCOMPLETE + ' for additional results.';
  return count + ' matching line' + (count === 1 ? '' : 's');
}

function shownFileSearchLine(text) {
  return text.length > FILE_SEARCH_SHOWN_UNITS ? text.slice(0, FILE_SEARCH_SHOWN_UNITS) + '…' : text;
}

function fileSearchResultButton(row) {
  const filePath = typeof row.file_path === 'string' ? row.file_path : '';
  const line = Number.isSafeInteger(row.line_number) ? row.line_number : 1;
  const text = typeof row.content === 'string' ? row.content : '';
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'file-search-result';
  button.setAttribute('role', 'option');
  button.setAttribute('aria-selected', 'false');
  const location = document.createElement('span');
  location.className = 'file-search-location';
  location.textContent = filePath + ':' + line;
  const shown = document.createElement('span');
  shown.className = 'file-search-line';
  shown.textContent = shownFileSearchLine(text);
  button.append(location, shown);
  button.addEventListener('click', () => chooseFileSearchResult(button, filePath, line, text));
  return button;
}

// A result click: select it, show its whole line and preview the file from there.
function chooseFileSearchResult(button, filePath, line, text) {
  if (fileSearchRepo !== S.repo) return;
  const results = document.getElementById('file-search-results');
  if (results) {
    for (const other of results.querySelectorAll('.file-search-result')) {
      other.setAttribute('aria-selected', 'false');
      other.classList.remove('selected');
    }
  }
  button.setAttribute('aria-selected', 'true');
  button.classList.add('selected');
  const selection = document.getElementById('file-search-selection');
  if (selection) {
    selection.textContent = filePath + ':' + line + '\n' + text;
    selection.classList.remove('hidden');
  }
  previewRepositoryFile(filePath, line);
}

async function runFileSearch(sequence) {
  if (fileSearchRunning) {
    fileSearchQueued = true;
    return;
  }
  const sent = fileSearchInputs();
  if (fileSearchRepo !== S.repo) {
    set('file-search-status', 'The active repository changed. Close this dialog and open it again.');
    clearFileSearchResults();
    hideFileSearchSelection();
    return;
  }
  if (!sent.query) {
    set('file-search-status', FILE_SEARCH_EMPTY_QUERY);
    clearFileSearchResults();
    return;
  }
  const repository = fileSearchRepo;
  clearFileSearchResults();
  hideFileSearchSelection();
  set('file-search-status', 'Searching repository files…');
  fileSearchRunning = true;
  const current = () => isLatestRequest('file-search', sequence) && S.repo === repository &&
    fileSearchRepo === repository && sameFileSearchInputs(sent, fileSearchInputs());
  try {
    const reply = await invoke('search_files', {
      query: sent.query,
      filePattern: sent.suffix === '' ? null : sent.suffix,
      caseSensitive: sent.caseSensitive,
      includeIgnored: sent.includeIgnored,
      expectedRepo: repository,
    });
    if (!current()) return;
    const found = reply && typeof reply === 'object' ? reply : {};
    const rows = Array.isArray(found.results) ? found.results.filter((r) => r && typeof r === 'object') : [];
    set('file-search-status', fileSearchResultStatus(rows.length, found.truncated === true));
    const results = document.getElementById('file-search-results');
    if (results) results.replaceChildren(...rows.map(fileSearchResultButton));
  } catch (err) {
    if (current()) set('file-search-status', 'Search failed: ' + errorText(err));
  } finally {
    fileSearchRunning = false;
    if (fileSearchQueued) {
      fileSearchQueued = false;
      if (fileSearchDialogOpen() && fileSearchRepo === S.repo) {
        runFileSearch(nextRequestNumber('file-search'));
      }
    }
  }
}

function setupFileSearch() {
  for (const id of ['file-search-query', 'file-search-pattern']) {
    const field = document.getElementById(id);
    if (field) field.addEventListener('input', () => scheduleFileSearch());
  }
  for (const id of ['file-search-case-sensitive', 'file-search-include-ignored']) {
    const box = document.getElementById(id);
    if (box) box.addEventListener('change', () => scheduleFileSearch());
  }
  const query = document.getElementById('file-search-query');
  if (query) {
    query.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      searchFilesNow();
    });
  }
  const button = document.getElementById('btn-run-file-search');
  if (button) button.addEventListener('click', () => searchFilesNow());
}

registerAction('openFileSearch', openFileSearch);
document.addEventListener('DOMContentLoaded', () => setupFileSearch());
