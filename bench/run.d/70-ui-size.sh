#!/usr/bin/env bash
# The UI's size: the WebAssembly module and the whole embedded table, raw and Brotli-compressed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/lib.sh"
build="${VNK_BUILD_DIR:?run through scripts/bench}"

br_size() { brotli -c -q 11 -- "$1" | wc -c; }
human() { awk -v n="$1" 'BEGIN { printf "%.1f KiB", n / 1024 }'; }

# The packer marks the served tree it writes; without one, fall back to the UI build's own files.
site=$(find "$build" -name .vnk-site -printf '%h\n' 2>/dev/null | head -n 1)
if [ -z "$site" ]; then
    site=$(find "$build/ui" -name '*.wasm' -printf '%h\n' 2>/dev/null | head -n 1)
fi
if [ -z "$site" ]; then
    echo "ui-size: no UI build found under $build"
    exit 1
fi

raw=0; packed=0; count=0
while IFS= read -r -d '' f; do
    raw=$((raw + $(stat -c %s "$f")))
    packed=$((packed + $(br_size "$f")))
    count=$((count + 1))
done < <(find "$site" -type f ! -name .vnk-site -print0)

wasm=$(find "$site" -name '*.wasm' | head -n 1)
if [ -n "$wasm" ]; then
    w_raw=$(stat -c %s "$wasm"); w_br=$(br_size "$wasm")
    vnk_record "UI wasm module, Brotli / raw" "$(awk -v a="$w_br" -v b="$w_raw" 'BEGIN { printf "%.2f", a / b }')" "" \
        "$(human "$w_br") of $(human "$w_raw")"
fi
vnk_record "UI asset table ($count files), Brotli / raw" "$(awk -v a="$packed" -v b="$raw" 'BEGIN { printf "%.2f", a / b }')" "" \
    "$(human "$packed") of $(human "$raw")"
