// A tool server for tests that does on demand what real servers will not: it speaks newline-delimited JSON-RPC on
// standard input and output and misbehaves on "tools/list" in the way its first argument names.
//
//   node scripted_mcp_server.mjs MODE [ARG]
//
// Every mode answers "initialize" (except never-initialize), "tools/call" and the resource methods normally. The tool
// "lines" returns every raw line received so far (a JSON array as text), "env" the environment (JSON object as text).
// Modes for "tools/list": normal, log-line, notify-first, stale-id, sized-line BYTES (the reply line is exactly BYTES
// long with its "\n"; an overlong one is followed by a normal reply to the next request), endless-line BYTES (BYTES
// without a "\n", then silence), exit-silently, server-request (asks the client "ping" and "sampling/createMessage",
// replies once both answers came, the answers as the first tool's description), silent, invalid-utf8, stderr-noise,
// no-newline-exit (the reply without "\n", then exit), protocol BYTES (initialize answers protocolVersion ARG).
// Mode manager lists more tools for the tool-server manager's tests: "fails" (a result with isError), "hang" (never
// answered; with a "marker" argument it first creates that file, so a test knows the call has arrived), "refuse"
// (an error reply); its "resources/read" answers an error for URIs that start with "missing:".
// Mode list-changes lists one more tool, "change-tools": calling it replaces "echo" by "added" in the list and
// sends "notifications/tools/list_changed" before its reply.
// Mode paged answers lists in pages of 10 with "nextCursor": 25 tools, and 100 resources (with ARG endless, one
// resource per page and always another cursor).
import { writeFileSync } from 'node:fs';

const mode = process.argv[2] ?? 'normal';
const arg = process.argv[3];
const received = [];
const answers = [];
let pendingList = null;

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const reply = (id, result) => send({ jsonrpc: '2.0', id, result });

const tools = [
  { name: 'echo', description: 'Echoes the message', inputSchema: { type: 'object', properties: { message: { type: 'string' } } } },
  { name: 'lines', description: 'Raw lines received', inputSchema: { type: 'object' } },
];

const managerTools = [
  ...tools,
  { name: 'fails', description: 'Fails as a tool', inputSchema: { type: 'object' } },
  { name: 'hang', description: 'Never answers', inputSchema: { type: 'object' } },
  { name: 'refuse', description: 'Answers with an error', inputSchema: { type: 'object' } },
];

let changed = false;
const changingTools = () => [
  ...tools.filter((tool) => !(changed && tool.name === 'echo')),
  { name: 'change-tools', description: 'Changes the tool list', inputSchema: { type: 'object' } },
  ...(changed ? [{ name: 'added', description: 'Added by change-tools', inputSchema: { type: 'object' } }] : []),
];

// One page of `items` from `cursor` (the index of its first item as text).
function page(items, cursor, size, member) {
  const start = Number(cursor ?? 0);
  const result = { [member]: items.slice(start, start + size) };
  if (start + size < items.length) result.nextCursor = String(start + size);
  return result;
}

function listReply(id) {
  const listed = mode === 'manager' ? managerTools : mode === 'list-changes' ? changingTools() : tools;
  return { jsonrpc: '2.0', id, result: { tools: listed } };
}

