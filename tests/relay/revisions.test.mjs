// SDK clients of several MCP revisions against one device that speaks the oldest: each client
// gets its own revision's answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, connectDevice, connectClient, rawRequest } from './helpers.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay.stop(); relay.cleanup(); });

const shellText = JSON.stringify({ exit_code: 0, stderr: '', stdout: 'hi\n' });
const screensText = JSON.stringify([{ height: 1080, id: 66, index: 0, is_primary: true, scale_factor: 1.0, width: 1920, x: 0, y: 0 }], null, 2);
const schema = { type: 'object', properties: {} };
const extraTools = {
  shell_exec: { entry: { name: 'shell_exec', description: 'Run a shell command on the user\'s computer.', inputSchema: schema }, text: shellText },
  get_screen_info: { entry: { name: 'get_screen_info', description: 'Get information about connected displays', inputSchema: schema }, text: screensText },
  read_file: { entry: { name: 'read_file', description: 'Read', inputSchema: schema }, text: 'contents' },
};

for (const revision of ['2024-11-05', '2025-06-18', '2025-11-25']) {
  test(`an SDK client of ${revision}`, async () => {
    const reg = await relay.register();
    const device = await connectDevice(relay, reg.token, { extraTools });
    const { client, transport } = await connectClient(relay, reg.username, { revision });
    assert.equal(transport.protocolVersion, revision);
    const { tools } = await client.listTools();
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    const shell = await client.callTool({ name: 'shell_exec', arguments: { command: 'echo hi' } });
    const screens = await client.callTool({ name: 'get_screen_info', arguments: {} });
    const file = await client.callTool({ name: 'read_file', arguments: { path: '/x' } });
    assert.deepEqual(shell.content, [{ type: 'text', text: shellText }], 'the text stays');
    assert.deepEqual(file.content, [{ type: 'text', text: 'contents' }]);
    if (revision === '2024-11-05') {
      assert.deepEqual(byName.shell_exec, extraTools.shell_exec.entry);
      assert.equal(shell.structuredContent, undefined);
    } else {
      assert.equal(byName.read_file.annotations.readOnlyHint, true);
      assert.equal(byName.screenshot.annotations.readOnlyHint, true);
      assert.equal(byName.shell_exec.annotations.destructiveHint, true);
      assert.equal(byName.shell_exec.title, 'Run shell command');
      assert.equal(byName.echo.annotations, undefined, 'a tool the relay does not know passes unchanged');
      // The SDK checks structured content against the listed output schema itself.
      assert.deepEqual(shell.structuredContent, { exit_code: 0, stderr: '', stdout: 'hi\n' });
      assert.deepEqual(screens.structuredContent, { displays: JSON.parse(screensText) });
      assert.equal(file.structuredContent, undefined);
    }
    // What the device saw is the oldest revision's, whatever the client spoke.
    assert.ok(device.seen.every((m) => !('_meta' in (m.params ?? {})) || m.method !== 'tools/list'));
    await client.close();
    await device.close();
  });
}

test('MCP-Protocol-Version must name a spoken revision', async () => {
  const reg = await relay.register();
  const host = `${reg.username}.localhost:${relay.port}`;
  const call = (body, headers = {}) => rawRequest(relay, { host, body: JSON.stringify(body), headers });
  const init = await call({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  assert.equal(JSON.parse(init.body).result.protocolVersion, '2025-06-18');
  const sid = init.headers['mcp-session-id'];
  const ping = { jsonrpc: '2.0', id: 2, method: 'ping' };
  assert.equal((await call(ping, { 'mcp-session-id': sid })).status, 200, 'absent: the session says');
  assert.equal((await call(ping, { 'mcp-session-id': sid, 'mcp-protocol-version': '2025-06-18' })).status, 200);
  // Another spoken revision in the header: the session's revision holds (clients do send one).
  assert.equal((await call(ping, { 'mcp-session-id': sid, 'mcp-protocol-version': '2025-11-25' })).status, 200);
  assert.equal((await call(ping, { 'mcp-session-id': sid, 'mcp-protocol-version': '1999-01-01' })).status, 400);
  const unknown = await call({ jsonrpc: '2.0', id: 3, method: 'initialize', params: { protocolVersion: '2030-01-01' } });
  assert.equal(JSON.parse(unknown.body).result.protocolVersion, '2025-11-25', 'the newest for one it does not speak');
});

// A client of the stateless revision, with nothing but HTTP: no initialize, no session.
test('a raw client of 2026-07-28', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token, { extraTools });
  const host = `${reg.username}.localhost:${relay.port}`;
  const meta = { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientInfo': { name: 'raw', version: '1' } };
  let id = 0;
  const call = async (method, params = {}, headers = {}) => {
    const res = await rawRequest(relay, {
      host,
      headers: { 'mcp-method': method, 'mcp-protocol-version': '2026-07-28', accept: 'application/json, text/event-stream', ...headers },
      body: JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params: { ...params, _meta: meta } }),
    });
    assert.equal(res.headers['mcp-session-id'], undefined);
    return { status: res.status, body: JSON.parse(res.body) };
  };
  const discover = await call('server/discover');
  assert.equal(discover.status, 200);
  assert.deepEqual(discover.body.result.supportedVersions, ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2026-07-28']);
  assert.equal(discover.body.result._meta['io.modelcontextprotocol/serverInfo'].name, 'Corvane');
  const list = await call('tools/list');
  assert.equal(list.body.result.resultType, 'complete');
  assert.equal(list.body.result.cacheScope, 'private');
  assert.ok(Number.isInteger(list.body.result.ttlMs));
  assert.equal(list.body.result.tools.find((t) => t.name === 'shell_exec').annotations.destructiveHint, true);
  const shell = await call('tools/call', { name: 'shell_exec', arguments: { command: 'echo hi' } }, { 'mcp-name': 'shell_exec' });
  assert.equal(shell.status, 200);
  assert.equal(shell.body.result.resultType, 'complete');
  assert.deepEqual(shell.body.result.structuredContent, JSON.parse(shellText));
  const mismatch = await call('tools/call', { name: 'shell_exec', arguments: {} }, { 'mcp-name': 'read_file' });
  assert.equal(mismatch.status, 400);
  assert.equal(mismatch.body.error.code, -32020);
  const old = await rawRequest(relay, {
    host, headers: { 'mcp-method': 'tools/list' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'tools/list', params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2099-01-01' } } }),
  });
  assert.equal(old.status, 400);
  assert.equal(JSON.parse(old.body).error.code, -32022);
  // The device saw requests of its own revision, without the stateless _meta.
  assert.ok(device.seen.every((m) => m.params?._meta === undefined));
  await device.close();
});
