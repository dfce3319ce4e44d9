// The computer going offline, and the relay restarting under a connected corvane.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { skipReason, startAll, stopAll } from './desktop.mjs';

const skip = skipReason() ?? false;
const text = (result) => result.content.map((item) => item.text).join('');

test('a corvane that quit shows as "device is offline"', { skip, timeout: 240000 }, async () => {
  const env = await startAll();
  try {
    const { client, relay, registration } = env;
    const ok = await client.callTool({ name: 'get_screen_info', arguments: {} });
    assert.ok(ok.content.length > 0);
    const { tools } = await client.listTools();
    assert.equal(await env.app.quit(), 0);
    await assert.rejects(client.callTool({ name: 'read_file', arguments: { path: '~/x' } }), /device is offline/);
    // A client started now still connects and sees the computer's tools; only calling one
    // tells that the computer is offline.
    const late = await relay.connectClient(registration.username);
    assert.deepEqual((await late.client.listTools()).tools, tools);
    await assert.rejects(late.client.callTool({ name: 'read_file', arguments: { path: '~/x' } }), /device is offline/);
    await late.client.close();
    await client.close();
  } finally {
    await stopAll(env);
  }
});

test('after a relay restart the agent reconnects by itself', { skip, timeout: 240000 }, async (t) => {
  const env = await startAll();
  try {
    const { relay, registration } = env;
    let { client } = env;
    const enabled = await client.callTool({ name: 'enable_tool', arguments: { tool: 'shell_exec' } });
    assert.equal(enabled.isError, false);
    await client.close();

    await relay.stop();
    const db = path.join(relay.dir, 'data', 'devices.db');
    const stored = [db, `${db}-wal`].filter((f) => existsSync(f))
      .map((f) => readFileSync(f, 'latin1')).join('');
    assert.ok(stored.includes(registration.username));
    await relay.start();
    // The agent retries after 1 s, 2 s, ...: the first retries fall within a few seconds.
    const started = Date.now();
    ({ client } = await relay.waitOnline(registration.username, 30000));
    const waited = Date.now() - started;

    // Served by the agent again (the relay forwards it), and still kept out of its own folder.
    const result = await client.callTool({ name: 'read_file', arguments: { path: '~/.corvane/app-config.json' } });
    assert.equal(result.isError, true);
    assert.equal(text(result), "Error: read_file: refused: the path is inside Corvane's own folder");
    // Consent lasted for the old connection only.
    const refused = await client.callTool({ name: 'shell_exec', arguments: { command: 'true' } });
    assert.equal(refused.isError, true);
    assert.equal(text(refused), "Error: 'shell_exec' is not enabled for this session. Ask the AI to call enable_tool first.");
    await client.close();
    // Reported, not asserted: the time the agent needed to come back.
    t.diagnostic(`reconnected ${waited} ms after the relay restarted`);
  } finally {
    await stopAll(env);
  }
});
