/*
 * auth-init.js: the sign-in overlay, the signed-in provider user in the title bar and
 * the Profile dialog, and the page start (Auth.init, then setupApp once).
 *
 * The overlay hides for good once a Git provider is signed in or the user may work
 * without one (`Auth.localMode`: "Continue with local Git", stored; or an account
 * session, for this page's lifetime only). Every failing status call counts as "not
 * signed in", so the page stays usable in local mode whatever the backend answers.
 */
/* exported Auth, setupApp, providerDisplayName, REFUSED_SIGN_IN_NOTICE */
'use strict';

const LOCAL_MODE_KEY = 'ruvo-local-mode';
const AUTH_POLL_MS = 2000;
const AUTH_POLL_LIMIT = 60;
const AUTH_WELCOME_MS = 1500;
const AI_STATUS_INTERVAL_MS = 30000;
const PROVIDER_NOT_CONFIGURED =
  'Git-provider sign-in is not configured. Continue with local Git or sign in to RUVO AI.';
const AUTH_PANELS = {
  login: 'auth-login-panel',
  loading: 'auth-loading-panel',
  success: 'auth-success-panel',
  error: 'auth-error-panel',
};
const DEFAULT_AVATAR = 'icons/status/avatar.svg';
const ACCOUNT_NAME = 'RUVO account';

function readLocalMode() {
  try {
    return localStorage.getItem(LOCAL_MODE_KEY) === 'yes';
  } catch (_) {
    return false;
  }
}

function isSignedInSession(session) {
  return Boolean(session) && (session.state === 'signed_in' || session.state === 'renewing');
}

// The avatar element shows the user's picture only for an HTTPS address; a picture that does not load gives way to
// the default avatar.
function showAvatar(id, address) {
  const el = document.getElementById(id);
  if (!el || typeof address !== 'string') return;
  let url;
  try {
    url = new URL(address);
  } catch (_) {
    return;
  }
  if (url.protocol !== 'https:') return;
  const img = document.createElement('img');
  img.alt = '';
  img.addEventListener('error', () => resetAvatar(id), { once: true });
  img.src = url.href;
  el.replaceChildren(img);
}

function resetAvatar(id) {
  const el = document.getElementById(id);
  if (!el) return;
  const img = document.createElement('img');
  img.className = 'ic';
  img.src = DEFAULT_AVATAR;
  img.alt = '';
  el.replaceChildren(img);
}

// "GitHub sign-in is not set up in this build.": the backend's own reason (which setting is missing) is for
// Diagnostics, not for the first screen.
function providerUnavailableText(entry) {
  const name = typeof entry.name === 'string' && entry.name !== '' ? entry.name : String(entry.id);
  return name + ' sign-in is not set up in this build.';
}

// The name and e-mail an account record carries (either may be missing: the plan record needs neither).
function accountIdentityOf(record) {
  const text = (value) => (typeof value === 'string' ? value.trim() : '');
  const r = record && typeof record === 'object' ? record : {};
  return { name: text(r.name), email: text(r.email) };
}

// The providers' names as they write them; another id is shown as it came.
const PROVIDER_DISPLAY_NAMES = { github: 'GitHub', gitlab: 'GitLab', bitbucket: 'Bitbucket' };
const LOCAL_NAME = 'Local Git';
// The `about` of a notice that sends the user to sign in again after the provider's host refused the sign-in.
const REFUSED_SIGN_IN_NOTICE = 'refused-sign-in';

function providerDisplayName(provider) {
  const id = String(provider || 'unknown');
  return PROVIDER_DISPLAY_NAMES[id.toLowerCase()] || id;
}

function welcomeName(user) {
  const u = user || {};
  return u.name || u.username || 'User';
}

