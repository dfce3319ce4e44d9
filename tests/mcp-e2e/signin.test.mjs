// Sign-in of an MCP client with the SDK's own OAuth client provider: corvane-relay with
// --require-sign-in yes, the real corvane approving (through its test hooks, as the owner
// would in its dialog).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { haveTestHooks, poll, relayBinary, relayPort, skipReason, startAll, stopAll } from './desktop.mjs';

const APPROVAL_SECONDS = 6;
const skip = skipReason() ?? (haveTestHooks ? false : 'needs a build with CORVANE_TEST_HOOKS');
let env;

before(async () => {
  // A short approval time-out, so that the unanswered question ends within the test.
  if (!skip) {
    env = await startAll({
      relayArgs: ['--require-sign-in', 'yes', '--approval-timeout', String(APPROVAL_SECONDS)],
      connect: false,
    });
  }
}, { timeout: 180000 });
after(async () => { if (env) await stopAll(env); }, { timeout: 60000 });

// What a native client keeps between runs: its registration, its tokens, the PKCE verifier.
class MemoryProvider {
  constructor() { this.authUrl = null; }
  get redirectUrl() { return 'http://127.0.0.1:33418/callback'; }
  get clientMetadata() {
    return {
      client_name: 'Corvane e2e client',
      client_uri: 'https://client.example/',
      redirect_uris: [this.redirectUrl],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  clientInformation() { return this.info; }
  saveClientInformation(info) { this.info = info; }
  tokens() { return this.saved; }
  saveTokens(tokens) { this.saved = tokens; }
  redirectToAuthorization(url) { this.authUrl = url; }
  saveCodeVerifier(verifier) { this.verifier = verifier; }
  codeVerifier() { return this.verifier; }
}

const endpoint = () => new URL(`https://${env.registration.username}.localhost:${relayPort}/mcp`);

function transportFor(provider) {
  return new StreamableHTTPClientTransport(endpoint(), { fetch: env.relay.fetch, authProvider: provider });
}

// Starts the SDK's flow and follows the authorization page as a browser would, the owner
// answering on the computer (allow true or false; null: nobody answers); resolves with the
// redirect back to the client.
async function authorize(provider, allow) {
  const client = new Client({ name: 'signin-e2e', version: '1.0.0' });
  const transport = transportFor(provider);
  await assert.rejects(client.connect(transport), UnauthorizedError);
  assert.ok(provider.authUrl, 'the SDK asked for the browser');
  const page = await env.relay.fetch(provider.authUrl, { redirect: 'manual' });
  const html = await page.text();
  assert.equal(page.status, 200, html);
  const code = /<code>([A-Z0-9]{3}-[A-Z0-9]{3})<\/code>/.exec(html)?.[1];
  assert.ok(code, html);
  const wait = new URL(/url=([^"]+)"/.exec(html)[1].replaceAll('&amp;', '&'), provider.authUrl);
  if (allow !== null) {
    await poll(() => env.desktop.answerApproval(allow), { what: 'the question on the computer' });
  }
  // The page refreshes itself until the owner's answer (or its absence) is known.
  const back = await poll(async () => {
    const res = await env.relay.fetch(wait, { redirect: 'manual' });
    await res.text();
    return res.status === 303 ? res : null;
  }, { timeoutMs: (APPROVAL_SECONDS + 30) * 1000, intervalMs: 200, what: 'the answer on the page' });
  return { transport, location: new URL(back.headers.get('location')) };
}

// A page command in the real window, through the page bridge.
const invoke = (name, args = {}) =>
  env.app.evalJs(`return await window.__CORVANE__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)});`);

const ping = (access) => env.relay.fetch(endpoint(), {
  method: 'POST',
  headers: {
    'content-type': 'application/json', accept: 'application/json, text/event-stream',
    ...(access ? { authorization: `Bearer ${access}` } : {}),
  },
  body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
}).then(async (res) => { await res.text(); return res.status; }, (error) => `failed: ${error.cause?.code ?? error.message}`);
// Admitted: anything but the sign-in's 401 (a ping outside a session is the relay's 400).
const admitted = async (access) => (await ping(access)) !== 401;

test('an MCP request without a token is asked to sign in', { skip }, async () => {
  const res = await env.relay.fetch(endpoint(), {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
  });
  assert.equal(res.status, 401);
  assert.match(res.headers.get('www-authenticate'),
    /^Bearer resource_metadata="https:\/\/[a-z2-7]+\.localhost:18443\/\.well-known\/oauth-protected-resource\/mcp"$/);
});

test('the owner denies: the client is told access_denied and gets no token', { skip }, async () => {
  // The computer must be connected before it can be asked.
  const provider = new MemoryProvider();
  const probe = new MemoryProvider();
  await poll(async () => {
    const client = new Client({ name: 'probe', version: '1.0.0' });
    await client.connect(transportFor(probe)).catch(() => {});
    const page = await env.relay.fetch(probe.authUrl, { redirect: 'manual' });
    await page.text();
    if (page.status === 200) {
      await poll(() => env.desktop.answerApproval(false), { what: 'the probe question' });
      return true;
    }
    return null;
  }, { timeoutMs: 60000, intervalMs: 250, what: 'the computer connected' });
  const { location } = await authorize(provider, false);
  assert.equal(location.searchParams.get('error'), 'access_denied');
  assert.equal(provider.saved, undefined);
});

test('the owner allows: tools work, the refresh token rotates, a reused one ends the grant', { skip }, async () => {
  const provider = new MemoryProvider();
  const { transport, location } = await authorize(provider, true);
  assert.equal(location.origin + location.pathname, provider.redirectUrl);
  assert.equal(location.searchParams.get('iss'), endpoint().origin);
  await transport.finishAuth(location.searchParams.get('code'));
  assert.equal(provider.saved.token_type, 'Bearer');

  const client = new Client({ name: 'signin-e2e', version: '1.0.0' });
  await client.connect(transportFor(provider));
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === 'read_file'));
  await client.close();

  // Rotation by hand, as the SDK does on expiry; then the first refresh token again.
  const form = (refresh) => new URLSearchParams({
    grant_type: 'refresh_token', refresh_token: refresh, client_id: provider.info.client_id,
  });
  const tokenUrl = `${endpoint().origin}/oauth/token`;
  const first = provider.saved.refresh_token;
  const rotated = await env.relay.fetch(tokenUrl, { method: 'POST', body: form(first) });
  assert.equal(rotated.status, 200);
  const fresh = await rotated.json();
  assert.notEqual(fresh.refresh_token, first);
  const reused = await env.relay.fetch(tokenUrl, { method: 'POST', body: form(first) });
  assert.equal(reused.status, 400);
  assert.equal((await reused.json()).error, 'invalid_grant');
  const after = await env.relay.fetch(endpoint(), {
    method: 'POST',
    headers: {
      'content-type': 'application/json', accept: 'application/json, text/event-stream',
      authorization: `Bearer ${fresh.access_token}`,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(after.status, 401);
});

test('nobody answers: the question ends after the time-out as a denial', { skip }, async () => {
  const provider = new MemoryProvider();
  const started = Date.now();
  const { location } = await authorize(provider, null);
  assert.equal(location.searchParams.get('error'), 'access_denied');
  assert.ok(Date.now() - started >= (APPROVAL_SECONDS - 1) * 1000, 'not before the time-out');
  assert.equal(provider.saved, undefined);
  // The dialog closes itself at its own time-out (whole seconds on GLib's clock).
  await poll(async () => (await env.desktop.openApprovals()) === 0, { timeoutMs: 5000, what: 'the dialog closed' });
});

test('the window lists an allowed client, and its Remove ends the access within a second', { skip }, async () => {
  const provider = new MemoryProvider();
  const { transport, location } = await authorize(provider, true);
  await transport.finishAuth(location.searchParams.get('code'));
  const access = provider.saved.access_token;
  assert.ok(await admitted(access));

  // The real window (WebKit) shows the section with the client, as the relay lists it.
  const listed = await poll(async () => {
    const rows = await env.app.evalJs(`
      const section = document.getElementById('clients-section');
      if (section.hidden) return null;
      return [...document.querySelectorAll('#clients-list .client-row')].map((row) => ({
        id: row.dataset.clientId,
        name: row.querySelector('.client-name').textContent,
        site: row.querySelector('.client-site')?.textContent ?? '',
        button: row.querySelector('.btn-remove').textContent,
      }));`);
    return rows?.some((r) => r.id === provider.info.client_id) ? rows : null;
  }, { timeoutMs: 20000, what: 'the client in the window' });
  assert.deepEqual(listed.find((r) => r.id === provider.info.client_id),
    { id: provider.info.client_id, name: 'Corvane e2e client', site: 'client.example', button: 'Remove' });
  const clients = await invoke('get_ai_clients');
  assert.equal(clients.available, true);
  assert.equal(clients.address_only, false);

  // "Remove" pressed in the window.
  const removedAt = Date.now();
  await env.app.evalJs(`
    document.querySelector('#clients-list .client-row[data-client-id=${JSON.stringify(provider.info.client_id)}] .btn-remove').click();
    return null;`);
  await poll(async () => (await ping(access)) === 401 ? true : null, { timeoutMs: 5000, intervalMs: 50, what: 'the token refused' });
  assert.ok(Date.now() - removedAt < 1000, `access ended after ${Date.now() - removedAt} ms`);
  await poll(async () => {
    const ids = await env.app.evalJs(
      `return [...document.querySelectorAll('#clients-list .client-row')].map((row) => row.dataset.clientId);`);
    return ids.includes(provider.info.client_id) ? null : true;
  }, { what: 'the client gone from the list' });
  // Its refresh token is dead too.
  const refreshed = await env.relay.fetch(`${endpoint().origin}/oauth/token`, {
    method: 'POST',
    body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: provider.saved.refresh_token, client_id: provider.info.client_id }),
  });
  assert.equal(refreshed.status, 400);
});

test('the switch lets the address alone in; corvane-relay revoke ends that access with the registration', { skip }, async () => {
  assert.equal(await ping(null), 401);
  assert.equal(await invoke('set_address_only', { allowed: true }), true);
  assert.ok(await admitted(null));
  assert.equal((await invoke('get_ai_clients')).address_only, true);
  assert.equal(await invoke('set_address_only', { allowed: false }), false);
  assert.equal(await ping(null), 401);
  assert.equal(await invoke('set_address_only', { allowed: true }), true);
  // A full MCP session by address alone: the switch admits every method.
  const client = new Client({ name: 'address-only', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(endpoint(), { fetch: env.relay.fetch }));
  assert.ok((await client.listTools()).tools.some((t) => t.name === 'read_file'));

  // The operator's revoke, from another process on the same database, while the relay runs.
  await promisify(execFile)(relayBinary, ['revoke', env.registration.username,
    '--data', path.join(env.relay.dir, 'data', 'devices.db')]);
  await poll(async () => (await admitted(null)) ? null : true, { timeoutMs: 5000, intervalMs: 50, what: 'access ended' });
  await assert.rejects(client.listTools());
  await client.close().catch(() => {});
});
