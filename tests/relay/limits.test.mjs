// Rate limits, slow clients and malformed HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';
import { startRelay, rawRequest } from './helpers.mjs';

let relay;
before(async () => {
  relay = await startRelay({
    args: ['--register-burst', '2', '--register-per-minute', '0', '--miss-burst', '3', '--miss-per-minute', '0',
           '--header-timeout', '0.3'],
  });
});
after(async () => { await relay.stop(); relay.cleanup(); });

// Sends raw bytes over TLS and collects everything until the relay closes the connection.
function rawTls(bytes) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port: relay.port, servername: 'localhost', ca: relay.ca }, () => {
      if (bytes) socket.write(bytes);
    });
    let data = '';
    socket.on('data', (d) => { data += d; });
    socket.on('error', reject);
    socket.on('close', () => resolve(data));
  });
}

test('registrations and unknown names are rate-limited per address', async () => {
  const first = await relay.register();
  await relay.register();
  const third = await rawRequest(relay, { host: `localhost:${relay.port}`, path: '/auth/register', body: '{"deviceId":"x"}' });
  assert.equal(third.status, 429);

  const host = (u) => `${u}.localhost:${relay.port}`;
  for (let i = 0; i < 3; i++) {
    assert.equal((await rawRequest(relay, { host: host(`unknown${i}`), body: '{}' })).status, 404);
  }
  assert.equal((await rawRequest(relay, { host: host('unknown9'), body: '{}' })).status, 429);
  // Once limited, a known name answers the same, so probing reveals nothing.
  assert.equal((await rawRequest(relay, { host: host(first.username), body: '{}' })).status, 429);
});

test('a client that never finishes its headers is disconnected', async () => {
  const started = Date.now();
  const answer = await rawTls('POST /mcp HTTP/1.1\r\nHost: localhost\r\n');
  assert.equal(answer, '');
  assert.ok(Date.now() - started < 5000);
});

test('malformed HTTP is answered 400', async () => {
  const answer = await rawTls('THIS IS NOT HTTP\r\n\r\n');
  assert.match(answer, /^HTTP\/1\.1 400/);
  const badLength = await rawTls('POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: zz\r\n\r\n');
  assert.match(badLength, /^HTTP\/1\.1 400/);
  // The relay still serves others.
  const res = await relay.fetch(`${relay.base}/`);
  assert.equal(res.status, 200);
});

test('idle connections from one address cannot lock other users out', async () => {
  const limited = await startRelay({ softFileLimit: 1024 });
  const idle = [];
  try {
    // More than the usual descriptor limit, from one address, none of them sending a byte.
    await Promise.all(Array.from({ length: 1100 }, () => new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port: limited.port }, resolve);
      s.on('error', () => {});
      s.on('close', () => { s.closedEarly = true; });
      idle.push(s);
    })));
    const res = await rawRequest(limited, { method: 'GET', host: `localhost:${limited.port}`, path: '/', localAddress: '127.0.0.2' });
    assert.equal(res.status, 200);
    // Answered while the relay still holds the idle connections it admitted (no waiting for
    // their handshake time-out); those beyond the per-address cap were closed at once.
    const open = idle.filter((s) => !s.closedEarly).length;
    assert.ok(open >= 500 && open <= 512, `open idle connections: ${open}`);
  } finally {
    for (const s of idle) s.destroy();
    await limited.stop();
    limited.cleanup();
  }
});
