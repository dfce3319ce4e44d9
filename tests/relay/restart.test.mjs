// Registrations survive a restart of the relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { startRelay, connectDevice, connectClient, makeTempDir } from './helpers.mjs';

test('a restarted relay keeps every device registered', async () => {
  const dir = makeTempDir();
  let relay = await startRelay({ dir });
  const regs = [await relay.register(), await relay.register()];
  await relay.stop();

  // The SQLite database, with its write-ahead log if the last checkpoint left one.
  const file = path.join(dir, 'data', 'devices.db');
  const stored = [file, `${file}-wal`].filter((f) => existsSync(f))
    .map((f) => readFileSync(f, 'latin1')).join('');
  for (const r of regs) {
    assert.ok(stored.includes(r.username));
    assert.ok(!stored.includes(r.token), 'tokens are stored only as hashes');
  }
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(statSync(path.join(dir, 'ca', 'ca.key')).mode & 0o777, 0o600);
  assert.equal(statSync(path.join(dir, 'ca')).mode & 0o777, 0o700);

  relay = await startRelay({ dir });
  for (const r of regs) {
    const device = await connectDevice(relay, r.token);
    const { client } = await connectClient(relay, r.username);
    const res = await client.callTool({ name: 'echo', arguments: { u: r.username } });
    assert.equal(res.content[0].text, `device:{"u":"${r.username}"}`);
    await client.close();
    await device.close();
  }
  await relay.stop();
  relay.cleanup();
});
