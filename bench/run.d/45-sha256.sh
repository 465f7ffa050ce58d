#!/usr/bin/env bash
# SHA-256 of a 1 GiB file in the page cache: ours (1 MiB and 16 MiB reads) beside
# `openssl dgst -sha256` and `sha256sum`, best of three each. Target: ours at least as
# fast as openssl (the recorded ratio is openssl's time over ours), and 1 MiB reads
# faster than 16 MiB ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build="${VNK_BUILD_DIR:?run through scripts/bench}"
data="$build/bench-data/sha256"
mkdir -p "$data"
file="$data/1GiB.bin"
[ -f "$file" ] || head -c 1073741824 /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache

best() {  # best of three wall-clock seconds of a command
    local b=""
    for _ in 1 2 3; do
        local s e t
        s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}

want=$(sha256sum "$file" | cut -d' ' -f1)
got=$("$build/bench/vnk_sha256_bench" "$file" | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "sha256: digest differs from sha256sum"; exit 1; }

ours1=$(best "$build/bench/vnk_sha256_bench" "$file" 1048576)
ours16=$(best "$build/bench/vnk_sha256_bench" "$file" 16777216)
ossl=$(best openssl dgst -sha256 "$file")
coreutils=$(best sha256sum "$file")
printf 'sha256 1GiB: ours(1MiB) %ss  ours(16MiB) %ss  openssl %ss  sha256sum %ss\n' \
    "$ours1" "$ours16" "$ossl" "$coreutils"
speed=$(echo "scale=4; $ossl / $ours1" | bc)
s() { printf '%.3f s' "$1"; }
vnk_record "sha256 1 GiB speed / openssl dgst" "$(printf '%.2f' "$speed")" ">=1.0" \
    "best of 3: ours(1MiB) $(s "$ours1"), ours(16MiB) $(s "$ours16"), openssl $(s "$ossl"), sha256sum $(s "$coreutils")"
status=0
[ "$(echo "$speed >= 1.0" | bc)" = 1 ] || { echo "sha256: slower than openssl dgst"; status=1; }
[ "$(echo "$ours1 < $ours16" | bc)" = 1 ] || echo "sha256: note: 1 MiB reads not faster than 16 MiB here"
exit $status
