// MCP clients of the official SDK → corvane-relay → the real corvane, on a steady connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { Desktop, decodePng, groupAlive, poll, relayPort, skipReason, startAll, stopAll } from './desktop.mjs';

const skip = skipReason() ?? false;
let env;

before(async () => { if (!skip) env = await startAll(); }, { timeout: 180000 });
after(async () => { if (env) await stopAll(env); }, { timeout: 60000 });

const text = (result) => result.content.map((item) => item.text).join('');

test('initialize and tools/list', { skip }, async () => {
  const { client, transport } = env;
  assert.deepEqual(client.getServerVersion(), { name: 'Corvane', version: '0.1.0' });
  // At the SDK's newest revision the relay also runs shell_exec as a task.
  assert.deepEqual(client.getServerCapabilities(), {
    tools: {}, tasks: { list: {}, cancel: {}, requests: { tools: { call: {} } } },
  });
  // The SDK offers its newest version, which the relay speaks for the agent (the agent itself
  // speaks 2024-11-05); the SDK then sends it in its MCP-Protocol-Version header.
  assert.notEqual(LATEST_PROTOCOL_VERSION, '2024-11-05');
  assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    'screenshot', 'get_screen_info', 'read_file', 'enable_tool', 'disable_tool',
    'write_file', 'shell_exec', 'mouse_move', 'mouse_click', 'keyboard_type',
  ]);
  for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);
  assert.match(tools.find((t) => t.name === 'write_file').description, /Requires enable_tool first\.$/);
});

test('read_file returns the file text exactly', { skip }, async () => {
  const { client, desktop } = env;
  const content = 'first line\nzweite Zeile — ü ✓ 😀\n\ttabbed "quoted" \\ back\r\nno newline at end';
  writeFileSync(path.join(desktop.home, 'notes.txt'), content);
  for (const p of ['~/notes.txt', path.join(desktop.home, 'notes.txt')]) {
    const result = await client.callTool({ name: 'read_file', arguments: { path: p } });
    assert.equal(result.isError, false, p);
    assert.deepEqual(result.content, [{ type: 'text', text: content }], p);
  }
  const missing = await client.callTool({ name: 'read_file', arguments: { path: '~/absent.txt' } });
  assert.equal(missing.isError, true);
  assert.match(text(missing), /^Error: read_file: /);
});

test('read_file returns a large file (read in two halves and escaped while read) exactly', { skip }, async () => {
  const { client, desktop } = env;
  const line = 'line — ü ✓ 😀 "quoted" \\ back\ttab \u0001 end\n';
  const content = line.repeat(Math.ceil((9 << 20) / Buffer.byteLength(line)));
  writeFileSync(path.join(desktop.home, 'large.txt'), content);
  const result = await client.callTool({ name: 'read_file', arguments: { path: '~/large.txt' } });
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.ok(result.content[0].text === content, 'the text differs from the file');
});

test('write_file is refused until enable_tool, then writes the file', { skip }, async () => {
  const { client, desktop } = env;
  const target = path.join(desktop.home, 'out', 'written.txt');
  const args = { path: '~/out/written.txt', content: 'written through the relay ✓\n' };
  const refused = await client.callTool({ name: 'write_file', arguments: args });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [{
    type: 'text',
    text: "Error: 'write_file' is not enabled for this session. Ask the AI to call enable_tool first.",
  }]);
  assert.equal(existsSync(target), false);

  const enabled = await client.callTool({ name: 'enable_tool', arguments: { tool: 'write_file' } });
  assert.equal(enabled.isError, false);
  assert.equal(text(enabled), "'write_file' has been enabled for this session.");
  const written = await client.callTool({ name: 'write_file', arguments: args });
  assert.equal(written.isError, false, text(written));
  const bytes = Buffer.byteLength(args.content);
  assert.equal(text(written), `Written ${bytes} bytes to ${target}`);
  assert.equal(readFileSync(target, 'utf8'), args.content);

  const closed = await client.callTool({ name: 'disable_tool', arguments: { tool: 'write_file' } });
  assert.equal(text(closed), "'write_file' disabled for this session.");
  const again = await client.callTool({ name: 'write_file', arguments: { ...args, content: 'x' } });
  assert.equal(again.isError, true);
  assert.equal(readFileSync(target, 'utf8'), args.content);
});

