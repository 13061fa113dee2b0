// Loopback peers for the browser tests that sign in against the real backend: a certificate authority of the test's
// own (openssl), a private gnome-keyring on a private session bus, the OAuth server of tests/support/oidc_peer.mjs,
// a small HTTPS service with canned JSON answers, and a test user who walks through the OAuth server's pages.
//
// The backend reaches these peers under the built-in host names through ruvo-testhost's --route and --ca-file; this
// side reaches them on 127.0.0.1 only, presenting the same host names.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { REPO_ROOT } from './harness.mjs';

function hasProgram(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

// Why the sign-in peers cannot run here, or false.
export const peersSkip = (() => {
  for (const program of ['openssl', 'dbus-run-session', 'gnome-keyring-daemon', 'secret-tool']) {
    if (!hasProgram(program)) return `${program} is not installed (scripts/setup.sh installs it)`;
  }
  if (!fs.existsSync(path.join(REPO_ROOT, 'node_modules/oidc-provider'))) return 'the npm packages are not installed';
  return false;
})();

// A certificate authority in `dir` and one server certificate for every name of `hosts`, signed by it.
export function makeTestPki(dir, hosts) {
  fs.mkdirSync(dir, { recursive: true });
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=ruvo-ui-test-ca', '-keyout', file('ca.key'), '-out', file('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${hosts[0]}`,
    '-keyout', file('server.key'), '-out', file('server.csr'));
  fs.writeFileSync(file('ext'),
    `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('ext'), '-out', file('server.pem'));
  return { caFile: file('ca.pem'), certFile: file('server.pem'), keyFile: file('server.key') };
}

// Reads the first line of a child's standard output, or fails with its error output after `limitMs`.
function firstLine(child, what, limitMs = 240_000) {
  let errors = '';
  child.stderr?.setEncoding('utf8');
  child.stderr?.on('data', (chunk) => { errors += chunk; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${errors}`)), limitMs);
    child.on('error', (err) => { clearTimeout(timer); reject(err); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited with ${code}: ${errors}`)); });
    readline.createInterface({ input: child.stdout }).once('line', (line) => { clearTimeout(timer); resolve(line); });
  });
}

function ended(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
}

// Inside the private session: unlock a new login keyring, say where the bus is, then hold the session open until our
// standard input closes (dbus-run-session then ends the bus, and the keyring daemon with it).
const KEYRING_SCRIPT = `set -e
eval "$(printf %s test-keyring-password | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
printf 'bus=%s\\n' "$DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null`;

// A gnome-keyring of its own for the backend under test. `env` goes to the host's environment; `lookup(account)`
// reads the program's item of that name (null when there is none).
export async function startPrivateKeyring(baseEnv) {
  const runtime = path.join(baseEnv.HOME, 'run');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = { ...baseEnv, XDG_RUNTIME_DIR: runtime };
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', KEYRING_SCRIPT], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const line = await firstLine(child, 'the private keyring');
  const bus = line.replace(/^bus=/, '');
  const keyringEnv = { XDG_RUNTIME_DIR: runtime, DBUS_SESSION_BUS_ADDRESS: bus };
  return {
    env: keyringEnv,
    lookup(account) {
      const found = spawnSync('secret-tool', ['lookup', 'service', 'com.ruvo.vevudo', 'account', account],
        { env: { ...env, ...keyringEnv }, encoding: 'utf8' });
      return found.status === 0 && found.stdout !== '' ? found.stdout : null;
    },
    async stop() {
      child.stdin.end();
      await ended(child);
    },
  };
}

// The OAuth server (oidc-provider) over TLS, serving as `issuer` (e.g. "https://github.com").
export async function startOidcPeer({ pki, issuer, authorizationPath, tokenPath, refreshAlways = false }) {
  const args = [path.join(REPO_ROOT, 'tests/support/oidc_peer.mjs'), '--cert', pki.certFile, '--key', pki.keyFile,
    '--issuer', issuer];
  if (authorizationPath) args.push('--authorization-path', authorizationPath);
  if (tokenPath) args.push('--token-path', tokenPath);
  if (refreshAlways) args.push('--refresh-always');
  const child = spawn(process.execPath, args, { cwd: REPO_ROOT, stdio: ['pipe', 'pipe', 'pipe'] });
  const { port } = JSON.parse(await firstLine(child, 'the OAuth server'));
  return {
    port,
    async stop() {
      child.stdin.end();
      await ended(child);
    },
  };
}

