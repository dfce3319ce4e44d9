// A client named by its client ID metadata document, served over HTTPS from this machine: the
// relay fetches it (allowed here only by the development option), the owner approves the name
// it gives, and the document's URL is the client of the code and the tokens. Without the option
// the same document is refused, since loopback is no public address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { startRelay, connectDevice, makeTempDir, rawRequest, waitFor } from './helpers.mjs';

const redirect = 'http://127.0.0.1:40123/callback';
let dir;
let server;
let documentUrl;
let fetched = 0;
let caFile;

// A CA and a certificate for 127.0.0.1, made with the openssl program.
function makeCerts(into) {
  const file = (name) => path.join(into, name);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=document test CA', '-keyout', file('ca-key.pem'), '-out', file('ca.pem'));
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', file('key.pem'), '-out', file('leaf.csr'));
  writeFileSync(file('ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  ssl('x509', '-req', '-in', file('leaf.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca-key.pem'),
    '-CAcreateserial', '-days', '2', '-extfile', file('ext.cnf'), '-out', file('cert.pem'));
  return { ca: file('ca.pem'), cert: readFileSync(file('cert.pem')), key: readFileSync(file('key.pem')) };
}

before(async () => {
  dir = makeTempDir();
  const certs = makeCerts(dir);
  server = https.createServer({ cert: certs.cert, key: certs.key }, (req, res) => {
    fetched += 1;
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({
      client_id: documentUrl, client_name: 'Document Client', client_uri: 'https://client.example/',
      redirect_uris: [redirect],
    }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  documentUrl = `https://127.0.0.1:${server.address().port}/client.json`;
  caFile = certs.ca;
});
after(() => {
  server.close();
  rmSync(dir, { recursive: true, force: true });
});

async function signIn(relay, username, query) {
  const host = `${username}.localhost:${relay.port}`;
  const page = await rawRequest(relay, { method: 'GET', host, path: `/oauth/authorize?${query}` });
  return { host, page };
}

test('a metadata document from a local server stands for a registration', async () => {
  const relay = await startRelay({
    signInDefault: true, args: ['--allow-private-client-documents', 'yes'],
    env: { SSL_CERT_FILE: caFile },
  });
  try {
    const reg = await relay.register();
    const questions = [];
    const device = await connectDevice(relay, reg.token, { approve: (q) => { questions.push(q); return true; } });
    const verifier = randomBytes(32).toString('base64url');
    const query = new URLSearchParams({
      response_type: 'code', client_id: documentUrl, redirect_uri: redirect, state: 'st',
      code_challenge: createHash('sha256').update(verifier).digest('base64url'), code_challenge_method: 'S256',
    });
    const { host, page } = await signIn(relay, reg.username, query);
    assert.equal(page.status, 200, page.body);
    assert.match(page.body, /Document Client/);
    const wait = /url=([^"]+)"/.exec(page.body)[1].replaceAll('&amp;', '&');
    let back;
    await waitFor(() => questions.length === 1, 10000);
    for (let i = 0; i < 200; i++) {
      back = await rawRequest(relay, { method: 'GET', host, path: wait });
      if (back.status === 303) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.equal(back.status, 303, back.body);
    assert.deepEqual(questions[0], {
      client_name: 'Document Client', client_site: 'client.example', code: questions[0].code, timeout_seconds: 300,
    });
    const code = new URL(back.headers.location).searchParams.get('code');
    const token = await rawRequest(relay, {
      host, path: '/oauth/token',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'authorization_code', code, client_id: documentUrl, redirect_uri: redirect, code_verifier: verifier,
      }).toString(),
    });
    assert.equal(token.status, 200, token.body);
    const access = JSON.parse(token.body).access_token;
    const listed = await rawRequest(relay, {
      host,
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list', params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } } }),
      headers: {
        authorization: `Bearer ${access}`, accept: 'application/json, text/event-stream',
        'mcp-method': 'tools/list', 'mcp-protocol-version': '2026-07-28',
      },
    });
    assert.equal(listed.status, 200, listed.body);
    assert.equal(fetched, 1, 'the document was read once');
    await device.close();
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});

test('without the development option a document on loopback is refused', async () => {
  const relay = await startRelay({ signInDefault: true, env: { SSL_CERT_FILE: caFile } });
  try {
    const reg = await relay.register();
    const before = fetched;
    const query = new URLSearchParams({
      response_type: 'code', client_id: documentUrl, redirect_uri: redirect,
      code_challenge: createHash('sha256').update('v'.repeat(43)).digest('base64url'), code_challenge_method: 'S256',
    });
    const { page } = await signIn(relay, reg.username, query);
    assert.equal(page.status, 400);
    assert.match(page.body, /is not on a public address/);
    assert.equal(fetched, before, 'nothing was asked of the local server');
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});
