// GitHub's REST API as the tests see it: a Prism mock server built from GitHub's own OpenAPI description (the npm
// package @octokit/openapi), validating every request against it (path, method, parameters, headers, body) and
// answering with the description's examples. A TLS front on 127.0.0.1 forwards to Prism (which speaks plain HTTP),
// records each exchange and serves the record at GET /__ruvo/requests.
//
// Only the operations the client calls are kept in the description Prism loads (no components, no webhooks), so it
// starts in a second instead of loading the whole 70 MB document. The trimmed description is kept between runs in
// node_modules/.cache, keyed on the package's version, the kept paths and this script: parsing the whole document
// costs seconds of processor time, and on a loaded machine several peers starting at once took minutes. The description types its replies application/json while a GitHub client
// asks for application/vnd.github+json; each reply is offered under both types.
//
// Usage: node github_openapi_peer.mjs --cert FILE --key FILE [--paths /repos/{owner}/{repo},...]
// Prints {"port": N} once both servers listen; ends when its standard input closes.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer as createHttpsServer } from 'node:https';
import { request as httpRequest } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const kept = option('--paths', [
  '/user',
  '/repos/{owner}/{repo}',
  '/repos/{owner}/{repo}/pulls',
  '/repos/{owner}/{repo}/pulls/{pull_number}/merge',
  '/repos/{owner}/{repo}/issues',
].join(',')).split(',');

const trimmedDescription = () => {
  const description = JSON.parse(readFileSync(join(packageDir, 'generated/api.github.com.deref.json'), 'utf8'));
  const paths = {};
  for (const path of kept) {
    const item = description.paths[path];
    if (!item) throw new Error(`the description has no path ${path}`);
    for (const operation of Object.values(item)) {
      for (const response of Object.values(operation?.responses ?? {})) {
        const json = response?.content?.['application/json'];
        if (json && !response.content['application/vnd.github+json']) {
          response.content['application/vnd.github+json'] = json;
        }
      }
    }
    paths[path] = item;
  }
  const trimmed = { ...description, paths };
  delete trimmed.webhooks;
  delete trimmed['x-webhooks'];
  if (!JSON.stringify(paths).includes('"$ref"')) delete trimmed.components;
  return JSON.stringify(trimmed);
};

const packageDir = join(root, 'node_modules/@octokit/openapi');
const key = createHash('sha256')
  .update(readFileSync(join(packageDir, 'package.json')))
  .update(JSON.stringify(kept))
  .update(readFileSync(fileURLToPath(import.meta.url)))
  .digest('hex')
  .slice(0, 24);
const cacheFolder = join(root, 'node_modules/.cache/ruvo-github-openapi');
const file = join(cacheFolder, `${key}.json`);
if (!existsSync(file)) {
  // Written aside and renamed, so a peer starting at the same time never reads half a file.
  mkdirSync(cacheFolder, { recursive: true });
  const partial = `${file}.${process.pid}.partial`;
  writeFileSync(partial, trimmedDescription());
  renameSync(partial, file);
}

const freePort = () => new Promise((resolve, reject) => {
  const probe = createNetServer();
  probe.on('error', reject);
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

// Prism binds the port itself, so a parallel test can take a probed port before it does: then prism ends with
// EADDRINUSE and another port is tried.
const startPrism = (port) => {
  const child = spawn(process.execPath,
    [join(root, 'node_modules/@stoplight/prism-cli/dist/index.js'), 'mock', '-h', '127.0.0.1', '-p', String(port), file],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const ready = new Promise((resolve, reject) => {
    const watch = (chunk) => {
      log += chunk;
      if (log.includes('Prism is listening')) resolve();
    };
    child.stdout.on('data', watch);
    child.stderr.on('data', watch);
    child.on('exit', (code) => reject(Object.assign(new Error(`prism ended (${code}): ${log.slice(-2000)}`),
      { portTaken: log.includes('EADDRINUSE') })));
  });
  return { child, ready };
};

let prism;
let prismPort;
const stopPrism = () => {
  prism?.kill('SIGKILL');
};
for (let attempt = 1; ; attempt++) {
  prismPort = await freePort();
  const started = startPrism(prismPort);
  prism = started.child;
  try {
    await started.ready;
    break;
  } catch (error) {
    if (error.portTaken && attempt < 5) continue;
    stopPrism();
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
}

const exchanges = [];
let connections = 0;
const front = createHttpsServer({ cert: readFileSync(option('--cert')), key: readFileSync(option('--key')) },
  (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (req.method === 'GET' && req.url === '/__ruvo/requests') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(exchanges));
        return;
      }
      const record = { method: req.method, target: req.url, headers: req.headers, body: body.toString('utf8'),
        connection: req.socket.ruvoConnection };
      const headers = { ...req.headers, host: `127.0.0.1:${prismPort}` };
      const forward = httpRequest({ host: '127.0.0.1', port: prismPort, method: req.method, path: req.url, headers },
        (answer) => {
          const answerChunks = [];
          answer.on('data', (chunk) => answerChunks.push(chunk));
          answer.on('end', () => {
            const answerBody = Buffer.concat(answerChunks);
            record.status = answer.statusCode;
            record.reply = answerBody.toString('utf8');
            exchanges.push(record);
            res.writeHead(answer.statusCode, answer.headers);
            res.end(answerBody);
          });
        });
      forward.on('error', (error) => {
        res.writeHead(502);
        res.end(String(error));
      });
      forward.end(body);
    });
  });
// Each TLS handshake numbered, so a test sees which requests shared a connection; idle connections are kept as long
// as the client keeps them, whatever the machine's pace.
front.on('secureConnection', (socket) => {
  socket.ruvoConnection = ++connections;
});
front.keepAliveTimeout = 0;
front.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: front.address().port })}\n`);
});

const stop = () => {
  stopPrism();
  front.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
};
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
