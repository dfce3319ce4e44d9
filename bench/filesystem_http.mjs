// The remote anchor of the user-path benchmark: @modelcontextprotocol/server-filesystem as it is
// published, served over the SDK's own Streamable HTTP server transport (HTTPS on loopback)
// instead of stdio, in one process, as a user would run it for a remote client.
//
//   node filesystem_http.mjs SERVER_DIR PORT CERT KEY ALLOWED_DIR
//
// SERVER_DIR is the installed package (node_modules/@modelcontextprotocol/server-filesystem).
// The package builds its server and connects it to a new StdioServerTransport when imported;
// a resolve hook hands it filesystem_http_transport.mjs for that module, whose transport is a
// StreamableHTTPServerTransport of the package's own SDK. Prints "listening" once it accepts.
import { register } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [serverDir, port, cert, key, allowed] = process.argv.slice(2);
const sdkDir = path.resolve(serverDir, '../sdk');
process.env.CORVANE_ANCHOR_SDK = pathToFileURL(sdkDir).href;
process.env.CORVANE_ANCHOR_LISTEN = JSON.stringify({ port: Number(port), cert, key });
register(new URL('filesystem_http_hooks.mjs', import.meta.url), import.meta.url, {
  data: { transport: new URL('filesystem_http_transport.mjs', import.meta.url).href },
});
// The package reads its allowed directories from its arguments.
process.argv = [process.argv[0], path.join(serverDir, 'dist/index.js'), allowed];
await import(pathToFileURL(path.join(serverDir, 'dist/index.js')).href);
