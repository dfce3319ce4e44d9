#!/usr/bin/env bash
# Runs the MCP end-to-end tests (node --test): SDK clients, corvane-relay and the real corvane.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund >/dev/null
fi
# One relay port for the whole machine: the files run one after the other.
exec node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
