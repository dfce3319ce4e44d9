// Calls that outlast a client's own time-out: a late answer streamed with progress
// notifications, and shell_exec run as a task. The relay starts the stream after 0.2 s and sends
// progress every 0.1 s, so that the tests wait on events instead of the real 10 s and 15 s.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import {
  CallToolResultSchema, CancelTaskResultSchema, CreateTaskResultSchema, GetTaskResultSchema,
  ListTasksResultSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { startRelay, connectDevice, connectClient, rawRequest, waitFor } from './helpers.mjs';

let relay;
before(async () => { relay = await startRelay({ args: ['--stream-after', '0.2', '--progress-every', '0.1'] }); });
after(async () => { await relay.stop(); relay.cleanup(); });

const shellText = JSON.stringify({ exit_code: 0, stderr: '', stdout: 'done\n' });
const schema = { type: 'object', properties: {} };
const shellEntry = { name: 'shell_exec', description: 'Run a shell command on the user\'s computer.', inputSchema: schema };

// A promise the test settles: the device's answer waits for it.
function gate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { wait: () => promise, open };
}

// A device whose shell_exec answers once each call's gate (taken in call order) is open.
async function heldDevice(token, gates) {
  let calls = 0;
  const until = () => gates[Math.min(calls++, gates.length - 1)].wait();
  return connectDevice(relay, token, { extraTools: { shell_exec: { entry: shellEntry, text: shellText, until } } });
}

async function session(username, revision = '2025-11-25') {
  const init = await rawRequest(relay, {
    host: `${username}.localhost:${relay.port}`,
    body: JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: revision, capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }),
  });
  return init.headers['mcp-session-id'];
}

// A POST whose answer is read as it comes: onEvent gets each event's parsed data of a stream.
function streamingPost(username, sid, body, { accept, onEvent }) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: relay.port, servername: `${username}.localhost`, ca: relay.ca, method: 'POST', path: '/mcp',
      headers: { host: `${username}.localhost:${relay.port}`, 'content-type': 'application/json', accept, 'mcp-session-id': sid },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
        if (!String(res.headers['content-type']).startsWith('text/event-stream')) return;
        let end;
        while ((end = text.indexOf('\n\n')) >= 0) {
          const event = text.slice(0, end);
          text = text.slice(end + 2);
          const data = event.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
          onEvent(JSON.parse(data));
        }
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, rest: text }));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

test('a late call reaches an SDK client as a stream whose progress resets its time-out', async () => {
  const reg = await relay.register();
  const held = gate();
  const device = await heldDevice(reg.token, [held]);
  const { client } = await connectClient(relay, reg.username);
  const progress = [];
  // The client gives up after 1 s without news; the answer comes after 12 progress
  // notifications, at least 1.4 s after the call.
  const result = await client.callTool({ name: 'shell_exec', arguments: { command: 'long' } }, undefined, {
    timeout: 1000,
    resetTimeoutOnProgress: true,
    onprogress: ({ progress: n }) => {
      progress.push(n);
      if (n === 12) held.open();
    },
  });
  assert.deepEqual(progress, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  assert.deepEqual(result.content, [{ type: 'text', text: shellText }]);
  assert.deepEqual(result.structuredContent, JSON.parse(shellText));
  await client.close();
  await device.close();
});

test('only a client that reads streams and asked for progress gets one', async () => {
  const streamed = await relay.register();
  const plain = await relay.register();
  const [streamedGate, plainGate] = [gate(), gate()];
  const devices = [await heldDevice(streamed.token, [streamedGate]), await heldDevice(plain.token, [plainGate])];
  const plainSid = await session(plain.username);
  const call = (id, meta) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'shell_exec', arguments: {}, ...(meta ? { _meta: meta } : {}) } });
  // Both wait behind the one device of their endpoint; the stream's events show that they have
  // been out longer than the relay waits before it streams.
  const noStreams = streamingPost(plain.username, plainSid, call(1, { progressToken: 'p' }), { accept: 'application/json', onEvent: () => {} });
  const noToken = streamingPost(plain.username, plainSid, call(2), { accept: 'application/json, text/event-stream', onEvent: () => {} });
  const events = [];
  const sid = await session(streamed.username);
  const stream = streamingPost(streamed.username, sid, call('s', { progressToken: 'tok' }), {
    accept: 'application/json, text/event-stream',
    onEvent: (e) => {
      events.push(e);
      if (events.length === 2) plainGate.open();
    },
  });
  for (const [answer, id] of [[await noStreams, 1], [await noToken, 2]]) {
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['content-type'], 'application/json');
    assert.equal(JSON.parse(answer.rest).id, id);
  }
  streamedGate.open();
  const done = await stream;
  assert.equal(done.status, 200);
  assert.equal(done.headers['content-type'], 'text/event-stream');
  assert.equal(done.headers['mcp-session-id'], sid);
  assert.equal(done.rest, '');
  const last = events.pop();
  assert.equal(last.id, 's');
  assert.deepEqual(last.result.content, [{ type: 'text', text: shellText }]);
  assert.ok(events.length >= 2);
  events.forEach((e, i) => assert.deepEqual(e, {
    jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 'tok', progress: i + 1 },
  }));
  for (const d of devices) await d.close();
});

