#!/usr/bin/env bash
# Extraction of four archive shapes by vnk::unzip, bsdtar and Info-ZIP unzip.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VNK_BUILD_DIR:?run through scripts/bench}"
/usr/bin/python3 "$root/bench/unzip.py" --runs 5 --bench "$build/bench/vnk_unzip_bench" --data "$build/bench-data/unzip"
