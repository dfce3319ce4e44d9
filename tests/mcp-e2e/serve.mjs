// By hand: corvane-relay, a private desktop and a registered corvane, kept running until
// Ctrl-C, for trying MCP clients against the endpoint. Needs the same environment as run.sh
// (CORVANE_BIN, CORVANE_RELAY_BIN, CORVANE_RELAY_HOST, CORVANE_SNI_WATCHER).
import { startAll, stopAll } from './desktop.mjs';

const env = await startAll();
await env.client.close();
process.stdout.write(`endpoint ${env.relay.endpoint(env.registration.username)}\nca ${env.relay.caFile}\nhome ${env.desktop.home}\n`);
const stop = async () => {
  try {
    await stopAll(env);
  } catch (error) {
    process.stderr.write(`${error.stack}\n`);
    process.exitCode = 1;
  }
  process.exit();
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
setInterval(() => {}, 1 << 30);