const Auth = {
  authenticated: false,
  localMode: false,
  provider: null,
  user: null,
  checking: true,
  pollInterval: null,
  // The RUVO account session is signed in (told by the AI status check): its identity shows while no provider user
  // does.
  accountSignedIn: false,
  // The signed-in account's { name, email } from its account record; null until the record has come.
  accountIdentity: null,
  accountIdentityAsked: false,
  // The signed-in provider whose host refused its sign-in (a hosted list was answered "Authentication failed"), or
  // null: Profile then offers to sign in to it again.
  refusedProvider: null,

  async init() {
    this.localMode = readLocalMode();
    await this.checkAuth();
    try {
      const session = await invoke('customer_session_status');
      if (isSignedInSession(session)) {
        this.localMode = true;
        this.updateUI();
      }
    } catch (err) {
      debugLog('account session status unavailable:', errorText(err));
    }
    this.bindOverlay();
    this.checkOAuthCallback();
    await this.loadProviders();
  },

  async checkAuth() {
    try {
      this.takeStatus(await invoke('get_auth_status'));
    } catch (err) {
      console.warn('[Ruvo] provider sign-in status unavailable:', errorText(err));
      this.takeStatus(null);
    }
    this.checking = false;
    this.updateUI();
  },

  takeStatus(status) {
    const s = status && typeof status === 'object' ? status : {};
    const before = [this.authenticated, this.provider];
    this.authenticated = s.authenticated === true;
    this.provider = this.authenticated && typeof s.provider === 'string' ? s.provider : null;
    this.user = this.authenticated && s.user && typeof s.user === 'object' ? s.user : null;
    if (before[0] !== this.authenticated || before[1] !== this.provider) {
      this.noteRefusal(false);
      this.signInChanged();
    }
  },

  // Whether the signed-in provider's host refused the sign-in, as the hosted lists found out.
  noteRefusal(refused) {
    const provider = refused && this.authenticated ? this.provider : null;
    if (provider === this.refusedProvider) return;
    this.refusedProvider = provider;
    this.showRefusal();
  },

  showRefusal() {
    const provider = this.refusedProvider;
    const name = providerDisplayName(provider);
    document.getElementById('profile-refused')?.classList.toggle('hidden', provider === null);
    // The notice that sent the user to sign in again goes with the refusal.
    if (provider === null) dismissNotice(REFUSED_SIGN_IN_NOTICE);
    set('profile-refused-text', provider === null ? '' : name + ' refused this sign-in. Sign in again to go on.');
    const display = document.getElementById('tb-user-display');
    if (display) {
      display.classList.toggle('refused', provider !== null);
      display.title = provider === null ? 'Profile' : 'Profile: ' + name + ' refused the sign-in';
    }
  },

  // Profile's "Sign in again": the refusing provider's sign-in page, in the browser, as from the sign-in overlay.
  // The refused login is set aside meanwhile: the wait ends with the browser's sign-in, not with the refused token.
  signInAgain() {
    const provider = this.refusedProvider ?? this.provider;
    if (provider === null) return;
    this.showSignIn();
    this.startLogin(provider, { again: true });
  },

  // The hosted lists depend on who is signed in: show the new sign-in's lists (or the
  // signed-out notice) at once instead of at the next refresh.
  signInChanged() {
    if (!S.repo) return;
    runAction('loadPullRequests');
    runAction('loadIssues');
  },

  async loadProviders() {
    const buttons = document.getElementById('auth-providers').querySelectorAll('[data-provider]');
    let providers;
    try {
      providers = await invoke('get_auth_providers');
    } catch (err) {
      console.warn('[Ruvo] sign-in providers unavailable:', errorText(err));
      return;
    }
    if (!Array.isArray(providers)) return;
    // Each provider that cannot sign in here says so, and why, before anyone clicks it.
    const reasons = [];
    for (const entry of providers) {
      if (!entry || typeof entry !== 'object') continue;
      for (const button of buttons) {
        if (button.dataset.provider !== entry.id) continue;
        const off = entry.configured === false;
        button.disabled = off;
        button.title = off ? PROVIDER_NOT_CONFIGURED : '';
        if (off) {
          const reason = document.createElement('div');
          reason.id = 'auth-provider-reason-' + entry.id;
          reason.textContent = providerUnavailableText(entry);
          reasons.push(reason);
          debugLog('provider sign-in unavailable:', entry.id, entry.error_message);
          button.setAttribute('aria-describedby', reason.id);
        } else {
          button.removeAttribute('aria-describedby');
        }
      }
    }
    if (reasons.length > 0) {
      reasons.push(makeButton('Show details', 'text-btn auth-providers-details', () => this.runDiagnostics(),
        { bubbles: true }));
    }
    const note = document.getElementById('auth-providers-note');
    note.replaceChildren(...reasons);
    note.classList.toggle('hidden', reasons.length === 0);
  },

  bindOverlay() {
    for (const button of document.querySelectorAll('#auth-providers [data-provider]')) {
      button.addEventListener('click', () => this.startLogin(button.dataset.provider));
    }
    const bind = (id, handler) => {
      const el = document.getElementById(id);
      if (el) el.addEventListener('click', handler);
      else console.warn('[Ruvo] element not found:', id);
    };
    bind('auth-local-btn', () => this.continueLocal());
    bind('auth-ruvo-btn', () => {
      this.localMode = true;
      this.updateUI();
      startCustomerSignIn();
    });
    bind('auth-cancel-btn', () => {
      this.stopPolling();
      this.showPanel('login');
    });
    bind('auth-continue-btn', () => this.updateUI());
    bind('auth-retry-btn', () => this.showPanel('login'));
    bind('auth-diagnostics-btn', () => this.runDiagnostics());
  },

  continueLocal() {
    this.stopPolling();
    this.showPanel('login');
    this.localMode = true;
    try {
      localStorage.setItem(LOCAL_MODE_KEY, 'yes');
    } catch (_) {
      // Local mode still holds for this page.
    }
    this.updateUI();
  },

  updateUI() {
    const overlay = document.getElementById('auth-overlay');
    // Profile offers the sign-in a local-Git user skipped, and the sign-out once signed in.
    document.getElementById('btn-oauth-login')?.classList.toggle('hidden', this.authenticated);
    document.getElementById('btn-oauth-logout')?.classList.toggle('hidden', !this.authenticated);
    if (this.authenticated || this.localMode) {
      overlay.classList.add('hidden');
      this.updateUserDisplay();
    } else {
      overlay.classList.remove('hidden');
      this.showPanel('login');
    }
  },

  // The overlay's provider choice again, for a user who went on with local Git; its
  // "Continue with local Git" hides it as before.
  showSignIn() {
    closeModals();
    this.stopPolling();
    document.getElementById('auth-overlay').classList.remove('hidden');
    this.showPanel('login');
  },

  showPanel(name, message) {
    for (const [panel, id] of Object.entries(AUTH_PANELS)) {
      const el = document.getElementById(id);
      if (el) el.classList.toggle('hidden', panel !== name);
    }
    if (message !== undefined && name === 'success') set('auth-success-message', message);
    if (message !== undefined && name === 'error') set('auth-error-message', message);
  },

  // From the AI status check: the account's identity and items follow its session. `serviceDown` tells that the
  // account's gateway was just found not answering: its record is asked for at a later check that finds it up.
  setAccountSignedIn(signedIn, serviceDown) {
    document.getElementById('menu-ruvo-sign-in')?.classList.toggle('hidden', signedIn);
    document.getElementById('profile-ruvo-actions')?.classList.toggle('hidden', !signedIn);
    if (this.accountSignedIn !== signedIn) {
      this.accountSignedIn = signedIn;
      this.accountIdentity = null;
      this.accountIdentityAsked = false;
      // A record still on its way belongs to the session before.
      nextRequestNumber('account-identity');
      if (!this.user) {
        if (signedIn) {
          this.showAccountIdentity();
        } else {
          this.resetUserDisplay();
          this.showSignedOutIdentity();
        }
      }
    }
    if (signedIn && !serviceDown && !this.accountIdentityAsked) this.loadAccountIdentity();
  },

  // Who is signed in comes with the account record, asked once per signed-in session: an account the record does
  // not name (or that has none) stays "RUVO account".
  async loadAccountIdentity() {
    const request = nextRequestNumber('account-identity');
    this.accountIdentityAsked = true;
    let record;
    try {
      record = await invoke('customer_account_status');
    } catch (err) {
      debugLog('account record unavailable:', errorText(err));
      return;
    }
    if (!isLatestRequest('account-identity', request)) return;
    this.accountIdentity = accountIdentityOf(record);
    if (!this.user) this.showAccountIdentity();
  },

  showAccountIdentity() {
    const who = this.accountIdentity || { name: '', email: '' };
    const shown = who.name || who.email || ACCOUNT_NAME;
    set('tb-user-name', shown);
    set('oauth-display-fullname', shown);
    set('oauth-display-username', 'Connected to RUVO AI');
    set('oauth-display-email', who.name ? who.email : '');
    set('oauth-provider', 'No Git provider connected');
  },

  // Without a provider user: the RUVO account's identity, else the provider signed in without a profile, else local
  // Git; "..." only while nothing is known yet.
  showSignedOutIdentity() {
    if (this.accountSignedIn) {
      this.showAccountIdentity();
      return;
    }
    if (!this.authenticated && !this.localMode) return;
    const name = this.authenticated ? providerDisplayName(this.provider) : LOCAL_NAME;
    set('tb-user-name', name);
    set('oauth-display-fullname', name);
    set('oauth-display-username', '');
    set('oauth-display-email', '');
    set('oauth-provider', this.authenticated ? 'Connected via ' + name : 'No Git provider connected');
  },

  updateUserDisplay() {
    const user = this.user;
    if (!user) {
      this.showSignedOutIdentity();
      return;
    }
    const display = user.name || user.username || '';
    const provider = this.provider || 'unknown';
    set('tb-user-name', user.username || '');
    showAvatar('tb-user-avatar', user.avatar_url);
    showAvatar('oauth-avatar', user.avatar_url);
    set('oauth-display-fullname', display);
    set('oauth-display-username', '@' + (user.username || ''));
    set('oauth-display-email', user.email || '');
    set('oauth-provider', 'Connected via ' + providerDisplayName(provider));
    const providerLine = document.getElementById('oauth-provider');
    if (providerLine) providerLine.setAttribute('data-provider', provider.toLowerCase());
    const nameInput = document.getElementById('profile-name-input');
    const emailInput = document.getElementById('profile-email-input');
    if (nameInput) nameInput.value = display;
    if (emailInput) emailInput.value = user.email || '';
  },

  resetUserDisplay() {
    resetAvatar('tb-user-avatar');
    resetAvatar('oauth-avatar');
    for (const id of ['tb-user-name', 'oauth-display-fullname', 'oauth-display-username', 'oauth-display-email', 'oauth-provider']) {
      set(id, '...');
    }
    const providerLine = document.getElementById('oauth-provider');
    if (providerLine) providerLine.removeAttribute('data-provider');
  },

  welcome(status) {
    const refused = this.refusedProvider !== null;
    this.takeStatus(status);
    // Signed in again to the same provider: the lists its refusal emptied are asked for again.
    if (refused && this.refusedProvider !== null) {
      this.noteRefusal(false);
      this.signInChanged();
    }
    this.showPanel('success', 'Welcome, ' + welcomeName(this.user) + '!');
    setTimeout(() => this.updateUI(), AUTH_WELCOME_MS);
  },

  async startLogin(provider, { again = false } = {}) {
    this.stopPolling();
    const attempt = latestRequestNumber('sign-in');
    this.showPanel('loading');
    let reply;
    try {
      reply = await invoke('start_oauth_login', again ? { provider, signInAgain: true } : { provider });
    } catch (err) {
      if (isLatestRequest('sign-in', attempt)) this.showPanel('error', errorText(err) || 'Failed to start authentication');
      return;
    }
    if (!isLatestRequest('sign-in', attempt)) return;
    await openExternalUrl(reply && reply.url);
    if (!isLatestRequest('sign-in', attempt)) return;
    this.startPolling();
  },

  startPolling() {
    this.stopPolling();
    const attempt = latestRequestNumber('sign-in');
    let attempts = 0;
    this.pollInterval = setInterval(async () => {
      attempts += 1;
      let status = null;
      let failed = false;
      try {
        status = await invoke('get_auth_status');
      } catch (err) {
        failed = true;
        console.warn('[Ruvo] sign-in status check failed:', errorText(err));
      }
      if (!isLatestRequest('sign-in', attempt)) return;
      if (!failed && status && status.authenticated === true) {
        this.stopPolling();
        this.welcome(status);
      } else if (attempts >= AUTH_POLL_LIMIT) {
        // Failed checks count too: a poll never runs for ever.
        this.stopPolling();
        this.showPanel('error', 'Authentication timed out. Please try again.');
  // Cancel, "Continue with local Git" and each new sign-in start a new attempt, so a reply of an abandoned sign-in
  // changes nothing.
      }
    }, AUTH_POLL_MS);
  },

  // Cancel, "Continue with local Git" and each new sign-in start a new attempt, so a reply of an abandoned sign-in
  // changes nothing.
  stopPolling() {
    nextRequestNumber('sign-in');
    if (this.pollInterval !== null) clearInterval(this.pollInterval);
    this.pollInterval = null;
  },

  checkOAuthCallback() {
    const params = new URLSearchParams(window.location.search);
    const code = params.get('code');
    const state = params.get('state');
    if (!code || !state) return;
    history.replaceState(null, '', window.location.pathname);
    this.completeLogin(code, state);
  },

  async completeLogin(code, state) {
    this.stopPolling();
    const attempt = latestRequestNumber('sign-in');
    this.showPanel('loading');
    try {
      const status = await invoke('complete_oauth_login', { code, stateToken: state });
      if (!isLatestRequest('sign-in', attempt)) return;
      if (status && status.authenticated === true) this.welcome(status);
      else this.showPanel('error', 'Authentication was not completed');
    } catch (err) {
      if (isLatestRequest('sign-in', attempt)) this.showPanel('error', errorText(err) || 'Failed to complete authentication');
    }
  },

  async logout() {
    try {
      await invoke('logout');
    } catch (err) {
      window.alert('Failed to log out: ' + errorText(err));
      return;
    }
    this.takeStatus(null);
    this.resetUserDisplay();
    if (this.accountSignedIn) this.showAccountIdentity();
    AvatarCache.clear();
    runAction('renderGraph');
    this.updateUI();
  },

  async runDiagnostics() {
    let d;
    try {
      d = await invoke('get_auth_diagnostics');
    } catch (err) {
      window.alert('Failed to run diagnostics: ' + errorText(err));
      return;
    }
    window.alert(diagnosticsText(d));
  },
};

