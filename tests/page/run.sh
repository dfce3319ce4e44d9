#!/usr/bin/env bash
# Runs the window page's browser tests in Debian's Chromium (playwright-core, Node's test runner).
# Installs playwright-core from package-lock.json when node_modules is missing or out of date;
# Playwright never downloads a browser of its own.
set -euo pipefail
cd "$(dirname "$0")"

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

stamp=node_modules/.package-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -d node_modules/playwright-core ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi

if [ ! -x /usr/bin/chromium ]; then
  echo "page tests need Debian's chromium (/usr/bin/chromium): run scripts/setup" >&2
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
