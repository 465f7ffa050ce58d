#!/usr/bin/env bash
# Node modules of the web UI: the pinned utility-stylesheet generator and the browser driver.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
