#!/usr/bin/env bash
# Runs the MCP end-to-end tests (node --test): SDK clients, corvane-relay and the real corvane.
set -euo pipefail
cd "$(dirname "$0")"
. ../support/npm_ready.sh
# One relay port for the whole machine: the files run one after the other.
exec node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
