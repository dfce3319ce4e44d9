// Two relay nodes in cluster mode over one loopback nats-server: a registration made on one is
// a device's way in on the other at once, a client's session works on both, DELETE on one ends
// it on the other, a node that loses NATS says so and lets its devices go, and a revocation
// ends the device's session wherever it is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  startRelay, connectDevice, connectClient, makeTempDir, makePng, rawRequest, relayBinary, waitFor,
} from './helpers.mjs';

const run = promisify(execFile);

const haveNats = spawnSync('sh', ['-c', 'command -v nats-server'], { stdio: 'ignore' }).status === 0;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// With password: the relay user's password in a configuration file that setPassword rewrites
// and the server reloads (SIGHUP), as an operator rotating it would.
async function startNats(dir, { password } = {}) {
  const port = await freePort();
  let args = ['--user', 'relay', '--pass', 'pw', '-js', '-sd', path.join(dir, 'js')];
  const conf = path.join(dir, 'nats.conf');
  // JetStream in the file too: a reload applies the file alone.
  const writeConf = (pw) => writeFileSync(conf,
    `jetstream { store_dir: "${path.join(dir, 'js')}" }\n` +
    `authorization { users: [ { user: relay, password: "${pw}" } ] }\n`);
  if (password) {
    writeConf(password);
    args = ['-c', conf];
  }
  const proc = spawn('nats-server', [...args, '-a', '127.0.0.1', '-p', String(port)],
    { stdio: 'ignore' });
  // Up once it takes connections.
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) break;
    if (i === 200) throw new Error('nats-server did not start');
    await new Promise((r) => setTimeout(r, 25));
  }
  return {
    proc,
    url: `nats://relay:${password ?? 'pw'}@127.0.0.1:${port}`,
    bareUrl: `nats://127.0.0.1:${port}`,
    setPassword(pw) {
      writeConf(pw);
      proc.kill('SIGHUP');
    },
  };
}

