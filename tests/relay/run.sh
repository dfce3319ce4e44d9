#!/usr/bin/env bash
# Runs the relay integration tests (node --test) against the corvane-relay binary given as $1.
set -euo pipefail
relay_bin=$(realpath "${1:?usage: run.sh path/to/corvane-relay}")
export CORVANE_RELAY_BIN="$relay_bin"
cd "$(dirname "$0")"
. ../support/npm_ready.sh
exec node --test --test-reporter=spec ./*.test.mjs
