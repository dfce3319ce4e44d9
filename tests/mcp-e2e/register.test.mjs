// Registration through the page against corvane-relay, then the endpoint the page shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Desktop, Relay, haveTestHooks, makeRelayDir, poll, skipReason } from './desktop.mjs';

const skip = skipReason() ?? (haveTestHooks ? false : 'the build has no test hooks (CORVANE_TEST_HOOKS)');
const text = (result) => result.content.map((item) => item.text).join('');

test('"Get started" registers with the relay and the shown endpoint serves MCP', { skip, timeout: 240000 }, async () => {
  const relay = new Relay(makeRelayDir());
  const desktop = new Desktop();
  let client;
  try {
    await relay.start();
    await desktop.start();
    const app = desktop.startCorvane({ SSL_CERT_FILE: desktop.trustBundle(relay) });
    await poll(() => app.evalJs(`return location.href.startsWith('app://corvane/')
      && document.readyState === 'complete' && typeof window.__CORVANE__ === 'object'
      && !document.getElementById('setup-screen').hidden`), { timeoutMs: 60000, what: 'setup screen' });
    await app.evalJs("document.getElementById('register-btn').click(); return null;");
    const shown = await poll(async () => {
      const url = await app.evalJs("return document.getElementById('endpoint-url').textContent");
      return /^https:\/\//.test(url) ? url : null;
    }, { timeoutMs: 30000, what: 'endpoint shown' });

    const file = path.join(desktop.home, '.corvane', 'app-config.json');
    const stored = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.match(stored.username, /^[a-z2-7]{16}$/);
    assert.equal(stored.plan, 'free');
    assert.equal(shown, relay.endpoint(stored.username));

    ({ client } = await relay.waitOnline(stored.username));
    writeFileSync(path.join(desktop.home, 'hello.txt'), 'hello from the page test\n');
    const result = await client.callTool({ name: 'read_file', arguments: { path: '~/hello.txt' } });
    assert.equal(text(result), 'hello from the page test\n');
    // The page's activity log shows the call, and its status the connection.
    await poll(async () => (await app.evalJs("return document.getElementById('activity-log').textContent"))
      .includes('read ~/hello.txt'), { timeoutMs: 10000, what: 'activity entry' });
    assert.equal(await app.evalJs("return document.getElementById('status-text').textContent"), 'Connected');
  } finally {
    await client?.close();
    const errors = [];
    for (const step of [() => desktop.close(), () => relay.stop()]) {
      try { await step(); } catch (error) { errors.push(error); }
    }
    if (errors.length) throw errors[0];
  }
});
