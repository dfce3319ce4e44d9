#!/usr/bin/env bash
# Runs the public MCP conformance suite's applicable server scenarios against the corvane-relay
# binary given as $1 (node --test; the suite itself runs on this folder's Node 22).
set -euo pipefail
relay_bin=$(realpath "${1:?usage: run.sh path/to/corvane-relay}")
export CORVANE_RELAY_BIN="$relay_bin"
here=$(dirname "$0")
# The relay's test helpers come from tests/relay, with its packages.
(cd "$here/../relay" && . ../support/npm_ready.sh)
cd "$here"
. ../support/npm_ready.sh
exec node --test --test-reporter=spec ./*.test.mjs
