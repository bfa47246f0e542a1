#!/usr/bin/env bash
# Runs the WebDriver tests against the program given as the argument:
# installs the locked npm packages into tests/e2e/node_modules when they are
# missing. Exits 77 (skipped) when the driver or the packages cannot be had.
set -euo pipefail
e2e="$(cd "$(dirname "$0")/.." && pwd)"
binary="$(realpath "$1")"
command -v WebKitWebDriver >/dev/null || { echo "WebKitWebDriver not found: skipped"; exit 77; }
command -v node >/dev/null || { echo "node not found: skipped"; exit 77; }
if [ ! -f "$e2e/node_modules/selenium-webdriver/package.json" ]; then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error) || { echo "npm packages unavailable: skipped"; exit 77; }
fi
# The driver's screenshots wait for a frame of the DMA-BUF renderer, which the
# other tests switch off to save memory.
unset WEBKIT_DISABLE_DMABUF_RENDERER
export VESTORO_BINARY="$binary"
export VESTORO_SCREENSHOT="${VESTORO_SCREENSHOT:-${VESTORO_DISPLAY_WORK:-/tmp}/webdriver-start-page.png}"
cd "$e2e"
# One program at a time: two driver sessions started together in one display
# now and then never get their browser.
exec node --test --test-concurrency=1 webdriver/
