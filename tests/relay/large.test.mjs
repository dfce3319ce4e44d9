// Large device answers through the relay: the relay's work grows with the answer's size, never
// faster. What is compared is the CPU time the relay's threads spent on each call (the client
// and the device here are Node processes whose own share would hide the relay's, and a loaded
// machine stretches wall time far more than it does CPU time), sizes with each other in one run
// (the best of a few rounds each), never with a fixed time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { startRelay, connectDevice, connectClient } from './helpers.mjs';

const MiB = 1 << 20;
const sizes = [1, 8, 64];

let relay;
let device;
let client;
let transport;
let username;
before(async () => {
  relay = await startRelay();
  const reg = await relay.register();
  const extraTools = {};
  for (const n of sizes) {
    extraTools[`big${n}`] = {
      entry: { name: `big${n}`, description: `${n} MiB of text`, inputSchema: { type: 'object' } },
      text: 'x'.repeat(n * MiB),
    };
  }
  device = await connectDevice(relay, reg.token, { extraTools });
  username = reg.username;
  ({ client, transport } = await connectClient(relay, username));
});
after(async () => {
  await client?.close();
  await device?.close();
  await relay.stop();
  relay.cleanup();
});

// CPU time of all the relay's threads so far, in ns (the scheduler's own account of each).
function relayCpuNs() {
  let total = 0;
  for (const task of readdirSync(`/proc/${relay.proc.pid}/task`)) {
    try {
      total += Number(readFileSync(`/proc/${relay.proc.pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // a thread that ended meanwhile
    }
  }
  return total;
}

// The call as the SDK's transport sends it, the answer read to its last byte and not parsed.
let calls = 0;
async function callTime(n) {
  const start = relayCpuNs();
    const res = await relay.fetch(relay.endpoint(username), {
      method: 'POST',
      headers: {
        'content-type': 'application/json',
        accept: 'application/json, text/event-stream',
        'mcp-session-id': transport.sessionId,
        'mcp-protocol-version': transport.protocolVersion,
      },
      body: JSON.stringify({ jsonrpc: '2.0', id: ++calls, method: 'tools/call', params: { name: `big${n}`, arguments: {} } }),
    });
    const body = Buffer.from(await res.arrayBuffer());
  const ms = (relayCpuNs() - start) / 1e6;
    assert.equal(res.status, 200);
    assert.ok(body.length > n * MiB, `${body.length} bytes for ${n} MiB`);
  return ms;
}

test('the relay\'s work for a large answer grows no faster than its size', { timeout: 600_000 }, async () => {
  // Rounds of every size, the best of each kept: a machine busy with other work slows all
  // sizes of a round alike.
  const times = Object.fromEntries(sizes.map((n) => [n, Infinity]));
  for (let round = 0; round < 3; round++) {
    for (const n of sizes) times[n] = Math.min(times[n], await callTime(n));
  }
  console.log(`relay CPU per answer (best): ${sizes.map((n) => `${n} MiB ${times[n].toFixed(0)} ms`).join(', ')}`);
  // Linear work gives a ratio of about 8 between neighbours (less, with the fixed cost of a
  // call); a cost per read that grows with what is still to come gave 23 (sanitizer build) to
  // 48 (Release).
  assert.ok(times[64] / times[8] < 12.5, `64 MiB took ${(times[64] / times[8]).toFixed(1)}× the CPU time of 8 MiB`);
  assert.ok(times[8] / times[1] < 12.5, `8 MiB took ${(times[8] / times[1]).toFixed(1)}× the CPU time of 1 MiB`);
});
