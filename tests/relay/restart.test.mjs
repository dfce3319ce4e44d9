// Registrations survive a restart of the relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startRelay, connectDevice, connectClient, makeTempDir, rawRequest } from './helpers.mjs';

test('a restarted relay keeps every device registered', async () => {
  const dir = makeTempDir();
  let relay = await startRelay({ dir });
  const regs = [await relay.register(), await relay.register()];
  await relay.stop();

  // The SQLite database, with its write-ahead log if the last checkpoint left one.
  const file = path.join(dir, 'data', 'devices.db');
  const stored = [file, `${file}-wal`].filter((f) => existsSync(f))
    .map((f) => readFileSync(f, 'latin1')).join('');
  for (const r of regs) {
    assert.ok(stored.includes(r.username));
    assert.ok(!stored.includes(r.token), 'tokens are stored only as hashes');
  }
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(statSync(path.join(dir, 'ca', 'ca.key')).mode & 0o777, 0o600);
  assert.equal(statSync(path.join(dir, 'ca')).mode & 0o777, 0o700);

  relay = await startRelay({ dir });
  for (const r of regs) {
    const device = await connectDevice(relay, r.token);
    const { client } = await connectClient(relay, r.username);
    const res = await client.callTool({ name: 'echo', arguments: { u: r.username } });
    assert.equal(res.content[0].text, `device:{"u":"${r.username}"}`);
    await client.close();
    await device.close();
  }
  await relay.stop();
  relay.cleanup();
});

// A client's session outlives the relay: its id carries its own proof, signed with a key kept
// beside the database; only DELETE ends it, and that too outlives a restart.
test('MCP sessions and their end survive a restart', async () => {
  const dir = makeTempDir();
  let relay = await startRelay({ dir });
  const port = relay.port;
  const reg = await relay.register();
  // One SDK client for both relays (on the same port): it never initializes again.
  const transport = new StreamableHTTPClientTransport(new URL(relay.endpoint(reg.username)), {
    fetch: (url, init) => relay.fetch(url, init),
  });
  const client = new Client({ name: 'restart-test', version: '1.0.0' });
  await client.connect(transport);
  const sid = transport.sessionId;
  const host = () => `${reg.username}.localhost:${relay.port}`;
  const init = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18' } });
  const ended = (await rawRequest(relay, { host: host(), body: init })).headers['mcp-session-id'];
  assert.equal((await rawRequest(relay, { host: host(), method: 'DELETE', headers: { 'mcp-session-id': ended } })).status, 200);
  await relay.stop();
  assert.equal(statSync(path.join(dir, 'data', 'mcp-session.key')).mode & 0o777, 0o600);

  relay = await startRelay({ dir, args: ['--listen', `127.0.0.1:${port}`] });
  const device = await connectDevice(relay, reg.token);
  const res = await client.callTool({ name: 'echo', arguments: { after: 'restart' } });
  assert.equal(res.content[0].text, 'device:{"after":"restart"}');
  assert.equal(transport.sessionId, sid);
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' });
  assert.equal((await rawRequest(relay, { host: host(), body: ping, headers: { 'mcp-session-id': ended } })).status, 404);
  await client.close();
  await device.close();
  await relay.stop();
  relay.cleanup();
});
