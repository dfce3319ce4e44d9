// Stands in for the SDK's stdio server transport in filesystem_http.mjs: `new
// StdioServerTransport()` gives a StreamableHTTPServerTransport (one session, JSON or SSE
// answers as the SDK chooses) behind an HTTPS server on 127.0.0.1.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { randomUUID } from 'node:crypto';

const { StreamableHTTPServerTransport } = await import(
  `${process.env.CORVANE_ANCHOR_SDK}/dist/esm/server/streamableHttp.js`);
const listen = JSON.parse(process.env.CORVANE_ANCHOR_LISTEN);

export class StdioServerTransport {
  constructor() {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID() });
    const server = https.createServer(
      { cert: readFileSync(listen.cert), key: readFileSync(listen.key) },
      (req, res) => {
        if (new URL(req.url, 'https://localhost').pathname !== '/mcp') {
          res.writeHead(404).end();
          return;
        }
        transport.handleRequest(req, res).catch(() => { if (!res.headersSent) res.writeHead(500).end(); });
      },
    );
    server.listen(listen.port, '127.0.0.1', () => { process.stdout.write('listening\n'); });
    // A constructor that returns an object makes `new` give that object.
    return transport;
  }
}
