// Time-outs and keep-alive, with short settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, connectDevice, connectClient, waitFor } from './helpers.mjs';

let relay;
before(async () => {
  relay = await startRelay({
    // Short, yet with room for a test process that a loaded machine leaves waiting: a pong
    // may come 1.5 s late. The busy device's request outlasts the ping time-out.
    args: ['--request-timeout', '3', '--ping-interval', '0.25', '--ping-timeout', '1.5'],
  });
});
after(async () => { await relay.stop(); relay.cleanup(); });

test('a request the device never answers times out and frees its slot', async () => {
  const reg = await relay.register();
  const device = await connectDevice(relay, reg.token);
  const { client } = await connectClient(relay, reg.username);
  await assert.rejects(client.callTool({ name: 'slow', arguments: { ms: 10, silent: true } }), /did not answer in time/);
  // The next request is served.
  const r = await client.callTool({ name: 'echo', arguments: {} });
  assert.equal(r.content[0].text, 'device:{}');
  await client.close();
  await device.close();
});

test('an idle device that answers no ping is dropped; a busy one is kept', async () => {
  const reg = await relay.register();
  const silent = await connectDevice(relay, reg.token, { autoPong: false });
  await waitFor(() => silent.closed, 5000);

  const reg2 = await relay.register();
  const busy = await connectDevice(relay, reg2.token, { autoPong: 'untilCall' });
  const { client } = await connectClient(relay, reg2.username);
  // Once the request is out the device answers nothing but it, yet stays connected meanwhile.
  const slow = client.callTool({ name: 'slow', arguments: { ms: 2000 } });
  const r = await slow;
  assert.equal(r.content[0].text, 'device:slept');
  assert.equal(busy.closed, false);
  await client.close();
  await busy.close();
});

test('a frozen device is dropped once its request expires; later requests hear "offline"', async () => {
  const reg = await relay.register();
  // Once the request is out it answers neither pings nor the request, like a stopped process
  // or a sleeping laptop.
  const frozen = await connectDevice(relay, reg.token, { autoPong: 'untilCall' });
  const { client } = await connectClient(relay, reg.username);
  await assert.rejects(client.callTool({ name: 'slow', arguments: { ms: 10, silent: true } }), /did not answer in time/);
  await waitFor(() => frozen.closed, 5000);
  await assert.rejects(client.callTool({ name: 'echo', arguments: {} }), /device is offline/);
  await client.close();
});
