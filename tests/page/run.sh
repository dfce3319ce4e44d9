#!/usr/bin/env bash
# Runs the window page's browser tests in Debian's Chromium (playwright-core, Node's test runner).
# playwright-core comes from scripts/setup --tests; Playwright never downloads a browser of its own.
set -euo pipefail
cd "$(dirname "$0")"
. ../support/npm_ready.sh

if [ ! -x /usr/bin/chromium ]; then
  echo "page tests need Debian's chromium (/usr/bin/chromium): run scripts/setup --tests" >&2
  exit 1
fi

# The browser gets a private HOME and XDG folders and no display or session bus: it is headless
# and must leave nothing behind (an autolaunched dbus-daemon would outlive the run).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp"/{home,config,cache,data,runtime}
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/runtime/no-bus"
unset DISPLAY WAYLAND_DISPLAY

node --test --test-concurrency="${CORVANE_PAGE_TEST_JOBS:-4}" ./*.test.mjs
