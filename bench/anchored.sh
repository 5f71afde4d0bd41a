#!/usr/bin/env bash
# Runs the benchmarks that compare with an outside anchor, one after another,
# each printing both sides, its equality check, the ratio and the machine
# load; the figures in docs/benchmarks.md are one run of this script.
#
#   bench/anchored.sh [build-dir]     (the test services must be up for topics_bench)
set -u
build=${1:-build}
run() {
  echo "=== $* ($(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@" 2>&1 | grep -v '^\[' | grep -v '^\*\*\*WARNING'
  echo
}
run "$build/bench/correlation/corr_bench" --quick
run "$build/bench/anomaly/search_bench" --benchmark_filter=AgainstRapidfuzz
run "$build/bench/correlation/cluster_bench"
run "$build/bench/preprocess/preprocess_pass_bench" --benchmark_filter=PassAgainstParse
run "$build/bench/json/json_bench" --benchmark_filter=AgainstModel
run "$build/bench/anomaly/tagger_bench" --benchmark_filter='TagMegabyte|PerlTagger|Sample'
if [ -n "${TARVO_TEST_KAFKA_PLAIN:-}" ]; then
  run "$build/bench/admin/topics_bench"
else
  echo "=== topics_bench skipped: no test services (eval \"\$(scripts/services.sh env)\")"
fi
