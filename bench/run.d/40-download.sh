#!/usr/bin/env bash
# 1 GiB to disk from nginx on 127.0.0.1, our download routine vs curl -o, HTTP and HTTPS.
# Six rounds: each of the two goes first in half of them.
# Do not pin it to two cores: over HTTPS nginx encrypts while our transfer thread decrypts and our
# worker writes, where curl decrypts and writes on one thread, so two cores measure the missing third.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VNK_BUILD_DIR:?run through scripts/bench}"
mkdir -p "$build/bench-artifacts"
/usr/bin/python3 "$root/bench/download.py" --runs 6 \
    --program "$build/bench/vnk_download_nopage" --work "$build/bench-artifacts"
