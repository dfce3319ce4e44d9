// The user's path: an MCP client of the official SDK (Streamable HTTP over TLS, this process)
// against corvane-relay with the real agent behind it, a bare simulated device behind the same
// relay (the floor of the path), and the remote anchor (server-filesystem over the SDK's own
// Streamable HTTP server transport, same certificate). Relay, agent, device and anchor run on
// SERVER_CPUS; start this process itself on other CPUs. Small calls alternate in phases (agent,
// device, anchor, agent, ...); large answers alternate with a through-relay ceiling (the bare
// device answering a prebuilt text of the agent's answer's size), request to the last byte.
//
//   CORVANE_RELAY_BIN=relay node user_path.mjs WORK CERT_DIR PORT SERVER_CPUS SECONDS PAIRS REPS
//     SERVER_FILESYSTEM_DIR [AGENT_BIN]
//
// The agent needs DISPLAY and DBUS_SESSION_BUS_ADDRESS in the environment and a build whose
// relay host is localhost:PORT. Prints "key value" lines; a figure it could not take is printed
// as "KEY_skipped reason".
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import { chmodSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';

const helpers = await import(new URL('../tests/relay/helpers.mjs', import.meta.url));
const KiB = 1024;
const MiB = 1024 * KiB;

const children = [];
function start(name, cpus, command, args, env = process.env) {
  const proc = spawn('taskset', ['-c', cpus, command, ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  proc.name = name;
  proc.out = '';
  proc.err = '';
  proc.stdout.on('data', (d) => { proc.out += d; });
  proc.stderr.on('data', (d) => { proc.err = (proc.err + d).slice(-4000); });
  children.push(proc);
  return proc;
}
async function waitOutput(proc, pattern, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (!pattern.test(proc.out)) {
    if (proc.exitCode !== null) throw new Error(`${proc.name} exited: ${proc.err.trim().split('\n').pop()}`);
    if (Date.now() > deadline) throw new Error(`${proc.name} did not start`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
async function stopAll() {
  for (const proc of children.reverse()) {
    if (proc.exitCode !== null || proc.signalCode !== null) continue;
    const exited = once(proc, 'exit');
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  }
}

// The bare device, as its own process on the server CPUs, answering from prebuilt frames (only
// the id is spliced in): read_file with a text of the agent's 1 KiB answer's size, ceiling_N
// with a text of N bytes. Other tools/call and methods as a device answers them.
if (process.argv[2] === 'device') {
  const [port, caFile, token, small, ...sizes] = process.argv.slice(3);
  const WebSocket = createRequire(new URL('../tests/relay/package.json', import.meta.url))('ws');
  const texts = { read_file: Number(small), ...Object.fromEntries(sizes.map((n) => [`ceiling_${n}`, Number(n)])) };
  // [head, tail] around the id of each tool's answer.
  const frames = Object.fromEntries(Object.entries(texts).map(([tool, n]) => [tool, [
    Buffer.from('{"jsonrpc":"2.0","id":'),
    Buffer.from(`,"result":{"content":[{"text":"${'x'.repeat(n)}","type":"text"}],"isError":false}}`),
  ]]));
  const tools = Object.keys(texts).map((name) => ({ name, description: name, inputSchema: { type: 'object' } }));
  const ws = new WebSocket(`wss://localhost:${port}/ws?token=${encodeURIComponent(token)}`, { ca: readFileSync(caFile) });
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const msg = JSON.parse(String(data));
    if (!('id' in msg)) return;
    const ok = (result) => ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result }));
    const frame = msg.method === 'tools/call' && frames[msg.params?.name];
    if (frame) ws.send(Buffer.concat([frame[0], Buffer.from(JSON.stringify(msg.id)), frame[1]]), { binary: false });
    else if (msg.method === 'initialize') ok({ capabilities: { tools: {} }, protocolVersion: '2024-11-05', serverInfo: { name: 'Corvane', version: '0.1.0' } });
    else if (msg.method === 'tools/list') ok({ tools });
    else ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: `Method not found: ${msg.method}` } }));
  });
  await once(ws, 'open');
  process.stdout.write('ready\n');
  process.on('SIGTERM', () => { ws.once('close', () => process.exit(0)); ws.close(); });
} else {
  const [work, certDir, port, serverCpus, seconds, pairs, reps, serverFsDir, agentBin] = process.argv.slice(2);
  try {
    await main(work, certDir, Number(port), serverCpus, Number(seconds), Number(pairs), Number(reps), serverFsDir, agentBin);
  } catch (error) {
    console.log(`failed ${String(error.message ?? error).split('\n')[0]}${error.cause ? `: ${error.cause.message ?? error.cause}` : ''}`);
    console.error(error);
    for (const proc of children) console.error(`${proc.name}: ${proc.err}`);
  }
  await stopAll();
  process.exit(0);
}

