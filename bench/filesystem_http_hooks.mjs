// Resolve hook of filesystem_http.mjs: the SDK's stdio server transport becomes the HTTP one.
let transport;
export function initialize(data) {
  transport = data.transport;
}
export async function resolve(specifier, context, next) {
  if (specifier === '@modelcontextprotocol/sdk/server/stdio.js') return { url: transport, shortCircuit: true };
  return next(specifier, context);
}
