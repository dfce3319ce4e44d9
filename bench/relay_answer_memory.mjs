// How much memory corvane-relay takes on for one large device answer: its peak resident set
// during the call (the kernel's high-water mark, reset before each call through clear_refs, so
// it needs root) above its resident set before it, over the answer's size. A relay that holds a
// whole answer shows a ratio of 1 or more; one that passes it on slice by slice, a few hundredths.
//
//   CORVANE_RELAY_BIN=relay [CORVANE_RELAY_CPUS=LIST] node relay_answer_memory.mjs [ROUNDS]
//
// The device (the tests' simulated one) answers a text of 50 MiB (as read_file of a 50 MiB file)
// and a screenshot of a 1920×1080 PNG of noise (which the relay rewrites into an image item, so
// it reads that one whole); the client reads each answer to its last byte without parsing it.
// Prints "key value" lines: KIND_bytes, KIND_peak_mib (median of the rounds), KIND_ratio.
import { readFileSync, writeFileSync } from 'node:fs';

const helpers = await import(new URL('../tests/relay/helpers.mjs', import.meta.url));
const MiB = 1 << 20;
const rounds = Number(process.argv[2] ?? 5);

function status(pid, key) {
  const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

// The relay alone on CORVANE_RELAY_CPUS when given (this process and the device elsewhere).
const relay = await helpers.startRelay();
if (process.env.CORVANE_RELAY_CPUS) {
  const { execFileSync } = await import('node:child_process');
  execFileSync('taskset', ['-a', '-p', '-c', process.env.CORVANE_RELAY_CPUS, String(relay.proc.pid)], { stdio: 'ignore' });
}
let device;
let session;
try {
  const reg = await relay.register();
  const extraTools = {
    big50: {
      entry: { name: 'big50', description: '50 MiB of text', inputSchema: { type: 'object' } },
      text: 'x'.repeat(50 * MiB),
    },
  };
  device = await helpers.connectDevice(relay, reg.token, { extraTools, png: helpers.makePng(1920, 1080, { noise: true }) });
  session = await helpers.connectClient(relay, reg.username);
  const pid = relay.proc.pid;
  let calls = 0;
  async function call(tool) {
    const res = await relay.fetch(relay.endpoint(reg.username), {
      method: 'POST',
      headers: {
        'content-type': 'application/json',
        accept: 'application/json, text/event-stream',
        'mcp-session-id': session.transport.sessionId,
        'mcp-protocol-version': session.transport.protocolVersion,
      },
      body: JSON.stringify({ jsonrpc: '2.0', id: ++calls, method: 'tools/call', params: { name: tool, arguments: {} } }),
    });
    const body = Buffer.from(await res.arrayBuffer());
    if (res.status !== 200) throw new Error(`${tool}: ${res.status}`);
    return body.length;
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const [kind, tool] of [['read50', 'big50'], ['screenshot', 'screenshot']]) {
    await call(tool);  // warm: buffers and arenas the first call sizes
    const peaks = [];
    let bytes = 0;
    for (let r = 0; r < rounds; r++) {
      writeFileSync(`/proc/${pid}/clear_refs`, '5');
      const before = status(pid, 'VmRSS');
      bytes = await call(tool);
      peaks.push(status(pid, 'VmHWM') - before);
    }
    const peak = median(peaks);
    console.log(`${kind}_bytes ${bytes}`);
    console.log(`${kind}_peak_mib ${(peak / MiB).toFixed(1)} (${peaks.map((p) => (p / MiB).toFixed(1)).join(' ')})`);
    console.log(`${kind}_ratio ${(peak / bytes).toFixed(3)}`);
  }
} finally {
  await session?.client.close();
  await device?.close();
  await relay.stop();
  relay.cleanup();
}
