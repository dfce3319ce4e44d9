// The MCP endpoint as the official TypeScript SDK uses it, against simulated devices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, connectDevice, connectClient, rawRequest, makePng, waitFor } from './helpers.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay.stop(); relay.cleanup(); });

const host = (user) => `${user}.localhost:${relay.port}`;

test('initialize, tools/list and tools/call through the SDK client', async () => {
  const reg = await relay.register();
  assert.match(reg.username, /^[a-z2-7]{16}$/);
  assert.match(reg.token, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(reg.plan, 'free');
  const device = await connectDevice(relay, reg.token);
  const { client } = await connectClient(relay, reg.username);
  assert.equal(client.getServerVersion().name, 'Corvane');
  const tools = await client.listTools();
  assert.deepEqual(tools.tools.map((t) => t.name), ['echo', 'screenshot', 'slow']);
  const result = await client.callTool({ name: 'echo', arguments: { word: 'hello' } });
  assert.deepEqual(result.content, [{ type: 'text', text: 'device:{"word":"hello"}' }]);
  // The device saw relay ids, never the client's own, and no ping.
  const ids = device.seen.filter((m) => 'id' in m).map((m) => m.id);
  assert.ok(ids.every((id) => Number.isInteger(id)));
  assert.equal(new Set(ids).size, ids.length);
  await client.close();
  await device.close();
});

test('a screenshot reaches the client as an image item with a caption', async () => {
  const reg = await relay.register();
  const png = makePng(7, 5);
  const device = await connectDevice(relay, reg.token, { png });
  const { client } = await connectClient(relay, reg.username);
  const result = await client.callTool({ name: 'screenshot', arguments: {} });
  assert.equal(result.isError, false);
  assert.deepEqual(result.content, [
    { type: 'image', mimeType: 'image/png', data: png.toString('base64') },
    { type: 'text', text: 'Screenshot 7\u00d75 PNG' },
  ]);
  // Another tool whose text happens to be a data URL is left alone.
  const echo = await client.callTool({ name: 'echo', arguments: 'data:image/png;base64,' });
  assert.equal(echo.content[0].type, 'text');
  await client.close();
  await device.close();
});

test('ping is answered by the relay and never reaches the device', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token);
  const { client } = await connectClient(relay, reg.username);
  assert.deepEqual(await client.ping(), {});
  assert.ok(!device.seen.some((m) => m.method === 'ping'));
  await client.close();
  await device.close();
});

test('two clients at once each get their own answer', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token);
  const a = await connectClient(relay, reg.username);
  const b = await connectClient(relay, reg.username);
  // Both SDK clients number their requests alike, so the ids collide unless the relay maps them.
  const [ra, rb] = await Promise.all([
    a.client.callTool({ name: 'echo', arguments: { who: 'a' } }),
    b.client.callTool({ name: 'echo', arguments: { who: 'b' } }),
  ]);
  assert.equal(ra.content[0].text, 'device:{"who":"a"}');
  assert.equal(rb.content[0].text, 'device:{"who":"b"}');
  await a.client.close();
  await b.client.close();
  await device.close();
});

test('an offline device is reported at once', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token);
  const { client } = await connectClient(relay, reg.username);
  await device.close();
  await waitFor(() => device.closed);
  const started = Date.now();
  await assert.rejects(client.callTool({ name: 'echo', arguments: {} }), /device is offline/);
  assert.ok(Date.now() - started < 5000);
  await client.close();
});

test('clients connect while the computer is offline and see its last tool list', async () => {
  const reg = await relay.register();
  // Never online: the handshake works, the list is not known yet.
  const early = await connectClient(relay, reg.username);
  await assert.rejects(early.client.listTools(), /device is offline/);
  const device = await connectDevice(relay, reg.token);
  const online = (await early.client.listTools()).tools;
  assert.ok(online.length > 0);
  await device.close();
  await waitFor(() => device.closed);
  const late = await connectClient(relay, reg.username);
  assert.deepEqual((await late.client.listTools()).tools, online);
  await assert.rejects(late.client.callTool({ name: 'echo', arguments: {} }), /device is offline/);
  // Back online, the same clients work without reconnecting.
  const again = await connectDevice(relay, reg.token);
  const echoed = await late.client.callTool({ name: 'echo', arguments: { n: 1 } });
  assert.ok(echoed.content[0].text.startsWith('device:'));
  assert.ok(!again.seen.some((m) => m.method === 'initialize'), 'the relay answers initialize itself');
  await early.client.close();
  await late.client.close();
  await again.close();
});

