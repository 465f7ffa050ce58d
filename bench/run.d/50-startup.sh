#!/usr/bin/env bash
# Start-up of the launcher against a minimal WebKitGTK program (bench/startup.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VNK_BUILD_DIR:?run through scripts/bench}"
export VNK_E2E_ARTIFACTS="$build/bench-artifacts"
/usr/bin/python3 "$root/bench/startup.py" --runs 10 \
    --launcher "$build/shell/vornakeep-launcher" --reference "$build/bench/vnk_minimal_webview"
