// The pieces of the end-to-end MCP tests: corvane-relay on the build's fixed relay port with a
// development CA, the real corvane binary on a private X server, session bus and temporary HOME,
// and MCP clients of the official SDK on the user's endpoint.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import {
  chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import https from 'node:https';
import tls from 'node:tls';
import { tmpdir } from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { Agent, fetch as undiciFetch } from 'undici';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const corvaneBinary = process.env.CORVANE_BIN ?? '';
export const relayBinary = process.env.CORVANE_RELAY_BIN ?? '';
const relayHost = process.env.CORVANE_RELAY_HOST ?? '';
const sniWatcher = process.env.CORVANE_SNI_WATCHER ?? '';
const lsanSupp = process.env.CORVANE_LSAN_SUPP ?? '';
const appId = process.env.CORVANE_APP_ID || 'dev.corvane.Corvane';
export const haveTestHooks = /^(ON|1|TRUE|YES)$/i.test(process.env.CORVANE_TEST_HOOKS ?? '');
export const relayPort = 18443;
const systemRoots = '/etc/ssl/certs/ca-certificates.crt';
const faultWords = ['AddressSanitizer', 'LeakSanitizer', 'runtime error:', 'CRITICAL'];

// Why the tests cannot run here, or null.
export function skipReason() {
  if (!corvaneBinary || !relayBinary) return 'CORVANE_BIN or CORVANE_RELAY_BIN is not set';
  if (relayHost !== `localhost:${relayPort}`) {
    return `the build's relay host is ${relayHost || 'unknown'}, not localhost:${relayPort}`;
  }
  return null;
}

// glibc does not resolve *.localhost; every such name is the loopback address.
function localhostLookup(hostname, options, callback) {
  if (typeof options === 'function') {
    callback = options;
    options = {};
  }
  if (options && options.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
}

export function delay(ms) {
  return new Promise((resolve) => { setTimeout(resolve, ms); });
}

// Polls predicate (sync or async; a throw counts as "not yet") until it gives a truthy value.
export async function poll(predicate, { timeoutMs = 30000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await predicate();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await delay(intervalMs);
  }
}

function faultsIn(text) {
  return faultWords.filter((word) => text.includes(word));
}

async function stopProcess(proc, signal = 'SIGTERM', timeoutMs = 20000) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = once(proc, 'exit');
  proc.kill(signal);
  const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
  await exited;
  clearTimeout(timer);
}

// corvane-relay on 127.0.0.1:18443 for the host "localhost", its CA and registrations in dir.
export class Relay {
  // extraArgs: more flags of corvane-relay (for example its sign-in policy).
  constructor(dir, extraArgs = []) {
    this.dir = dir;
    this.extraArgs = extraArgs;
    this.stderr = '';
    this.proc = null;
  }

  get caFile() { return path.join(this.dir, 'ca', 'ca.pem'); }

  // Other test programs on the machine may hold the fixed port for a moment, so a relay that
  // cannot listen is started again, for a bounded time.
  async start({ timeoutMs = 60000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const started = await this.#tryStart();
      if (started) break;
      if (Date.now() > deadline) throw new Error(`corvane-relay cannot listen on ${relayPort}: ${this.stderr}`);
      await delay(250);
    }
    this.ca = readFileSync(this.caFile);
    this.agent = new Agent({ connect: { ca: this.ca, lookup: localhostLookup }, connections: 64 });
    this.fetch = (url, init = {}) => undiciFetch(url, { ...init, dispatcher: this.agent });
  }

