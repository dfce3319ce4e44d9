// MCP client sessions through the cluster's load balancer, each request on a new connection
// so that every request may land on any relay node. Registers DEVICES devices, keeps each one
// connected (it reconnects through the load balancer whenever its session closes, as the
// agent does), then runs COUNT sessions (initialize, tools/list, tools/call, DELETE),
// PARALLEL at a time, spread over the devices.
//
// Faults are injected from outside while this runs, so a session attempt may fail; it is then
// retried as a new session with a new call, up to a deadline. What must hold whatever the
// faults: every session succeeds in the end, no request hangs (each has a deadline), every
// answer comes from the device the session addressed, and no tools/call is executed twice by
// a device (every call carries a unique argument, counted on the devices).
//
// Prints a progress line {"progress":ok,"attempt_errors":N,"device_errors":N,"online":N,
// "last_error":"…"} now and then and one
// summary line {"ok":N,"failed":N,...} at the end; exits 1 when anything above did not hold.
// Usage: node sessions.mjs COUNT [PARALLEL] [DEVICES]   (environment from relaylab.RelayCluster)
// With CLUSTER_SESSIONS_HOLD naming a file, sessions go on past COUNT while that file exists, so
// that a caller whose faults take longer than COUNT sessions still meets running sessions.
import { createRequire } from 'node:module';
import { existsSync, readFileSync } from 'node:fs';
import { connectClient, connectDevice } from '../relay/helpers.mjs';

const require = createRequire(new URL('../relay/package.json', import.meta.url));
const { Agent, fetch: undiciFetch } = require('undici');

const REQUEST_DEADLINE_MS = 20000; // a request still open after this hung
const SESSION_DEADLINE_MS = 60000; // a session not done by then (retries included) failed

// The relay as the relay tests' helpers see it, reached through the load balancer.
export function clusterRelay() {
  const host = process.env.CLUSTER_HOST;
  const address = process.env.CLUSTER_ADDRESS;
  const ca = readFileSync(process.env.CLUSTER_CA);
  // Every name of the cluster resolves to the load balancer.
  const lookup = (_hostname, options, callback) => {
    if (typeof options === 'function') callback = options;
    if (options && options.all) callback(null, [{ address, family: 4 }]);
    else callback(null, address, 4);
  };
  // One request per connection: the load balancer's round robin then spreads the requests.
  const agent = new Agent({ connect: { ca, lookup }, maxRequestsPerClient: 1, connections: 512 });
  const fetch = (url, init = {}) => undiciFetch(url, { ...init, dispatcher: agent });
  return {
    ca, agent, fetch,
    base: `https://${host}`,
    endpoint: (user) => `https://${user}.${host}/mcp`,
    wsBase: `wss://${host}`,
    wsOptions: { lookup },
    async register(deviceId = crypto.randomUUID()) {
      const res = await fetch(`https://${host}/auth/register`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ deviceId }),
      });
      if (res.status !== 200) throw new Error(`register: ${res.status} ${await res.text()}`);
      return res.json();
    },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One registered device that stays connected: every closed session is followed by a new one
// through the load balancer, after a back-off of 100 ms doubling to 1 s while handshakes fail.
// Every connection's frames are kept, so executions are counted over all of them.
class KeptDevice {
  constructor(relay, registration, name) {
    Object.assign(this, { relay, registration, name });
    this.incarnations = [];
    this.current = null;
    this.stopping = false;
    this.connects = 0;
  }

  get online() { return this.current !== null && !this.current.closed; }

  async start() {
    await this.connectOnce();
    if (!this.current) throw new Error(`${this.name} did not connect`);
  }

  async connectOnce() {
    const device = await connectDevice(this.relay, this.registration.token, { name: this.name });
    this.connects += 1;
    this.current = device;
    this.incarnations.push(device);
    device.ws.once('close', () => { if (!this.stopping) this.reconnect(); });
  }

  async reconnect() {
    this.current = null;
    for (let backoff = 100; !this.stopping; backoff = Math.min(1000, backoff * 2)) {
      await sleep(backoff);
      try {
        await this.connectOnce();
        return;
      } catch {
        // refused or unreachable: try again after the back-off
      }
    }
  }

  executions() {
    const counts = new Map();
    for (const d of this.incarnations) {
      for (const m of d.seen) {
        if (m.method !== 'tools/call') continue;
        const key = m.params?.arguments?.call;
        counts.set(key, (counts.get(key) ?? 0) + 1);
      }
    }
    return counts;
  }

  async stop() {
    this.stopping = true;
    if (this.current) await this.current.close();
  }
}

