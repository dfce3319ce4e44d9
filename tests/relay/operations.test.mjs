// What an operator does with a running relay: metrics and health on their own port, revoking a
// user, an online backup, and a reload signal that keeps every session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { startRelay, connectDevice, connectClient, makeTempDir, relayBinary, waitFor } from './helpers.mjs';

const run = promisify(execFile);

function get(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
    }).on('error', reject);
  });
}

function sample(text, name) {
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  return line === undefined ? undefined : Number(line.slice(name.length + 1));
}

test('metrics and health are served on the metrics port, in the Prometheus text format', async () => {
  const relay = await startRelay();
  try {
    assert.notEqual(relay.metricsPort, 0);
    assert.notEqual(relay.metricsPort, relay.port);
    const reg = await relay.register();
    const device = await connectDevice(relay, reg.token);
    const { client } = await connectClient(relay, reg.username);
    await client.callTool({ name: 'echo', arguments: {} });

    const health = await get(relay.metricsPort, '/healthz');
    assert.equal(health.status, 200);
    assert.equal(health.body, 'ok\n');
    const metrics = await get(relay.metricsPort, '/metrics');
    assert.equal(metrics.status, 200);
    assert.equal(metrics.type, 'text/plain; version=0.0.4; charset=utf-8');
    assert.equal(sample(metrics.body, 'corvane_relay_devices_online'), 1);
    assert.equal(sample(metrics.body, 'corvane_relay_registered_devices'), 1);
    assert.equal(sample(metrics.body, 'corvane_relay_registrations_total'), 1);
    assert.equal(sample(metrics.body, 'corvane_relay_queue_depth'), 0);
    assert.ok(sample(metrics.body, 'corvane_relay_added_seconds_count{leg="in"}') >= 1, metrics.body);
    assert.ok(sample(metrics.body, 'corvane_relay_added_seconds_count{leg="out"}') >= 1, metrics.body);
    for (const family of ['corvane_relay_requests_total', 'corvane_relay_tls_handshakes_failed_total',
      'corvane_relay_connections_refused_total', 'corvane_relay_registrations_total']) {
      assert.match(metrics.body, new RegExp(`^# TYPE ${family} counter$`, 'm'));
    }
    // Neither a user name nor a token shows there.
    assert.ok(!metrics.body.includes(reg.username));
    assert.ok(!metrics.body.includes(reg.token));
    await client.close();
    await device.close();
    // The log: every line after an RFC 3339 UTC time, the device named by a short hash.
    const tag = createHash('sha256').update(reg.username).digest('hex').slice(0, 12);
    await waitFor(() => relay.stderr.includes(`corvane-relay: device ${tag} disconnected`), 10000);
    const lines = relay.stderr.split('\n').filter((l) => l.length > 0);
    assert.ok(lines.length >= 3, relay.stderr);
    for (const line of lines) {
      assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z corvane-relay: /, line);
    }
    assert.match(relay.stderr, /Z corvane-relay: started\n/);
    assert.match(relay.stderr, new RegExp(`Z corvane-relay: device ${tag} connected\n`));
    assert.ok(!relay.stderr.includes(reg.username) && !relay.stderr.includes(reg.token));
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});

test('under the journal, which stamps lines itself, log lines carry no time', async () => {
  process.env.JOURNAL_STREAM = '8:12345';
  let relay;
  try {
    relay = await startRelay();
  } finally {
    delete process.env.JOURNAL_STREAM;
  }
  try {
    await waitFor(() => relay.stderr.includes('\n'), 10000);
    assert.match(relay.stderr, /^corvane-relay: started\n/m);
    assert.doesNotMatch(relay.stderr, /^\d{4}-/m);
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});

test('revoke ends the session and the token of a running relay; backup copies the rest', async () => {
  const relay = await startRelay();
  const db = path.join(relay.dir, 'data', 'devices.db');
  const copyDir = makeTempDir();
  try {
    const gone = await relay.register();
    const kept = await relay.register();
    const device = await connectDevice(relay, gone.token);
    const other = await connectDevice(relay, kept.token);

    const revoked = await run(relayBinary, ['revoke', gone.username, '--data', db]);
    assert.match(revoked.stdout, /^revoked/);
    await waitFor(() => device.closed, 10000);
    await assert.rejects(connectDevice(relay, gone.token), /handshake refused: 401/);
    await assert.rejects(run(relayBinary, ['revoke', gone.username, '--data', db]),
      (e) => e.code === 1 && e.stderr === `corvane-relay: no device is registered as ${gone.username}\n`);
    assert.equal(other.closed, false);

    mkdirSync(path.join(copyDir, 'data'), { mode: 0o700 });
    const copy = path.join(copyDir, 'copy.db');
    await run(relayBinary, ['backup', copy, '--data', db]);
    await relay.stop();
    copyFileSync(copy, path.join(copyDir, 'data', 'devices.db'));
    const restored = await startRelay({ dir: copyDir });
    try {
      const again = await connectDevice(restored, kept.token);
      await again.close();
      await assert.rejects(connectDevice(restored, gone.token), /handshake refused: 401/);
    } finally {
      await restored.stop();
    }
  } finally {
    if (relay.proc.exitCode === null) await relay.stop();
    relay.cleanup();
  }
});

test('SIGHUP reloads the certificate and keeps every session', async () => {
  const relay = await startRelay();
  try {
    const reg = await relay.register();
    const device = await connectDevice(relay, reg.token);
    const { client } = await connectClient(relay, reg.username);
    relay.proc.kill('SIGHUP');
    await waitFor(() => relay.stderr.includes('certificate reloaded'), 10000);
    const res = await client.callTool({ name: 'echo', arguments: { after: 'reload' } });
    assert.equal(res.content[0].text, 'device:{"after":"reload"}');
    assert.equal(device.closed, false);
    await client.close();
    await device.close();
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});

test('SIGTERM drains: no new connections, /healthz "draining", the call in progress answered, then the device told to reconnect (1012)', async () => {
  const relay = await startRelay({ args: ['--drain-timeout', '20'] });
  try {
    const reg = await relay.register();
    const device = await connectDevice(relay, reg.token);
    const closed = new Promise((resolve) => device.ws.once('close', (code) => resolve(code)));
    const { client } = await connectClient(relay, reg.username);
    const call = client.callTool({ name: 'slow', arguments: { ms: 1500 } });
    await waitFor(() => device.seen.some((m) => m.method === 'tools/call'), 10000);
    let callDone = false;
    call.then(() => { callDone = true; }, () => { callDone = true; });
    relay.proc.kill('SIGTERM');
    await waitFor(() => relay.stderr.includes('draining: '), 10000);
    // While the call runs: health says so, new connections are refused, the device stays.
    assert.deepEqual(await get(relay.metricsPort, '/healthz').then((r) => [r.status, r.body]), [503, 'draining\n']);
    const refused = await new Promise((resolve) => {
      const socket = net.connect(relay.port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(false); });
      socket.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
    });
    assert.equal(refused, true);
    assert.equal(callDone, false);
    assert.equal(device.closed, false);
    const res = await call;
    assert.equal(res.content[0].text, 'device:slept');
    assert.equal(await closed, 1012);
    await new Promise((resolve) => (relay.proc.exitCode === null ? relay.proc.once('exit', resolve) : resolve()));
    assert.equal(relay.proc.exitCode, 0);
    assert.match(relay.stderr, /draining: no new connections, \/healthz 503; 1 requests in progress, 1 device sessions\n/);
    assert.match(relay.stderr, /drained in \d+\.\d s\n(.*\n)?.*stopping\n/);
    await client.close().catch(() => {});
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});
