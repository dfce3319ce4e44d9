// Load: 100 concurrent AI-client requests to 10 devices, every one answered with its own
// result; handshakes to many new endpoint names at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import tls from 'node:tls';
import { startRelay, connectDevice, connectClient } from './helpers.mjs';

// CPU seconds (user + system) the relay process has used so far.
function relayCpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

test('100 concurrent requests to 10 devices', async () => {
  const relay = await startRelay();
  const devices = [];
  const clients = [];
  for (let d = 0; d < 10; d++) {
    const reg = await relay.register();
    devices.push(await connectDevice(relay, reg.token, { name: `dev${d}` }));
    for (let c = 0; c < 10; c++) clients.push({ d, ...(await connectClient(relay, reg.username)) });
  }
  const round = () => Promise.all(clients.map(({ d, client }, i) =>
    client.callTool({ name: 'echo', arguments: { i } }).then((r) => {
      assert.equal(r.content[0].text, `dev${d}:{"i":${i}}`);
    })));
  await round();
  const rounds = 20;
  const cpuBefore = relayCpuSeconds(relay.proc.pid);
  const started = process.hrtime.bigint();
  for (let k = 0; k < rounds; k++) await round();
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(`relay throughput: ${Math.round((rounds * clients.length) / seconds)} requests/s ` +
              `(${clients.length} clients, ${devices.length} devices, ${rounds} rounds); relay CPU ` +
              `${Math.round(((relayCpuSeconds(relay.proc.pid) - cpuBefore) * 1e6) / (rounds * clients.length))} µs per request`);
  for (const { client } of clients) await client.close();
  for (const device of devices) await device.close();
  await relay.stop();
  relay.cleanup();
});

// Handshakes to 32 new endpoint names at once: each gets a certificate for its own name from
// the development CA (issued in parallel), and all of them carry the CA's one leaf key.
test('32 parallel handshakes to new names all succeed', async () => {
  const relay = await startRelay();
  const names = [];
  for (let i = 0; i < 32; i++) names.push(`${(await relay.register()).username}.localhost`);
  const handshake = (servername) => new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port: relay.port, servername, ca: relay.ca }, () => {
      const cert = socket.getPeerCertificate();
      socket.end();
      resolve({ authorized: socket.authorized, subject: cert.subject.CN, pubkey: cert.pubkey.toString('hex') });
    });
    socket.on('error', reject);
  });
  const results = await Promise.all(names.map(handshake));
  for (const [i, r] of results.entries()) {
    assert.equal(r.authorized, true, names[i]);
    assert.equal(r.subject, names[i]);
  }
  assert.equal(new Set(results.map((r) => r.pubkey)).size, 1, 'one leaf key');
  await relay.stop();
  relay.cleanup();
});
