// Drives `quorvanel mcp` with the official MCP TypeScript SDK client:
//   node interop.mjs <quorvanel binary> <stdio|http> <data dir>
// connects, lists the tools, saves, searches, forgets, and exits non-zero on the first
// mismatch. The server runs with embeddings off in a data directory of its own.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [binary, mode, dataDir] = process.argv.slice(2);
if (!binary || !['stdio', 'http'].includes(mode) || !dataDir) {
  console.error('usage: node interop.mjs <binary> <stdio|http> <data dir>');
  process.exit(2);
}

const serverEnv = {
  HOME: dataDir,
  QUORVANEL__DB_DIR: dataDir,
  QUORVANEL__EMBEDDING__BACKEND: 'none',
  QUORVANEL_LOG: 'warn',
};

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

function texts(result) {
  return result.content.map((item) => {
    if (item.type !== 'text') throw new Error(`unexpected content item ${JSON.stringify(item)}`);
    return item.text;
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForHealth(url, child) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const res = await fetch(url);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('server did not answer GET / in time');
}

async function session(client) {
  const info = client.getServerVersion();
  check(info?.name === 'quorvanel' && info?.version === '0.1.5', 'server info names quorvanel 0.1.5');
  check(client.getServerCapabilities()?.tools !== undefined, 'server announces tools');
  check((client.getInstructions() ?? '').startsWith('QUORVANEL MEMORY PROTOCOL'), 'instructions arrive');

  await client.ping();
  check(true, 'ping answers');

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  check(names.length === 9 && names[0] === 'memory_search' && names[8] === 'kg_scan_status',
        `nine tools listed (${names.join(', ')})`);

  const marker = `interop-${mode}-${process.pid}-${Date.now()}`;
  const content = `The ${marker} service keeps its cache in redis`;
  const saved = texts(await client.callTool({
    name: 'memory_save',
    arguments: { content, type: 'fact', tags: 'interop, sdk', project: 'interop' },
  }));
  check(saved.length === 1 && /^Saved: mem_[0-9a-f-]{36}$/.test(saved[0]), `save answers ${saved[0]}`);
  const id = saved[0].slice('Saved: '.length);

  const again = texts(await client.callTool({ name: 'memory_save', arguments: { content, type: 'fact' } }));
  check(again[0] === saved[0], 'saving the same fact again answers the same id');

  const found = texts(await client.callTool({ name: 'memory_search', arguments: { query: marker, limit: 5 } }));
  const hit = found.find((t) => t.includes(`id=${id}`));
  check(hit !== undefined, 'search finds the saved memory');
  check(hit.startsWith(`[fact] ${content} (score=`) && hit.includes('tags:interop,sdk') && hit.endsWith('proj:interop'),
        `search line ${hit}`);

  const listed = texts(await client.callTool({ name: 'memory_list', arguments: { type: 'fact' } }));
  check(listed.some((t) => t.includes(`id=${id}`)), 'list shows the saved memory');

  const forgot = texts(await client.callTool({ name: 'memory_forget', arguments: { id } }));
  check(forgot[0] === `Deleted: ${id}`, 'forget answers Deleted');

  const gone = texts(await client.callTool({ name: 'memory_search', arguments: { query: marker } }));
  check(!gone.some((t) => t.includes(`id=${id}`)), 'the forgotten memory is not found again');

  const stats = texts(await client.callTool({ name: 'memory_stats', arguments: {} }));
  check(stats[0].startsWith('Memories: ') && stats[0].includes('\nDB path: '), 'stats text');

  let unknownTool;
  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
  } catch (e) {
    unknownTool = e;
  }
  check(unknownTool !== undefined && /Unknown tool: no_such_tool/.test(String(unknownTool.message)),
        'an unknown tool is a JSON-RPC error');
}

async function main() {
  const client = new Client({ name: 'quorvanel-interop', version: '1.0.0' });
  let child;
  try {
    if (mode === 'stdio') {
      const transport = new StdioClientTransport({ command: binary, args: ['mcp'], env: serverEnv, stderr: 'inherit' });
      await client.connect(transport);
    } else {
      const port = await freePort();
      child = spawn(binary, ['mcp', '--port', String(port)], {
        env: { ...process.env, ...serverEnv },
        stdio: ['ignore', 'inherit', 'inherit'],
      });
      const url = `http://127.0.0.1:${port}/`;
      await waitForHealth(url, child);
      await client.connect(new StreamableHTTPClientTransport(new URL(url)));
    }
    check(true, `connected over ${mode}`);
    await session(client);
  } finally {
    await client.close().catch(() => {});
    if (child) child.kill('SIGTERM');
  }
}

main().then(
  () => console.log(`interop ${mode}: all checks passed`),
  (e) => {
    console.error(`interop ${mode}: ${e.stack ?? e}`);
    process.exit(1);
  },
);