function deadline(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error(`${what} hung`), { hung: true })), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// One attempt: every request has its deadline; a call that outlives it counts as hung.
async function attempt(relay, device, call, slow) {
  const { client, transport } = await deadline(
    connectClient(relay, device.registration.username), REQUEST_DEADLINE_MS, 'initialize');
  try {
    const options = { timeout: REQUEST_DEADLINE_MS };
    const { tools } = await deadline(client.listTools(undefined, options), REQUEST_DEADLINE_MS + 1000, 'tools/list');
    if (!tools.some((t) => t.name === 'echo')) throw new Error('tools/list without echo');
    const args = slow ? { call, ms: slow } : { call };
    const result = await deadline(
      client.callTool({ name: slow ? 'slow' : 'echo', arguments: args }, undefined, options),
      REQUEST_DEADLINE_MS + 1000, 'tools/call');
    const text = result.content?.[0]?.text;
    const want = slow ? `${device.name}:slept` : `${device.name}:${JSON.stringify(args)}`;
    if (text !== want) throw Object.assign(new Error(`wrong answer: ${text} for ${want}`), { wrong: true });
    await deadline(transport.terminateSession(), REQUEST_DEADLINE_MS, 'DELETE');
  } finally {
    client.close().catch(() => {});
  }
}

async function main() {
  const count = Number(process.argv[2] ?? 100);
  const parallel = Number(process.argv[3] ?? 16);
  const deviceCount = Number(process.argv[4] ?? 1);
  const relay = clusterRelay();
  const started = Date.now();
  const devices = [];
  for (let d = 0; d < deviceCount; d++) {
    const device = new KeptDevice(relay, await relay.register(), `dev${d}`);
    await device.start();
    devices.push(device);
  }
  const online = () => devices.filter((d) => d.online).length;
  let next = 0;
  let ok = 0;
  let failed = 0;
  let attemptErrors = 0;
  let hung = 0;
  let wrong = 0;
  const errors = new Map();
  let lastError = '';
  // Attempts a device's request ended with the relay's error for it (offline, disconnected
  // before answering, no answer in time), as opposed to a node that was unreachable.
  let deviceErrors = 0;
  let lastDeviceError = '';
  const progress = () => console.log(JSON.stringify({
    progress: ok, attempt_errors: attemptErrors, device_errors: deviceErrors, online: online(),
    last_error: lastError, last_device_error: lastDeviceError }));
  const failures = []; // each failed session's last error
  const ticker = setInterval(progress, 500);
  const hold = process.env.CLUSTER_SESSIONS_HOLD;
  const holding = () => Boolean(hold) && existsSync(hold);
  const worker = async () => {
    while (next < count || holding()) {
      const n = next++;
      const device = devices[n % deviceCount];
      // Every third call makes the device work for a while, so that a fault finds calls in
      // flight at the device.
      const slow = n % 3 === 2 ? 150 : 0;
      const until = Date.now() + SESSION_DEADLINE_MS;
      for (let k = 0; ; k++) {
        try {
          await attempt(relay, device, `${n}.${k}`, slow);
          ok += 1;
          break;
        } catch (e) {
          attemptErrors += 1;
          // The SDK's own time-out (-32001) is a request that hung as well.
          if (e?.code === -32001) e.hung = true;
          if (e?.hung) hung += 1;
          if (e?.wrong) wrong += 1;
          const text = String(e?.message ?? e).slice(0, 200);
          lastError = `${((Date.now() - started) / 1000).toFixed(1)} s: ${text}`;
          if (/MCP error -320(00|02|05):/.test(text)) {
            deviceErrors += 1;
            lastDeviceError = lastError;
          }
          const seen = errors.get(text) ?? { count: 0, first: (Date.now() - started) / 1000 };
          seen.count += 1;
          errors.set(text, seen);
          if (e?.hung || e?.wrong || Date.now() > until) {
            failed += 1;
            failures.push(`session ${n} after ${k + 1} attempts, at ${((Date.now() - started) / 1000).toFixed(1)} s: ${text}`);
            break;
          }
          await sleep(Math.min(1000, 100 * 2 ** Math.min(k, 4)));
        }
      }
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(parallel, count)) }, worker));
  clearInterval(ticker);
  progress();
  const twice = [];
  for (const device of devices) {
    for (const [call, times] of device.executions()) if (times > 1) twice.push(`${device.name}/${call}×${times}`);
  }
  const reconnects = devices.reduce((s, d) => s + d.connects - 1, 0);
  await Promise.all(devices.map((d) => d.stop()));
  await relay.agent.close();
  const summary = {
    ok, failed, attempt_errors: attemptErrors, hung, wrong, executed_twice: twice.slice(0, 10),
    reconnects, seconds: (Date.now() - started) / 1000,
    // Each kind of error with its count and when it first came (seconds into the run).
    errors: [...errors].sort((a, b) => b[1].count - a[1].count).slice(0, 10)
      .map(([t, e]) => `${e.count}× from ${e.first.toFixed(1)} s: ${t}`),
    failures: failures.slice(0, 10),
  };
  console.log(JSON.stringify(summary));
  process.exitCode = failed || hung || wrong || twice.length ? 1 : 0;
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