test('screenshot comes back as a PNG image of the X screen', { skip }, async () => {
  const { client } = env;
  const info = await client.callTool({ name: 'get_screen_info', arguments: {} });
  assert.equal(info.isError, false, text(info));
  assert.deepEqual(JSON.parse(text(info)).map(({ index, width, height, x, y }) => ({ index, width, height, x, y })),
    [{ index: 0, width: Desktop.width, height: Desktop.height, x: 0, y: 0 }]);

  const result = await client.callTool({ name: 'screenshot', arguments: {} });
  assert.equal(result.isError, false, text(result));
  assert.equal(result.content.length, 2);
  const [image, caption] = result.content;
  assert.equal(image.type, 'image');
  assert.equal(image.mimeType, 'image/png');
  const png = Buffer.from(image.data, 'base64');
  assert.equal(png.toString('base64'), image.data, 'standard base64');
  const header = decodePng(png);
  assert.deepEqual([header.width, header.height], [Desktop.width, Desktop.height]);
  assert.deepEqual(caption, { type: 'text', text: `Screenshot ${Desktop.width}\u00d7${Desktop.height} PNG` });
});

// The agent speaks 2024-11-05; the relay gives each client its own revision's answers.
for (const revision of ['2024-11-05', '2025-06-18', '2025-11-25']) {
  test(`a client of ${revision} gets its revision's tools and results`, { skip }, async () => {
    const { relay, registration } = env;
    const { client, transport } = await relay.connectClient(registration.username, `client-${revision}`, { revision });
    try {
      assert.equal(transport.protocolVersion, revision);
      const { tools } = await client.listTools();
      const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
      const info = await client.callTool({ name: 'get_screen_info', arguments: {} });
      assert.equal(info.isError, false, text(info));
      const displays = JSON.parse(text(info));
      if (revision === '2024-11-05') {
        for (const tool of tools) assert.deepEqual(Object.keys(tool).sort(), ['description', 'inputSchema', 'name'], tool.name);
        assert.equal(info.structuredContent, undefined);
        return;
      }
      for (const name of ['screenshot', 'get_screen_info', 'read_file']) assert.equal(byName[name].annotations.readOnlyHint, true, name);
      for (const name of ['write_file', 'shell_exec']) assert.equal(byName[name].annotations.destructiveHint, true, name);
      for (const name of ['mouse_move', 'mouse_click', 'keyboard_type']) assert.equal(byName[name].annotations.readOnlyHint, false, name);
      assert.equal(byName.read_file.title, 'Read file');
      // The SDK checks the structured content against the output schema it was listed with.
      assert.deepEqual(info.structuredContent, { displays });
      assert.ok(byName.shell_exec.outputSchema);
    } finally {
      await client.close();
    }
  });
}

// A client of the stateless revision, with nothing but HTTP, against the real agent.
test('a raw client of 2026-07-28 gets stateless answers from the agent', { skip }, async () => {
  const { relay, registration } = env;
  const host = `${registration.username}.localhost:${relayPort}`;
  const meta = { 'io.modelcontextprotocol/protocolVersion': '2026-07-28' };
  const call = async (method, params, headers = {}) => {
    const res = await relay.rawRequest({
      host, headers: { 'mcp-method': method, 'mcp-protocol-version': '2026-07-28', ...headers },
      body: JSON.stringify({ jsonrpc: '2.0', id: method, method, params: { ...params, _meta: meta } }),
    });
    assert.equal(res.status, 200, res.body);
    return JSON.parse(res.body).result;
  };
  const discover = await call('server/discover', {});
  assert.ok(discover.supportedVersions.includes('2026-07-28'));
  const { tools, resultType } = await call('tools/list', {});
  assert.equal(resultType, 'complete');
  assert.equal(tools.find((t) => t.name === 'read_file').annotations.readOnlyHint, true);
  const info = await call('tools/call', { name: 'get_screen_info', arguments: {} }, { 'mcp-name': 'get_screen_info' });
  assert.equal(info.isError, false, text(info));
  assert.equal(info.resultType, 'complete');
  assert.deepEqual(info.structuredContent, { displays: JSON.parse(text(info)) });
});

test('two clients at once each get their own answers', { skip }, async () => {
  const { relay, registration, desktop } = env;
  const a = await relay.connectClient(registration.username, 'client-a');
  const b = await relay.connectClient(registration.username, 'client-b');
  try {
    // Consent belongs to the computer's connection, so one client's enable_tool opens the tool
    // for both.
    const enabled = await a.client.callTool({ name: 'enable_tool', arguments: { tool: 'shell_exec' } });
    assert.equal(enabled.isError, false);
    for (const who of ['a', 'b']) writeFileSync(path.join(desktop.home, `${who}.txt`), `file of ${who}\n`.repeat(200));
    const calls = [];
    for (let i = 0; i < 6; i++) {
      for (const [who, c] of [['a', a.client], ['b', b.client]]) {
        calls.push(c.callTool({ name: 'shell_exec', arguments: { command: `printf '%s' ${who}-${i}` } })
          .then((r) => ({ who, i, kind: 'shell', r })));
        calls.push(c.callTool({ name: 'read_file', arguments: { path: `~/${who}.txt` } })
          .then((r) => ({ who, i, kind: 'read', r })));
      }
    }
    for (const { who, i, kind, r } of await Promise.all(calls)) {
      assert.equal(r.isError, false, `${who} ${i} ${kind}`);
      if (kind === 'shell') {
        assert.deepEqual(JSON.parse(text(r)), { exit_code: 0, stderr: '', stdout: `${who}-${i}` });
      } else {
        assert.equal(text(r), `file of ${who}\n`.repeat(200));
      }
    }
  } finally {
    await a.client.close();
    await b.client.close();
  }
});