  async #tryStart() {
    const proc = spawn(relayBinary, [
      '--listen', `127.0.0.1:${relayPort}`,
      '--host', 'localhost',
      '--dev-ca', path.join(this.dir, 'ca'),
      '--data', path.join(this.dir, 'data', 'devices.db'),
      '--metrics-listen', '127.0.0.1:0',
      // The clients of these tests reach the endpoint by address alone unless a test signs in
      // (a later --require-sign-in yes wins).
      '--require-sign-in', 'no',
      ...this.extraArgs,
    ], { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    proc.stderr.on('data', (d) => { err += d; });
    const ready = await new Promise((resolve) => {
      let out = '';
      proc.stdout.on('data', (d) => {
        out += d;
        if (/listening on /.test(out)) resolve(true);
      });
      proc.once('exit', () => resolve(false));
    });
    this.stderr += err;
    proc.stderr.removeAllListeners('data');
    proc.stderr.on('data', (d) => { this.stderr += d; });
    if (!ready) return false;
    this.proc = proc;
    return true;
  }

  // SIGTERM; fails on a sanitizer report or an unclean exit.
  async stop() {
    if (this.agent) await this.agent.close().catch(() => {});
    this.agent = null;
    if (!this.proc) return;
    const proc = this.proc;
    this.proc = null;
    await stopProcess(proc);
    const faults = faultsIn(this.stderr);
    if (faults.length) throw new Error(`corvane-relay reported ${faults.join(', ')}:\n${this.stderr}`);
    if (proc.exitCode !== 0) throw new Error(`corvane-relay exited with ${proc.exitCode ?? proc.signalCode}: ${this.stderr}`);
  }

  endpoint(username) { return `https://${username}.localhost:${relayPort}/mcp`; }

  async register(deviceId) {
    const res = await this.fetch(`https://localhost:${relayPort}/auth/register`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ deviceId }),
    });
    if (res.status !== 200) throw new Error(`register: ${res.status} ${await res.text()}`);
    return res.json();
  }

  // A request with any Host header, over a connection whose TLS name is the Host's; a name
  // the relay has no certificate for (an unknown user) is answered with the relay's own.
  rawRequest({ method = 'POST', host, path: target = '/mcp', headers = {}, body } = {}) {
    const servername = String(host).replace(/:\d+$/, '');
    return new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', port: relayPort, servername, ca: this.ca, method, path: target,
        checkServerIdentity: (n, cert) => tls.checkServerIdentity(n, cert) && tls.checkServerIdentity('localhost', cert),
        headers: { host, 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers },
      }, (res) => {
        let data = '';
        res.on('data', (d) => { data += d; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      });
      req.on('error', reject);
      if (body !== undefined) req.write(body);
      req.end();
    });
  }

  // An SDK client on a user's endpoint; rejects as the SDK does when initialize fails.
  // revision: the protocol revision the client asks for (the SDK asks for its newest), as a
  // client of an older SDK does.
  async connectClient(username, name = 'corvane-e2e', { revision, capabilities } = {}) {
    const transport = new StreamableHTTPClientTransport(new URL(this.endpoint(username)), { fetch: this.fetch });
    if (revision) {
      const send = transport.send.bind(transport);
      transport.send = (message, options) => send(message.method === 'initialize'
        ? { ...message, params: { ...message.params, protocolVersion: revision } } : message, options);
    }
    const client = new Client({ name, version: '1.0.0' }, capabilities ? { capabilities } : undefined);
    try {
      await client.connect(transport);
    } catch (error) {
      await transport.close().catch(() => {});
      throw error;
    }
    return { client, transport };
  }

  // Waits until the user's computer answers through the relay; returns a connected client.
  // The relay answers the handshake itself, so a method that only the computer answers (with
  // "Method not found") tells that it is online.
  async waitOnline(username, timeoutMs = 60000) {
    const connected = await this.connectClient(username);
    try {
      await poll(async () => {
        try {
          await connected.client.listResources();
          return true;
        } catch (error) {
          if (/device is offline/.test(String(error))) return null;
          if (/Method not found/.test(String(error))) return true;
          throw error;
        }
      }, { timeoutMs, intervalMs: 100, what: `${username} online` });
    } catch (error) {
      await connected.client.close().catch(() => {});
      throw error;
    }
    return connected;
  }
}

// One private X server (1280x800), session bus, StatusNotifierWatcher stand-in and set of
// folders, with the corvane processes started on it.
export class Desktop {
  static width = 1280;
  static height = 800;

  async start() {
    this.root = mkdtempSync(path.join(tmpdir(), 'corvane-mcp-e2e-'));
    this.home = path.join(this.root, 'home');
    const xdg = {};
    for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) {
      xdg[name] = path.join(this.root, name.toLowerCase());
    }
    for (const dir of [this.home, ...Object.values(xdg)]) mkdirSync(dir, { recursive: true, mode: 0o700 });
    this.helpers = [];
    this.apps = [];

