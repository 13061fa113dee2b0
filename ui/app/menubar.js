/*
 * menubar.js: the title bar's menus (File, Edit, View, Help), the toolbar's Actions
 * menu and commit-search button, the account sign-in with a device code, plan and
 * usage, account sign-out, the update check, verified download, heartbeat and the
 * daily background update check, and Help → About.
 *
 * Items whose feature lives in a later script run a named action (runAction), which
 * does nothing until that script registers it.
 */
/* exported setupMenubar, startCustomerSignIn, notifyUpdates, showAccountPlan, signOutCustomer */
'use strict';

// Where the Help menu and the plan dialog send the user.
const DOCS_URL = 'https://ruvo.example/docs/vevudo/';
const SUPPORT_EMAIL = 'support@ruvo.example';

const UPDATE_NOTIFICATIONS_KEY = 'ruvo-update-notifications';
const UPDATE_CHECKED_KEY = 'ruvo-update-checked';
const UPDATE_TIMER_MS = 3600000;
const UPDATE_GATE_MS = 86400000;
const DEFAULT_SIGN_IN_INTERVAL_S = 5;

let menubarSetUp = false;
let customerSignInRunning = false;

function readStored(key) {
  try {
    return localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function writeStored(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (err) {
    console.warn('[Ruvo] could not store', key, err);
  }
}

// ---------------------------------------------------------------------------
// Opening and closing

function closeMenus() {
  for (const menu of document.querySelectorAll('#menubar .menu.open')) menu.classList.remove('open');
}

function closeActionsMenu() {
  const dropdown = document.getElementById('actions-dropdown');
  if (dropdown) dropdown.classList.remove('open');
}

function anyMenuOpen() {
  return document.querySelector('#menubar .menu.open') !== null;
}

function bindMenuTitles() {
  for (const menu of document.querySelectorAll('#menubar .menu')) {
    const title = menu.querySelector('.menu-title');
    if (!title) continue;
    title.setAttribute('aria-haspopup', 'menu');
    title.addEventListener('click', (event) => {
      event.stopPropagation();
      const wasOpen = menu.classList.contains('open');
      closeMenus();
      closeActionsMenu();
      if (!wasOpen) menu.classList.add('open');
    });
    title.addEventListener('mouseenter', () => {
      if (anyMenuOpen() && !menu.classList.contains('open')) {
        closeMenus();
        menu.classList.add('open');
      }
    });
  }
}

// Binds a menu item: the menus close first, then the item's action runs.
function bindItem(id, action, close) {
  const item = document.getElementById(id);
  if (!item) {
    console.warn('[Ruvo] element not found:', id);
    return;
  }
  item.addEventListener('click', (event) => {
    event.stopPropagation();
    close();
    action();
  });
}

// ---------------------------------------------------------------------------
// Set-up

const MENU_ITEMS = {
  'menu-new-tab': () => runAction('openNewRepoTab'),
  'menu-open-repo': () => openRepoViaPicker(),
  'menu-clone-repo': () => showModal('modal-clone'),
  'menu-init-repo': () => showModal('modal-init'),
  'menu-settings': () => showModal('modal-settings'),
  'menu-quit': () => closeShellWindow(),
  'menu-new-branch': () => runAction('showBranchModal'),
  'menu-new-tag': () => runAction('handleTag'),
  'menu-stash': () => runAction('handleStash'),
  'menu-pop': () => runAction('stashPop'),
  'menu-toggle-sidebar': () => toggleSidebar(),
  'menu-toggle-terminal': () => toggleTerminal(),
  'menu-toggle-ai': () => toggleAI(),
  'menu-refresh': () => runAction('loadCommits'),
  'menu-docs': () => openExternalUrl(DOCS_URL),
  'menu-ruvo-sign-in': () => startCustomerSignIn(),
  'menu-ruvo-sign-out': () => signOutCustomer(),
  'menu-ruvo-account': () => showAccountPlan(),
  'menu-auto-updates': () => toggleUpdateNotifications(),
  'menu-updates': () => checkForUpdates(),
  'menu-download-update': () => downloadVerifiedUpdate(),
  'menu-update-heartbeat': () => sendUpdateHeartbeat(),
  'menu-about': () => showAbout(),
};

const ACTION_ITEMS = {
  'act-new-branch': MENU_ITEMS['menu-new-branch'],
  'act-new-tag': MENU_ITEMS['menu-new-tag'],
  'act-stash': MENU_ITEMS['menu-stash'],
  'act-pop': MENU_ITEMS['menu-pop'],
  'act-refresh': MENU_ITEMS['menu-refresh'],
};

function setupMenubar() {
  if (menubarSetUp) return;
  menubarSetUp = true;
  bindMenuTitles();
  for (const [id, action] of Object.entries(MENU_ITEMS)) bindItem(id, action, closeMenus);
  for (const [id, action] of Object.entries(ACTION_ITEMS)) bindItem(id, action, closeActionsMenu);

  const actionsButton = document.getElementById('btn-actions');
  if (actionsButton) {
    actionsButton.addEventListener('click', (event) => {
      event.stopPropagation();
      closeMenus();
      document.getElementById('actions-dropdown').classList.toggle('open');
    });
  }
  // "Repository Details" is bound with the other toolbar controls; it closes the menu too.
  const details = document.getElementById('act-repo-details');
  if (details) details.addEventListener('click', closeActionsMenu);

  const search = document.getElementById('btn-search');
  if (search) {
    search.addEventListener('click', () => {
      runAction('setMainView', 'graph');
      const field = document.getElementById('history-search');
      if (field) field.focus();
    });
  }

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !target.closest('#menubar')) closeMenus();
    if (!target || !target.closest('#actions-dropdown')) closeActionsMenu();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      closeMenus();
      closeActionsMenu();
    }
  });

  labelUpdateNotificationsItem();
  notifyUpdates();
  setInterval(notifyUpdates, UPDATE_TIMER_MS);
}