test('a long command of one client holds back none of the other\'s calls', { skip }, async () => {
  const { relay, registration, desktop } = env;
  const a = await relay.connectClient(registration.username, 'client-long');
  const b = await relay.connectClient(registration.username, 'client-quick');
  const go = path.join(desktop.home, 'long-command-may-end');
  try {
    const enabled = await a.client.callTool({ name: 'enable_tool', arguments: { tool: 'shell_exec' } });
    assert.equal(enabled.isError, false);
    writeFileSync(path.join(desktop.home, 'quick.txt'), 'quick\n');
    // The command ends only once the other client's answers are all in: were the device busy
    // with it, those would never come and the command would run into its own time-out.
    const long = a.client.callTool({
      name: 'shell_exec',
      arguments: { command: `while [ ! -e '${go}' ]; do sleep 0.05; done; echo done`, timeout_secs: 60 },
    });
    const { tools } = await b.client.listTools();
    assert.ok(tools.length > 0);
    const read = await b.client.callTool({ name: 'read_file', arguments: { path: '~/quick.txt' } });
    assert.equal(text(read), 'quick\n');
    const shot = await b.client.callTool({ name: 'screenshot', arguments: {} });
    assert.equal(shot.isError, false);
    assert.equal(shot.content[0].type, 'image');
    writeFileSync(go, '');
    const result = await long;
    assert.equal(result.isError, false, text(result));
    assert.deepEqual(JSON.parse(text(result)), { exit_code: 0, stderr: '', stdout: 'done\n' });
  } finally {
    writeFileSync(go, '');
    await a.client.close();
    await b.client.close();
  }
});

test('a call the client calls off stops on the computer, by notification and by a closed request', { skip }, async () => {
  const { relay, registration, desktop } = env;
  const { client, transport } = await relay.connectClient(registration.username, 'client-cancel');
  try {
    const enabled = await client.callTool({ name: 'enable_tool', arguments: { tool: 'shell_exec' } });
    assert.equal(enabled.isError, false);
    for (const how of ['notification', 'closed-request']) {
      const group = path.join(desktop.home, `group-${how}`);
      const marker = path.join(desktop.home, `marker-${how}`);
      const command = `echo $$ > '${group}.tmp'; mv '${group}.tmp' '${group}'; sleep 60 & sleep 60; touch '${marker}'`;
      let ended;
      if (how === 'notification') {
        // The SDK sends notifications/cancelled when its call is aborted.
        const controller = new AbortController();
        ended = client.callTool({ name: 'shell_exec', arguments: { command } }, undefined, { signal: controller.signal })
          .then(() => assert.fail('an aborted call has no answer'), () => {});
        await poll(() => existsSync(group), { what: 'the command started' });
        controller.abort();
      } else {
        const req = https.request({
          host: '127.0.0.1', port: relayPort, servername: `${registration.username}.localhost`, ca: relay.ca,
          method: 'POST', path: '/mcp',
          headers: {
            host: `${registration.username}.localhost:${relayPort}`,
            'content-type': 'application/json', accept: 'application/json, text/event-stream',
            'mcp-session-id': transport.sessionId, 'mcp-protocol-version': transport.protocolVersion,
          },
        });
        ended = new Promise((resolve) => { req.on('error', resolve); req.on('close', resolve); });
        req.end(JSON.stringify({ jsonrpc: '2.0', id: 'closed-1', method: 'tools/call', params: { name: 'shell_exec', arguments: { command } } }));
        await poll(() => existsSync(group), { what: 'the command started' });
        req.destroy();
      }
      await ended;
      const pgid = Number(readFileSync(group, 'utf8'));
      assert.ok(pgid > 1);
      await poll(() => !groupAlive(pgid), { what: `the command's process group ended (${how})` });
      assert.equal(existsSync(marker), false, how);
      // The device is free at once.
      const { tools } = await client.listTools();
      assert.ok(tools.length > 0, how);
    }
  } finally {
    await client.close();
  }
});

test('an unknown user name is answered 404', { skip }, async () => {
  const { relay } = env;
  const body = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'x', version: '1' } },
  });
  const res = await relay.rawRequest({ host: `aaaaaaaaaaaaaaaa.localhost:${relayPort}`, body });
  assert.equal(res.status, 404);
  // The relay's own name is no endpoint either.
  assert.equal((await relay.rawRequest({ host: `localhost:${relayPort}`, body })).status, 404);
});
