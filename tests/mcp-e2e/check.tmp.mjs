import { Relay } from './desktop.mjs';
import { readFileSync } from 'node:fs';
const r = new Relay('/tmp/corvane-mcp-relay-DFuzG7');
r.ca = readFileSync(r.caFile);
const { Agent, fetch } = await import('undici');
r.agent = new Agent({ connect: { ca: r.ca, lookup: (h, o, cb) => (typeof o === 'function' ? o : cb)(null, o?.all ? [{address:'127.0.0.1',family:4}] : '127.0.0.1', 4) } });
r.fetch = (u, i = {}) => fetch(u, { ...i, dispatcher: r.agent });
try { const { client } = await r.connectClient('rgvbthkgg34homeu'); console.log((await client.listTools()).tools.length); await client.close(); } catch (e) { console.log('ERR', String(e)); }
await r.agent.close();
