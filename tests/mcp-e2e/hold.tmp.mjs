import { startAll, stopAll } from '/work/wt/e2e-mcp/tests/mcp-e2e/desktop.mjs';
const env = await startAll();
await env.client.close();
console.log(JSON.stringify({ username: env.registration.username, ca: env.relay.caFile }));
process.on('SIGTERM', async () => { await stopAll(env).catch((e) => console.error(e)); process.exit(0); });
setInterval(() => {}, 1000);