test('a second client connects while the first one waits for a long tool', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token);
  const first = await connectClient(relay, reg.username);
  let finished = false;
  const slow = first.client.callTool({ name: 'slow', arguments: { ms: 60000 } }).finally(() => { finished = true; });
  await waitFor(() => device.seen.some((m) => m.params?.name === 'slow'));
  const second = await connectClient(relay, reg.username);
  assert.equal(finished, false, 'the handshake did not wait for the tool');
  device.ws.terminate();
  await assert.rejects(slow, /disconnected/);
  await first.client.close();
  await second.client.close();
});

test('requests waiting when the device goes away are answered with an error', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token);
  const { client } = await connectClient(relay, reg.username);
  const slow = client.callTool({ name: 'slow', arguments: { ms: 60000 } });
  await waitFor(() => device.seen.some((m) => m.params?.name === 'slow'));
  // Sent once the slow call is out, so that it waits behind it (requests on separate
  // connections are served in parallel, in no fixed order).
  const queued = client.callTool({ name: 'echo', arguments: {} });
  // The second POST may reach the relay only after the session is gone, and its refusal may
  // arrive before the first one's: watched from now on, it is never an unhandled rejection.
  const queuedRefused = assert.rejects(queued, /disconnected|offline/);
  device.ws.terminate();
  await assert.rejects(slow, /disconnected/);
  await queuedRefused;
  await client.close();
});

test('a new device session replaces the old one', async () => {
  const reg = await relay.register();
  const first = await connectDevice(relay, reg.token, { name: 'first' });
  const second = await connectDevice(relay, reg.token, { name: 'second' });
  await waitFor(() => first.closed);
  const { client } = await connectClient(relay, reg.username);
  const r = await client.callTool({ name: 'echo', arguments: {} });
  assert.equal(r.content[0].text, 'second:{}');
  await client.close();
  await second.close();
});

test('device tokens that are unknown are refused before the upgrade', async () => {
  await assert.rejects(connectDevice(relay, 'not-a-token'), /401/);
});

test('unknown user names, paths and methods', async () => {
  const reg = await relay.register();
  const cases = [
    [{ host: `aaaaaaaaaaaaaaaa.localhost:${relay.port}`, body: '{}' }, 404],
    [{ host: host(reg.username), path: '/other', method: 'GET' }, 404],
    [{ host: host(reg.username), method: 'GET' }, 405],
    [{ host: host(reg.username), method: 'PUT', body: '{}' }, 405],
    [{ host: host(reg.username), path: '/.well-known/oauth-protected-resource', method: 'GET' }, 404],
    [{ host: host(reg.username), path: '/.well-known/oauth-authorization-server/mcp', method: 'GET' }, 404],
    [{ host: host(reg.username), path: '/mcp/.well-known/openid-configuration', method: 'GET' }, 404],
    [{ host: `localhost:${relay.port}`, path: '/nothing', method: 'GET' }, 404],
    [{ host: `localhost:${relay.port}`, path: '/auth/register', method: 'GET' }, 405],
    [{ host: `localhost:${relay.port}`, path: '/auth/register', body: '{"deviceId":1}' }, 400],
    [{ host: `localhost:${relay.port}`, path: '/auth/register', body: '{"deviceId":"a","deviceId":"b"}' }, 400],
    [{ host: `localhost:${relay.port}`, path: '/auth/register', body: '["x"]' }, 400],
    [{ host: `localhost:${relay.port}`, path: '/ws', method: 'GET' }, 426],
  ];
  for (const [req, status] of cases) {
    const res = await rawRequest(relay, req);
    assert.equal(res.status, status, JSON.stringify(req));
  }
});

