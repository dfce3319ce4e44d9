// Registrations through the load balancer, each used at once: register COUNT devices, then
// connect each one and run one session on it (so a token registered on one node is honoured by
// whichever node the device and the client reach). Prints {"ok":N,"failed":N,"errors":[...]}.
// Usage: node register.mjs COUNT   (environment from relaylab.RelayCluster)
import { connectClient, connectDevice } from '../relay/helpers.mjs';
import { clusterRelay } from './sessions.mjs';

const count = Number(process.argv[2] ?? 10);
const relay = clusterRelay();
let ok = 0;
const errors = [];
await Promise.all(Array.from({ length: count }, async (_, i) => {
  try {
    const registration = await relay.register();
    const device = await connectDevice(relay, registration.token, { name: `late${i}` });
    try {
      const { client, transport } = await connectClient(relay, registration.username);
      const result = await client.callTool({ name: 'echo', arguments: { i } }, undefined, { timeout: 20000 });
      if (result.content?.[0]?.text !== `late${i}:${JSON.stringify({ i })}`) throw new Error('wrong answer');
      await transport.terminateSession();
      await client.close();
      ok += 1;
    } finally {
      await device.close();
    }
  } catch (e) {
    errors.push(String(e?.message ?? e));
  }
}));
await relay.agent.close();
console.log(JSON.stringify({ ok, failed: errors.length, errors: errors.slice(0, 5) }));
process.exitCode = errors.length ? 1 : 0;
