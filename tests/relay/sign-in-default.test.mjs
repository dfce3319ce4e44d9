// A relay run with its defaults requires sign-in: a client that knows only the endpoint's
// address (or holds a made-up token) reaches discovery and nothing else, however it calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, connectDevice, rawRequest } from './helpers.mjs';

let relay;
let reg;
let device;
before(async () => {
  relay = await startRelay({ signInDefault: true });
  reg = await relay.register();
  // Online, so a refusal is the sign-in's and not "device is offline".
  device = await connectDevice(relay, reg.token);
});
after(async () => {
  await device?.close();
  await relay.stop();
  relay.cleanup();
});

const call = (method, params = {}, extra = {}) =>
  JSON.stringify({ jsonrpc: '2.0', id: 1, method, params, ...extra });

test('an address alone calls no method, and is told where to sign in', async () => {
  const host = `${reg.username}.localhost:${relay.port}`;
  const metadata = `https://${host}/.well-known/oauth-protected-resource/mcp`;
  const seenBefore = device.seen.length;
  const stateless = { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } };
  const bodies = [
    call('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'x', version: '1' } }),
    call('ping'),
    call('tools/list'),
    call('tools/call', { name: 'echo', arguments: {} }),
    call('enable_tool', { tool: 'shell_exec' }),
    call('server/discover'),
    call('tools/list', stateless),
    JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
    JSON.stringify([JSON.parse(call('tools/list'))]),
  ];
  for (const [authorization, invalid] of [[undefined, false], ['Bearer made-up-token', true], ['Basic eDp5', true]]) {
    for (const body of bodies) {
      const headers = { accept: 'application/json, text/event-stream' };
      if (authorization) headers.authorization = authorization;
      const res = await rawRequest(relay, { host, body, headers });
      const what = `${authorization ?? 'no token'}: ${body}`;
      assert.equal(res.status, 401, what);
      const challenge = res.headers['www-authenticate'];
      assert.ok(challenge.startsWith(`Bearer resource_metadata="${metadata}"`), `${what}: ${challenge}`);
      assert.equal(challenge.includes('error="invalid_token"'), invalid, `${what}: ${challenge}`);
    }
  }
  assert.equal(device.seen.length, seenBefore, 'nothing reached the computer');

  // Discovery answers without a token and names this endpoint.
  const resource = await rawRequest(relay, { method: 'GET', host, path: '/.well-known/oauth-protected-resource/mcp' });
  assert.equal(resource.status, 200);
  assert.equal(JSON.parse(resource.body).resource, `https://${host}/mcp`);
  const server = await rawRequest(relay, { method: 'GET', host, path: '/.well-known/oauth-authorization-server' });
  assert.equal(server.status, 200);
  const doc = JSON.parse(server.body);
  assert.equal(doc.issuer, `https://${host}`);
  assert.deepEqual(doc.code_challenge_methods_supported, ['S256']);
  assert.equal(doc.client_id_metadata_document_supported, true);
});
