// What the relay refuses at an endpoint, over real TLS and HTTP: requests a web page could send
// without asking first, other origins, a second Host header, a Host of another TLS name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import tls from 'node:tls';
import { startRelay, rawRequest } from './helpers.mjs';

let relay;
let user;
before(async () => {
  relay = await startRelay({ args: ['--allowed-origins', 'https://app.example'] });
  user = (await relay.register()).username;
});
after(async () => { await relay.stop(); relay.cleanup(); });

const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
const initialize = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25' } });

test('refusals at the endpoint', async () => {
  const host = `${user}.localhost:${relay.port}`;
  const own = `https://${host}`;
  const cases = [
    [{ body: initialize }, 200],
    [{ body: initialize, headers: { 'content-type': 'text/plain' } }, 415],
    [{ body: initialize, headers: { 'content-type': 'application/x-www-form-urlencoded' } }, 415],
    [{ body: initialize, headers: { accept: 'text/event-stream' } }, 406],
    [{ body: initialize, headers: { accept: 'application/json, text/event-stream' } }, 200],
    [{ body: initialize.replace('"2.0"', '"1.0"') }, 400],
    [{ body: initialize, headers: { 'mcp-protocol-version': '2024-01-01' } }, 400],
    [{ body: initialize, headers: { origin: own } }, 200],
    [{ body: initialize, headers: { origin: 'https://app.example' } }, 200],
    [{ body: initialize, headers: { origin: 'https://evil.example' } }, 403],
    [{ body: initialize, headers: { origin: 'https://evil.example', 'content-type': 'text/plain' } }, 403],
    [{ body: initialize, servername: 'localhost' }, 421],
    [{ body: ping, servername: `${user}.localhost` }, 400],
  ];
  for (const [req, status] of cases) {
    const res = await rawRequest(relay, { host, ...req });
    assert.equal(res.status, status, JSON.stringify(req));
  }
  const listed = await rawRequest(relay, { host, body: initialize, headers: { origin: 'https://app.example' } });
  assert.equal(listed.headers['access-control-allow-origin'], 'https://app.example');
  assert.equal(listed.headers['access-control-expose-headers'], 'Mcp-Session-Id');
});

test('CORS preflights are answered for listed origins only', async () => {
  const host = `${user}.localhost:${relay.port}`;
  const preflight = (origin) => rawRequest(relay, {
    host, method: 'OPTIONS',
    headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' },
  });
  const allowed = await preflight('https://app.example');
  assert.equal(allowed.status, 204);
  assert.equal(allowed.headers['access-control-allow-origin'], 'https://app.example');
  assert.match(allowed.headers['access-control-allow-headers'], /Content-Type/);
  assert.match(allowed.headers['access-control-allow-methods'], /POST/);
  const refused = await preflight('https://evil.example');
  assert.equal(refused.status, 403);
  assert.equal(refused.headers['access-control-allow-origin'], undefined);
});

test('two Host headers are refused', async () => {
  const host = `${user}.localhost:${relay.port}`;
  const answer = await new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port: relay.port, servername: `${user}.localhost`, ca: relay.ca }, () => {
      socket.write(`POST /mcp HTTP/1.1\r\nHost: ${host}\r\nHost: localhost\r\nContent-Type: application/json\r\n`
        + `Content-Length: ${initialize.length}\r\nConnection: close\r\n\r\n${initialize}`);
    });
    let data = '';
    socket.on('data', (d) => { data += d; });
    socket.on('error', reject);
    socket.on('close', () => resolve(data));
  });
  assert.match(answer, /^HTTP\/1\.1 400 /);
});