test('session rules of the Streamable HTTP transport', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token);
  const h = host(reg.username);
  const call = (body, headers = {}, method = 'POST') => rawRequest(relay, { host: h, body, headers, method });
  const init = await call(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} }));
  assert.equal(init.status, 200);
  const sid = init.headers['mcp-session-id'];
  assert.match(sid, /^s1\.\d{8}\.\d+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}$/);
  const list = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
  assert.equal((await call(list)).status, 400);
  assert.equal((await call(list, { 'mcp-session-id': 'f'.repeat(32) })).status, 404);
  const ok = await call(list, { 'mcp-session-id': sid });
  assert.equal(ok.status, 200);
  assert.equal(JSON.parse(ok.body).id, 2);
  const note = await call(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }), { 'mcp-session-id': sid });
  assert.equal(note.status, 202);
  assert.equal(note.body, '');
  assert.equal((await call(`[${list}]`, { 'mcp-session-id': sid })).status, 400);
  assert.equal((await call('{"jsonrpc":"2.0","id":3,"id":4,"method":"tools/list"}', { 'mcp-session-id': sid })).status, 400);
  assert.equal((await call('not json', { 'mcp-session-id': sid })).status, 400);
  // Another user's endpoint does not accept this session.
  const other = await relay.register();
  const elsewhere = await rawRequest(relay, { host: host(other.username), body: list, headers: { 'mcp-session-id': sid } });
  assert.equal(elsewhere.status, 404);
  assert.equal((await call(undefined, { 'mcp-session-id': sid }, 'DELETE')).status, 200);
  assert.equal((await call(list, { 'mcp-session-id': sid })).status, 404);
  await device.close();
});

test('a body over 16 MiB is answered 413 and never forwarded', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token);
  const { client, transport } = await connectClient(relay, reg.username);
  const big = JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'tools/call', params: { name: 'echo', arguments: { blob: 'x'.repeat(16 * 1024 * 1024) } } });
  const res = await relay.fetch(relay.endpoint(reg.username), {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', 'mcp-session-id': transport.sessionId },
    body: big,
  });
  assert.equal(res.status, 413);
  assert.ok(!device.seen.some((m) => m.params?.arguments?.blob));
  // Just under the limit still goes through.
  const fits = 'y'.repeat(16 * 1024 * 1024 - 200);
  const r = await client.callTool({ name: 'echo', arguments: { b: fits } });
  assert.equal(r.content[0].text.length, 'device:{"b":""}'.length + fits.length);
  await client.close();
  await device.close();
});

test('the account page moves the token out of the address', async () => {
  const reg = await relay.register();
  const res = await relay.fetch(`${relay.base}/account?token=${reg.token}`, { redirect: 'manual' });
  assert.equal(res.status, 303);
  assert.equal(res.headers.get('location'), '/account');
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assert.equal(res.headers.get('referrer-policy'), 'no-referrer');
  const cookie = res.headers.get('set-cookie');
  assert.match(cookie, /HttpOnly/);
  assert.match(cookie, /Secure/);
  assert.match(cookie, /SameSite=Strict/);
  assert.ok(!cookie.includes(reg.token), 'the cookie names a server-side session, not the token');
  const page = await relay.fetch(`${relay.base}/account`, { headers: { cookie: cookie.split(';')[0] } });
  const html = await page.text();
  assert.ok(html.includes(reg.username));
  assert.ok(html.includes(`https://${reg.username}.localhost:${relay.port}/mcp`));
  assert.ok(html.includes('free'));
  const unknown = await relay.fetch(`${relay.base}/account`, { headers: { cookie: 'corvane_account=nope' } });
  const unknownHtml = await unknown.text();
  assert.equal(unknown.status, 200);
  assert.ok(!/[a-z2-7]{16}/.test(unknownHtml.replace(/<[^>]*>/g, '')));
  // The relay never logs tokens, user names or hosts.
  assert.ok(!relay.stderr.includes(reg.token));
  assert.ok(!relay.stderr.includes(reg.username));
});
