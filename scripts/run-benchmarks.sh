#!/usr/bin/env bash
# Runs every benchmark program under a private test environment (Xvfb for window timings).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for b in "$build"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  KV_TEST_ENV_XVFB=1 bash "$here/test-env.sh" "$b" --benchmark_counters_tabular=true || status=1
done
exit $status