function get(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

// Retries fn until it returns a truthy value (a node learns of another's write from its watch,
// within milliseconds); fails after a generous bound instead of hanging.
async function eventually(fn, timeoutMs = 10000) {
  const start = Date.now();
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('two nodes share registrations and sessions through NATS', { skip: !haveNats && 'nats-server is not installed' }, async () => {
  const dir = makeTempDir();
  const nats = await startNats(dir);
  // One development CA for both nodes, as one wildcard certificate would serve a real cluster.
  const cluster = ['--nats', nats.url, '--nats-replicas', '1'];
  const a = await startRelay({ dir, args: cluster });
  const b = await startRelay({ dir, args: cluster });
  try {
    assert.doesNotMatch(a.stderr + b.stderr, /pw@/, 'the NATS password is never logged');
    // Nor shown by ps: the node overwrote it in its own arguments.
    const cmdline = readFileSync(`/proc/${a.proc.pid}/cmdline`, 'latin1');
    assert.match(cmdline, /nats:\/\/relay:\*\*@127\.0\.0\.1:/);
    assert.doesNotMatch(cmdline, /:pw@/);
    assert.match(a.stderr, /cluster node, NATS nats:\/\/relay:\*\*\*@127\.0\.0\.1:/);

    // Registered on A, signed in on B at once.
    const reg = await a.register();
    const device = await connectDevice(b, reg.token, { name: 'on-b' });
    const host = (relay) => `${reg.username}.localhost:${relay.port}`;

    // Through B, which holds the device: its answer is kept as the device's last tool list.
    const onB = await connectClient(b, reg.username);
    const expected = (await onB.client.listTools()).tools.map((t) => t.name);
    assert.deepEqual(expected, ['echo', 'screenshot', 'slow']);

    // A, without the device, answers initialize itself and serves the tool list.
    const onA = await connectClient(a, reg.username);
    const names = await eventually(async () => {
      const { tools } = await onA.client.listTools();
      return tools.length > 0 && tools.map((t) => t.name);
    });
    assert.deepEqual(names, expected);

    // A session made on A is valid on B; DELETE on B ends it on A too.
    const init = await rawRequest(a, {
      host: host(a),
      body: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}',
    });
    assert.equal(init.status, 200);
    // Tasks live in the memory of the node that made them, and the balancer sends a client's
    // next request anywhere: a cluster offers none, even at the revision that has them.
    const result = JSON.parse(init.body).result;
    assert.equal(result.protocolVersion, '2025-11-25');
    assert.equal(result.capabilities.tasks, undefined);
    const sid = init.headers['mcp-session-id'];
    const ping = (relay) => rawRequest(relay, {
      host: host(relay), body: '{"jsonrpc":"2.0","id":2,"method":"ping"}', headers: { 'mcp-session-id': sid },
    });
    const pinged = await ping(b);
    assert.equal(pinged.status, 200);
    assert.equal(pinged.body, '{"jsonrpc":"2.0","id":2,"result":{}}');
    const deleted = await rawRequest(b, { method: 'DELETE', host: host(b), headers: { 'mcp-session-id': sid } });
    assert.equal(deleted.status, 200);
    assert.equal((await ping(b)).status, 404);
    await eventually(async () => (await ping(a)).status === 404);

    // NATS goes silent: each node is cut off, closes its device sessions, refuses requests,
    // and /healthz tells the load balancer; they are back when NATS is.
    assert.deepEqual(await get(a.metricsPort, '/healthz'), { status: 200, body: 'ok\n' });
    nats.proc.kill('SIGSTOP');
    try {
      // A node counts as cut off 2 s after its last answered probe; the bound leaves room for a
      // machine loaded with sanitizer builds, and a miss says what each node had to say.
      for (const node of [a, b]) {
        await eventually(async () => (await get(node.metricsPort, '/healthz')).status === 503, 30000)
          .catch(async (e) => {
            const health = await get(node.metricsPort, '/healthz').catch((err) => err.message);
            throw new Error(`${e.message} for the cut-off: /healthz ${JSON.stringify(health)}; ` +
              `node log:\n${node.stderr.slice(-3000)}`);
          });
        // With why: what libnats saw, or how long no answer came.
        assert.match((await get(node.metricsPort, '/healthz')).body, /^unhealthy: cut off from NATS: .+\n$/);
      }
      await waitFor(() => device.closed, 10000);
      const refused = await rawRequest(a, {
        host: host(a), body: '{"jsonrpc":"2.0","id":3,"method":"tools/list"}', headers: { 'mcp-session-id': 'x' },
      });
      assert.equal(refused.status, 503);
      assert.equal(refused.body,
        '{"jsonrpc":"2.0","id":3,"error":{"code":-32007,"message":"this relay node cannot reach the cluster"}}');
      await assert.rejects(connectDevice(b, reg.token), /handshake refused: 503/);
      await assert.rejects(b.register(), /register: 503/);
    } finally {
      nats.proc.kill('SIGCONT');
    }
    for (const node of [a, b]) {
      await eventually(async () => (await get(node.metricsPort, '/healthz')).status === 200);
    }
    const again = await eventually(() => connectDevice(b, reg.token).catch(() => null));

    // Revoked from the command line of any node: every node lets the device go.
    await run(relayBinary, ['revoke', reg.username, ...cluster]);
    await waitFor(() => again.closed, 10000);
    await assert.rejects(connectDevice(a, reg.token), /handshake refused: 401/);
    await onA.client.close();
    await onB.client.close();
  } finally {
    await a.stop();
    await b.stop();
    nats.proc.kill('SIGKILL');
    a.cleanup();
  }
});

test('a device held by one node serves the clients of the other', { skip: !haveNats && 'nats-server is not installed' }, async () => {
  const dir = makeTempDir();
  const nats = await startNats(dir);
  const cluster = ['--nats', nats.url, '--nats-replicas', '1'];
  const a = await startRelay({ dir, args: cluster });
  const b = await startRelay({ dir, args: cluster });
  try {
    const reg = await a.register();
    const png = makePng(7, 5);
    const onB = await eventually(() => connectDevice(b, reg.token, { name: 'on-b', png }).catch(() => null));
    const host = (relay) => `${reg.username}.localhost:${relay.port}`;
    const { client } = await connectClient(a, reg.username);
    // The device's own answer, through the other node; the screenshot's image item is made on
    // the client's node.
    const echo = await eventually(async () => {
      const r = await client.callTool({ name: 'echo', arguments: { n: 1 } }).catch(() => null);
      return r && !r.isError && r;
    });
    assert.deepEqual(echo.content, [{ type: 'text', text: 'on-b:{"n":1}' }]);
    const shot = await client.callTool({ name: 'screenshot', arguments: {} });
    assert.deepEqual(shot.content, [
      { type: 'image', mimeType: 'image/png', data: png.toString('base64') },
      { type: 'text', text: 'Screenshot 7\u00d75 PNG' },
    ]);

    // A request still queued behind a slow one is cancelled from a third place: a POST to
    // node B with the session that node A made.
    const init = await rawRequest(a, { host: host(a), body: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' });
    const sid = init.headers['mcp-session-id'];
    const post = (relay, body) => rawRequest(relay, { host: host(relay), body, headers: { 'mcp-session-id': sid } });
    const slow = post(a, '{"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"slow","arguments":{"ms":1500}}}');
    await waitFor(() => onB.seen.some((m) => m.params?.name === 'slow'), 10000);
    const queued = post(a, '{"jsonrpc":"2.0","id":"queued","method":"tools/call","params":{"name":"echo","arguments":{}}}');
    // Once it has reached the owner's queue (nothing can tell from outside: retried until the
    // cancel finds it).
    await eventually(async () => {
      await post(b, '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"queued"}}');
      return Promise.race([queued.then(() => true), new Promise((r) => setTimeout(() => r(false), 50))]);
    });
    assert.equal((await queued).body,
      '{"jsonrpc":"2.0","id":"queued","error":{"code":-32800,"message":"request cancelled"}}');
    assert.match((await slow).body, /^\{"jsonrpc":"2.0","id":"slow","result":/);
    assert.ok(!onB.seen.some((m) => m.method === 'tools/call' && m.params?.name === 'echo' && !m.params?.arguments?.n),
      'the cancelled request never reached the device');

    // The device comes back on node A while its session on B is still open: B closes that one.
    const onA = await connectDevice(a, reg.token, { name: 'on-a' });
    await waitFor(() => onB.closed, 10000);
    const moved = await eventually(async () => {
      const r = await client.callTool({ name: 'echo', arguments: { n: 2 } }).catch(() => null);
      return r && !r.isError && r.content[0].text.startsWith('on-a') && r;
    });
    assert.deepEqual(moved.content, [{ type: 'text', text: 'on-a:{"n":2}' }]);
    await client.close();
    await onA.close();
  } finally {
    await a.stop();
    await b.stop();
    nats.proc.kill('SIGKILL');
    a.cleanup();
  }
});

test('a node whose NATS password was changed and put back heals by itself', { skip: !haveNats && 'nats-server is not installed' }, async () => {
  const dir = makeTempDir();
  const nats = await startNats(dir, { password: 'first' });
  const passwordFile = path.join(dir, 'nats-password');
  writeFileSync(passwordFile, 'first\n', { mode: 0o600 });
  const a = await startRelay({
    dir,
    args: ['--nats', nats.bareUrl, '--nats-user', 'relay', '--nats-password-file', passwordFile,
      '--nats-replicas', '1'],
  });
  // Nothing answers for the moment the node starts over.
  const health = () => get(a.metricsPort, '/healthz').catch(() => ({ status: 0, body: '' }));
  const explain = async (e) => {
    const now = await health().catch((err) => err.message);
    throw new Error(`${e.message}: /healthz ${JSON.stringify(now)}; node log:\n${a.stderr.slice(-3000)}`);
  };
  try {
    const reg = await a.register();
    // The servers drop the node and refuse it again and again: libnats gives up on the
    // connection, and the node says why.
    nats.setPassword('second');
    await eventually(async () => /gave up after: Authorization Violation/i.test((await health()).body), 30000)
      .catch(explain);
    const cut = await health();
    assert.equal(cut.status, 503);
    assert.match(cut.body, /^unhealthy: cut off from NATS: the NATS client gave up after: Authorization Violation; a new connection is tried every 2 s\n$/i);
    assert.match(a.stderr, /cut off from NATS \(the NATS client gave up after: Authorization Violation/i);
    assert.doesNotMatch(a.stderr, /first@|second/, 'the NATS password is never logged');
    // Put back: the node makes a new connection and starts over, on the same ports.
    nats.setPassword('first');
    await eventually(async () => (await health()).status === 200, 30000).catch(explain);
    assert.match(a.stderr, /new NATS connection: the node starts over with it/);
    const device = await eventually(() => connectDevice(a, reg.token).catch(() => null));
    const { client } = await connectClient(a, reg.username);
    const echo = await client.callTool({ name: 'echo', arguments: { n: 3 } });
    assert.equal(echo.content[0].text, 'device:{"n":3}');
    await client.close();
    await device.close();
  } finally {
    await a.stop();
    nats.proc.kill('SIGKILL');
    a.cleanup();
  }
});

// Sign-in on a cluster: the owner approves on the computer, connected to A, a client signed in
// through A; its tokens work on B, rotate on B, and a refresh token used again on A ends the
// grant on both; `corvane-relay revoke` on the cluster ends what is left.
test('a client signed in through one node works through every node', { skip: !haveNats && 'nats-server is not installed' }, async () => {
  const dir = makeTempDir();
  const nats = await startNats(dir);
  const cluster = ['--nats', nats.url, '--nats-replicas', '1'];
  const a = await startRelay({ dir, args: [...cluster, '--require-sign-in', 'yes'] });
  const b = await startRelay({ dir, args: [...cluster, '--require-sign-in', 'yes'] });
  try {
    const reg = await a.register();
    const questions = [];
    const device = await connectDevice(a, reg.token, { approve: (q) => { questions.push(q); return true; } });
    const origin = (relay) => `https://${reg.username}.localhost:${relay.port}`;
    const host = (relay) => `${reg.username}.localhost:${relay.port}`;
    const form = (relay, p, fields) => rawRequest(relay, {
      host: host(relay), path: p, body: new URLSearchParams(fields).toString(),
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
    });
    // A stateless request: no session to carry between the nodes, only the token.
    const mcp = (relay, token) => rawRequest(relay, {
      host: host(relay),
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list', params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } } }),
      headers: {
        authorization: `Bearer ${token}`, accept: 'application/json, text/event-stream',
        'mcp-method': 'tools/list', 'mcp-protocol-version': '2026-07-28',
      },
    });

    const redirect = 'http://127.0.0.1:33418/callback';
    const registered = await rawRequest(a, {
      host: host(a), path: '/oauth/register',
      body: JSON.stringify({ client_name: 'Cluster client', redirect_uris: [redirect] }),
    });
    assert.equal(registered.status, 201, registered.body);
    const clientId = JSON.parse(registered.body).client_id;
    const verifier = randomBytes(32).toString('base64url');
    const challenge = createHash('sha256').update(verifier).digest('base64url');
    const query = new URLSearchParams({
      response_type: 'code', client_id: clientId, redirect_uri: redirect, state: 's1',
      code_challenge: challenge, code_challenge_method: 'S256', resource: `${origin(a)}/mcp`,
    });
    const page = await rawRequest(a, { method: 'GET', host: host(a), path: `/oauth/authorize?${query}` });
    assert.equal(page.status, 200, page.body);
    const wait = /url=([^"]+)"/.exec(page.body)[1].replaceAll('&amp;', '&');
    const back = await eventually(async () => {
      const res = await rawRequest(a, { method: 'GET', host: host(a), path: wait });
      return res.status === 303 && res;
    });
    assert.equal(questions.length, 1);
    assert.equal(questions[0].client_name, 'Cluster client');
    const location = new URL(back.headers.location);
    assert.equal(location.searchParams.get('iss'), origin(a));
    const exchanged = await form(a, '/oauth/token', {
      grant_type: 'authorization_code', code: location.searchParams.get('code'), client_id: clientId,
      redirect_uri: redirect, code_verifier: verifier,
    });
    assert.equal(exchanged.status, 200, exchanged.body);
    const first = JSON.parse(exchanged.body);

    // Issued by A, accepted by B (which routes the request to the device on A).
    const onB = await mcp(b, first.access_token);
    assert.equal(onB.status, 200, onB.body);
    assert.match(onB.body, /"echo"/);
    assert.equal((await mcp(b, 'made-up')).status, 401);

    // Rotated on B; the first refresh token again on A ends the grant everywhere.
    const rotated = await form(b, '/oauth/token', { grant_type: 'refresh_token', refresh_token: first.refresh_token, client_id: clientId });
    assert.equal(rotated.status, 200, rotated.body);
    const second = JSON.parse(rotated.body);
    assert.equal((await mcp(a, second.access_token)).status, 200);
    const reused = await form(a, '/oauth/token', { grant_type: 'refresh_token', refresh_token: first.refresh_token, client_id: clientId });
    assert.equal(reused.status, 400);
    for (const node of [a, b]) assert.equal((await mcp(node, second.access_token)).status, 401);

    // A new grant, then the operator's revoke on the cluster ends it on both nodes.
    const again = await rawRequest(a, { method: 'GET', host: host(a), path: `/oauth/authorize?${query}` });
    const againWait = /url=([^"]+)"/.exec(again.body)[1].replaceAll('&amp;', '&');
    const againBack = await eventually(async () => {
      const res = await rawRequest(a, { method: 'GET', host: host(a), path: againWait });
      return res.status === 303 && res;
    });
    const third = JSON.parse((await form(a, '/oauth/token', {
      grant_type: 'authorization_code', code: new URL(againBack.headers.location).searchParams.get('code'),
      client_id: clientId, redirect_uri: redirect, code_verifier: verifier,
    })).body);
    assert.equal((await mcp(b, third.access_token)).status, 200);
    await run(relayBinary, ['revoke', reg.username, ...cluster]);
    // The endpoint itself is gone with its registration (404); the token is of no use anywhere.
    for (const node of [a, b]) {
      await eventually(async () => [401, 404].includes((await mcp(node, third.access_token)).status));
    }
    await device.close();
  } finally {
    await a.stop();
    await b.stop();
    nats.proc.kill('SIGKILL');
    a.cleanup();
  }
});
