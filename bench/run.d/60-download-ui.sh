#!/usr/bin/env bash
# 1 GiB download with the UI attached, over HTTP and HTTPS, vs curl -o and vs no page.
# Nine rounds: each of the three takes each place in the order three times.
# Run it unpinned: the launcher, its web process, Xvfb and nginx all work during the download, and
# pinned to four cores the UI runs took a quarter longer or more.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VNK_BUILD_DIR:?run through scripts/bench}"
export VNK_E2E_ARTIFACTS="$build/bench-artifacts"
/usr/bin/python3 "$root/bench/download_ui.py" --runs 9 \
    --launcher "$build/shell/vornakeep-launcher" --nopage "$build/bench/vnk_download_nopage"