async function main(work, certDir, port, serverCpus, seconds, pairs, reps, serverFsDir, agentBin) {
  const ca = readFileSync(path.join(certDir, 'ca.pem'));
  const relayProc = start('corvane-relay', serverCpus, helpers.relayBinary, [
    '--listen', `127.0.0.1:${port}`, '--host', 'localhost', '--cert', path.join(certDir, 'server.pem'),
    '--key', path.join(certDir, 'server-key.pem'), '--data', path.join(work, 'db', 'devices.db'),
    '--metrics-listen', 'off', '--threads', '2', '--request-timeout', '120', '--require-sign-in', 'no']);
  await waitOutput(relayProc, /listening/);
  const relayCpuNs = () => {
    let total = 0;
    for (const task of readdirSync(`/proc/${relayProc.pid}/task`)) {
      try {
        total += Number(readFileSync(`/proc/${relayProc.pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
      } catch {
        // a thread that ended meanwhile
      }
    }
    return total;
  };
  const { Agent, fetch: undiciFetch } = createRequire(new URL('../tests/relay/package.json', import.meta.url))('undici');
  // The certificate names the users' endpoints as *.localhost, a wildcard Node never matches
  // (one label under it); the chain is still checked against the CA, the name as localhost.
  const checkServerIdentity = (name, cert) => tls.checkServerIdentity(name.endsWith('.localhost') ? 'localhost' : name, cert);
  const dispatcher = new Agent({ connect: { ca, lookup: helpers.localhostLookup, checkServerIdentity }, connections: 16 });
  const relay = {
    port, ca,
    endpoint: (user) => `https://${user}.localhost:${port}/mcp`,
    fetch: (url, init = {}) => undiciFetch(url, { ...init, dispatcher }),
  };
  const register = async (deviceId = crypto.randomUUID()) => {
    const res = await relay.fetch(`https://localhost:${port}/auth/register`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ deviceId }),
    });
    if (res.status !== 200) throw new Error(`register: ${res.status}`);
    return { deviceId, ...(await res.json()) };
  };

  // The files read: the agent reads them from its HOME, the anchor from the same folder.
  const home = path.join(work, 'home');
  const data = path.join(home, 'data');
  mkdirSync(data, { recursive: true });
  const line = `${'abcdefghijklmnopqrstuvwxyz0123456789 '.repeat(3)}.`; // no byte JSON escapes
  const fill = (n) => line.repeat(Math.ceil(n / line.length)).slice(0, n);
  writeFileSync(path.join(data, 'small.txt'), fill(KiB));
  writeFileSync(path.join(data, 'large.txt'), fill(50 * MiB));
  writeFileSync(path.join(data, 'shell.txt'), fill(10 * MiB));

  // (a) The real agent, registered at this relay in a private HOME.
  const clients = {};
  let agentSkipped = '';
  if (!agentBin) {
    agentSkipped = 'no agent binary';
  } else {
    const reg = await register();
    mkdirSync(path.join(home, '.corvane'), { recursive: true, mode: 0o700 });
    const config = path.join(home, '.corvane', 'app-config.json');
    writeFileSync(config, `${JSON.stringify({
      device_id: reg.deviceId, username: reg.username, token: reg.token, plan: reg.plan ?? 'free',
      tool_auth_modes: { shell_exec: 'pre_authorized' }, enabled_tools: [],
    }, null, 2)}\n`, { mode: 0o600 });
    chmodSync(config, 0o600);
    const xdg = {};
    for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
      xdg[name] = path.join(work, name.toLowerCase());
      mkdirSync(xdg[name], { recursive: true, mode: 0o700 });
    }
    start('corvane', serverCpus, agentBin, [], {
      PATH: process.env.PATH, HOME: home, DISPLAY: process.env.DISPLAY, LANG: 'C.UTF-8',
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS, NO_AT_BRIDGE: '1', GTK_A11Y: 'none',
      SSL_CERT_FILE: path.join(certDir, 'ca.pem'), ...xdg,
    });
    try {
      clients.agent = await waitOnline(relay, reg.username);
    } catch (error) {
      agentSkipped = `the agent did not come online: ${error.message}`;
    }
  }

  // The sizes of the agent's large answers, for the ceiling's prebuilt ones.
  const calls = {
    read50: { name: 'read_file', arguments: { path: path.join(data, 'large.txt') } },
    shell10: { name: 'shell_exec', arguments: { command: `cat ${path.join(data, 'shell.txt')}` } },
  };
  const sizes = { read50: 50 * MiB, shell10: 10 * MiB };
  let small = KiB;
  if (clients.agent) {
    for (const [k, call] of Object.entries(calls)) {
      const r = await clients.agent.client.callTool(call);
      if (r.isError) throw new Error(`agent ${call.name}: ${r.content?.[0]?.text?.slice(0, 200)}`);
      sizes[k] = Buffer.byteLength(r.content.map((c) => c.text).join(''));
    }
    const r = await clients.agent.client.callTool({ name: 'read_file', arguments: { path: path.join(data, 'small.txt') } });
    if (r.isError) throw new Error(`agent read_file: ${r.content?.[0]?.text}`);
    small = Buffer.byteLength(r.content[0].text);
  }

  // (b) and (d): the bare device behind the same relay.
  const dreg = await register();
  const deviceProc = start('device', serverCpus, process.execPath, [
    new URL(import.meta.url).pathname, 'device', String(port), path.join(certDir, 'ca.pem'), dreg.token, String(small),
    String(sizes.read50), String(sizes.shell10)]);
  await waitOutput(deviceProc, /ready/);
  clients.device = await waitOnline(relay, dreg.username);

  // (c) the remote anchor.
  const anchorPort = port + 3;
  const anchorProc = start('anchor', serverCpus, process.execPath, [
    new URL('filesystem_http.mjs', import.meta.url).pathname, serverFsDir, String(anchorPort),
    path.join(certDir, 'server.pem'), path.join(certDir, 'server-key.pem'), data]);
  let anchorSkipped = '';
  try {
    await waitOutput(anchorProc, /listening/);
    clients.anchor = await connect(relay, `https://localhost:${anchorPort}/mcp`);
  } catch (error) {
    anchorSkipped = `the anchor did not start: ${error.message}`;
  }

  // Small calls: one client, each call sent when the previous answer arrived.
  const smallCall = {
    agent: { name: 'read_file', arguments: { path: path.join(data, 'small.txt') } },
    device: { name: 'read_file', arguments: { path: path.join(data, 'small.txt') } },
    anchor: { name: 'read_text_file', arguments: { path: path.join(data, 'small.txt') } },
  };
  const phase = async (kind) => {
    const { client } = clients[kind];
    await client.callTool(smallCall[kind]); // warm
    const cpu0 = relayCpuNs();
    const t0 = performance.now();
    const end = t0 + seconds * 1000;
    let n = 0;
    while (performance.now() < end) {
      const r = await client.callTool(smallCall[kind]);
      if (r.isError) throw new Error(`${kind} read: ${r.content?.[0]?.text}`);
      n++;
    }
    const elapsed = (performance.now() - t0) / 1000;
    return { rps: n / elapsed, cpuUs: (relayCpuNs() - cpu0) / 1e3 / n };
  };
  const kinds = ['agent', 'device', 'anchor'].filter((k) => clients[k]);
  const runs = Object.fromEntries(kinds.map((k) => [k, []]));
  for (let p = 0; p < pairs; p++) for (const k of kinds) runs[k].push(await phase(k));
  const sorted = (v) => [...v].sort((a, b) => a - b);
  const med = (v) => sorted(v)[(v.length - 1) >> 1];
  const spread = (v, digits = 2) => `${med(v).toFixed(digits)} ${sorted(v)[0].toFixed(digits)} ${sorted(v).at(-1).toFixed(digits)}`;
  for (const k of kinds) console.log(`${k}_rps ${spread(runs[k].map((r) => r.rps), 0)}`);
  for (const k of ['agent', 'device'].filter((x) => clients[x])) {
    console.log(`${k}_relay_cpu_us ${spread(runs[k].map((r) => r.cpuUs), 0)}`);
  }
  const pairRatio = (a, b) => runs[a].map((r, i) => r.rps / runs[b][i].rps);
  if (clients.agent && clients.anchor) console.log(`agent_vs_anchor ${spread(pairRatio('agent', 'anchor'))}`);
  if (clients.agent && clients.device) console.log(`agent_vs_device ${spread(pairRatio('agent', 'device'))}`);
  if (!clients.agent) console.log(`agent_skipped ${agentSkipped}`);
  if (!clients.anchor) console.log(`anchor_skipped ${anchorSkipped}`);

  // Large answers: the request as the SDK's transport sends it, read to the last byte.
  let id = 1000;
  const lastByte = async ({ transport }, endpointUrl, call) => {
    const t0 = performance.now();
    const res = await relay.fetch(endpointUrl, {
      method: 'POST',
      headers: {
        'content-type': 'application/json', accept: 'application/json, text/event-stream',
        'mcp-session-id': transport.sessionId, 'mcp-protocol-version': transport.protocolVersion,
      },
      body: JSON.stringify({ jsonrpc: '2.0', id: ++id, method: 'tools/call', params: call }),
    });
    const body = Buffer.from(await res.arrayBuffer());
    const ms = performance.now() - t0;
    if (res.status !== 200 || body.length < 1024) throw new Error(`${call.name}: ${res.status} ${body.length} bytes`);
    return ms;
  };
  if (!clients.agent) {
    console.log(`read50_skipped ${agentSkipped}`);
    console.log(`shell10_skipped ${agentSkipped}`);
    return;
  }
  for (const k of ['read50', 'shell10']) {
    const agentMs = [];
    const ceilingMs = [];
    for (let r = 0; r < reps; r++) {
      agentMs.push(await lastByte(clients.agent, clients.agent.url, calls[k]));
      ceilingMs.push(await lastByte(clients.device, clients.device.url, { name: `ceiling_${sizes[k]}`, arguments: {} }));
    }
    // The ceiling's time over the agent's, pair by pair: ≥ 1 would be the ceiling itself.
    const ratios = agentMs.map((a, i) => ceilingMs[i] / a);
    console.log(`${k}_bytes ${sizes[k]}`);
    console.log(`${k}_agent_ms ${spread(agentMs, 1)}`);
    console.log(`${k}_ceiling_ms ${spread(ceilingMs, 1)}`);
    console.log(`${k}_vs_ceiling ${spread(ratios)}`);
  }
}

async function connect(relay, url) {
  return { ...(await helpers.connectClient({ endpoint: () => url, fetch: relay.fetch }, '')), url };
}

// A client on the user's endpoint once the computer behind it answers: the relay answers the
// handshake itself, so a method only the computer answers ("Method not found") tells it is up.
async function waitOnline(relay, username, timeoutMs = 60000) {
  const connected = await connect(relay, relay.endpoint(username));
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      await connected.client.listResources();
      return connected;
    } catch (error) {
      if (/Method not found/.test(String(error))) return connected;
      if (!/offline/.test(String(error)) || Date.now() > deadline) {
        await connected.client.close().catch(() => {});
        throw error;
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}
