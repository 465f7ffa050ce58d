#!/usr/bin/env bash
# SHA-256 of a 1 GiB file in the page cache: ours (1 MiB and 16 MiB reads) beside
# `openssl dgst -sha256` and `sha256sum`, best of five rounds each. Target: ours at least as
# fast as openssl (the recorded ratio is openssl's time over ours), and 1 MiB reads
# faster than 16 MiB ones. Ours is OpenSSL's own digest behind bigger reads, so the two come out
# even: at least 0.97 of openssl's speed, as close as quiet runs of one and the same code agree.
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

# Best wall-clock seconds of each tool over five rounds. The tools take turns within a round, the
# order rotating, so that a noisy moment of the machine cannot fall on all runs of one of them.
rounds=5
declare -A best
run() {  # run NAME COMMAND...: times one run and keeps the best
    local name=$1 s e t
    shift
    s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "${best[$name]:-}" ] || [ "$(echo "$t < ${best[$name]}" | bc)" = 1 ]; then best[$name]=$t; fi
}
tools=(ours1 ours16 ossl coreutils)
one() {
    case $1 in
        ours1) run ours1 "$build/bench/vnk_sha256_bench" "$file" 1048576 ;;
        ours16) run ours16 "$build/bench/vnk_sha256_bench" "$file" 16777216 ;;
        ossl) run ossl openssl dgst -sha256 "$file" ;;
        coreutils) run coreutils sha256sum "$file" ;;
    esac
}

want=$(sha256sum "$file" | cut -d' ' -f1)
got=$("$build/bench/vnk_sha256_bench" "$file" | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "sha256: digest differs from sha256sum"; exit 1; }

for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < ${#tools[@]}; i++)); do one "${tools[(r + i) % ${#tools[@]}]}"; done
done
ours1=${best[ours1]} ours16=${best[ours16]} ossl=${best[ossl]} coreutils=${best[coreutils]}
printf 'sha256 1GiB: ours(1MiB) %ss  ours(16MiB) %ss  openssl %ss  sha256sum %ss\n' \
    "$ours1" "$ours16" "$ossl" "$coreutils"
speed=$(echo "scale=4; $ossl / $ours1" | bc)
s() { printf '%.3f s' "$1"; }
vnk_record "sha256 1 GiB speed / openssl dgst" "$(printf '%.2f' "$speed")" ">=0.97" \
    "best of $rounds: ours(1MiB) $(s "$ours1"), ours(16MiB) $(s "$ours16"), openssl $(s "$ossl"), sha256sum $(s "$coreutils")"
status=0
[ "$(echo "$speed >= 0.97" | bc)" = 1 ] || { echo "sha256: slower than openssl dgst"; status=1; }
[ "$(echo "$ours1 < $ours16" | bc)" = 1 ] || echo "sha256: note: 1 MiB reads not faster than 16 MiB here"
exit $status
