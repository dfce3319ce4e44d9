// Registrations through the load balancer, each used at once: register COUNT devices, then
// connect each one and run one session on it (so a token registered on one node is honoured by
// whichever node the device and the client reach). A registration refused with an error (say,
// while the NATS servers elect a new leader for the bucket) is asked for again, for up to 20 s;
// the summary counts the refusals. A registration must be usable through every node within
// USABLE_WITHIN_MS of its acknowledgement: a first use refused before then is tried again, and
// the summary gives the longest wait ("usable_after_ms") and counts the registrations whose
// first use failed ("retried").
// With "reuse FILE", the registrations a former run wrote to FILE are used again instead.
// Prints {"ok":N,"failed":N,"errors":[...]} and writes the registrations to FILE.
// Usage: node register.mjs COUNT FILE | node register.mjs reuse FILE   (environment from relaylab)
import { readFileSync, writeFileSync } from 'node:fs';
import { connectClient, connectDevice } from '../relay/helpers.mjs';
import { clusterRelay } from './sessions.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const USABLE_WITHIN_MS = 60000;
const relay = clusterRelay();
const reuse = process.argv[2] === 'reuse';
const file = process.argv[3];

let refused = 0;
async function register() {
  const until = Date.now() + 20000;
  for (;;) {
    try {
      return await relay.register();
    } catch (e) {
      refused += 1;
      if (Date.now() > until) throw e;
      await sleep(250);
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

let usableAfter = 0;
let retried = 0;
const firstErrors = [];
async function useSoon(registration, name) {
  const acknowledged = registration.at ?? Date.now();
  for (let k = 0; ; k++) {
    try {
      await use(registration, name);
      if (!reuse) usableAfter = Math.max(usableAfter, Date.now() - acknowledged);
      return;
    } catch (e) {
      if (k === 0) {
        retried += 1;
        firstErrors.push(String(e?.message ?? e).slice(0, 200));
      }
      if (reuse || Date.now() - acknowledged > USABLE_WITHIN_MS) throw e;
      await sleep(250);
    }
  }
}

const registrations = reuse
  ? JSON.parse(readFileSync(file, 'utf8'))
  : await Promise.all(Array.from({ length: Number(process.argv[2]) }, () => register().then(
    (r) => ({ ...r, at: Date.now() }), (e) => ({ error: String(e?.message ?? e) }))));
let ok = 0;
const errors = registrations.filter((r) => r.error).map((r) => `register: ${r.error}`);
const usable = registrations.filter((r) => !r.error);
if (!reuse) writeFileSync(file, JSON.stringify(usable));
await Promise.all(usable.map(async (registration, i) => {
  try {
    await useSoon(registration, `late${i}`);
    ok += 1;
  } catch (e) {
    errors.push(String(e?.message ?? e));
  }
}));
await relay.agent.close();
console.log(JSON.stringify({
  ok, failed: errors.length, refused, usable_after_ms: usableAfter, retried,
  first_errors: firstErrors.slice(0, 5), errors: errors.slice(0, 5),
}));
process.exitCode = errors.length ? 1 : 0;
