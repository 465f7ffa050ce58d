#!/usr/bin/env bash
# The table of every ratio the benchmarks recorded in this run, with their targets.
set -euo pipefail
results="${VNK_BENCH_RESULTS:?run through scripts/bench}"
[ -s "$results" ] || { echo "no results recorded"; exit 0; }
awk -F'\t' '
function met(r, t,   op, v) {
    if (t == "") return "-"
    op = substr(t, 1, 2); v = substr(t, 3) + 0
    if (op == ">=") return (r + 0 >= v) ? "ok" : "MISSED"
    if (op == "<=") return (r + 0 <= v) ? "ok" : "MISSED"
    return "?"
}
BEGIN { printf "%-44s %9s %8s %7s  %s\n", "benchmark", "ratio", "target", "", "detail" }
{ printf "%-44s %9s %8s %7s  %s\n", $1, $2, $3, met($2, $3), $4 }' "$results"
