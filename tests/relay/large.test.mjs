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

const entry = (name) => ({ name, description: name, inputSchema: { type: 'object' } });

// A tool whose answer (a text of size bytes) the device sends in two fragments: the start, far
// beyond what the relay reads before it may pass an answer on, then the end once the test
// calls release() (or, with leave, no end: the device's connection breaks instead).
function inTwoParts(name, size, { leave = false } = {}) {
  const tool = { entry: entry(name), released: null };
  tool.answer = async (ws, msg) => {
    const release = new Promise((resolve) => { tool.release = resolve; });
    ws.send(`{"jsonrpc":"2.0","id":${msg.id},"result":{"content":[{"type":"text","text":"${'x'.repeat(size)}`, { fin: false });
    tool.released?.();
    await release;
    if (leave) ws.terminate();
    else ws.send('"}],"isError":false}}', { fin: true });
  };
  // Resolves once the device has sent the start of its answer.
  tool.sent = () => new Promise((resolve) => { tool.released = resolve; });
  return tool;
}
const halves = inTwoParts('halves', 4 * MiB);

before(async () => {
  relay = await startRelay();
  const reg = await relay.register();
  const extraTools = { halves };
  for (const n of sizes) {
    extraTools[`big${n}`] = { entry: entry(`big${n}`), text: 'x'.repeat(n * MiB) };
  }
  // A result the relay gives structured content at the newest revision, so it reads it whole.
  extraTools.shell_exec = {
    entry: entry('shell_exec'),
    text: JSON.stringify({ exit_code: 0, stderr: '', stdout: 'y'.repeat(2 * MiB) }),
  };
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

// A call of tool as the SDK's transport sends it; the response as it arrives.
let calls = 0;
function post(tool, { signal, user = username, session = transport } = {}) {
  return relay.fetch(relay.endpoint(user), {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      'mcp-session-id': session.sessionId,
      'mcp-protocol-version': session.protocolVersion,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: ++calls, method: 'tools/call', params: { name: tool, arguments: {} } }),
    signal,
  });
}

// The answer read to its last byte and not parsed.
async function callTime(n) {
  const start = relayCpuNs();
    const res = await post(`big${n}`);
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

test('a large answer reaches the client while the device still sends it', { timeout: 120_000 }, async (t) => {
  await t.test('the start comes before the device sends the end, and the whole is exact', async () => {
    const sent = halves.sent();
    const res = await post('halves');
    const id = calls;
    await sent;
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    const reader = res.body.getReader();
    // Had the relay waited for the whole frame, nothing would come: the device sends the end
    // only after this.
    const parts = [await reader.read()];
    assert.equal(parts[0].done, false);
    halves.release();
    for (;;) {
      const part = await reader.read();
      if (part.done) break;
      parts.push(part);
    }
    const answer = JSON.parse(Buffer.concat(parts.map((p) => p.value)).toString());
    assert.deepEqual(Object.keys(answer), ['jsonrpc', 'id', 'result']);
    assert.equal(answer.id, id);
    assert.equal(answer.result.content[0].text, 'x'.repeat(4 * MiB));
  });

  await t.test('the SDK client reads it as any answer', async () => {
    const result = await client.callTool({ name: 'big8', arguments: {} });
    assert.equal(result.content[0].text.length, 8 * MiB);
  });

  await t.test('a client that leaves in the middle leaves the device free for the next call', async () => {
    const sent = halves.sent();
    const abort = new AbortController();
    const res = await post('halves', { signal: abort.signal });
    await sent;
    const reader = res.body.getReader();
    assert.equal((await reader.read()).done, false);
    abort.abort();
    halves.release();
    const next = await client.callTool({ name: 'echo', arguments: { after: 'leaving' } });
    assert.equal(next.content[0].text, 'device:{"after":"leaving"}');
  });

  await t.test('a result the relay adds structured content to is read whole and translated', async () => {
    const result = await client.callTool({ name: 'shell_exec', arguments: {} });
    assert.equal(result.structuredContent.stdout.length, 2 * MiB);
    assert.equal(JSON.parse(result.content[0].text).stdout.length, 2 * MiB);
  });

  await t.test('a device that goes away in the middle ends the answer as broken, never as whole', async () => {
    const reg = await relay.register();
    const broken = inTwoParts('broken', 2 * MiB, { leave: true });
    const gone = await connectDevice(relay, reg.token, { extraTools: { broken } });
    const session = await connectClient(relay, reg.username);
    try {
      const sent = broken.sent();
      const res = await post('broken', { user: reg.username, session: session.transport });
      await sent;
      const body = res.arrayBuffer();
      broken.release();
      await assert.rejects(body);
    } finally {
      await session.client.close();
      await gone.close();
    }
  });
});
