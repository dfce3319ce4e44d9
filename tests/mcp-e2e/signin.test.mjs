// Sign-in of an MCP client with the SDK's own OAuth client provider: corvane-relay with
// --require-sign-in yes, the real corvane approving (through its test hooks, as the owner
// would in its dialog).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { haveTestHooks, poll, relayPort, skipReason, startAll, stopAll } from './desktop.mjs';

const skip = skipReason() ?? (haveTestHooks ? false : 'needs a build with CORVANE_TEST_HOOKS');
let env;

before(async () => {
  if (!skip) env = await startAll({ relayArgs: ['--require-sign-in', 'yes'], connect: false });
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
// answering on the computer; resolves with the redirect back to the client.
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
  const wait = /url=([^"]+)"/.exec(html)[1].replaceAll('&amp;', '&');
  await poll(() => env.desktop.answerApproval(allow), { what: 'the question on the computer' });
  // The answer travels to the relay after the dialog closed: the page waits until it is there,
  // as the browser's refreshes would.
  const back = await poll(async () => {
    const res = await env.relay.fetch(new URL(wait, provider.authUrl), { redirect: 'manual' });
    return res.status === 200 ? null : res;
  }, { what: 'the answer at the relay' });
  assert.equal(back.status, 303);
  return { transport, location: new URL(back.headers.get('location')) };
}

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
