// Shared pieces of the relay integration tests: a relay process on an ephemeral port with its
// own development CA, a fetch that trusts that CA and resolves *.localhost, and a simulated
// device that answers like the desktop agent (one request at a time, in order).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import https from 'node:https';
import tls from 'node:tls';
import zlib from 'node:zlib';
import { Agent, fetch as undiciFetch } from 'undici';
import WebSocket from 'ws';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const relayBinary = process.env.CORVANE_RELAY_BIN;
if (!relayBinary) throw new Error('CORVANE_RELAY_BIN is not set');

// glibc does not resolve *.localhost; map every such name to the loopback address.
export function localhostLookup(hostname, options, callback) {
  if (typeof options === 'function') {
    callback = options;
    options = {};
  }
  const all = options && options.all;
  if (all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
}

export function makeTempDir() {
  return mkdtempSync(path.join(tmpdir(), 'corvane-relay-test-'));
}

// Starts corvane-relay; resolves once it prints its port.
// softFileLimit starts the relay with that soft limit on open files (the usual default is
// 1,024), as a service manager or a login shell would. signInDefault leaves --require-sign-in
// to the relay's default. env: variables added to the relay's environment.
export async function startRelay({ dir = makeTempDir(), args = [], softFileLimit, signInDefault = false, env } = {}) {
  const prefix = softFileLimit ? ['prlimit', [`--nofile=${softFileLimit}:`, relayBinary]] : [relayBinary, []];
  const proc = spawn(
    prefix[0],
    [
      ...prefix[1],
      '--listen', '127.0.0.1:0',
      '--dev-ca', path.join(dir, 'ca'),
      '--data', path.join(dir, 'data', 'devices.db'),
      '--metrics-listen', '127.0.0.1:0',
      '--register-burst', '1000',
      '--register-per-minute', '1000',
      // Address-only access, as most of these tests use; a test that signs in passes "yes".
      ...(signInDefault ? [] : ['--require-sign-in', 'no']),
      ...args,
    ],
    { stdio: ['ignore', 'pipe', 'pipe'], env: env ? { ...process.env, ...env } : process.env },
  );
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  let stdoutSeen = '';
  const port = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      stdoutSeen = out;
      const m = /listening on [^ ]*:(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    proc.on('exit', (code) => reject(new Error(`relay exited with ${code}: ${stderr}`)));
  });
  const metricsPort = Number(/metrics on [^ ]*:(\d+)/.exec(stdoutSeen)?.[1] ?? 0);
  const ca = readFileSync(path.join(dir, 'ca', 'ca.pem'));
  const agent = new Agent({ connect: { ca, lookup: localhostLookup }, connections: 256 });
  const fetch = (url, init = {}) => undiciFetch(url, { ...init, dispatcher: agent });
  const relay = {
    proc, port, metricsPort, dir, ca, agent, fetch,
    get stderr() { return stderr; },
    base: `https://localhost:${port}`,
    endpoint: (user) => `https://${user}.localhost:${port}/mcp`,
    async register(deviceId = crypto.randomUUID()) {
      const res = await fetch(`https://localhost:${port}/auth/register`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ deviceId }),
      });
      if (res.status !== 200) throw new Error(`register: ${res.status}`);
      return res.json();
    },
    async stop() {
      await agent.close().catch(() => {});
      if (proc.exitCode === null) {
        const done = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await done;
      }
      // Under the sanitizer build a fault shows only in the relay's own output.
      if (/AddressSanitizer|LeakSanitizer|runtime error:/.test(stderr)) {
        throw new Error(`relay reported a fault:\n${stderr}`);
      }
      if (proc.exitCode !== 0) throw new Error(`relay exited with ${proc.exitCode}: ${stderr}`);
    },
    cleanup() { rmSync(dir, { recursive: true, force: true }); },
  };
  return relay;
}

// A PNG of the given size (RGBA, all pixels one colour; with noise, random pixels, which do not
// compress, as a busy screen barely does).
export function makePng(width, height, { noise = false } = {}) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(noise
      ? Buffer.concat([Buffer.from([0]), crypto.randomBytes(width * 4)])
      : Buffer.from([0, ...Array(width).fill([10, 20, 30, 255]).flat()]));
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const toolList = [
  { name: 'echo', description: 'Echoes its arguments', inputSchema: { type: 'object', properties: {} } },
  { name: 'screenshot', description: 'Captures the screen', inputSchema: { type: 'object', properties: {} } },
  { name: 'slow', description: 'Answers after ms milliseconds', inputSchema: { type: 'object', properties: {} } },
];