test('a large answer that comes late is streamed as it arrives, its line breaks kept apart', async () => {
  const reg = await relay.register();
  const held = gate();
  const text = 'z'.repeat(2 << 20);
  const big = {
    entry: { name: 'big', description: 'A large late answer', inputSchema: schema },
    // Indented, so that the JSON text holds line breaks between its tokens.
    answer: async (ws, msg) => {
      await held.wait();
      ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text', text }], isError: false } }, null, 1));
    },
  };
  const device = await connectDevice(relay, reg.token, { extraTools: { big } });
  const { client } = await connectClient(relay, reg.username);
  const result = await client.callTool({ name: 'big', arguments: {} }, undefined, {
    onprogress: ({ progress: n }) => { if (n === 2) held.open(); },
  });
  assert.equal(result.content[0].text, text);
  await client.close();
  await device.close();
});

test('shell_exec runs as a task: polled to its result, and cancelled', async () => {
  const reg = await relay.register();
  const [first, second] = [gate(), gate()];
  const device = await heldDevice(reg.token, [first, second]);
  const { client } = await connectClient(relay, reg.username, { capabilities: { tasks: {} } });
  assert.deepEqual(client.getServerCapabilities().tasks, { list: {}, cancel: {}, requests: { tools: { call: {} } } });
  const { tools } = await client.listTools();
  assert.deepEqual(tools.find((t) => t.name === 'shell_exec').execution, { taskSupport: 'optional' });
  assert.equal(tools.find((t) => t.name === 'echo').execution, undefined);

  const asTask = (id, ttl) => client.request(
    { method: 'tools/call', params: { name: 'shell_exec', arguments: { command: `run ${id}` }, task: { ttl } } },
    CreateTaskResultSchema,
  );
  const get = (taskId) => client.request({ method: 'tasks/get', params: { taskId } }, GetTaskResultSchema);
  const { task } = await asTask(1, 60000);
  assert.equal(task.status, 'working');
  assert.equal(task.ttl, 60000);
  assert.match(task.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal((await get(task.taskId)).status, 'working');
  // The device takes the call as any other, without the task's parameter.
  await waitFor(() => device.seen.some((m) => m.method === 'tools/call'));
  const sent = device.seen.find((m) => m.method === 'tools/call');
  assert.deepEqual(sent.params, { name: 'shell_exec', arguments: { command: 'run 1' } });

  const waiting = client.request({ method: 'tasks/result', params: { taskId: task.taskId } }, CallToolResultSchema);
  first.open();
  const result = await waiting;
  assert.deepEqual(result.content, [{ type: 'text', text: shellText }]);
  assert.deepEqual(result._meta, { 'io.modelcontextprotocol/related-task': { taskId: task.taskId } });
  assert.equal((await get(task.taskId)).status, 'completed');

  // A task longer than the relay keeps any is kept 1 hour.
  const { task: other } = await asTask(2, 5 * 3600 * 1000);
  assert.equal(other.ttl, 3600 * 1000);
  await waitFor(() => device.seen.filter((m) => m.method === "tools/call").length === 2);
  const cancelled = await client.request({ method: 'tasks/cancel', params: { taskId: other.taskId } }, CancelTaskResultSchema);
  assert.equal(cancelled.status, 'cancelled');
  await assert.rejects(client.request({ method: 'tasks/result', params: { taskId: other.taskId } }, CallToolResultSchema),
    (e) => e.code === -32800);
  await assert.rejects(client.request({ method: 'tasks/cancel', params: { taskId: other.taskId } }, CancelTaskResultSchema),
    (e) => e.code === -32602 && /already ended/.test(e.message));
  // This device does not stop calls: it takes the notification after the call, whose late
  // answer leaves the task cancelled.
  second.open();
  const relayId = device.seen.filter((m) => m.method === 'tools/call')[1].id;
  await waitFor(() => device.seen.some((m) => m.method === 'notifications/cancelled'));
  assert.deepEqual(device.seen.find((m) => m.method === 'notifications/cancelled').params, {
    requestId: relayId, reason: 'the client cancelled the task',
  });
  await client.callTool({ name: 'echo', arguments: {} });
  assert.equal((await get(other.taskId)).status, 'cancelled');
  const { tasks } = await client.request({ method: 'tasks/list', params: {} }, ListTasksResultSchema);
  assert.deepEqual(tasks.map((t) => [t.taskId, t.status]), [[task.taskId, 'completed'], [other.taskId, 'cancelled']]);

  // Another session finds none of them; a tool that does not run as a task refuses to.
  const { client: stranger } = await connectClient(relay, reg.username, { capabilities: { tasks: {} } });
  await assert.rejects(stranger.request({ method: 'tasks/get', params: { taskId: task.taskId } }, GetTaskResultSchema),
    (e) => e.code === -32602 && /Task not found/.test(e.message));
  await assert.rejects(client.request({ method: 'tools/call', params: { name: 'echo', arguments: {}, task: {} } }, CreateTaskResultSchema),
    (e) => e.code === -32601);
  await stranger.close();
  await client.close();
  await device.close();
});

test('a client of an earlier revision sees no tasks', async () => {
  const reg = await relay.register();
  const device = await heldDevice(reg.token, [{ wait: () => Promise.resolve() }]);
  const { client } = await connectClient(relay, reg.username, { revision: '2025-06-18', capabilities: { tasks: {} } });
  assert.equal(client.getServerCapabilities().tasks, undefined);
  const { tools } = await client.listTools();
  assert.equal(tools.find((t) => t.name === 'shell_exec').execution, undefined);
  // The device's own answer: it knows no such method.
  await assert.rejects(client.request({ method: 'tasks/get', params: { taskId: 'x' } }, GetTaskResultSchema),
    (e) => e.code === -32601);
  await client.close();
  await device.close();
});

// An answer that arrives just as a progress event is due still ends the stream: were it lost,
// progress would go on for good and a client that resets its time-out on progress would wait
// for ever. Progress every millisecond makes the two meet often.
test('an answer that comes as a progress event is due still ends the stream', async () => {
  const fast = await startRelay({ args: ['--stream-after', '0.01', '--progress-every', '0.001'] });
  try {
    const reg = await fast.register();
    let open = () => {};
    const until = () => new Promise((resolve) => { open = resolve; });
    const device = await connectDevice(fast, reg.token, { extraTools: { shell_exec: { entry: shellEntry, text: shellText, until } } });
    const { client } = await connectClient(fast, reg.username);
    for (let i = 0; i < 8; i++) {
      const result = await client.callTool({ name: 'shell_exec', arguments: { command: 'long' } }, undefined, {
        timeout: 5000,
        resetTimeoutOnProgress: true,
        maxTotalTimeout: 10000,
        onprogress: ({ progress: n }) => { if (n === 3) open(); },
      });
      assert.deepEqual(result.content, [{ type: 'text', text: shellText }], `call ${i}`);
    }
    await client.close();
    await device.close();
  } finally {
    await fast.stop();
    fast.cleanup();
  }
});