// ---------------------------------------------------------------------------
// Dialogs made on demand (the native <dialog> element)

function makeDialog(label, heading) {
  const dialog = document.createElement('dialog');
  dialog.className = 'ruvo-dialog';
  dialog.setAttribute('aria-label', label);
  const title = document.createElement('h2');
  title.className = 'ruvo-dialog-title';
  title.textContent = heading;
  dialog.appendChild(title);
  return dialog;
}

function dialogActions(dialog, ...buttons) {
  const row = document.createElement('div');
  row.className = 'ruvo-dialog-actions';
  row.append(...buttons);
  dialog.appendChild(row);
}

// ---------------------------------------------------------------------------
// Account sign-in with a device code

function showSignInDialog(start, flow) {
  const dialog = makeDialog('Sign in or create a RUVO account', 'Connect to RUVO');
  const text = document.createElement('p');
  text.className = 'ruvo-dialog-text';
  const code = document.createElement('strong');
  code.className = 'ruvo-device-code';
  code.textContent = String(start.user_code ?? '');
  text.append('Sign in or create your account in the browser, then enter code ', code,
    '. Only approve if this code matches.');
  dialog.appendChild(text);
  dialogActions(dialog,
    makeButton('Cancel', 'btn btn-ghost', () => flow.cancel(), { bubbles: true }),
    makeButton('Open sign-in page', 'btn btn-primary', () => openExternalUrl(start.verification_uri), { bubbles: true }));
  // Escape cancels like the button.
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    flow.cancel();
  });
  document.body.appendChild(dialog);
  dialog.showModal();
  return dialog;
}

