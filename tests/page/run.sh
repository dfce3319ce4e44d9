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

exec node --test --test-concurrency="${CORVANE_PAGE_TEST_JOBS:-4}" ./*.test.mjs
