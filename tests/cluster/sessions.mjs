// MCP client sessions through the cluster's load balancer, each request on a new connection
// so that every request may land on any relay node: register a device, connect the simulated
// device, then run `count` sessions (initialize, tools/list, tools/call, DELETE), `parallel`
// at a time. Prints one JSON line: {"ok":N,"failed":N,"errors":[...]}; exits 1 on a failure.
// Usage: node sessions.mjs COUNT [PARALLEL]   (environment from relaylab.RelayCluster)
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { connectClient, connectDevice } from '../relay/helpers.mjs';

const require = createRequire(new URL('../relay/package.json', import.meta.url));
const { Agent, fetch: undiciFetch } = require('undici');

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

async function oneSession(relay, username, n) {
  const { client, transport } = await connectClient(relay, username);
  try {
    const { tools } = await client.listTools();
    if (!tools.some((t) => t.name === 'echo')) throw new Error('tools/list without echo');
    const result = await client.callTool({ name: 'echo', arguments: { n } });
    const text = result.content?.[0]?.text;
    if (text !== `device:${JSON.stringify({ n })}`) throw new Error(`echo answered ${text}`);
    await transport.terminateSession();
  } finally {
    await client.close().catch(() => {});
  }
}

async function main() {
  const count = Number(process.argv[2] ?? 100);
  const parallel = Number(process.argv[3] ?? 16);
  const relay = clusterRelay();
  const registration = await relay.register();
  const device = await connectDevice(relay, registration.token);
  let next = 0;
  let ok = 0;
  const errors = [];
  const worker = async () => {
    while (next < count) {
      const n = next++;
      try {
        await oneSession(relay, registration.username, n);
        ok += 1;
      } catch (e) {
        errors.push(String(e?.message ?? e));
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(parallel, count) }, worker));
  await device.close();
  await relay.agent.close();
  console.log(JSON.stringify({ ok, failed: errors.length, errors: errors.slice(0, 10) }));
  process.exitCode = errors.length ? 1 : 0;
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
