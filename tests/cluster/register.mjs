// Registrations through the load balancer, each used at once: register COUNT devices, then
// connect each one and run one session on it (so a token registered on one node is honoured by
// whichever node the device and the client reach). A registration refused with an error (say,
// while the NATS servers elect a new leader) is asked for again, up to 10 times.
// With "reuse FILE", the registrations a former run wrote to FILE are used again instead.
// Prints {"ok":N,"failed":N,"errors":[...]} and writes the registrations to FILE.
// Usage: node register.mjs COUNT FILE | node register.mjs reuse FILE   (environment from relaylab)
import { readFileSync, writeFileSync } from 'node:fs';
import { connectClient, connectDevice } from '../relay/helpers.mjs';
import { clusterRelay } from './sessions.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const relay = clusterRelay();
const reuse = process.argv[2] === 'reuse';
const file = process.argv[3];

async function register() {
  for (let k = 0; ; k++) {
    try {
      return await relay.register();
    } catch (e) {
      if (k === 9) throw e;
      await sleep(300);
    }
  }
}

async function use(registration, name) {
  const device = await connectDevice(relay, registration.token, { name });
  try {
    const { client, transport } = await connectClient(relay, registration.username);
    const result = await client.callTool({ name: 'echo', arguments: { name } }, undefined, { timeout: 20000 });
    if (result.content?.[0]?.text !== `${name}:${JSON.stringify({ name })}`) throw new Error('wrong answer');
    await transport.terminateSession();
    await client.close();
  } finally {
    await device.close();
  }
}

const registrations = reuse
  ? JSON.parse(readFileSync(file, 'utf8'))
  : await Promise.all(Array.from({ length: Number(process.argv[2]) }, () => register().catch((e) => ({ error: String(e?.message ?? e) }))));
let ok = 0;
const errors = registrations.filter((r) => r.error).map((r) => `register: ${r.error}`);
const usable = registrations.filter((r) => !r.error);
if (!reuse) writeFileSync(file, JSON.stringify(usable));
await Promise.all(usable.map(async (registration, i) => {
  try {
    await use(registration, `late${i}`);
    ok += 1;
  } catch (e) {
    errors.push(String(e?.message ?? e));
  }
}));
await relay.agent.close();
console.log(JSON.stringify({ ok, failed: errors.length, errors: errors.slice(0, 5) }));
process.exitCode = errors.length ? 1 : 0;