    this.xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp',
      '-screen', '0', `${Desktop.width}x${Desktop.height}x24`], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    this.helpers.push(this.xvfb);
    this.display = `:${(await readLine(this.xvfb.stdio[3], 'Xvfb display')).trim()}`;

    const busConfig = path.join(this.root, 'bus.conf');
    writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${this.root}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
    this.dbus = spawn('dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    this.helpers.push(this.dbus);
    const busAddress = (await readLine(this.dbus.stdout, 'bus address')).trim();

    this.env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: this.home,
      DISPLAY: this.display,
      DBUS_SESSION_BUS_ADDRESS: busAddress,
      NO_AT_BRIDGE: '1',
      GTK_A11Y: 'none',
      LANG: 'C.UTF-8',
      ...xdg,
      LSAN_OPTIONS: process.env.LSAN_OPTIONS ?? `suppressions=${lsanSupp}:print_suppressions=0`,
    };
    for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
      if (process.env[key]) this.env[key] = process.env[key];
    }
    if (sniWatcher) {
      this.watcher = spawn('/usr/bin/python3', [sniWatcher], { env: this.env, stdio: ['ignore', 'pipe', 'ignore'] });
      this.helpers.push(this.watcher);
      const line = await readLine(this.watcher.stdout, 'watcher READY');
      if (line.trim() !== 'READY') throw new Error(`watcher said ${line}`);
      // "REGISTERED <service> <sender>" for every tray item.
      this.trayItems = [];
      let pending = '';
      this.watcher.stdout.on('data', (d) => {
        pending += d;
        let nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
          const words = pending.slice(0, nl).split(' ');
          pending = pending.slice(nl + 1);
          if (words[0] === 'REGISTERED') this.trayItems.push(words[1]);
        }
      });
    }
  }

  // The prepared registration: ~/.corvane/app-config.json (mode 0600) as the program writes it.
  writeConfig({ deviceId, username, token, plan }) {
    const folder = path.join(this.home, '.corvane');
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    const file = path.join(folder, 'app-config.json');
    const config = { device_id: deviceId, username, token, plan, tool_auth_modes: {}, enabled_tools: [] };
    writeFileSync(file, `${JSON.stringify(config, null, 2)}\n`, { mode: 0o600 });
    chmodSync(file, 0o600);
  }

  // A CA bundle of the system's roots and the relay's development CA, for SSL_CERT_FILE.
  trustBundle(relay) {
    const bundle = path.join(this.root, 'ca-bundle.pem');
    writeFileSync(bundle, Buffer.concat([readFileSync(systemRoots), Buffer.from('\n'), readFileSync(relay.caFile)]));
    return bundle;
  }

  startCorvane(extraEnv = {}) {
    const stderrPath = path.join(this.root, `corvane-${this.apps.length}.err`);
    const fd = openSync(stderrPath, 'w');
    const proc = spawn(corvaneBinary, [], { env: { ...this.env, ...extraEnv }, stdio: ['ignore', 'ignore', fd] });
    closeSync(fd);
    const itemsBefore = this.trayItems?.length ?? 0;
    const app = {
      proc,
      stderr: () => readFileSync(stderrPath, 'utf8'),
      // SIGTERM (the program has no handler for it: ending by that signal is its normal end
      // from outside); fails on a sanitizer report, a GLib critical or another exit.
      stop: async () => {
        await stopProcess(proc);
        const text = app.stderr();
        const faults = faultsIn(text);
        if (faults.length) throw new Error(`corvane reported ${faults.join(', ')}:\n${text.slice(-6000)}`);
        if (proc.exitCode !== 0 && proc.signalCode !== 'SIGTERM') {
          throw new Error(`corvane exited with ${proc.exitCode ?? proc.signalCode}:\n${text.slice(-6000)}`);
        }
      },
      // "Quit" from the tray menu; resolves with the exit code.
      quit: async () => {
        const item = await poll(() => this.trayItems?.[itemsBefore], { what: 'tray item' });
        const exited = once(proc, 'exit');
        const menu = /'(\/[^']*)'/.exec(await this.gdbus(item, '/StatusNotifierItem',
          'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu'))[1];
        const layout = await this.gdbus(item, menu, 'com.canonical.dbusmenu.GetLayout', '0', '-1', "['label']");
        const id = /\((\d+), \{[^}]*'label': <'Quit'>/.exec(layout)?.[1];
        if (!id) throw new Error(`no Quit item in ${layout}`);
        await this.gdbus(item, menu, 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', '0');
        await exited;
        return proc.exitCode;
      },
      // Runs body as an async function in the page (test hooks only); resolves with its result.
      // The result travels hex-encoded, so that gdbus's quoting of strings cannot garble it.
      evalJs: async (body) => {
        const wrapped = `const value = await (async () => { ${body} })();
          return Array.from(new TextEncoder().encode(JSON.stringify(value ?? null)),
            (b) => b.toString(16).padStart(2, '0')).join('');`;
        const out = await this.gdbus(appId, `/${appId.replaceAll('.', '/').replaceAll('-', '/')}/Test`,
          `${appId}.Test.EvalJs`, wrapped);
        const hex = /"([0-9a-f]*)"/.exec(out)?.[1];
        if (hex === undefined) throw new Error(`EvalJs answered ${out}`);
        return JSON.parse(Buffer.from(hex, 'hex').toString('utf8'));
      },
    };
    this.apps.push(app);
    return app;
  }

  // Answers the open AI-client question as the owner would (test hooks); false when none is open.
  async answerApproval(allow) {
    const out = await this.gdbus(appId, `/${appId.replaceAll('.', '/').replaceAll('-', '/')}/Test`,
      `${appId}.Test.AnswerApproval`, allow ? 'true' : 'false');
    return /true/.test(out);
  }

  // How many AI-client questions are open on the computer (test hooks).
  async openApprovals() {
    const out = await this.gdbus(appId, `/${appId.replaceAll('.', '/').replaceAll('-', '/')}/Test`,
      `${appId}.Test.OpenApprovals`);
    return Number(/uint32 (\d+)/.exec(out)[1]);
  }

  gdbus(dest, objectPath, method, ...args) {
    return new Promise((resolve, reject) => {
      execFile('gdbus', ['call', '--session', '--dest', dest, '--object-path', objectPath, '--method', method, '--', ...args],
        { env: this.env }, (error, stdout, stderr) => (error ? reject(new Error(`${method}: ${stderr}`)) : resolve(stdout)));
    });
  }

  async close() {
    if (!this.root) return;
    const errors = [];
    for (const app of this.apps ?? []) {
      try { await app.stop(); } catch (error) { errors.push(error); }
    }
    for (const proc of (this.helpers ?? []).reverse()) await stopProcess(proc, 'SIGTERM', 5000);
    rmSync(this.root, { recursive: true, force: true });
    if (errors.length) throw errors[0];
  }
}

