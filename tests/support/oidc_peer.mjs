// A real OAuth 2 authorization server for tests, on 127.0.0.1: oidc-provider (pinned in package-lock.json) with
// PKCE required, the device authorization grant and token revocation turned on, two test clients, and a test user
// who approves every sign-in at once (or declines it when the authorization request carries login_hint=deny).
//
//   node tests/support/oidc_peer.mjs [--port N] [--issuer URL] [--cert FILE --key FILE]
//                                    [--authorization-path P --token-path P] [--refresh-always]
//
// Prints one JSON line once it listens: {"issuer": "...", "port": N}. Runs until its standard input closes or it
// is signalled, so a test that dies cannot leave it behind.
//
// Endpoints (the account service's paths): /authorize, /oauth/token, /oauth/device/code, /device (the user's page),
// /oauth/revoke, /.well-known/openid-configuration. --authorization-path and --token-path serve those two under a
// Git hosting service's paths instead (e.g. /login/oauth/authorize and /login/oauth/access_token); --refresh-always
// issues a refresh token with every code, as those services do, not only when offline_access was asked for.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

const { values: options } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    issuer: { type: 'string' },
    cert: { type: 'string' },
    key: { type: 'string' },
    'authorization-path': { type: 'string', default: '/authorize' },
    'token-path': { type: 'string', default: '/oauth/token' },
    'refresh-always': { type: 'boolean', default: false },
  },
});

export const PUBLIC_CLIENT = 'ruvo-test-public';
export const CONFIDENTIAL_CLIENT = 'ruvo-test-confidential';
export const CONFIDENTIAL_SECRET = 'ruvo-test-secret';
const TEST_USER = 'test-user';
const REDIRECT_URIS = ['http://127.0.0.1:9845/auth/callback', 'http://localhost:9845/auth/callback'];
const SCOPES = [
  'openid', 'offline_access', 'ai:chat',
  'repo', 'read:user', 'user:email',  // GitHub's
  'api', 'read_user', 'read_repository',  // GitLab's
  'repository', 'account',  // Bitbucket's
];

const tls = options.cert && options.key ? { cert: readFileSync(options.cert), key: readFileSync(options.key) } : null;
const server = tls ? https.createServer(tls) : http.createServer();

await new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(Number(options.port), '127.0.0.1', resolve);
});
const { port } = server.address();
const issuer = (options.issuer ?? `${tls ? 'https' : 'http'}://127.0.0.1:${port}`).replace(/\/$/, '');

const { privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });  // quicker to make than RSA
const grantTypes = ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'];

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: PUBLIC_CLIENT,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: grantTypes,
      response_types: ['code'],
      redirect_uris: REDIRECT_URIS,
    },
    {
      client_id: CONFIDENTIAL_CLIENT,
      client_secret: CONFIDENTIAL_SECRET,
      application_type: 'native',
      token_endpoint_auth_method: 'client_secret_basic',
      grant_types: grantTypes,
      response_types: ['code'],
      redirect_uris: REDIRECT_URIS,
    },
  ],
  jwks: { keys: [{ ...privateKey.export({ format: 'jwk' }), kid: 'test', use: 'sig', alg: 'ES256' }] },
  clientDefaults: { id_token_signed_response_alg: 'ES256' },
  cookies: { keys: [randomBytes(32).toString('hex')] },
  scopes: SCOPES,
  pkce: { required: () => true },
  features: {
    devInteractions: { enabled: false },
    deviceFlow: { enabled: true },
    revocation: { enabled: true },
  },
  // Refresh tokens whenever offline access was asked for, whatever the grant.
  issueRefreshToken: async (ctx, client, code) =>
    client.grantTypeAllowed('refresh_token') && (options['refresh-always'] || code.scopes.has('offline_access')),
  routes: {
    authorization: options['authorization-path'],
    token: options['token-path'],
    device_authorization: '/oauth/device/code',
    code_verification: '/device',
    revocation: '/oauth/revoke',
  },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
});
if (tls || issuer.startsWith('https:')) provider.proxy = false;

// The test user: every interaction ends at once, with the login and the consent to every scope asked for.
async function interact(req, res) {
  const details = await provider.interactionDetails(req, res);
  const { prompt, params, session } = details;
  let result;
  if (params.login_hint === 'deny') {
    result = { error: 'access_denied', error_description: 'The test user declined' };
  } else if (prompt.name === 'login') {
    result = { login: { accountId: TEST_USER } };
  } else {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    grant.addOIDCScope(String(params.scope ?? 'openid'));
    result = { consent: { grantId: await grant.save() } };
  }
  await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: false });
}

const callback = provider.callback();
server.on('request', (req, res) => {
  if (req.method === 'GET' && /^\/interaction\/[^/?]+$/.test(req.url.split('?')[0])) {
    interact(req, res).catch((error) => {
      res.statusCode = 500;
      res.end(String(error));
    });
    return;
  }
  callback(req, res);
});

process.stdout.write(`${JSON.stringify({ issuer, port })}\n`);
const stop = () => server.close(() => process.exit(0));
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
