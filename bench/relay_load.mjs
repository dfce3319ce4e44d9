// Load on corvane-relay over loopback: simulated devices (answering like the agent, one request
// at a time) and MCP clients of the official SDK, each client sending its next "tools/call" as
// soon as the previous answer has arrived. Clients and devices are spread over worker threads
// so that the generator is not the first limit.
//
//   CORVANE_RELAY_BIN=path node relay_load.mjs DEVICES CLIENTS SECONDS WORKERS [RELAY_ARGS...]
//
// Prints "relay_rps N", "client_p50 ms", "client_p99 ms", "errors N", then the relay's own
// time per request from its --timing-report ("relay_in_p99 us" and so on).
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const relayTests = new URL('../tests/relay/', import.meta.url);
const helpers = await import(new URL('helpers.mjs', relayTests));

if (isMainThread) {
  const [devices, clients, seconds, workers, ...relayArgs] = process.argv.slice(2);
  const dir = helpers.makeTempDir();
  const report = path.join(dir, 'timing.txt');
  const relay = await helpers.startRelay({
    dir,
    args: ['--timing-report', report, '--request-timeout', '120', ...relayArgs],
  });
  const regs = [];
  for (let d = 0; d < Number(devices); d++) regs.push(await relay.register());
  const perWorker = Array.from({ length: Number(workers) }, () => []);
  regs.forEach((reg, i) => perWorker[i % perWorker.length].push({ ...reg, index: i }));
  const clientsPerDevice = Math.round(Number(clients) / Number(devices));
  const ready = [];
  const done = [];
  const pool = perWorker.filter((slice) => slice.length > 0).map((slice) => {
    const worker = new Worker(new URL(import.meta.url), {
      workerData: { port: relay.port, ca: relay.ca.toString(), regs: slice, clientsPerDevice, seconds: Number(seconds) },
    });
    ready.push(new Promise((resolve) => worker.once('message', resolve)));
    done.push(new Promise((resolve, reject) => {
      worker.on('message', (m) => { if (m.result) resolve(m.result); });
      worker.once('error', reject);
    }));
    return worker;
  });
  await Promise.all(ready);
  for (const worker of pool) worker.postMessage('go');
  const results = await Promise.all(done);
  await relay.stop();
  const count = results.reduce((n, r) => n + r.count, 0);
  const errors = results.reduce((n, r) => n + r.errors, 0);
  const latencies = results.flatMap((r) => r.latencies).sort((a, b) => a - b);
  const elapsed = Math.max(...results.map((r) => r.elapsed));
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(latencies.length * q))];
  console.log(`relay_rps ${Math.round(count / elapsed)}`);
  console.log(`client_p50 ${at(0.5).toFixed(2)}`);
  console.log(`client_p99 ${at(0.99).toFixed(2)}`);
  console.log(`errors ${errors}`);
  for (const line of readFileSync(report, 'utf8').trim().split('\n')) {
    const [leg, ...pairs] = line.split(' ');
    for (let i = 0; i + 1 < pairs.length; i += 2) console.log(`relay_${leg}_${pairs[i]} ${pairs[i + 1]}`);
  }
  relay.cleanup();
  process.exit(0);
} else {
  const require = createRequire(new URL('package.json', relayTests));
  const { Agent, fetch: undiciFetch } = require('undici');
  const { port, ca, regs, clientsPerDevice, seconds } = workerData;
  const agent = new Agent({ connect: { ca, lookup: helpers.localhostLookup }, connections: 256 });
  const relay = {
    port, ca,
    endpoint: (user) => `https://${user}.localhost:${port}/mcp`,
    fetch: (url, init = {}) => undiciFetch(url, { ...init, dispatcher: agent }),
  };
  const devices = [];
  const clients = [];
  for (const reg of regs) {
    devices.push(await helpers.connectDevice(relay, reg.token, { name: `dev${reg.index}` }));
    for (let c = 0; c < clientsPerDevice; c++) clients.push((await helpers.connectClient(relay, reg.username)).client);
  }
  parentPort.postMessage({ ready: true });
  await new Promise((resolve) => parentPort.once('message', resolve));
  let count = 0;
  let errors = 0;
  const latencies = [];
  const start = performance.now();
  const end = start + seconds * 1000;
  await Promise.all(clients.map(async (client, i) => {
    while (performance.now() < end) {
      const before = performance.now();
      try {
        const r = await client.callTool({ name: 'echo', arguments: { i } });
        if (r.isError) errors++;
      } catch {
        errors++;
      }
      latencies.push(performance.now() - before);
      count++;
    }
  }));
  const elapsed = (performance.now() - start) / 1000;
  for (const client of clients) await client.close().catch(() => {});
  for (const device of devices) await device.close();
  await agent.close().catch(() => {});
  parentPort.postMessage({ result: { count, errors, latencies, elapsed } });
}