function readLine(stream, what) {
  return new Promise((resolve, reject) => {
    let data = '';
    const onData = (d) => {
      data += d;
      const nl = data.indexOf('\n');
      if (nl >= 0) {
        stream.off('data', onData);
        resolve(data.slice(0, nl));
      }
    };
    stream.on('data', onData);
    stream.once('end', () => reject(new Error(`no ${what}`)));
  });
}

// A relay work folder (CA and registrations) that outlives relay restarts.
export function makeRelayDir() {
  return mkdtempSync(path.join(tmpdir(), 'corvane-mcp-relay-'));
}

// Relay, desktop and a registered corvane that has connected (with connect: false, only
// started; a relay that requires sign-in admits no client before one has signed in).
export async function startAll({ relayArgs = [], connect = true } = {}) {
  const relay = new Relay(makeRelayDir(), relayArgs);
  const desktop = new Desktop();
  try {
    await relay.start();
    await desktop.start();
    const deviceId = crypto.randomUUID();
    const registration = await relay.register(deviceId);
    desktop.writeConfig({ deviceId, ...registration });
    const sslEnv = { SSL_CERT_FILE: desktop.trustBundle(relay) };
    const app = desktop.startCorvane(sslEnv);
    if (!connect) return { relay, desktop, app, registration, sslEnv };
    const { client, transport } = await relay.waitOnline(registration.username);
    return { relay, desktop, app, registration, sslEnv, client, transport };
  } catch (error) {
    await stopAll({ relay, desktop }).catch(() => {});
    throw error;
  }
}

export async function stopAll({ relay, desktop }) {
  const errors = [];
  for (const step of [() => desktop?.close(), () => relay?.stop()]) {
    try { await step(); } catch (error) { errors.push(error); }
  }
  if (relay) rmSync(relay.dir, { recursive: true, force: true });
  if (errors.length) throw errors[0];
}

// Decodes a PNG fully (chunk CRCs, zlib stream, row filters' sizes); returns its header fields.
export function decodePng(buffer) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!buffer.subarray(0, 8).equals(signature)) throw new Error('not a PNG signature');
  let at = 8;
  let header = null;
  const idat = [];
  let ended = false;
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const data = buffer.subarray(at + 8, at + 8 + length);
    const crc = buffer.readUInt32BE(at + 8 + length);
    if (zlib.crc32 && zlib.crc32(buffer.subarray(at + 4, at + 8 + length)) !== crc) {
      throw new Error(`bad CRC in ${type}`);
    }
    if (type === 'IHDR') {
      header = {
        width: data.readUInt32BE(0), height: data.readUInt32BE(4), bitDepth: data[8], colorType: data[9],
        interlace: data[12],
      };
    } else if (type === 'IDAT') {
      idat.push(data);
    } else if (type === 'IEND') {
      ended = true;
      break;
    }
    at += 12 + length;
  }
  if (!header || !ended) throw new Error('PNG without IHDR or IEND');
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[header.colorType];
  if (!channels) throw new Error(`bad colour type ${header.colorType}`);
  const pixels = zlib.inflateSync(Buffer.concat(idat));
  if (header.interlace === 0) {
    const rowBytes = 1 + Math.ceil((header.width * channels * header.bitDepth) / 8);
    if (pixels.length !== rowBytes * header.height) {
      throw new Error(`image data of ${pixels.length} bytes, expected ${rowBytes * header.height}`);
    }
    for (let y = 0; y < header.height; y++) {
      if (pixels[y * rowBytes] > 4) throw new Error(`bad filter type in row ${y}`);
    }
  }
  return header;
}

// Whether any process of the group is left (a process of another user would still count).
export function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}
