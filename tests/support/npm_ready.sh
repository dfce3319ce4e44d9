# Sourced by the Node test runners (tests/page, tests/relay, tests/mcp-e2e) from their own
# folder. Tests run offline: their npm packages come from scripts/setup --tests (npm ci from
# the lock file), which leaves the lock file's hash in node_modules; a missing or stale install stops
# the run here instead of reaching for the registry.
npm_ready() {
  local want
  want=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [ "$(cat node_modules/.package-lock.sha256 2>/dev/null)" != "$want" ]; then
    echo "$(basename "$(pwd)"): npm packages missing or older than package-lock.json: run scripts/setup --tests" >&2
    exit 1
  fi
}
npm_ready