function onToolsList(message) {
  const { id } = message;
  switch (mode) {
    case 'log-line':
      process.stdout.write('server is warming up\n');
      return send(listReply(id));
    case 'notify-first':
      send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hello' } });
      return send(listReply(id));
    case 'stale-id':
      send({ jsonrpc: '2.0', id: 999, result: { tools: [] } });
      send({ jsonrpc: '2.0', id: String(id), result: { tools: [] } });
      return send(listReply(id));
    case 'sized-line': {
      const size = Number(arg);
      const base = JSON.stringify({ jsonrpc: '2.0', id, result: { tools: [], pad: '' } });
      const line = base.replace('"pad":""', `"pad":"${'x'.repeat(size - base.length - 1)}"`);
      process.stdout.write(line + '\n');
      if (line.length + 1 !== size) process.stderr.write(`sized-line: wrote ${line.length + 1}, asked ${size}\n`);
      return undefined;
    }
    case 'endless-line': {
      const chunk = 'y'.repeat(1 << 20);
      let left = Number(arg);
      const more = () => {
        while (left > 0) {
          const piece = chunk.slice(0, Math.min(left, chunk.length));
          left -= piece.length;
          if (!process.stdout.write(piece)) return process.stdout.once('drain', more);
        }
        return undefined;
      };
      return more();
    }
    case 'paged': {
      const all = [
        ...tools,
        ...Array.from({ length: 23 }, (_, i) => ({ name: `t${i + 3}`, description: 'paged', inputSchema: {} })),
      ];
      return reply(id, page(all, message.params?.cursor, 10, 'tools'));
    }
    case 'exit-silently':
      return process.exit(0);
    case 'server-request':
      pendingList = id;
      send({ jsonrpc: '2.0', id: 'ask-1', method: 'ping' });
      send({ jsonrpc: '2.0', id: 'ask-2', method: 'sampling/createMessage', params: { messages: [] } });
      return undefined;
    case 'silent':
      return undefined;
    case 'invalid-utf8':
      return process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
    case 'stderr-noise':
      process.stderr.write('scripted server: a diagnostic on standard error\n');
      return send(listReply(id));
    case 'no-newline-exit':
      process.stdout.write(JSON.stringify(listReply(id)), () => process.exit(0));
      return undefined;
    default:
      return send(listReply(id));
  }
}

function onMessage(line) {
  received.push(line);
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.method === undefined) {
    // An answer to one of our own requests.
    answers.push(message);
    if (pendingList !== null && answers.length === 2) {
      const done = listReply(pendingList);
      done.result.tools = [{ ...tools[0], description: JSON.stringify(answers) }];
      pendingList = null;
      send(done);
    }
    return;
  }
  const { id, method, params } = message;
  if (id === undefined) return;
  if (method === 'initialize') {
    if (mode === 'never-initialize') return;
    reply(id, {
      protocolVersion: mode === 'protocol' ? arg : '2024-11-05',
      capabilities: { tools: { listChanged: true }, resources: {}, experimental: { x: 1 } },
      serverInfo: { name: 'scripted', version: '0.1.0' },
    });
  } else if (method === 'tools/list') {
    if (mode === 'sized-line' && received.filter((l) => l.includes('"tools/list"')).length > 1) return send(listReply(id));
    onToolsList(message);
  } else if (method === 'tools/call') {
    const name = params?.name;
    if (name === 'echo') return reply(id, { content: [{ type: 'text', text: `Echo: ${params.arguments?.message}` }] });
    if (name === 'lines') return reply(id, { content: [{ type: 'text', text: JSON.stringify(received) }] });
    if (name === 'env') return reply(id, { content: [{ type: 'text', text: JSON.stringify(process.env) }] });
    if (name === 'fails') return reply(id, { content: [], isError: true });
    if (name === 'hang') {
      if (typeof params.arguments?.marker === 'string') writeFileSync(params.arguments.marker, '');
      return undefined;
    }
    if (name === 'change-tools') {
      changed = true;
      send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      return reply(id, { content: [{ type: 'text', text: 'changed' }] });
    }
    return send({ jsonrpc: '2.0', id, error: { code: -32602, message: `Unknown tool: ${name}`, data: { name } } });
  } else if (method === 'resources/list') {
    if (mode === 'paged') {
      if (arg === 'endless') {
        const at = Number(params?.cursor ?? 0);
        return reply(id, { resources: [{ uri: `mem://e${at}`, name: `e${at}` }], nextCursor: String(at + 1) });
      }
      const all = Array.from({ length: 100 }, (_, i) => ({ uri: `mem://r${i + 1}`, name: `r${i + 1}` }));
      return reply(id, page(all, params?.cursor, 10, 'resources'));
    }
    reply(id, { resources: [{ uri: 'mem://a', mimeType: 'text/plain', name: 'a' }] });
  } else if (method === 'resources/read') {
    if (mode === 'manager' && String(params?.uri).startsWith('missing:')) {
      return send({ jsonrpc: '2.0', id, error: { code: -32002, message: 'Resource not found' } });
    }
    reply(id, { uri: params.uri, mimeType: 'text/plain', text: 'contents of ' + params.uri });
  } else {
    send({ jsonrpc: '2.0', id, error: { code: -32601, message: 'Method not found' } });
  }
  return undefined;
}

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (data) => {
  pending += data;
  let newline;
  while ((newline = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, newline);
    pending = pending.slice(newline + 1);
    onMessage(line);
  }
});
process.stdin.on('end', () => process.exit(0));