function positiveSeconds(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

async function startCustomerSignIn() {
  if (customerSignInRunning) return;
  customerSignInRunning = true;
  let wake = null;
  const flow = {
    cancelled: false,
    dialog: null,
    cancel() {
      if (flow.cancelled) return;
      flow.cancelled = true;
      rawInvoke('cancel_customer_sign_in').catch(() => {});
      if (flow.dialog) flow.dialog.remove();
      if (wake) wake();
    },
  };
  // Waits `seconds`, or less when the flow is cancelled meanwhile.
  const pause = (seconds) => new Promise((resolve) => {
    const timer = setTimeout(() => { wake = null; resolve(); }, seconds * 1000);
    wake = () => { clearTimeout(timer); wake = null; resolve(); };
  });
  try {
    const start = await invoke('start_customer_sign_in');
    if (flow.cancelled) return;
    const details = start && typeof start === 'object' ? start : {};
    flow.dialog = showSignInDialog(details, flow);
    openExternalUrl(details.verification_uri);
    const interval = positiveSeconds(details.interval, DEFAULT_SIGN_IN_INTERVAL_S);
    const deadline = Date.now() + (Number(details.expires_in) || 0) * 1000;
    while (!flow.cancelled && Date.now() < deadline) {
      await pause(interval);
      if (flow.cancelled) return;
      const signedIn = await invoke('poll_customer_sign_in');
      if (flow.cancelled) return;
      if (signedIn === true) {
        toast('Signed in to RUVO AI');
        runAction('checkAIStatus');
        return;
      }
    }
    if (!flow.cancelled) toast('Sign-in expired. Try again.', true);
  } catch (err) {
    if (!flow.cancelled) toast(errorText(err), true);
  } finally {
    rawInvoke('cancel_customer_sign_in').catch(() => {});
    if (flow.dialog) flow.dialog.remove();
    customerSignInRunning = false;
  }
}

// ---------------------------------------------------------------------------
// Plan and usage, sign-out

function planText(account) {
  const a = account && typeof account === 'object' ? account : {};
  if (a.unlimited === true) {
    return 'Public beta: the chat and the Agent have no request limit while the beta lasts.';
  }
  const expires = Number(a.expires_at);
  const until = Number.isFinite(expires) && expires > 0 ? new Date(expires * 1000).toLocaleDateString() : 'unknown';
  return (a.plan || 'Free') + ' plan (' + (a.status || 'unknown') + '): ' + (Number(a.requests_used) || 0) +
    ' of ' + (Number(a.monthly_requests) || 0) + ' requests used this ' + (a.period || 'month') +
    '. Valid until ' + until + '.';
}

async function showAccountPlan() {
  let account;
  try {
    account = await invoke('customer_account_status');
  } catch (err) {
    toast(errorText(err), true);
    return;
  }
  const dialog = makeDialog('RUVO plan and usage', 'Your RUVO plan');
  const text = document.createElement('p');
  text.className = 'ruvo-dialog-text';
  text.textContent = planText(account);
  dialog.appendChild(text);
  dialogActions(dialog,
    makeButton('Manage plan with support', 'btn btn-ghost', () => {
      // The one non-HTTPS address the page opens: a new e-mail in the mail application.
      shellOpen('mailto:' + SUPPORT_EMAIL + '?subject=' + encodeURIComponent('RUVO plan')).catch((err) => {
        toast('Could not open link: ' + errorText(err), true);
      });
    }, { bubbles: true }),
    makeButton('Close', 'btn btn-primary', () => dialog.close(), { bubbles: true }));
  dialog.addEventListener('close', () => dialog.remove());
  document.body.appendChild(dialog);
  dialog.showModal();
}

async function signOutCustomer() {
  setAiAvailable(false);
  // A status check still running answers for the session being ended.
  nextRequestNumber('ai-status');
  try {
    await invoke('sign_out_customer');
  } catch (err) {
    toast(errorText(err), true);
    return;
  }
  runAction('clearAIConversations');
  runAction('checkAIStatus');
  toast('Signed out of RUVO on this device');
}

// ---------------------------------------------------------------------------
// About

function dialogText(text) {
  const p = document.createElement('p');
  p.className = 'ruvo-dialog-text';
  p.textContent = text;
  return p;
}

async function showAbout() {
  let info;
  try {
    info = await invoke('get_app_info');
  } catch (err) {
    toast(errorText(err), true);
    return;
  }
  const a = info && typeof info === 'object' ? info : {};
  const dialog = makeDialog('About Ruvo', 'About ' + (typeof a.name === 'string' && a.name ? a.name : 'Ruvo'));
  dialog.append(dialogText('Version ' + String(a.version ?? 'unknown')), dialogText('Build ' + String(a.build ?? 'unknown')));
  dialogActions(dialog, makeButton('Close', 'btn btn-primary', () => dialog.close(), { bubbles: true }));
  dialog.addEventListener('close', () => dialog.remove());
  document.body.appendChild(dialog);
  dialog.showModal();
}

// ---------------------------------------------------------------------------
// Updates

function updateNotificationsOn() {
  return readStored(UPDATE_NOTIFICATIONS_KEY) === 'yes';
}

function labelUpdateNotificationsItem() {
  const item = document.getElementById('menu-auto-updates');
  const label = item && item.querySelector('span');
  if (label) label.textContent = updateNotificationsOn() ? 'Disable update notifications' : 'Enable update notifications';
}

// The background check: at most once a day, only while the user asked for it.
async function notifyUpdates() {
  if (!updateNotificationsOn()) return;
  const last = Number(readStored(UPDATE_CHECKED_KEY)) || 0;
  const now = Date.now();
  if (now - last < UPDATE_GATE_MS) return;
  // Stored first, so a failed check counts as a check too.
  writeStored(UPDATE_CHECKED_KEY, String(now));
  try {
    const result = await invoke('check_release_update');
    if (result && result.update_available === true) {
      toast('Verified update ' + result.latest_version + ' available. Help → Download verified update.');
    }
  } catch (err) {
    debugLog('background update check failed:', errorText(err));
  }
}

function toggleUpdateNotifications() {
  const wasOn = updateNotificationsOn();
  writeStored(UPDATE_NOTIFICATIONS_KEY, wasOn ? 'no' : 'yes');
  labelUpdateNotificationsItem();
  toast(wasOn ? 'Update notifications disabled' : 'Daily update checks enabled. No installation or telemetry is automatic.');
  notifyUpdates();
}

async function checkForUpdates() {
  try {
    const result = await invoke('check_release_update');
    toast(result && result.update_available === true
      ? 'Verified release ' + result.latest_version + ' available'
      : 'No update available');
  } catch (err) {
    toast(errorText(err), true);
  }
}

async function downloadVerifiedUpdate() {
  try {
    const saved = String(await invoke('download_release_update'));
    toast(saved);
    // The saved file's place stays in view, can be shown in its folder and copied, until the user dismisses it.
    const place = /saved to (.+)$/.exec(saved);
    stickyNotice(saved, place ? [
      ['Show in folder', () => showSavedDownload(), { stays: true }],
      ['Copy path', () => copyText(place[1], 'Path copied to clipboard')],
    ] : [], { success: true });
  } catch (err) {
    toast(errorText(err), true);
  }
}

async function showSavedDownload() {
  try {
    await shellShowSavedDownload();
  } catch (err) {
    toast(errorText(err), true);
  }
}

async function sendUpdateHeartbeat() {
  try {
    await invoke('send_update_heartbeat');
    toast('Anonymous heartbeat sent');
  } catch (err) {
    toast(errorText(err), true);
  }
}
