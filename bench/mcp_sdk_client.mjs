// The reference side of ruvo-bench-mcp-calls: the official TypeScript SDK's client makes CALLS "tools/call" requests
// of server-everything's echo tool over stdio, one after another, and prints {"calls": N, "seconds": S}.
//
//   node bench/mcp_sdk_client.mjs SERVER_SCRIPT CALLS
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [server, callsText] = process.argv.slice(2);
const calls = Number(callsText);
const transport = new StdioClientTransport({ command: process.execPath, args: [server, 'stdio'], stderr: 'ignore' });
const client = new Client({ name: 'ruvo-bench', version: '1.0.0' });
await client.connect(transport);
const started = process.hrtime.bigint();
for (let i = 0; i < calls; i += 1) {
  const result = await client.callTool({ name: 'echo', arguments: { message: `call ${i}` } });
  if (result.content[0].text !== `Echo: call ${i}`) throw new Error(`unexpected reply: ${JSON.stringify(result)}`);
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(JSON.stringify({ calls, seconds }));
await client.close();