function diagnosticsText(diagnostics) {
  const d = diagnostics && typeof diagnostics === 'object' ? diagnostics : {};
  const yes = (v) => (v ? '✅ Yes' : '❌ No');
  const isSet = (v) => (v ? '✅ Set' : '❌ Not set');
  const lines = ['=== OAuth Configuration Diagnostics ===', ''];
  lines.push('Environment file: ' + (d.env_file_found ? 'Found' : 'NOT FOUND'));
  if (d.env_file_path) lines.push('Path: ' + d.env_file_path);
  lines.push('');
  const provider = (title, p, full) => {
    const v = p && typeof p === 'object' ? p : {};
    lines.push(title + ':', '  Configured: ' + yes(v.configured), '  Client ID: ' + isSet(v.client_id_set));
    if (full && v.client_id_preview) lines.push('  ID Preview: ' + v.client_id_preview);
    lines.push('  Client Secret: ' + isSet(v.client_secret_set));
    if (full && v.error) lines.push('  Error: ' + v.error);
  };
  provider('GitHub', d.github, true);
  lines.push('');
  provider('GitLab', d.gitlab, false);
  lines.push('');
  provider('Bitbucket', d.bitbucket, false);
  return lines.join('\n');
}

// ---------------------------------------------------------------------------
// Page start

let appSetUp = false;

// Starts the rest of the page; a second call does nothing.
async function setupApp() {
  if (appSetUp) return;
  appSetUp = true;
  // The controls are bound while the icons load: an icon replaces an <img> inside its
  // button, so bindings on the buttons stay, and the page answers clicks at once.
  const icons = initInlineIcons();
  runAction('setupCanvas');
  setupEventListeners();
  runAction('setupChangesPanel');
  runAction('initView');
  runAction('loadSavedRepos');
  runAction('loadStashList');
  runAction('checkAIStatus');
  setInterval(() => runAction('checkAIStatus'), AI_STATUS_INTERVAL_MS);
  await icons;
  // Lets tools and tests see that the page has finished starting.
  document.body.dataset.ready = 'true';
}

window.addEventListener('unhandledrejection', (event) => {
  console.error('[Ruvo] unhandled rejection:', event.reason);
});

document.addEventListener('DOMContentLoaded', async () => {
  try {
    await Auth.init();
  } catch (err) {
    console.error('[Ruvo] sign-in start failed:', err);
  }
  await setupApp();
});