// An HTTPS service with canned answers: `answer(method, path, status, body, headers)`; everything else is 404. A
// text body with its own Content-Type in `headers` (e.g. an event stream) is sent as it is, any other body as JSON.
// `requests` records what arrived ({method, path, authorization}).
export async function startJsonPeer(pki) {
  const answers = new Map();
  const requests = [];
  // Authorization headers answered 401 "Bad credentials" on every route, as a host answers a revoked token.
  const refused = new Set();
  const server = https.createServer({ cert: fs.readFileSync(pki.certFile), key: fs.readFileSync(pki.keyFile) },
    (req, res) => {
      requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? null });
      req.resume();
      if (refused.has(req.headers.authorization)) {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        res.end('{"message":"Bad credentials","documentation_url":"https://docs.github.com/rest","status":"401"}');
        return;
      }
      const canned = answers.get(`${req.method} ${req.url.split('?')[0]}`);
      const raw = canned && typeof canned.body === 'string' && canned.headers['Content-Type'];
      res.writeHead(canned ? canned.status : 404, { 'Content-Type': 'application/json', ...canned?.headers });
      res.end(raw ? canned.body : canned ? JSON.stringify(canned.body) : '{"message":"Not Found"}');
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    answer(method, route, status, body, headers = {}) {
      answers.set(`${method} ${route}`, { status, body, headers });
    },
    refuse(authorization) {
      refused.add(authorization);
    },
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

function formBody(fields) {
  return new URLSearchParams(fields).toString();
}

function htmlUnescape(text) {
  return text.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
}

// A person at the OAuth server's pages, reached as `origin` (e.g. "https://github.com") on 127.0.0.1:`port`: keeps
// cookies and follows redirects while they stay on that origin.
export class OAuthTestUser {
  constructor({ origin, port, pki }) {
    this.origin = origin.replace(/\/$/, '');
    this.host = new URL(origin).hostname;
    this.port = port;
    this.ca = fs.readFileSync(pki.caFile);
    this.cookies = new Map();
  }

  send(method, address, body = null) {
    const url = new URL(address);
    const headers = { Host: this.host, Cookie: [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ') };
    if (body !== null) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    return new Promise((resolve, reject) => {
      const request = https.request({
        host: '127.0.0.1', port: this.port, servername: this.host, ca: this.ca, method, headers,
        path: url.pathname + url.search,
      }, (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => { text += chunk; });
        response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
      });
      request.on('error', reject);
      request.end(body ?? undefined);
    });
  }

  keepCookies(response) {
    for (const cookie of response.headers['set-cookie'] ?? []) {
      const [pair, ...attributes] = cookie.split(';');
      const at = pair.indexOf('=');
      const name = pair.slice(0, at).trim();
      const value = pair.slice(at + 1);
      const expired = value === '' || attributes.some((a) => /max-age=0|expires=.*1970/i.test(a.trim()));
      if (expired) this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }

  // Follows redirects on the origin; stops at a page, or at a redirect that leaves the origin ({location}).
  async visit(method, address, body = null) {
    let current = { method, address, body };
    for (let hop = 0; hop < 20; hop += 1) {
      const response = await this.send(current.method, current.address, current.body);
      this.keepCookies(response);
      const location = response.headers.location;
      if (response.status < 300 || response.status > 399 || !location) return { ...response, url: current.address };
      const next = location.startsWith('/') ? this.origin + location : location;
      if (!next.startsWith(this.origin + '/')) return { ...response, url: current.address, location: next };
      current = { method: 'GET', address: next, body: null };
    }
    throw new Error('too many redirects');
  }

  // Opens an authorization address and signs in: answers where the server sends the browser back to the client.
  async authorize(address) {
    const page = await this.visit('GET', address);
    if (!page.location) throw new Error(`the sign-in stopped at ${page.url} (${page.status}): ${page.body.slice(0, 400)}`);
    return page.location;
  }

  async submitHiddenForm(page, action) {
    const fields = [...page.body.matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)"\/>/g)]
      .map((m) => [htmlUnescape(m[1]), htmlUnescape(m[2])]);
    if (fields.length === 0) throw new Error(`no form on ${page.url}: ${page.body.slice(0, 400)}`);
    return this.visit('POST', this.origin + action, formBody(fields));
  }

  // Enters the user code on the device page and confirms it.
  async approveDevice(userCode) {
    const entry = await this.visit('GET', `${this.origin}/device?${formBody({ user_code: userCode })}`);
    const confirmation = await this.submitHiddenForm(entry, '/device');
    if (!confirmation.body.includes('name="confirm"')) {
      throw new Error(`the device page did not ask for confirmation: ${confirmation.body.slice(0, 400)}`);
    }
    const done = await this.submitHiddenForm(confirmation, '/device');
    if (done.status !== 200 || !done.body.includes('Sign-in Success')) {
      throw new Error(`the device sign-in ended with ${done.status}: ${done.body.slice(0, 400)}`);
    }
  }
}