// A device like the agent: answers initialize, tools/list and tools/call, -32601 otherwise,
// strictly one request at a time. `seen` records every frame it received. autoPong 'untilCall'
// answers pings until the first tools/call arrives, then none: a device that stops (a stopped
// process, a laptop gone to sleep) while a request is out, however long the test took to get there.
// extraTools: more tools of the device, { name: { entry, text, until } }, each listed with entry
// and answering every call with text (once the promise until(args) returns has settled), or
// { name: { entry, answer } }: answer(ws, request) sends the answer's frames itself.
// approve: offers the "approval" capability, as the agent does, and answers each question
// about an AI client with approve(params) (true: allowed).
export async function connectDevice(relay, token, { name = 'device', png = makePng(3, 2), autoPong = true, extraTools = {}, approve } = {}) {
  // A relay behind a load balancer (tests/cluster) names its own WebSocket base and lookup.
  const base = relay.wsBase ?? `wss://localhost:${relay.port}`;
  const ws = new WebSocket(`${base}/ws?token=${encodeURIComponent(token)}`, {
    ca: relay.ca,
    autoPong: autoPong === true,
    ...(approve ? { headers: { 'Corvane-Capabilities': 'approval' } } : {}),
    ...relay.wsOptions,
  });
  const device = { ws, seen: [], closed: false };
  if (autoPong === 'untilCall') {
    ws.on('ping', (data) => {
      if (!device.seen.some((m) => m.method === 'tools/call')) ws.pong(data);
    });
  }
  let chain = Promise.resolve();
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    chain = chain.then(() => handle(String(data)));
  });
  ws.on('close', () => { device.closed = true; });
  async function handle(text) {
    const msg = JSON.parse(text);
    device.seen.push(msg);
    if (!('id' in msg)) return;
    const ok = (result) => ({ jsonrpc: '2.0', id: msg.id, result });
    let answer;
    if (msg.method === 'initialize') {
      answer = ok({ capabilities: { tools: {} }, protocolVersion: '2024-11-05', serverInfo: { name: 'Corvane', version: '0.1.0' } });
    } else if (msg.method === 'corvane/approve_client' && approve) {
      answer = ok({ allowed: Boolean(await approve(msg.params)) });
    } else if (msg.method === 'tools/list') {
      answer = ok({ tools: [...toolList, ...Object.values(extraTools).map((t) => t.entry)] });
    } else if (msg.method === 'tools/call') {
      const { name: tool, arguments: args } = msg.params ?? {};
      if (extraTools[tool]?.answer) {
        await extraTools[tool].answer(ws, msg);
        return;
      } else if (extraTools[tool]) {
        if (extraTools[tool].until) await extraTools[tool].until(args);
        answer = ok({ content: [{ text: extraTools[tool].text, type: 'text' }], isError: false });
      } else if (tool === 'echo') {
        answer = ok({ content: [{ text: `${name}:${JSON.stringify(args ?? null)}`, type: 'text' }], isError: false });
      } else if (tool === 'screenshot') {
        answer = ok({ content: [{ text: `data:image/png;base64,${png.toString('base64')}`, type: 'text' }], isError: false });
      } else if (tool === 'slow') {
        await new Promise((r) => setTimeout(r, args?.ms ?? 100).unref());
        if (args?.silent) return;
        answer = ok({ content: [{ text: `${name}:slept`, type: 'text' }], isError: false });
      } else {
        answer = ok({ content: [{ text: `Error: Unknown tool: ${tool}`, type: 'text' }], isError: true });
      }
    } else {
      answer = { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: `Method not found: ${msg.method}` } };
    }
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(answer));
  }
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (_req, res) => reject(new Error(`handshake refused: ${res.statusCode}`)));
    ws.once('error', reject);
  });
  device.close = () => new Promise((resolve) => {
    if (device.closed) return resolve();
    ws.once('close', resolve);
    ws.close();
  });
  return device;
}

// An MCP client of the official SDK on the user's endpoint.
// revision: the protocol revision the client asks for in initialize (the SDK asks for its
// newest), as a client built on an older SDK would.
export async function connectClient(relay, username, { revision, capabilities } = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(relay.endpoint(username)), { fetch: relay.fetch });
  if (revision) {
    const send = transport.send.bind(transport);
    transport.send = (message, options) => {
      if (message.method === 'initialize') message = { ...message, params: { ...message.params, protocolVersion: revision } };
      return send(message, options);
    };
  }
  const client = new Client({ name: 'relay-test', version: '1.0.0' }, capabilities ? { capabilities } : undefined);
  await client.connect(transport);
  return { client, transport };
}

// A raw HTTPS request (any Host header), for cases the SDK never produces. The TLS server name
// is the Host's name, as clients send it (servername overrides it); an endpoint without a
// certificate of its own (an unknown user) is answered with the relay's.
export function rawRequest(relay, { method = 'POST', host, path: p = '/mcp', headers = {}, body, localAddress, servername } = {}) {
  const name = servername ?? String(host ?? 'localhost').replace(/:\d+$/, '');
  return new Promise((resolve, reject) => {
    const req = https.request(
      {
        host: '127.0.0.1', port: relay.port, servername: name, ca: relay.ca, method, path: p, localAddress,
        checkServerIdentity: (n, cert) => tls.checkServerIdentity(n, cert) && tls.checkServerIdentity('localhost', cert),
        headers: { host, 'content-type': 'application/json', ...headers },
      },
      (res) => {
        let data = '';
        res.on('data', (d) => { data += d; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export function waitFor(predicate, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = () => {
      if (predicate()) return resolve();
      if (Date.now() - start > timeoutMs) return reject(new Error('timed out waiting'));
      setTimeout(tick, 10);
    };
    tick();
  });
}
