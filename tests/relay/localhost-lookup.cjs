// Resolves every *.localhost name to the loopback address, as browsers do (RFC 6761).
// glibc without systemd-resolved or nss-myhostname does not, so Node's fetch and the MCP tools
// fail with ENOTFOUND on https://<user>.localhost:8443/mcp. Load it into any Node program:
//   NODE_OPTIONS="--require /path/to/localhost-lookup.cjs"
'use strict';
const dns = require('node:dns');
const original = dns.lookup;

function isLocalhost(name) {
  const host = String(name).toLowerCase().replace(/\.$/, '');
  return host === 'localhost' || host.endsWith('.localhost');
}

dns.lookup = function lookup(hostname, options, callback) {
  if (typeof options === 'function') {
    callback = options;
    options = {};
  }
  if (!isLocalhost(hostname)) return original.call(dns, hostname, options, callback);
  const opts = typeof options === 'number' ? { family: options } : options || {};
  const family = opts.family === 6 ? 6 : 4;
  const address = family === 6 ? '::1' : '127.0.0.1';
  process.nextTick(() => {
    if (opts.all) callback(null, [{ address, family }]);
    else callback(null, address, family);
  });
};
