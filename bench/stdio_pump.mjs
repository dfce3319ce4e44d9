// Sequential request rate of an MCP server over stdio, driven by raw JSON-RPC lines: the next
// request is written when the previous answer has arrived.
//
//   node stdio_pump.mjs SECONDS FILE -- SERVER_COMMAND [ARGS...]
//
// Prints "<requests/s> <p50 us> <p99 us>" for "tools/call" read_text_file of FILE.
import { spawn } from "node:child_process";

const [seconds, file, separator, command, ...args] = process.argv.slice(2);
if (separator !== "--" || !command) {
  console.error("usage: node stdio_pump.mjs SECONDS FILE -- SERVER_COMMAND [ARGS...]");
  process.exit(2);
}

const server = spawn(command, args, { stdio: ["pipe", "pipe", "ignore"] });
let pending = "";
let waiting = null;
server.stdout.setEncoding("utf8");
server.stdout.on("data", (chunk) => {
  pending += chunk;
  let newline;
  while ((newline = pending.indexOf("\n")) >= 0) {
    const line = pending.slice(0, newline);
    pending = pending.slice(newline + 1);
    const message = JSON.parse(line);
    if (message.id !== undefined && waiting) {
      const resolve = waiting;
      waiting = null;
      resolve(message);
    }
  }
});

let nextId = 1;
function request(method, params) {
  return new Promise((resolve) => {
    waiting = resolve;
    server.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: nextId++, method, params }) + "\n");
  });
}

await request("initialize", {
  protocolVersion: "2024-11-05",
  capabilities: {},
  clientInfo: { name: "pump", version: "1" },
});
server.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");

const call = { name: "read_text_file", arguments: { path: file } };
const first = await request("tools/call", call);
if (first.error || first.result?.isError) {
  console.error("read_text_file failed: " + JSON.stringify(first).slice(0, 300));
  process.exit(1);
}

const warmEnd = performance.now() + 300;
while (performance.now() < warmEnd) await request("tools/call", call);

const latencies = [];
const start = performance.now();
const end = start + Number(seconds) * 1000;
let now = start;
while (now < end) {
  const before = now;
  await request("tools/call", call);
  now = performance.now();
  latencies.push((now - before) * 1000);
}
latencies.sort((a, b) => a - b);
const rate = latencies.length / ((now - start) / 1000);
const p50 = latencies[Math.floor(latencies.length / 2)];
const p99 = latencies[Math.min(latencies.length - 1, Math.floor((latencies.length * 99) / 100))];
console.log(`${rate.toFixed(0)} ${p50.toFixed(1)} ${p99.toFixed(1)}`);
server.kill();
process.exit(0);
