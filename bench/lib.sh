# Sourced by bench/run.d/*.sh: records one ratio for the summary that 99-summary.sh prints.
# vnk_record NAME RATIO TARGET DETAIL   (TARGET like ">=1.0" or "<=1.2"; RATIO ours / reference,
# or a plain figure with an empty TARGET)
vnk_record() {
    printf '%s | %s | %s | %s\n' "$1" "$2" "$3" "$4"
    printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "${VNK_BENCH_RESULTS:?run through scripts/bench}"
}
